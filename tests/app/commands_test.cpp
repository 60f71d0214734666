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
#include "crewcore/builtin_profiles.hpp"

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
  EXPECT_EQ(command_table().size(), 34u);

  auto permissions = command_permissions();
  EXPECT_EQ(permissions[0], "allow-apply-update");
  EXPECT_EQ(permissions[1], "deny-apply-update");
  EXPECT_EQ(permissions[67], "deny-start-flight");
  EXPECT_NE(std::find(permissions.begin(), permissions.end(), "allow-crew-pmdg-enable"),
            permissions.end());
}

TEST(CommandTable, PermissionCheck) {
  AppContext ctx;
  ctx.granted_commands.assign(kCommandNames.begin(), kCommandNames.end());
  struct Case {
    std::string command;
    const char* window;
    bool own_page;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"bootstrap", "main", true, ""},
      {"start_flight", "main", true, ""},
      {"bootstrap", "other", true, "Command bootstrap not allowed by ACL"},
      {"bootstrap", "main", false, "Command bootstrap not allowed by ACL"},
      {"plugin:window|close", "main", true, "Command plugin:window|close not found"},
      {"Bootstrap", "main", true, "Command Bootstrap not found"},
      {"", "main", true, "Command  not found"},
      {"get_" + std::string(1 << 20, 'x'), "main", true,
       "Command get_" + std::string(36, 'x') + "\xE2\x80\xA6 not found"},
  };
  for (const auto& c : cases) {
    Status r = ctx.check_command(c.command, c.window, c.own_page);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.command;
    } else {
      ASSERT_FALSE(r.ok()) << c.command;
      EXPECT_EQ(r.error().message, c.refusal);
    }
  }
}

// ---- argument decoding --------------------------------------------------------------------

// What the pilot reads of an argument the page sent wrong: a sentence, never the parser's words
// (they go to the log); every other failure passes as it is.
TEST(ArgumentDecoding, ThePilotReadsASentence) {
  const std::string parser =
      "invalid args `invitePilotNumbers` for command `crew_create`: invalid type: string \"1003\", expected u32";
  EXPECT_EQ(page_failure_text(parser), kUnreadableRequest);
  EXPECT_EQ(page_failure_text("invalid args for command `x`: the arguments are not a JSON object"),
            kUnreadableRequest);
  EXPECT_EQ(page_failure_text("Choose a delay code from the list."), "Choose a delay code from the list.");
  EXPECT_EQ(page_failure_text(""), "");
}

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
      // Record arguments are read as their owners read them, before anything runs.
      {"start_flight", R"({"req": {"anything": true}})",
       "invalid args `req` for command `start_flight`: missing field `aircraft`"},
      {"start_flight", R"({"req": "x"})",
       "invalid args `req` for command `start_flight`: invalid type: string \"x\", expected "
       "struct StartRequest"},
      {"start_flight", R"({"req": {"aircraft": {"id": 3, "registration": "CS-TVA", "icaoType": "A320", "subfleet": "A320"}, "network": "VATSIM", "depIcao": "LPPT", "bidId": 7, "private": true, "gate": null}})",
       nullptr},
      {"start_flight", R"({"req": {"aircraft": [3, "CS-TVA", "A320", "A320", null, null], "network": "IVAO", "depIcao": "LPPT"}})",
       "invalid args `req` for command `start_flight`: unknown variant `IVAO`, expected one of "
       "`OFFLINE`, `VATSIM`, `PILOTEDGE`, `FSDN`"},
      {"start_flight", R"({"req": {"aircraft": [3, "CS-TVA", "A320", "A320", null, null], "network": "OFFLINE", "depIcao": "LPPT", "plannedFuelKg": 5200.5}})",
       "invalid args `req` for command `start_flight`: invalid type: floating point `5200.5`, "
       "expected i64"},
      {"start_flight", R"({"req": {"aircraft": [3, "CS-TVA", "A320", "A320", null, null], "network": "OFFLINE", "depIcao": "LPPT", "private": null}})",
       "invalid args `req` for command `start_flight`: invalid type: null, expected a boolean"},
      {"start_flight", R"({"req": {"aircraft": [3, "CS-TVA", "A320", "A320", null, null], "network": "OFFLINE", "depIcao": "LPPT", "charter": {"depIcao": "LPPT"}}})",
       "invalid args `req` for command `start_flight`: missing field `arrIcao`"},
      {"crew_action", R"({"action": {"kind": "resync"}})", nullptr},
      {"crew_action", R"({"action": 5})",
       "invalid args `action` for command `crew_action`: invalid type: integer `5`, expected "
       "internally tagged enum CrewAction"},
      {"crew_action", R"({"action": {"kind": "offerControl", "to": 2}})", nullptr},
      {"crew_action", R"({"action": {"kind": "offerControl"}})",
       "invalid args `action` for command `crew_action`: missing field `to`"},
      {"crew_action", R"({"action": {"kind": "setSeat", "who": 1, "seat": "PILOT"}})",
       "invalid args `action` for command `crew_action`: unknown variant `PILOT`, expected one of "
       "`HOST`, `COPILOT`, `OBSERVER`"},
      {"crew_action", R"({"action": {"kind": "copilotFire", "idx": 65536}})",
       "invalid args `action` for command `crew_action`: invalid value: integer `65536`, "
       "expected u16"},
      {"crew_action", R"({"action": {"kind": "copilotSet", "idx": 65535, "value": 1}})", nullptr},
      {"crew_action", R"({"action": {"kind": "takeOver"}})",
       "invalid args `action` for command `crew_action`: unknown variant `takeOver`, expected one "
       "of `offerControl`, `requestControl`, `acceptControl`, `declineControl`, `forceTake`, "
       "`setSeat`, `resync`, `copilotSet`, `copilotFire`"},
      {"crew_action", R"({"action": {"to": 1}})",
       "invalid args `action` for command `crew_action`: missing field `kind`"},
      {"save_settings", R"({"settings": {"units": "st"}})",
       "invalid args `settings` for command `save_settings`: unknown variant `st`, expected one of "
       "`kg`, `lb`"},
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

