// A small stand-in for the program's launch, driving the single-instance guard and the link rules
// as start-up does: the first launch listens and logs what each later launch brings ("token <t>",
// "show", "sign-in <link>"); a later launch hands over and ends with exit code 0.
//
//   instance_probe <log file> [launch arguments...]
// A hand-over carrying "--probe-quit" ends the first launch.

#include <cstdio>
#include <string>
#include <vector>

#include <glib.h>

#include "app/deep_link.hpp"
#include "desktop/folders.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/single_instance.hpp"

namespace {

void log_line(const char* file, const std::string& line) {
  FILE* f = std::fopen(file, "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tre;
  using namespace tre::desktop;
  if (argc < 2) return 2;
  const char* log = argv[1];
  std::vector<std::string> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);

  InstanceOptions options;
  options.folder = runtime_folder(process_env());
  auto claim = claim_single_instance(options, {args, "/", launch_activation_token(process_env())});
  if (!claim) {
    std::fprintf(stderr, "%s\n", claim.error().message.c_str());
    return 2;
  }
  if (!claim->guard) return 0;

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const DeepLinkActions actions{
      [log] { log_line(log, "show"); },
      [log](const std::string& link) { log_line(log, "sign-in " + link); },
  };
  const MainThread main_thread;
  auto post = [&main_thread](std::function<void()> fn) { main_thread.run(std::move(fn)); };
  claim->guard->listen(post, [&](Handover h) {
    if (!h.activation_token.empty()) log_line(log, "token " + h.activation_token);
    on_second_instance(h.args, actions);
    for (const auto& a : h.args) {
      if (a == "--probe-quit") g_main_loop_quit(loop);
    }
  });
  log_line(log, "ready");
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
