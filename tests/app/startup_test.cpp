#include "app/startup.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/api_task.hpp"
#include "api/auth_client.hpp"
#include "api/commands.hpp"
#include "api/credential_store.hpp"
#include "api/updates_client.hpp"
#include "app/base_url.hpp"
#include "app/command_message.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "desktop/desktop_entries.hpp"
#include "flight/service/flight_service.hpp"
#include "flight/service/flight_start.hpp"
#include "flight/store.hpp"

namespace tre {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shell as start-up sees it: what it was asked to do, in order. Events may come from worker
// threads (the sign-in completion), so everything is behind a lock.
class FakeShell : public app::AppHandle {
 public:
  void emit(std::string_view name, std::string payload) override {
    // The simulator view comes from the links' own threads at any time; it is kept apart so the
    // order of everything else stays exact.
    if (name == "sim") {
      std::lock_guard lock(mutex_);
      sim_views_.push_back(std::move(payload));
      changed_.notify_all();
      return;
    }
    record("emit " + std::string(name) + " " + payload);
  }
  // Waits (bounded) until a simulator view containing `part` is emitted.
  bool wait_for_sim_view(const std::string& part) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      for (const auto& v : sim_views_) {
        if (v.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }
  void show_main_window() override { record("show"); }
  void activate_main_window(const std::string&) override { record("show"); }
  Status open_url(const std::string&) override { return {}; }
  void exit(int code) override { record("exit " + std::to_string(code)); }

  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  // Waits (bounded) until an entry starting with `prefix` is logged.
  bool wait_for(const std::string& prefix) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      for (const auto& l : log_) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }

 private:
  void record(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<std::string> sim_views_;
};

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
    ctx_.version = program_version();
  }
  // Every program ends as the real one does, each task ended before its runtime goes.
  void TearDown() override {
    for (auto& run : programs_) EXPECT_TRUE(shutdown_app(*run.program));
    programs_.clear();
    fs::remove_all(root_);
  }