// A huge value is named by a short prefix only: the page gets an error, not its argument back.
TEST(ArgumentDecoding, ErrorsQuoteAShortPrefixOfTheArgument) {
  const std::string huge(1 << 20, 'x');
  const std::string cut = std::string(40, 'x') + "\xE2\x80\xA6";
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"get_live_map", Json{{"all", huge}},
       "invalid args `all` for command `get_live_map`: invalid type: string \"" + cut +
           "\", expected a boolean"},
      {"crew_action", Json{{"action", Json{{"kind", huge}}}},
       "invalid args `action` for command `crew_action`: unknown variant `" + cut +
           "`, expected one of `offerControl`, `requestControl`, `acceptControl`, "
           "`declineControl`, `forceTake`, `setSeat`, `resync`, `copilotSet`, `copilotFire`"},
      {"save_settings", Json{{"settings", Json{{"sim", huge}}}},
       "invalid args `settings` for command `save_settings`: unknown variant `" + cut +
           "`, expected one of `auto`, `msfs`, `xplane`"},
  };
  for (const auto& c : cases) {
    auto r = decode_args(*find_command(c.command), c.args);
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error().message, c.error);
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
  EXPECT_EQ(bridge.unavailable().size(), 34u);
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
  std::vector<std::size_t> batches;  // the size of each emit_batch
  void emit(std::string_view name, std::string payload) override {
    emitted.emplace_back(std::string(name), std::move(payload));
  }
  void emit_batch(std::vector<std::pair<std::string, std::string>> events) override {
    batches.push_back(events.size());
    for (auto& e : events) emitted.push_back(std::move(e));
  }
  void show_main_window() override {}
  void activate_main_window(const std::string& token) override { activations.push_back(token); }
  std::vector<std::string> activations;
  Status open_url(const std::string& url) override {
    opened.push_back(url);
    if (open_fails) return fail("no browser");
    return {};
  }
  void exit(int code) override { exits.push_back(code); }
};

// What the page would miss before it listens: the newest sign-in news and the Quit question are
// sent again after bootstrap; the rest bootstrap answers afresh.
TEST(PageEvents, NewsBeforeThePageListensIsSentAgainAfterBootstrap) {
  FakeShell shell;
  PageEvents page(shell);
  page.emit("auth-changed", R"({"signedIn":false,"error":"first"})");
  page.emit("sim", R"({"active":null})");
  page.emit("confirm-quit", "null");
  page.emit("auth-changed", R"({"signedIn":false,"error":"This sign-in link has expired."})");
  EXPECT_EQ(shell.emitted.size(), 4u);  // sent at once as well

  page.page_bootstrapped();
  const std::vector<std::pair<std::string, std::string>> again(shell.emitted.begin() + 4,
                                                               shell.emitted.end());
  EXPECT_EQ(again, (std::vector<std::pair<std::string, std::string>>{
                       {"auth-changed", R"({"signedIn":false,"error":"This sign-in link has expired."})"},
                       {"confirm-quit", "null"}}));

  page.emit("auth-changed", R"({"signedIn":true,"error":null})");
  page.page_bootstrapped();
  EXPECT_EQ(shell.emitted.size(), 7u);
  EXPECT_EQ(shell.emitted.back().second, R"({"signedIn":true,"error":null})");
}

