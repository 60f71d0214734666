// The command bridge without a display: the table, argument decoding, task commands answering
// exactly once, and the bridge's own commands (bootstrap, save_settings, open_link, quit_app) with a
// fake shell.

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/bridge_commands.hpp"
#include "app/command_tasks.hpp"
#include "app/commands.hpp"
#include "app/events.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"

namespace tre::app {
namespace {

using json::Json;

// Collects every answer a reply gives (there must be exactly one).
struct Answers {
  std::mutex mutex;
  std::vector<Answer> given;
  std::promise<void> first;
  bool signalled = false;

  Reply reply() {
    return Reply([this](Answer a) {
      std::lock_guard lock(mutex);
      given.push_back(std::move(a));
      if (!signalled) {
        signalled = true;
        first.set_value();
      }
    });
  }
  // Waits for the first answer (task commands answer from the runtime).
  void wait() { first.get_future().wait(); }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return given.size();
  }
  std::string text() {
    std::lock_guard lock(mutex);
    const Answer& a = given.at(0);
    return a ? "ok " + *a : "err " + a.error().message;
  }
};

CommandMessage message(std::string name, std::string args_json, Answers& answers) {
  return CommandMessage{std::move(name), Json::parse(args_json), answers.reply()};
}

// ---- the table ----------------------------------------------------------------------------

TEST(CommandTable, HoldsExactlyTheGrantedCommands) {
  std::set<std::string_view> table, granted(kCommandNames.begin(), kCommandNames.end());
  for (const auto& c : command_table()) table.insert(c.name);
  EXPECT_EQ(table, granted);
  EXPECT_EQ(command_table().size(), 33u);

  auto permissions = command_permissions();
  EXPECT_EQ(permissions[0], "allow-apply-update");
  EXPECT_EQ(permissions[1], "deny-apply-update");
  EXPECT_EQ(permissions[65], "deny-start-flight");
  EXPECT_NE(std::find(permissions.begin(), permissions.end(), "allow-crew-pmdg-enable"),
            permissions.end());
}

TEST(CommandTable, PermissionCheck) {
  AppContext ctx;
  ctx.granted_commands.assign(kCommandNames.begin(), kCommandNames.end());
  struct Case {
    const char* command;
    const char* window;
    bool own_page;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {"bootstrap", "main", true, nullptr},
      {"start_flight", "main", true, nullptr},
      {"bootstrap", "other", true, "Command bootstrap not allowed by ACL"},
      {"bootstrap", "main", false, "Command bootstrap not allowed by ACL"},
      {"plugin:window|close", "main", true, "Command plugin:window|close not found"},
      {"Bootstrap", "main", true, "Command Bootstrap not found"},
      {"", "main", true, "Command  not found"},
  };
  for (const auto& c : cases) {
    Status r = ctx.check_command(c.command, c.window, c.own_page);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r.ok()) << c.command;
    } else {
      ASSERT_FALSE(r.ok()) << c.command;
      EXPECT_EQ(r.error().message, c.refusal);
    }
  }
}

// ---- argument decoding --------------------------------------------------------------------

