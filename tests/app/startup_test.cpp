#include "app/startup.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "app/base_url.hpp"
#include "core/fs.hpp"
#include "core/version.hpp"
#include "desktop/desktop_entries.hpp"

namespace tre {
namespace {
namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session bus for these: the tray stays quietly absent (its bus side has tests of its own).
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    char pattern[] = "/tmp/tre-start-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    vars_ = {{"HOME", (root_ / "home").string()},
             {"XDG_CONFIG_HOME", (root_ / "config").string()},
             {"XDG_DATA_HOME", (root_ / "data").string()}};
  }
  void TearDown() override { fs::remove_all(root_); }

  StartupOptions options(std::vector<std::string> args) {
    StartupOptions o;
    o.args = std::move(args);
    o.env = [vars = vars_](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    o.post_to_main = [this](std::function<void()> fn) { main_queue_.push_back(std::move(fn)); };
    o.ask_default_handler = false;
    o.complete_sign_in = [this](const std::string& link) { log_.push_back("sign-in " + link); };
    return o;
  }
  ShellAccess shell() {
    return ShellAccess{
        [this] { log_.push_back("show"); },
        [this](std::string_view event, std::string payload) {
          log_.push_back("emit " + std::string(event) + " " + payload);
        },
        [this](int code) { log_.push_back("exit " + std::to_string(code)); },
    };
  }
  void run_main_queue() {
    auto queue = std::move(main_queue_);
    main_queue_.clear();
    for (auto& fn : queue) fn();
  }
  fs::path config_folder() const { return root_ / "config" / application_id(); }
  fs::path data_folder() const { return root_ / "data" / application_id(); }

  fs::path root_;
  std::map<std::string, std::string> vars_;
  std::vector<std::function<void()>> main_queue_;
  std::vector<std::string> log_;
};

TEST_F(StartupTest, EmptyFoldersGiveDefaultsANewStoreAndTheWindow) {
  auto program = setup_app(shell(), options({"/usr/bin/trelon-acars"}));
  ASSERT_TRUE(program) << program.error().message;
  const AppState& state = *(*program)->state;
  EXPECT_EQ(state.settings.get(), Settings{});
  EXPECT_EQ(state.settings_path, config_folder() / "settings.json");
  EXPECT_EQ(state.base_url, kBuiltInBaseUrl);
  ASSERT_TRUE(state.http);
  ASSERT_TRUE(state.tray_status);
  EXPECT_TRUE(fs::exists(data_folder() / "acars.db"));
  EXPECT_FALSE(fs::exists(state.settings_path));  // defaults are not written back
  EXPECT_EQ(log_, std::vector<std::string>{"show"});
  // The link-handler entry is in place.
  auto entry = tre::fs::read_file(desktop::url_handler_entry_path(root_ / "data"));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/trelon-acars;"), std::string::npos);
  // The first tray text waits for the main thread.
  EXPECT_EQ(main_queue_.size(), 1u);
  run_main_queue();
}

