// The real window under Xvfb, driven through WebKitWebDriver: the program itself (with whatever page
// it embeds) and the shell probe (the shell with the test page and probe commands).
//
// Environment: TRELON_PROGRAM, TRELON_PROBE (executables), TRELON_TEST_ARTIFACTS (folder for the
// screenshot). Run through tests/shell/run-display-tests.sh, which provides the display and D-Bus.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "tray_host.hpp"
#include "webdriver.hpp"
#include "x11_capture.hpp"
#include "x11_window.hpp"

extern char** environ;

namespace tre::test {
namespace {

const std::string kTitle = "Trelon ACARS";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Resolves once the page has loaded and its bridge is in place.
const char* kPageReady = R"JS(
  const done = arguments[arguments.length - 1];
  const check = () => (document.readyState === 'complete' && window.trelon) ? done(true)
                                                                             : setTimeout(check, 20);
  check();)JS";

// invoke(name, argsJson) as the page calls it; answers ["ok", answerJson] or ["err", text], the
// failure's JSON string decoded.
const char* kInvoke = R"JS(
  const [name, args, done] = arguments;
  window.trelon.invoke(name, args).then((a) => done(['ok', a]),
                                        (e) => done(['err', JSON.parse(e)]));)JS";

class Session {
 public:
  explicit Session(const std::string& binary, std::vector<std::string> args = {"--automation"}) {
    driver_ = std::make_unique<WebDriver>();
    error_ = driver_->start_session(binary, args);
    if (error_.empty()) driver_->execute_async(kPageReady);
  }
  WebDriver& operator*() { return *driver_; }
  WebDriver* operator->() { return driver_.get(); }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<WebDriver> driver_;
  std::string error_;
};

// ---- the program ------------------------------------------------------------------------------

class ProgramWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A tray host shows the program's icon, so closing the window hides it.
    host = new TrayHost();
    session = new Session(env("TRELON_PROGRAM"));
  }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
    delete host;
    host = nullptr;
  }
  void SetUp() override { ASSERT_EQ(session->error(), "") << "the session did not start"; }
  static TrayHost* host;
  static Session* session;
};
TrayHost* ProgramWindow::host = nullptr;
Session* ProgramWindow::session = nullptr;

TEST_F(ProgramWindow, PageComesFromTheEmbeddedFiles) {
  WebDriver& wd = **session;
  EXPECT_EQ(wd.execute("return location.href"), "trelon://localhost/index.html");
  EXPECT_EQ(wd.execute("return document.title"), "Trelon ACARS");

  // Every file the index page names is served with its type; anything else answers 404. Every
  // answer carries the policy, with the script's hash.
  json files = wd.execute(R"JS(
    return [...document.querySelectorAll('script[src], link[rel=stylesheet]')]
        .map((e) => new URL(e.src || e.href).pathname);)JS");
  ASSERT_GE(files.size(), 2u);
  struct Case {
    std::string path;
    int status;
    std::string type_prefix;
  };
  std::vector<Case> cases = {{"/index.html", 200, "text/html"},
                             {"/", 200, "text/html"},
                             {"/no-such-file.js", 404, ""},
                             {"/assets/", 404, ""}};
  for (const auto& f : files) {
    std::string p = f.get<std::string>();
    cases.push_back({p, 200, p.ends_with(".js") ? "text/javascript" : "text/css"});
  }
  for (const auto& c : cases) {
    json r = wd.execute_async(R"JS(
      const [path, done] = arguments;
      fetch(path).then((r) => done([r.status, r.headers.get('Content-Type') || '',
                                    r.headers.get('Content-Security-Policy') || '']),
                       (e) => done([0, String(e), '']));)JS",
                              json::array({c.path}));
    EXPECT_EQ(r[0], c.status) << c.path;
    if (c.status == 200) {
      EXPECT_TRUE(r[1].get<std::string>().starts_with(c.type_prefix)) << c.path << ": " << r[1];
    }
    std::string csp = r[2];
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << c.path << ": " << csp;
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << c.path << ": " << csp;
  }
}

TEST_F(ProgramWindow, InlineScriptIsRefusedByThePolicy) {
  // An inline script runs as soon as it is inserted, so "ran" is known at once; a refused one is
  // reported through the violation event.
  json r = (*session)->execute_async(R"JS(
    const done = arguments[0];
    document.addEventListener('securitypolicyviolation',
                              (e) => done(['refused', e.violatedDirective]));
    const s = document.createElement('script');
    s.textContent = 'window.injectedInlineRan = true;';
    document.head.append(s);
    if (window.injectedInlineRan === true) done(['ran', '']);)JS");
  EXPECT_EQ(r[0], "refused");
  EXPECT_TRUE(r[1].get<std::string>().starts_with("script-src")) << r[1];
}