// The live views are republished on a cadence (the flight's save every 5 s, the simulator's second):
// a view equal to the last one sent under its name is not delivered again, a changed one is, and
// other events always are.
TEST(PageEvents, AnUnchangedLiveViewIsNotSentAgain) {
  FakeShell shell;
  PageEvents page(shell);
  const std::vector<std::pair<std::string, std::string>> emitted{
      {"flight", R"({"phase":"cruise","live":{"altitudeFt":24000}})"},
      {"flight", R"({"phase":"cruise","live":{"altitudeFt":24000}})"},  // the save's republication
      {"sim", R"({"lat":52.1})"},
      {"sim", R"({"lat":52.1})"},
      {"flight", R"({"phase":"cruise","live":{"altitudeFt":24010}})"},
      {"sim", R"({"lat":52.2})"},
      {"update-status", R"({"state":"idle"})"},
      {"update-status", R"({"state":"idle"})"},
      {"flight", "null"},
      {"flight", "null"},
      {"flight", R"({"phase":"cruise","live":{"altitudeFt":24000}})"},  // a new flight showing an old value
  };
  for (const auto& [name, payload] : emitted) page.emit(name, payload);
  EXPECT_EQ(shell.emitted, (std::vector<std::pair<std::string, std::string>>{
                               emitted[0], emitted[2], emitted[4], emitted[5], emitted[6], emitted[7],
                               emitted[8], emitted[10]}));
}

// A pushed sample's two views go to the shell as one batch once the publication is over; an event
// of another thread newer than a batched one of the same name wins, and the batched one is left out.
TEST(PageEvents, ViewsPublishedTogetherAreDeliveredTogether) {
  FakeShell shell;
  PageEvents page(shell);
  page.deliver_together([&] {
    page.emit("flight", R"({"live":1})");
    page.emit("sim", R"({"lat":1})");
    EXPECT_TRUE(shell.emitted.empty());  // nothing before the publication is over
  });
  EXPECT_EQ(shell.batches, std::vector<std::size_t>{2});
  EXPECT_EQ(shell.emitted, (std::vector<std::pair<std::string, std::string>>{{"flight", R"({"live":1})"},
                                                                             {"sim", R"({"lat":1})"}}));

  shell.emitted.clear();
  page.deliver_together([&] {
    page.emit("flight", R"({"live":2})");
    page.emit("sim", R"({"lat":2})");
    std::thread other([&] { page.emit("flight", R"({"live":3})"); });  // a command task, meanwhile
    other.join();
  });
  EXPECT_EQ(shell.emitted, (std::vector<std::pair<std::string, std::string>>{{"flight", R"({"live":3})"},
                                                                             {"sim", R"({"lat":2})"}}));

  // Nothing left to send when every view was already the page's.
  shell.emitted.clear();
  page.deliver_together([&] { page.emit("sim", R"({"lat":2})"); });
  EXPECT_TRUE(shell.emitted.empty());
}

// A later launch's activation token reaches the window: without it the desktop refuses the focus.
TEST(PageEvents, TheLaunchTokenGoesOnToTheShell) {
  FakeShell shell;
  PageEvents page(shell);
  page.activate_main_window("launcher-7_TIME42");
  EXPECT_EQ(shell.activations, std::vector<std::string>{"launcher-7_TIME42"});
}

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