TEST(ArgumentDecoding, TableOfCases) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {"bootstrap", "{}", nullptr},
      {"bootstrap", R"({"unexpected": 1})", nullptr},
      {"check_departure", "{}",
       "invalid args `depIcao` for command `check_departure`: command check_departure missing "
       "required key depIcao"},
      {"check_departure", R"({"depIcao": null})",
       "invalid args `depIcao` for command `check_departure`: invalid type: null, expected a "
       "string"},
      {"check_departure", R"({"depIcao": "lfpg"})", nullptr},
      {"get_live_map", R"({"all": "yes"})",
       "invalid args `all` for command `get_live_map`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"get_live_map", "{}",
       "invalid args `all` for command `get_live_map`: command get_live_map missing required key "
       "all"},
      {"get_live_map", R"({"all": false})", nullptr},
      {"get_fleet", "{}", nullptr},
      {"get_fleet", R"({"icaoType": null})", nullptr},
      {"get_fleet", R"({"icaoType": 737})",
       "invalid args `icaoType` for command `get_fleet`: invalid type: integer `737`, expected a "
       "string"},
      // Decoded in table order: the first failure answers.
      {"deadhead", R"({"icaoType": 5})",
       "invalid args `toIcao` for command `deadhead`: command deadhead missing required key "
       "toIcao"},
      {"deadhead", R"({"toIcao": "EGLL", "icaoType": 5})",
       "invalid args `icaoType` for command `deadhead`: invalid type: integer `5`, expected a "
       "string"},
      {"file_flight", R"({"notes": null})", nullptr},
      {"file_flight", R"({"notes": "ok", "delayCode": ["x"]})",
       "invalid args `delayCode` for command `file_flight`: invalid type: sequence, expected a "
       "string"},
      {"crew_create", "{}", nullptr},
      {"crew_create", R"({"pirepId": null, "invitePilotNumbers": null})", nullptr},
      {"crew_create", R"({"invitePilotNumbers": [1002, 1003]})", nullptr},
      {"crew_create", R"({"invitePilotNumbers": [1002, "1003"]})",
       "invalid args `invitePilotNumbers` for command `crew_create`: invalid type: string "
       "\"1003\", expected u32"},
      {"crew_create", R"({"invitePilotNumbers": [-1]})",
       "invalid args `invitePilotNumbers` for command `crew_create`: invalid value: integer `-1`, "
       "expected u32"},
      {"start_flight", "{}",
       "invalid args `req` for command `start_flight`: command start_flight missing required key "
       "req"},
      {"start_flight", R"({"req": {"anything": true}})", nullptr},
      {"crew_action", R"({"action": {"kind": "resync"}})", nullptr},
  };
  for (const auto& c : cases) {
    const CommandSpec* entry = find_command(c.command);
    ASSERT_NE(entry, nullptr) << c.command;
    auto r = decode_args(*entry, Json::parse(c.args));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.command << " " << c.args << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << c.command << " " << c.args;
      EXPECT_EQ(r.error().message, c.error) << c.command << " " << c.args;
    }
  }
}

TEST(ArgumentDecoding, AbsentAndNullOptionalsReadTheSame) {
  const CommandSpec& entry = *find_command("crew_create");
  for (const char* args : {"{}", R"({"pirepId": null, "invitePilotNumbers": null})"}) {
    auto r = decode_args(entry, Json::parse(args));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->optional_text("pirepId").has_value()) << args;
    EXPECT_FALSE(r->optional_integers("invitePilotNumbers").has_value()) << args;
  }
  auto r = decode_args(entry, Json::parse(R"({"pirepId": "P1", "invitePilotNumbers": [7, 8]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->optional_text("pirepId"), "P1");
  EXPECT_EQ(r->optional_integers("invitePilotNumbers"), (std::vector<std::uint32_t>{7, 8}));
}

// ---- dispatch -----------------------------------------------------------------------------

TEST(Dispatch, UnknownNamesAreLeftToTheShell) {
  CommandBridge bridge;
  Answers answers;
  auto msg = message("no_such_command", "{}", answers);
  EXPECT_FALSE(bridge.dispatch(msg));
  EXPECT_TRUE(msg.reply.pending());
  EXPECT_EQ(answers.count(), 0u);
}

TEST(Dispatch, CommandsWithoutAnOwnerSayNotAvailableAfterDecoding) {
  CommandBridge bridge;
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
  };
  const Case cases[] = {
      {"get_sim", "{}", "err " + std::string(kNotAvailable)},
      {"get_bids", "{}", "err " + std::string(kNotAvailable)},
      {"check_departure", "{}",
       "err invalid args `depIcao` for command `check_departure`: command check_departure "
       "missing required key depIcao"},
  };
  for (const auto& c : cases) {
    Answers answers;
    auto msg = message(c.command, c.args, answers);
    EXPECT_TRUE(bridge.dispatch(msg));
    ASSERT_EQ(answers.count(), 1u) << c.command;
    EXPECT_EQ(answers.text(), c.answer) << c.command;
  }
  EXPECT_EQ(bridge.unavailable().size(), 33u);
}