TEST_F(ProgramWindow, ObjectPrototypeIsFrozen) {
  json r = (*session)->execute(R"JS(
    const strict = (() => { 'use strict';
      try { Object.prototype.polluted = 1; return 'assigned'; } catch (e) { return e.name; } })();
    const sloppy = (() => { Object.prototype.polluted2 = 1; return ({}).polluted2; })();
    return [Object.isFrozen(Object.prototype), strict, sloppy === undefined];)JS");
  EXPECT_EQ(r, json::array({true, "TypeError", true}));
}

TEST_F(ProgramWindow, InvokeAnswersThroughTheBridge) {
  struct Case {
    std::string name, args;
    std::string kind;      // "ok" or "err"
    std::string contains;  // part of the answer or the failure text
  };
  const Case cases[] = {
      {"bootstrap", "{}", "ok", "\"platform\":\"linux\""},
      {"bootstrap", "{}", "ok", "\"version\":\"0.3.13\""},
      {"open_link", R"({"url":"http://example.com/"})", "err", "That link can't be opened."},
      // An argument error reaches the pilot as a sentence; the parser's text goes to the log.
      {"open_link", "{}", "err", "Trelon ACARS could not read what this screen sent."},
      {"no_such_command", "{}", "err", "Command no_such_command not found"},
      {"get_sim", "{}", "ok", "\"statuses\":[{\"sim\":\"MSFS\""},  // the hub's view
      {"crew_join", R"({"code":"ABC123"})", "err", "Sign in to continue."},  // the crew manager
      {"crew_pmdg_status", R"({"title":"x"})", "ok", "\"state\":\"notPmdg\""},
      {"finder_poll", "{}", "ok", "\"running\":false"},
      {"get_bids", "{}", "err", "Sign in to continue."},  // the airline client, no one signed in
      {"bootstrap", "[1", "err", "Trelon ACARS could not read what this screen sent."},
  };
  for (const auto& c : cases) {
    json r = (*session)->execute_async(kInvoke, json::array({c.name, c.args}));
    EXPECT_EQ(r[0], c.kind) << c.name << " " << c.args << ": " << r;
    EXPECT_NE(r[1].get<std::string>().find(c.contains), std::string::npos)
        << c.name << " " << c.args << ": " << r;
  }
}

TEST_F(ProgramWindow, OtherOriginsAndNewWindowsAreRefused) {
  WebDriver& wd = **session;
  EXPECT_EQ(wd.execute("return window.open('https://example.com/') === null"), true);
  EXPECT_EQ(wd.execute("return window.open('trelon://localhost/index.html') === null"), true);
  // A navigation the shell refuses never leaves the page: the same document answers afterwards.
  wd.execute("window.stayMarker = 42; location.href = 'https://example.com/';");
  json r = wd.execute_async(R"JS(
    const done = arguments[0];
    setTimeout(() => done([location.href, window.stayMarker]), 200);)JS");
  EXPECT_EQ(r, json::array({"trelon://localhost/index.html", 42}));
}

TEST_F(ProgramWindow, WindowOpensCentredAtItsSizeAndKeepsItsMinimum) {
  WebDriver& wd = **session;
  json screen = wd.execute("return [screen.width, screen.height]");
  json rect = wd.get(wd.session("/window/rect"));
  EXPECT_EQ(rect["width"], 1100);
  EXPECT_EQ(rect["height"], 720);
  EXPECT_EQ(rect["x"], (screen[0].get<int>() - 1100) / 2);
  EXPECT_EQ(rect["y"], (screen[1].get<int>() - 720) / 2);

  // Asked to shrink below its minimum, the window stops at 900 x 600; it can still grow.
  struct Case {
    int ask_w, ask_h, want_w, want_h;
  };
  for (auto c : {Case{500, 400, 900, 600}, Case{1000, 500, 1000, 600}, Case{1200, 800, 1200, 800},
                 Case{1100, 720, 1100, 720}}) {
    json r = wd.post(wd.session("/window/rect"), {{"width", c.ask_w}, {"height", c.ask_h}});
    EXPECT_EQ(r["width"], c.want_w) << c.ask_w << "x" << c.ask_h;
    EXPECT_EQ(r["height"], c.want_h) << c.ask_w << "x" << c.ask_h;
  }
}

TEST_F(ProgramWindow, ScreenshotIsKept) {
  // Let the page paint what it has (two animation frames) before the picture is taken.
  (*session)->execute_async(R"JS(
    const done = arguments[0];
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));)JS");
  // The picture comes from the X server: WebKit's own snapshot (the driver's screenshot) never
  // completes while the page is drawn without hardware acceleration, as the program draws it.
  std::string png = window_png(kTitle);
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::filesystem::path dir = env("TRELON_TEST_ARTIFACTS");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "shell-main-window.png", std::ios::binary) << png;
}