TEST_F(StartupTest, SettingsFileIsReadAndItsOverrideChoosesTheBaseUrl) {
  ASSERT_TRUE(tre::fs::create_folders(config_folder()));
  ASSERT_TRUE(tre::fs::write_file_atomic(config_folder() / "settings.json",
                                         R"({"sim":"xplane","units":"lb","baseUrlOverride":"http://localhost:8080/"})"));
  auto program = setup_app(shell(), options({"/usr/bin/trelon-acars"}));
  ASSERT_TRUE(program) << program.error().message;
  const AppState& state = *(*program)->state;
  EXPECT_EQ(state.settings.get().sim, SimChoice::Xplane);
  EXPECT_EQ(state.settings.get().units, WeightUnit::Lb);
  EXPECT_EQ(state.base_url, "http://localhost:8080");
}

TEST_F(StartupTest, TheWindowDecision) {
  const std::string link = "trelon-acars://auth/callback?code=x&state=y";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {{"/usr/bin/trelon-acars", "--minimized"}, {}},
      {{"/usr/bin/trelon-acars", "--Minimized"}, {"show"}},
      {{"/usr/bin/trelon-acars", "--minimized=1"}, {"show"}},
      // The link is handled before the decision, so it still brings the window up.
      {{"/usr/bin/trelon-acars", "--minimized", link}, {"show", "sign-in " + link}},
      {{"/usr/bin/trelon-acars", link}, {"show", "sign-in " + link, "show"}},
      {{"/usr/bin/trelon-acars", "--minimized", "trelon-acars://AUTH/callback"}, {}},
  };
  for (const auto& c : cases) {
    log_.clear();
    auto program = setup_app(shell(), options(c.args));
    ASSERT_TRUE(program) << program.error().message;
    EXPECT_EQ(log_, c.log) << c.args.back();
  }
}

TEST_F(StartupTest, AStoreThatCannotBeOpenedEndsStartUpWithoutAWindow) {
  // A file where the data home should be: the store's folder cannot be made.
  ASSERT_TRUE(tre::fs::write_file_atomic(root_ / "data", "not a folder"));
  auto program = setup_app(shell(), options({"/usr/bin/trelon-acars"}));
  ASSERT_FALSE(program);
  EXPECT_FALSE(program.error().message.empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(StartupTest, LaunchAtLoginThroughSaveSettings) {
  auto program = setup_app(shell(), options({"/usr/bin/trelon-acars", "--minimized"}));
  ASSERT_TRUE(program) << program.error().message;
  AppState& state = *(*program)->state;
  const fs::path entry = desktop::autostart_entry_path(root_ / "config");

  Settings on = state.settings.get();
  on.launch_at_login = true;
  auto saved = save_settings(state.settings, state.settings_path, on, (*program)->settings_effects);
  ASSERT_TRUE(saved) << saved.error().message;
  auto text = tre::fs::read_file(entry);
  ASSERT_TRUE(text);
  auto exe = desktop::current_executable();
  ASSERT_TRUE(exe);
  auto exec = desktop::exec_argument(exe->string());
  ASSERT_TRUE(exec);
  EXPECT_NE(text->find("\nExec=" + *exec + " --minimized\n"), std::string::npos) << *text;

  Settings off = on;
  off.launch_at_login = false;
  ASSERT_TRUE(save_settings(state.settings, state.settings_path, off, (*program)->settings_effects));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(StartupTest, LaterLaunchesReachTheRunningProgram) {
  desktop::InstanceOptions io;
  io.folder = root_ / "run";
  auto first = desktop::claim_single_instance(io, {{"/usr/bin/trelon-acars"}, "/"});
  ASSERT_TRUE(first && first->guard);
  StartupOptions o = options({"/usr/bin/trelon-acars", "--minimized"});
  // Hand-overs arrive on the listener thread; collect them for this thread to run.
  std::mutex mutex;
  std::vector<std::function<void()>> arrived;
  o.post_to_main = [&](std::function<void()> fn) {
    std::lock_guard lock(mutex);
    arrived.push_back(std::move(fn));
  };
  o.instance = first->guard.get();
  auto program = setup_app(shell(), o);
  ASSERT_TRUE(program) << program.error().message;
  log_.clear();

  const std::string link = "trelon-acars://auth/callback?code=1";
  auto second = desktop::claim_single_instance(io, {{"/usr/bin/trelon-acars", link}, "/home"});
  ASSERT_TRUE(second && second->delivered);
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex);
    run.swap(arrived);
  }
  for (auto& fn : run) fn();
  // Whatever else was posted (the first tray text), the hand-over brought the link and the window.
  EXPECT_EQ(log_, (std::vector<std::string>{"show", "sign-in " + link, "show"}));
}

TEST(TrayStatusUpdate, NumberedUnderTheFlightsLockAndPostedAfter) {
  std::vector<std::function<void()>> queue;
  std::vector<std::string> applied;
  TrayStatusRelay relay([&](std::function<void()> fn) { queue.push_back(std::move(fn)); },
                        [&](const std::string& text) { applied.push_back(text); });
  bool posted_under_lock = false;
  ActiveFlightTrayReader reader = [&](const auto& use) {
    use(TrayFlight{"ABC123", "Cruise", true, 35050, false});
    posted_under_lock = !queue.empty();  // still inside the flight's lock here
  };
  update_tray_status(relay, reader);
  update_tray_status(relay, nullptr);  // no flight service: "No active flight"
  EXPECT_FALSE(posted_under_lock);
  ASSERT_EQ(queue.size(), 2u);
  queue[1]();
  queue[0]();  // the older text arrives late and is dropped
  EXPECT_EQ(applied, std::vector<std::string>{"No active flight"});
}

}  // namespace
}  // namespace tre