  StartupOptions options(std::vector<std::string> args) {
    StartupOptions o;
    o.args = std::move(args);
    o.env = [vars = vars_](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    o.post_to_main = [this](std::function<void()> fn) {
      std::lock_guard lock(queue_mutex_);
      main_queue_.push_back(std::move(fn));
    };
    o.ask_default_handler = false;
    o.credentials = std::make_shared<api::MemoryCredentialStore>();
    o.start_update_loops = false;  // they would ask the built-in address, off this machine
    return o;
  }
  // A fresh program record on a runtime of its own, as run_app makes one.
  Program& new_program() {
    auto& run = programs_.emplace_back();
    run.runtime = std::make_unique<rt::Runtime>(1, 1);
    run.program = std::make_unique<Program>();
    run.program->ctx = &ctx_;
    run.program->runtime = run.runtime.get();
    return *run.program;
  }
  void run_main_queue() {
    std::vector<std::function<void()>> queue;
    {
      std::lock_guard lock(queue_mutex_);
      queue.swap(main_queue_);
    }
    for (auto& fn : queue) fn();
  }
  fs::path config_folder() const { return root_ / "config" / application_id(); }
  fs::path data_folder() const { return root_ / "data" / application_id(); }

  fs::path root_;
  std::map<std::string, std::string> vars_;
  app::AppContext ctx_;
  FakeShell shell_;
  std::mutex queue_mutex_;
  std::vector<std::function<void()>> main_queue_;
  struct Run {
    // Destroyed in reverse: the program (its tasks ended), then its runtime.
    std::unique_ptr<rt::Runtime> runtime;
    std::unique_ptr<Program> program;
  };
  // Declared last, stopped first: no task outlives what it uses.
  std::vector<Run> programs_;
};

TEST_F(StartupTest, EmptyFoldersGiveDefaultsANewStoreAndTheWindow) {
  Program& p = new_program();
  auto ok = setup_app(p, shell_, options({"/usr/bin/trelon-acars"}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(p.state.settings.get(), Settings{});
  EXPECT_EQ(p.state.settings_path, config_folder() / "settings.json");
  EXPECT_EQ(p.state.base_url, kBuiltInBaseUrl);
  ASSERT_TRUE(p.state.http);
  ASSERT_TRUE(p.state.tray_status);
  ASSERT_TRUE(p.store);
  ASSERT_TRUE(p.tray);
  EXPECT_TRUE(fs::exists(data_folder() / "acars.db"));
  EXPECT_FALSE(fs::exists(p.state.settings_path));  // defaults are not written back
  EXPECT_EQ(shell_.log(), std::vector<std::string>{"show"});
  // The link-handler entry is in place.
  auto entry = tre::fs::read_file(desktop::url_handler_entry_path(root_ / "data"));
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/trelon-acars;"), std::string::npos);
  // The command table answers: quit_app ends the program with 0.
  app::CommandMessage msg{"quit_app", json::Json::object(), app::Reply([](app::Answer) {})};
  EXPECT_TRUE(p.bridge.dispatch(msg));
  EXPECT_EQ(shell_.log().back(), "exit 0");
  run_main_queue();
}

TEST_F(StartupTest, SettingsFileIsReadAndItsOverrideChoosesTheBaseUrl) {
  ASSERT_TRUE(tre::fs::create_folders(config_folder()));
  ASSERT_TRUE(tre::fs::write_file_atomic(config_folder() / "settings.json",
                                         R"({"sim":"xplane","units":"lb","baseUrlOverride":"http://localhost:8080/"})"));
  Program& p = new_program();
  auto ok = setup_app(p, shell_, options({"/usr/bin/trelon-acars"}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(p.state.settings.get().sim, SimChoice::Xplane);
  EXPECT_EQ(p.state.settings.get().units, WeightUnit::Lb);
  EXPECT_EQ(p.state.base_url, "http://localhost:8080");
}

TEST_F(StartupTest, TheWindowDecision) {
  // No session bus here, so no tray host shows the icon: a minimised start shows the window all the
  // same, since nothing else would lead back to it. (With a tray host it stays hidden: the
  // whole-program display tests.)
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  const Case cases[] = {
      {{"/usr/bin/trelon-acars", "--minimized"}, true},
      {{"/usr/bin/trelon-acars", "--Minimized"}, true},
      {{"/usr/bin/trelon-acars", "--minimized=1"}, true},
      {{"/usr/bin/trelon-acars", "--minimized", "trelon-acars://AUTH/callback"}, true},
      {{"/usr/bin/trelon-acars"}, true},
  };
  for (const auto& c : cases) {
    shell_.clear();
    auto ok = setup_app(new_program(), shell_, options(c.args));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(shell_.log(), c.shown ? std::vector<std::string>{"show"} : std::vector<std::string>{})
        << c.args.back();
  }
}

TEST_F(StartupTest, TheStoredSimulatorChoiceStartsItsLinks) {
  // No SimConnect anywhere on the search path: the link reports itself unavailable, the hub
  // publishes that, and get_sim and bootstrap answer with the hub's view.
  unsetenv("MSFS_SDK");
  unsetenv("MSFS2024_SDK");
  Program& p = new_program();
  auto ok = setup_app(p, shell_, options({"/usr/bin/trelon-acars", "--minimized"}));
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_TRUE(p.state.hub);
  ASSERT_TRUE(shell_.wait_for_sim_view(R"({"sim":"MSFS","state":"unavailable")"));
  std::string answer;
  app::CommandMessage get{"get_sim", json::Json::object(), app::Reply([&](app::Answer a) { answer = *a; })};
  EXPECT_TRUE(p.bridge.dispatch(get));
  EXPECT_NE(answer.find(R"("statuses":[{"sim":"MSFS","state":"unavailable")"), std::string::npos) << answer;
  std::string boot;
  app::CommandMessage bootstrap{"bootstrap", json::Json::object(), app::Reply([&](app::Answer a) { boot = *a; })};
  EXPECT_TRUE(p.bridge.dispatch(bootstrap));
  EXPECT_NE(boot.find(R"("sim":{"active":null,"statuses":[{"sim":"MSFS")"), std::string::npos) << boot;
}

TEST_F(StartupTest, ACallbackLinkAtLaunchShowsTheWindowAndCompletesTheSignIn) {
  // Started minimized with the link: the link's handling shows the window all the same. No sign-in
  // is pending here, so the completion reports the expired link through "auth-changed".
  auto ok = setup_app(new_program(), shell_,
                      options({"/usr/bin/trelon-acars", "--minimized", "trelon-acars://auth/callback?code=x&state=y"}));
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_TRUE(shell_.wait_for("emit auth-changed "));
  // (A second "show" is the minimised start's, which finds no tray host here; the completion runs
  // beside start-up, so its event may come before it.)
  auto log = shell_.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "show");
  std::erase(log, "show");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("emit auth-changed {\"signedIn\":false,\"error\":", 0), 0u) << log[0];
}

// The page of a first launch listens only after the link's sign-in has failed: the reason is kept
// and sent again right after the page's bootstrap, so the sign-in screen can say why.
TEST_F(StartupTest, AFailedSignInBeforeThePageListensReachesItAfterBootstrap) {
  Program& p = new_program();
  auto ok = setup_app(p, shell_,
                      options({"/usr/bin/trelon-acars", "trelon-acars://auth/callback?code=x&state=y"}));
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_TRUE(shell_.wait_for("emit auth-changed "));
  // The link's completion runs on a worker: its event and the window's "show" come in any order.
  std::string failed;
  for (const auto& entry : shell_.log()) {
    if (entry.rfind("emit auth-changed ", 0) == 0) failed = entry;
  }
  EXPECT_NE(failed.find(R"("signedIn":false,"error":"This sign-in link has expired)"), std::string::npos)
      << failed;

  bool answered = false;
  app::CommandMessage boot{"bootstrap", json::Json::object(),
                           app::Reply([&](app::Answer a) { answered = a.ok(); })};
  const std::size_t before = shell_.log().size();
  ASSERT_TRUE(p.bridge.dispatch(boot));
  EXPECT_TRUE(answered);
  auto log = shell_.log();
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back(), failed);

  // From then on the page listens: nothing is kept or sent twice.
  app::CommandMessage again{"bootstrap", json::Json::object(), app::Reply([](app::Answer) {})};
  ASSERT_TRUE(p.bridge.dispatch(again));
  EXPECT_EQ(shell_.log().size(), before + 1);
}

// An airline that takes the connection and never answers: the sign-in's token request waits on
// the shared HTTP client when the program shuts down. Shutdown ends that wait, the completion
// reports the failure and every task ends before the runtime goes.
TEST_F(StartupTest, ShutdownEndsARequestStillWaitingAndEveryTask) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ASSERT_TRUE(tre::fs::create_folders(config_folder()));
  ASSERT_TRUE(tre::fs::write_file_atomic(config_folder() / "settings.json",
                                         R"({"baseUrlOverride":")" + base + R"(/"})"));
  Program& p = new_program();
  auto ok = setup_app(p, shell_, options({"/usr/bin/trelon-acars"}));
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_EQ(p.state.base_url, base);

  const std::string authorize = p.airline.auth->build_authorize_url();
  const auto at = authorize.find("state=");
  ASSERT_NE(at, std::string::npos) << authorize;
  const std::string state = authorize.substr(at + 6, authorize.find('&', at) - at - 6);
  api::start_sign_in_completion(p.airline.auth, *p.runtime, "trelon-acars://auth/callback?code=x&state=" + state);
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 20'000), 1) << "the token request never came";
  const int taken = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(taken, 0);

  EXPECT_TRUE(shutdown_app(p));
  std::string failed;
  for (const auto& entry : shell_.log()) {
    if (entry.rfind("emit auth-changed ", 0) == 0) failed = entry;
  }
  EXPECT_EQ(failed.rfind(R"(emit auth-changed {"signedIn":false,"error":")", 0), 0u) << failed;
  // Repeatable: the second time finds everything ended.
  EXPECT_TRUE(shutdown_app(p));
  close(taken);
  close(listener);
}

TEST_F(StartupTest, AStoreThatCannotBeOpenedEndsStartUpWithoutAWindow) {
  // A file where the data home should be: the store's folder cannot be made.
  ASSERT_TRUE(tre::fs::write_file_atomic(root_ / "data", "not a folder"));
  auto ok = setup_app(new_program(), shell_, options({"/usr/bin/trelon-acars"}));
  ASSERT_FALSE(ok);
  EXPECT_FALSE(ok.error().message.empty());
  EXPECT_TRUE(shell_.log().empty());
}

TEST_F(StartupTest, AStoreThatCannotBeWrittenIsNamedAndEndsStartUp) {
  // The acars.db of an earlier run, left belonging to another user: SQLite opens it for reading
  // only, quietly, and every write of the next flight would fail.
  const fs::path db = data_folder() / "acars.db";
  {
    auto store = flight::open_store(db);
    ASSERT_TRUE(store && (*store)->apply_store_schema());
  }
  // Root writes any file, so the program runs as another user in a child; anyone else is kept
  // out by the file's mode.
  const bool root = ::geteuid() == 0;
  constexpr uid_t kOther = 65534;
  if (root) {
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.path() != db) {
        ASSERT_EQ(::chown(entry.path().c_str(), kOther, kOther), 0);
      }
    }
    ASSERT_EQ(::chown(root_.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  } else {
    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0)) ::_exit(2);
    auto ok = setup_app(new_program(), shell_, options({"/usr/bin/trelon-acars"}));
    const std::string text = ok ? std::string() : ok.error().message;
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(ok ? 1 : (shell_.log().empty() ? 0 : 3));
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: started; 2: could not become another user; 3: showed a window";
  EXPECT_EQ(said, fmt::format("The flight store {} is read-only (it may belong to another user), so no flight "
                              "could be kept. Make the file and its folder writable for your user, then start "
                              "Trelon ACARS again.",
                              db.string()));
  if (root) {
    ASSERT_EQ(::chown(root_.c_str(), 0, 0), 0);
  }
}

TEST_F(StartupTest, WithoutATrayHostClosingTheWindowQuits) {
  // No session bus here, so no tray host shows the icon: hiding the window would leave the pilot
  // no way to quit. No flight yet, so the program ends with 0.
  Program& p = new_program();
  auto ok = setup_app(p, shell_, options({"/usr/bin/trelon-acars", "--minimized"}));
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_TRUE(p.close_requested);
  EXPECT_FALSE(p.close_requested());
  EXPECT_EQ(shell_.log(), (std::vector<std::string>{"show", "exit 0"}));
}

TEST_F(StartupTest, LaunchAtLoginThroughSaveSettings) {
  Program& p = new_program();
  auto ok = setup_app(p, shell_, options({"/usr/bin/trelon-acars", "--minimized"}));
  ASSERT_TRUE(ok) << ok.error().message;
  const fs::path entry = desktop::autostart_entry_path(root_ / "config");

  Settings on = p.state.settings.get();
  on.launch_at_login = true;
  auto saved = save_settings(p.state.settings, p.state.settings_path, on, p.deps.settings_effects);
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
  ASSERT_TRUE(save_settings(p.state.settings, p.state.settings_path, off, p.deps.settings_effects));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(StartupTest, LaterLaunchesReachTheRunningProgram) {
  desktop::InstanceOptions io;
  io.folder = root_ / "run";
  auto first = desktop::claim_single_instance(io, {{"/usr/bin/trelon-acars"}, "/"});
  ASSERT_TRUE(first && first->guard);
  Program& p = new_program();
  p.instance = std::move(first->guard);
  auto ok = setup_app(p, shell_, options({"/usr/bin/trelon-acars", "--minimized"}));
  ASSERT_TRUE(ok) << ok.error().message;
  run_main_queue();
  shell_.clear();

  auto second = desktop::claim_single_instance(io, {{"/usr/bin/trelon-acars", "--minimized"}, "/home"});
  ASSERT_TRUE(second && second->delivered);
  run_main_queue();
  EXPECT_EQ(shell_.log(), std::vector<std::string>{"show"});
}

// Answers one command through the program's bridge and waits for the answer (task commands answer
// from the runtime).
app::Answer ask(Program& p, const std::string& name, json::Json args = json::Json::object()) {
  auto answer = std::make_shared<std::promise<app::Answer>>();
  app::CommandMessage msg{name, std::move(args), app::Reply([answer](app::Answer a) { answer->set_value(std::move(a)); })};
  EXPECT_TRUE(p.bridge.dispatch(msg)) << name;
  return answer->get_future().get();
}

flight::ActiveFlight stored_flight() {
  flight::StartRequest req;
  req.aircraft = api::AircraftRef{42, "CS-TVA", "A320", "A320-200", std::nullopt, std::nullopt};
  req.dep_icao = "EGLL";
  sim::SimState sample;
  sample.at_ms = 1746093600000;
  sample.on_ground = true;
  return flight::new_active_flight(req, {"pirep-7", "TVR123", "TV123", "EGLL", "EHAM"}, sim::SimKind::Msfs,
                                   "A20N", sample, sample.at_ms);
}

TEST_F(StartupTest, AStoredFlightIsActiveAgainWithoutBeingPublished) {
  {
    auto store = flight::open_store(data_folder() / "acars.db");
    ASSERT_TRUE(store && (*store)->apply_store_schema());
    flight::save_active_flight(**store, stored_flight());
  }
  Program& p = new_program();
  auto ok = setup_app(p, shell_, options({"/usr/bin/trelon-acars", "--minimized"}));
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_TRUE(p.state.flight && p.state.hub);
  EXPECT_TRUE(p.state.flight->flight_active());
  // Nothing published for a restored flight (without a tray host the minimised start still shows
  // the window).
  for (const auto& entry : shell_.log()) EXPECT_EQ(entry, "show");

  auto view = ask(p, "get_flight");
  ASSERT_TRUE(view);
  auto doc = json::parse_strict(*view);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["ctx"]["pirepId"], "pirep-7");
  auto boot = json::parse_strict(*ask(p, "bootstrap"));
  EXPECT_EQ((*boot)["flight"], *doc);

  // The tray reads the flight; sign-out and quitting see it.
  std::optional<TrayFlight> tray;
  app::read_tray_flight(*p.state.flight, [&](const std::optional<TrayFlight>& f) { tray = f; });
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray_status_text(tray), "TVR123 \u00b7 Preflight");
  auto out = ask(p, "sign_out");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, api::kFinishFlightBeforeSignOut);
  shell_.clear();
  EXPECT_FALSE(p.close_requested());  // without a tray host: the Quit decision asks the pilot
  EXPECT_EQ(shell_.log(), (std::vector<std::string>{"show", "emit confirm-quit null"}));

  // Ending it publishes null to the page.
  shell_.clear();
  p.state.flight->clear_active_flight("pirep-7");
  EXPECT_EQ(shell_.log(), std::vector<std::string>{"emit flight null"});
  EXPECT_EQ(*ask(p, "get_flight"), "null");
}

// Filing and cancelling reach the flight service; signed out, nothing leaves the machine.
TEST_F(StartupTest, FileAndCancelReachTheRestoredFlight) {
  {
    auto store = flight::open_store(data_folder() / "acars.db");
    ASSERT_TRUE(store && (*store)->apply_store_schema());
    flight::save_active_flight(**store, stored_flight());
  }
  Program& p = new_program();
  ASSERT_TRUE(setup_app(p, shell_, options({"/usr/bin/trelon-acars", "--minimized"})));
  auto filed = ask(p, "file_flight", json::Json{{"notes", nullptr}});
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().message,
            "The flight is not on block yet. File it after you set the parking brake and shut down the engines.");
  auto cancelled = ask(p, "cancel_flight");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Sign in to continue.");
  EXPECT_TRUE(p.state.flight->flight_active());
}

TEST_F(StartupTest, AnUnreadableStoredFlightIsLeftAlone) {
  {
    auto store = flight::open_store(data_folder() / "acars.db");
    ASSERT_TRUE(store && (*store)->apply_store_schema());
    ASSERT_TRUE((*store)->save_active_flight("{\"ctx\":"));
  }
  Program& p = new_program();
  ASSERT_TRUE(setup_app(p, shell_, options({"/usr/bin/trelon-acars", "--minimized"})));
  EXPECT_FALSE(p.state.flight->flight_active());
  EXPECT_EQ(*ask(p, "get_flight"), "null");
  EXPECT_EQ(p.store->load_active_flight_text().value_or(std::nullopt), "{\"ctx\":");
}

TEST_F(StartupTest, FlightCommandsWithoutASimulator) {
  Program& p = new_program();
  ASSERT_TRUE(setup_app(p, shell_, options({"/usr/bin/trelon-acars", "--minimized"})));
  EXPECT_EQ(*ask(p, "check_departure", json::Json{{"depIcao", "EGLL"}}),
            R"({"connected":false,"ok":false,"distanceNm":null,"message":"Connect your simulator to start."})");
  auto unreadable = ask(p, "start_flight", json::Json{{"req", json::Json{{"network", "VATSIM"}, {"depIcao", "EGLL"}}}});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "invalid args `req` for command `start_flight`: missing field `aircraft`");
  json::Json req{{"aircraft", json::Json{{"id", 1}, {"registration", "R"}, {"icaoType", "A320"}, {"subfleet", "S"}}},
                 {"network", "OFFLINE"},
                 {"depIcao", "EGLL"}};
  auto no_sim = ask(p, "start_flight", json::Json{{"req", req}});
  ASSERT_FALSE(no_sim);
  EXPECT_EQ(no_sim.error().message, "Connect your simulator to start.");
}