// The commands of parts not built yet that the program's state already answers: what their owners
// give with no simulator, no flight, no crew session and no finder. Arguments are still decoded
// first.
TEST_F(BridgeCommands, CommandsAnsweredFromStateWithoutTheirOwners) {
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
  };
  const Case cases[] = {
      {"get_sim", "{}",
       R"(ok {"active":null,"statuses":[],"info":null,"lat":null,"lon":null,"onGround":null,"nearestIcao":null,"nearestNm":null})"},
      {"get_flight", "{}", "ok null"},
      {"crew_status", "{}", "ok null"},
      {"check_departure", R"({"depIcao": "lppt"})",
       R"(ok {"connected":false,"ok":false,"distanceNm":null,"message":"Connect your simulator to start."})"},
      {"finder_poll", "{}",
       R"(ok {"running":false,"health":null,"total":0,"nowMs":0,"overflow":false,"capped":false,"rows":[]})"},
      {"finder_stop", "{}", "ok null"},
      {"crew_action", R"({"action": {"kind": "requestControl"}})", "err No crew session."},
      {"crew_action", R"({"action": {"kind": 5}})",
       "err invalid args `action` for command `crew_action`: invalid type: integer `5`, expected "
       "one of `offerControl`, `requestControl`, `acceptControl`, `declineControl`, `forceTake`, "
       "`setSeat`, `resync`, `copilotSet`, `copilotFire`"},
      {"crew_leave", "{}", "ok null"},
      {"start_flight", R"({"req": {"aircraft": [3, "CS-TVA", "A320", "A320", null, null], "network": "OFFLINE", "depIcao": "LPPT", "bidId": 1}})",
       "err Connect your simulator to start."},
      {"start_flight", R"({"req": "x"})",
       "err invalid args `req` for command `start_flight`: invalid type: string \"x\", expected "
       "struct StartRequest"},
      {"file_flight", R"({"notes": null})", "err There is no active flight to file."},
      {"file_flight", R"({"delayCode": 93})",
       "err invalid args `delayCode` for command `file_flight`: invalid type: integer `93`, "
       "expected a string"},
      {"cancel_flight", "{}", "ok null"},
      {"crew_profile_info", R"({"title": "Boeing 777-300ER PMDG House"})",
       R"(ok {"name":"pmdg777","label":"PMDG 777","version":1,"varCount":)" +
           std::to_string(crewcore::find_embedded_profile("777-300ER").vars.size()) +
           R"(,"generic":false})"},
      {"crew_profile_info", R"({"title": "Cessna 172"})",
       R"(ok {"name":"generic","label":"generic","version":1,"varCount":81,"generic":true})"},
      {"crew_profile_info", "{}",
       "err invalid args `title` for command `crew_profile_info`: command crew_profile_info "
       "missing required key title"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command, c.args), c.answer) << c.command << " " << c.args;
  }
}

TEST_F(BridgeCommands, AnswersFromStateFollowTheirSources) {
  deps.bootstrap.sim = [] { return Json{{"active", "XPLANE"}}; };
  deps.bootstrap.flight = [] { return Json{{"phase", "TAXI_OUT"}}; };
  deps.bootstrap.crew_session = [] { return Json{{"reconnecting", false}}; };
  deps.check_departure = [](const std::string& icao) { return Json{{"asked", icao}}; };
  EXPECT_EQ(run("get_sim", "{}"), R"(ok {"active":"XPLANE"})");
  EXPECT_EQ(run("get_flight", "{}"), R"(ok {"phase":"TAXI_OUT"})");
  EXPECT_EQ(run("crew_status", "{}"), R"(ok {"reconnecting":false})");
  EXPECT_EQ(run("check_departure", R"({"depIcao": " lppt"})"), R"(ok {"asked":" lppt"})");
}

TEST_F(BridgeCommands, FinderStartsPollsAndStops) {
  EXPECT_EQ(run("finder_start", "{}"), "ok null");
  EXPECT_EQ(run("finder_start", "{}"), "ok null");
  const std::string running = run("finder_poll", "{}");
  EXPECT_TRUE(running.starts_with(R"(ok {"running":true,"health":)")) << running;
  EXPECT_EQ(run("finder_stop", "{}"), "ok null");
  EXPECT_EQ(run("finder_poll", "{}"),
            R"(ok {"running":false,"health":null,"total":0,"nowMs":0,"overflow":false,"capped":false,"rows":[]})");
}

TEST_F(BridgeCommands, ATaskTakesOverFromTheStandInAnswer) {
  rt::Runtime runtime(1, 1);
  CommandBridge bridge;
  add_bridge_commands(bridge, deps);
  on_task(bridge, runtime, "cancel_flight", [](CommandArgs) -> rt::Task<Answer> {
    co_return std::string("\"cancelled\"");
  });
  Answers answers;
  auto msg = message("cancel_flight", "{}", answers);
  ASSERT_TRUE(bridge.dispatch(msg));
  answers.wait();
  EXPECT_EQ(answers.text(), "ok \"cancelled\"");
  // What no state can answer stays unavailable until its owner comes.
  std::vector<std::string_view> missing = bridge.unavailable();
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(missing, (std::vector<std::string_view>{
                         "apply_update", "check_updates", "crew_create", "crew_invites", "crew_join",
                         "crew_pmdg_enable", "crew_pmdg_status", "deadhead",
                         "get_bids", "get_finance", "get_fleet", "get_latest_ofp", "get_live_map",
                         "get_pilot", "sign_in", "sign_out"}));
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