TEST(Dispatch, ImmediateCommandsAnswerBeforeDispatchReturns) {
  CommandBridge bridge;
  std::thread::id ran_on;
  bridge.on_immediate("check_departure", [&](const CommandArgs& args) -> Answer {
    ran_on = std::this_thread::get_id();
    return "\"" + args.text("depIcao") + "\"";
  });
  bridge.on_immediate("get_sim", [](const CommandArgs&) -> Answer {
    throw std::runtime_error("boom");
  });
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {"check_departure", R"({"depIcao": "eddf"})", "ok \"eddf\""},
      {"get_sim", "{}", "err Something went wrong. Try again."},
  };
  for (const auto& c : cases) {
    Answers answers;
    auto msg = message(c.command, c.args, answers);
    EXPECT_TRUE(bridge.dispatch(msg));
    ASSERT_EQ(answers.count(), 1u) << c.command;
    EXPECT_EQ(answers.text(), c.answer);
  }
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Dispatch, TaskCommandsAnswerExactlyOnceFromTheRuntime) {
  rt::Runtime runtime(2, 2);
  CommandBridge bridge;
  std::atomic<int> runs{0};
  on_task(bridge, runtime, "crew_join", [&](CommandArgs args) -> rt::Task<Answer> {
    ++runs;
    if (args.text("code") == "fail") co_return fail("No session with that code.");
    if (args.text("code") == "throw") throw std::runtime_error("boom");
    co_return "\"joined " + args.text("code") + "\"";
  });
  on_blocking(bridge, runtime, "get_fleet", [&](const CommandArgs& args) -> Answer {
    ++runs;
    return "\"" + args.optional_text("icaoType").value_or("all") + "\"";
  });
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
    int runs;  // how many times the operation ran
  };
  const Case cases[] = {
      {"crew_join", R"({"code": "ABC"})", "ok \"joined ABC\"", 1},
      {"crew_join", R"({"code": "fail"})", "err No session with that code.", 1},
      {"crew_join", R"({"code": "throw"})", "err Something went wrong. Try again.", 1},
      {"crew_join", "{}",
       "err invalid args `code` for command `crew_join`: command crew_join missing required key "
       "code",
       0},
      {"get_fleet", R"({"icaoType": "A320"})", "ok \"A320\"", 1},
      {"get_fleet", "{}", "ok \"all\"", 1},
  };
  for (const auto& c : cases) {
    runs = 0;
    Answers answers;
    auto msg = message(c.command, c.args, answers);
    EXPECT_TRUE(bridge.dispatch(msg));
    EXPECT_FALSE(msg.reply.pending()) << "the task owns the reply";
    answers.wait();
    // Let the runtime finish whatever is still queued, then count: still one answer.
    rt::block_on(runtime, []() -> rt::Task<void> { co_return; }());
    EXPECT_EQ(answers.count(), 1u) << c.command << " " << c.args;
    EXPECT_EQ(answers.text(), c.answer) << c.command << " " << c.args;
    EXPECT_EQ(runs.load(), c.runs) << c.command << " " << c.args;
  }
}

TEST(Reply, AnswersOnceAndNeverLeavesThePageWaiting) {
  Answers answers;
  {
    Reply r = answers.reply();
    r.ok("1");
    r.fail("second");
    Reply moved = std::move(r);
    moved.ok("third");
  }
  EXPECT_EQ(answers.count(), 1u);
  EXPECT_EQ(answers.text(), "ok 1");

  Answers dropped;
  { Reply r = dropped.reply(); }
  ASSERT_EQ(dropped.count(), 1u);
  EXPECT_EQ(dropped.text(), "err The command ended without an answer.");
}

// ---- the bridge's own commands ------------------------------------------------------------

struct FakeShell : AppHandle {
  std::vector<std::string> opened;
  bool open_fails = false;
  std::vector<int> exits;
  std::vector<std::pair<std::string, std::string>> emitted;
  void emit(std::string_view name, std::string payload) override {
    emitted.emplace_back(std::string(name), std::move(payload));
  }
  void show_main_window() override {}
  Status open_url(const std::string& url) override {
    opened.push_back(url);
    if (open_fails) return fail("no browser");
    return {};
  }
  void exit(int code) override { exits.push_back(code); }
};

class BridgeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("trelon-commands-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    state.base_url = "https://trelonvorurura.com";
    state.settings_path = dir / "config" / "settings.json";
    deps.shell = &shell;
    deps.state = &state;
    deps.version = "0.3.13";
    deps.settings_effects.set_launch_at_login = [this](bool on) -> Status {
      launch_calls.push_back(on);
      if (launch_fails) return fail("no autostart");
      return {};
    };
    deps.settings_effects.apply_sim = [this](SimChoice c) { sims.push_back(c); };
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string run(const char* command, const std::string& args) {
    CommandBridge bridge;
    add_bridge_commands(bridge, deps);
    Answers answers;
    auto msg = message(command, args, answers);
    EXPECT_TRUE(bridge.dispatch(msg));
    EXPECT_EQ(answers.count(), 1u);
    return answers.text();
  }

  std::filesystem::path dir;
  FakeShell shell;
  AppState state;
  BridgeDeps deps;
  std::vector<bool> launch_calls;
  bool launch_fails = false;
  std::vector<SimChoice> sims;
};

TEST_F(BridgeCommands, BootstrapWithoutServicesGivesEveryKeyInOrder) {
  EXPECT_EQ(
      run("bootstrap", "{}"),
      R"(ok {"version":"0.3.13","platform":"linux","signedIn":false,)"
      R"("baseUrl":"https://trelonvorurura.com",)"
      R"("settings":{"sim":"auto","launchAtLogin":false,"units":"kg","baseUrlOverride":null,"radio":false},)"
      R"("sim":{"active":null,"statuses":[],"info":null,"lat":null,"lon":null,"onGround":null,"nearestIcao":null,"nearestNm":null},)"
      R"("flight":null,"crew":null,"crewSession":null,"update":{"state":"idle"},"required":null})");
}

TEST_F(BridgeCommands, BootstrapReadsTheServicesUnderTheSettingsLock) {
  std::vector<std::string> order;
  auto source = [&](const char* name, Json value) {
    return [&order, name, value]() {
      order.push_back(name);
      return value;
    };
  };
  Settings s;
  s.units = WeightUnit::Lb;
  state.settings.replace(s);
  deps.bootstrap.signed_in = [&] {
    order.push_back("token");
    return true;
  };
  deps.bootstrap.sim = source("sim", Json{{"active", "MSFS"}});
  deps.bootstrap.flight = source("flight", Json{{"phase", "CRUISE"}});
  deps.bootstrap.crew = source("crew", nullptr);
  deps.bootstrap.crew_session = source("crewSession", nullptr);
  deps.bootstrap.update = source("update", Json{{"state", "ready"}, {"version", "0.4.0"}});
  deps.bootstrap.required = source("required", Json{{"minimum", "0.3.0"}});

  std::string answer = run("bootstrap", "{}");
  EXPECT_EQ(answer,
            R"(ok {"version":"0.3.13","platform":"linux","signedIn":true,)"
            R"("baseUrl":"https://trelonvorurura.com",)"
            R"("settings":{"sim":"auto","launchAtLogin":false,"units":"lb","baseUrlOverride":null,"radio":false},)"
            R"("sim":{"active":"MSFS"},"flight":{"phase":"CRUISE"},"crew":null,"crewSession":null,)"
            R"("update":{"state":"ready","version":"0.4.0"},"required":{"minimum":"0.3.0"}})");
  EXPECT_EQ(order, (std::vector<std::string>{"token", "sim", "flight", "crew", "crewSession",
                                             "update", "required"}));
}