TEST_F(StartupTest, UpdateStateReachesBootstrapAndApplyUpdate) {
  Program& p = new_program();
  ASSERT_TRUE(setup_app(p, shell_, options({"/usr/bin/trelon-acars"})));
  ASSERT_TRUE(p.state.updates);
  auto answer_of = [&p](const char* name) {
    std::optional<app::Answer> got;
    app::CommandMessage msg{name, json::Json::object(), app::Reply([&got](app::Answer a) { got = std::move(a); })};
    EXPECT_TRUE(p.bridge.dispatch(msg));
    return got.value_or(app::Answer(fail("no answer")));
  };
  auto boot = answer_of("bootstrap");
  ASSERT_TRUE(boot);
  EXPECT_NE(boot->find(R"("update":{"state":"idle"},"required":null)"), std::string::npos) << *boot;
  // The install unpacks and flushes a whole program: it runs on the blocking pool, never on the
  // thread that dispatched the command (the window's), and answers when done.
  std::promise<std::pair<app::Answer, std::thread::id>> applying;
  app::CommandMessage apply{"apply_update", json::Json::object(), app::Reply([&applying](app::Answer a) {
                              applying.set_value({std::move(a), std::this_thread::get_id()});
                            })};
  auto applied_future = applying.get_future();
  // The program's only blocking thread is held until the check that the command did not answer
  // at once: otherwise a quick pool could answer before the check, and the check would fail by
  // chance rather than because the command ran where it must not.
  std::promise<void> holding;
  std::promise<void> release;
  boost::asio::post(p.runtime->blocking(), [&holding, released = release.get_future()] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  EXPECT_TRUE(p.bridge.dispatch(apply));
  EXPECT_NE(applied_future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  release.set_value();
  auto [applied, answered_on] = applied_future.get();
  EXPECT_NE(answered_on, std::this_thread::get_id());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "No update is ready.");
  // A pass from the page: a build without a release key never looks for updates, so the answer is
  // how this copy is updated and nothing is asked (a build with a key would ask the airline
  // itself, which tests never do).
  if (!api::default_updater_config().public_key.empty()) return;
  std::promise<app::Answer> checked;
  app::CommandMessage check{"check_updates", json::Json::object(),
                            app::Reply([&checked](app::Answer a) { checked.set_value(std::move(a)); })};
  EXPECT_TRUE(p.bridge.dispatch(check));
  auto status = checked.get_future().get();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, R"({"state":"unavailable","reason":"noKey","message":"This build of Trelon ACARS cannot )"
                     R"(update itself: install the new version yourself."})");
  run_main_queue();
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