// Last: the window stays hidden afterwards.
TEST_F(ProgramWindow, CloseHidesTheWindow) {
  ASSERT_EQ(window_state(kTitle), MapState::Viewable);
  ASSERT_TRUE(host->started());
  ASSERT_NE(host->wait_for_icon(), "") << "the tray host never saw the program's icon";
  (*session)->execute("window.closeMarker = 7;");
  ASSERT_TRUE(request_close(kTitle));
  EXPECT_TRUE(eventually([] { return window_state(kTitle) == MapState::Unmapped; }));
  // The program keeps running with the same page, which now knows it is hidden.
  json r = (*session)->execute_async(R"JS(
    const done = arguments[0];
    const check = () => document.visibilityState === 'hidden' ? done([window.closeMarker, true])
                                                               : setTimeout(check, 20);
    check();)JS");
  EXPECT_EQ(r, json::array({7, true}));
}

// ---- the shell probe ----------------------------------------------------------------------------

class ProbeWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = new Session(env("TRELON_PROBE")); }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void SetUp() override { ASSERT_EQ(session->error(), "") << "the session did not start"; }
  static Session* session;
};
Session* ProbeWindow::session = nullptr;

TEST_F(ProbeWindow, TestPageRunsItsScriptButNotItsInlineScript) {
  json r = (*session)->execute("return [window.pageScriptRan === true, window.inlineScriptRan]");
  EXPECT_EQ(r, json::array({true, nullptr}));
}

TEST_F(ProbeWindow, EventsFromWorkerThreadsArriveInTheirOrder) {
  struct Case {
    int threads, count;
  };
  for (auto c : {Case{1, 1}, Case{1, 500}, Case{4, 250}}) {
    WebDriver& wd = **session;
    wd.execute("window.receivedEvents.length = 0;");
    json answer = wd.execute_async(kInvoke, json::array({"probe_emit",
        json{{"threads", c.threads}, {"count", c.count}}.dump()}));
    ASSERT_EQ(answer, json::array({"ok", "null"}));
    // Wait inside the page until every event is there, then hand them all back.
    json events = wd.execute_async(R"JS(
      const [total, done] = arguments;
      const check = () => window.receivedEvents.length >= total ? done(window.receivedEvents)
                                                                : setTimeout(check, 10);
      check();)JS", json::array({c.threads * c.count}));
    ASSERT_EQ(events.size(), static_cast<size_t>(c.threads * c.count));
    std::vector<int> next(c.threads, 0);
    for (const auto& e : events) {
      ASSERT_EQ(e[0], "sim");
      json payload = json::parse(e[1].get<std::string>());
      int t = payload["t"];
      EXPECT_EQ(payload["n"], next[t]) << "thread " << t << " out of order";
      next[t] = payload["n"].get<int>() + 1;
    }
  }
}

TEST_F(ProbeWindow, ShowFromAWorkerThreadBringsTheHiddenWindowBack) {
  ASSERT_TRUE(request_close(kTitle));
  ASSERT_TRUE(eventually([] { return window_state(kTitle) == MapState::Unmapped; }));
  json answer = (*session)->execute_async(kInvoke, json::array({"probe_show", "{}"}));
  ASSERT_EQ(answer, json::array({"ok", "null"}));
  EXPECT_TRUE(eventually([] { return window_state(kTitle) == MapState::Viewable; }));
  json visible = (*session)->execute_async(R"JS(
    const done = arguments[0];
    const check = () => document.visibilityState === 'visible' ? done(true) : setTimeout(check, 20);
    check();)JS");
  EXPECT_EQ(visible, true);
}

// ---- exit ---------------------------------------------------------------------------------------

// Exit asked from a worker thread while another worker still emits: the process ends with the code,
// without crashing in destructors under the running thread.
TEST(ShellExit, EndsWithTheCodeAskedWhileWorkersRun) {
  for (int code : {0, 7, 42}) {
    std::string code_text = std::to_string(code);
    std::string probe = env("TRELON_PROBE");
    const char* argv[] = {probe.c_str(), "--exit-from-worker", code_text.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, probe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), code);
  }
}

}  // namespace
}  // namespace tre::test