TEST_F(BridgeCommands, OpenLinkOpensOnlyHttpsAddresses) {
  struct Case {
    const char* base;
    const char* url;
    const char* opened;  // nullptr: refused before the browser
  };
  const Case cases[] = {
      {"https://trelonvorurura.com", "https://example.com/page", "https://example.com/page"},
      {"https://trelonvorurura.com", "https://", "https://"},
      {"https://trelonvorurura.com", "https:/", nullptr},
      {"https://trelonvorurura.com", "HTTPS://example.com/", nullptr},
      {"https://trelonvorurura.com", "http://example.com/", nullptr},
      {"https://trelonvorurura.com", "", nullptr},
      {"https://trelonvorurura.com", " https://example.com/", nullptr},
      {"https://trelonvorurura.com", "javascript:alert(1)", nullptr},
      {"https://trelonvorurura.com", "file:///etc/passwd", nullptr},
      {"https://trelonvorurura.com", "/pireps/42", "https://trelonvorurura.com/pireps/42"},
      {"https://trelonvorurura.com///", "/pireps/42", "https://trelonvorurura.com/pireps/42"},
      {"https://trelonvorurura.com", "/", "https://trelonvorurura.com/"},
      {"http://localhost:8080", "/pireps/42", nullptr},
      {"https://trelonvorurura.com", "pireps/42", nullptr},
  };
  for (const auto& c : cases) {
    shell.opened.clear();
    state.base_url = c.base;
    std::string answer = run("open_link", Json{{"url", c.url}}.dump());
    if (c.opened) {
      EXPECT_EQ(answer, "ok null") << c.url;
      EXPECT_EQ(shell.opened, std::vector<std::string>{c.opened}) << c.url;
    } else {
      EXPECT_EQ(answer, "err That link can't be opened.") << c.url;
      EXPECT_TRUE(shell.opened.empty()) << c.url;
    }
  }
  shell.open_fails = true;
  EXPECT_EQ(run("open_link", R"({"url":"https://example.com/"})"),
            "err Could not open your browser.");
  EXPECT_EQ(run("open_link", R"({"url":5})"),
            "err invalid args `url` for command `open_link`: invalid type: integer `5`, expected a "
            "string");
}

TEST_F(BridgeCommands, QuitAppAsksTheShellToExitWithZero) {
  EXPECT_EQ(run("quit_app", "{}"), "ok null");
  EXPECT_EQ(shell.exits, std::vector<int>{0});
}

TEST_F(BridgeCommands, SaveSettingsStoresAndAnswersTheRecord) {
  EXPECT_EQ(run("save_settings", R"({"settings":{"sim":"xplane","units":"lb","radio":true}})"),
            R"(ok {"sim":"xplane","launchAtLogin":false,"units":"lb","baseUrlOverride":null,"radio":true})");
  EXPECT_EQ(state.settings.get().sim, SimChoice::Xplane);
  EXPECT_EQ(sims, std::vector<SimChoice>{SimChoice::Xplane});
  EXPECT_TRUE(launch_calls.empty());
  auto file = fs::read_file(state.settings_path);
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find("\"sim\": \"xplane\""), std::string::npos);
  // bootstrap shows the new record; the base URL keeps its start-up value.
  EXPECT_NE(run("bootstrap", "{}").find(R"("settings":{"sim":"xplane")"), std::string::npos);
}

TEST_F(BridgeCommands, SaveSettingsRefusals) {
  struct Case {
    const char* args;
    bool launch_fails;
    const char* answer;
  };
  const Case cases[] = {
      {"{}", false,
       "err invalid args `settings` for command `save_settings`: command save_settings missing "
       "required key settings"},
      {R"({"settings":{"units":"st"}})", false,
       "err invalid args `settings` for command `save_settings`: unknown variant `st`, expected "
       "one of `kg`, `lb`"},
      {R"({"settings":"auto"})", false,
       "err invalid args `settings` for command `save_settings`: invalid type: string \"auto\", "
       "expected struct Settings"},
      {R"({"settings":{"launchAtLogin":true}})", true,
       "err Could not change the launch at login setting."},
  };
  for (const auto& c : cases) {
    launch_fails = c.launch_fails;
    EXPECT_EQ(run("save_settings", c.args), c.answer) << c.args;
    EXPECT_EQ(state.settings.get(), Settings{}) << c.args;
    EXPECT_FALSE(std::filesystem::exists(state.settings_path)) << c.args;
  }
}

TEST(Events, PayloadsGoInCompactFormNullForNone) {
  FakeShell shell;
  events::emit(shell, events::kFlight, nullptr);
  events::emit(shell, events::kConfirmQuit, nullptr);
  events::emit(shell, events::kAuthChanged, Json{{"signedIn", false}, {"error", "Bad \"code\""}});
  events::emit(shell, events::kSim, Json{{"lat", 47.5}, {"nearestNm", 12.0}});
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(shell.emitted,
            (std::vector<P>{{"flight", "null"},
                            {"confirm-quit", "null"},
                            {"auth-changed", R"({"signedIn":false,"error":"Bad \"code\""})"},
                            {"sim", R"({"lat":47.5,"nearestNm":12.0})"}}));
}

}  // namespace
}  // namespace tre::app
