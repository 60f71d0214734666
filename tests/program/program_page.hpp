#pragma once
// What the whole-program tests share: scripts run in the program's page through WebDriver, and
// small file helpers for the throw-away home the wrappers set up.

#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/display/eventually.hpp"
#include "shell/display/webdriver.hpp"

extern char** environ;

namespace tre::test {

// Resolves once the page has loaded and the bridge is there.
inline const char* kPageReady = R"JS(
  const done = arguments[arguments.length - 1];
  const check = () => (document.readyState === 'complete' && window.trelon) ? done(true)
                                                                            : setTimeout(check, 20);
  check();)JS";

// Runs one bridge command: ['ok', answer] or ['err', error].
inline const char* kInvoke = R"JS(
  const [name, args, done] = arguments;
  window.trelon.invoke(name, args).then((a) => done(['ok', a]), (e) => done(['err', e]));)JS";

// Clicks the first button whose text is the label; false when there is none.
inline const char* kClickButton = R"JS(
  const label = arguments[0];
  const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
  if (!b) return false;
  b.click();
  return true;)JS";

// Whether the first button with that text is there and enabled.
inline const char* kButtonEnabled = R"JS(
  const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);
  return b !== undefined && !b.disabled;)JS";

// A give-up limit for what may take longer than `eventually` waits (a whole flight, another
// program's start), not a timing rule.
template <class Pred>
bool within(std::chrono::seconds limit, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// Signed in from an earlier session: the airline's refresh token stored in the session's keyring
// where the program keeps it (for the fake airline on 127.0.0.1). The exit code of secret-tool.
// Every phase the live view's strip showed, in order: an observer on the page sees each change
// the view renders, so even a phase that lasts one "flight" event is kept.
inline const char* kWatchPhases = R"JS(
  window.seenPhases = [];
  const note = () => {
    const tag = document.querySelector('.strip .tag');
    const text = tag ? tag.textContent.trim() : '';
    if (text !== '' && window.seenPhases[window.seenPhases.length - 1] !== text) window.seenPhases.push(text);
  };
  new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
  note();)JS";

inline int store_refresh_token(const std::string& token) {
  FILE* tool = popen(
      "secret-tool store --label='Trelon ACARS sign-in' xdg:schema org.trelonvorurura.acars.Credential "
      "service org.trelonvorurura.acars account refresh-token@127.0.0.1",
      "w");
  if (tool == nullptr) return -1;
  fputs(token.c_str(), tool);
  return pclose(tool);
}

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The page's visible text, and a wait for a text to show in it.
inline std::string page_text(WebDriver& driver) {
  return driver.execute("return document.body.innerText").get<std::string>();
}
inline bool page_shows(WebDriver& driver, const std::string& text) {
  return eventually([&] { return page_text(driver).find(text) != std::string::npos; });
}

// The element a script returns (its WebDriver id), once it returns one; empty after the give-up
// bound. For real clicks and key presses through the driver's element commands.
inline std::string element(WebDriver& driver, const std::string& script, const json& args = json::array()) {
  std::string id;
  eventually([&] {
    const json found = driver.execute(script, args);
    if (!found.is_object() || found.empty()) return false;
    id = found.begin().value().get<std::string>();
    return true;
  });
  return id;
}

// Runs `program` once more with `args` and gives its exit code: a later launch hands its arguments
// to the running one and ends.
inline int launch_again(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes a small script the desktop's handler of web addresses (in the session's per-user folders):
// it writes down each address it is asked to open, one a line, in the file it returns.
inline std::filesystem::path install_test_browser(const std::filesystem::path& config,
                                                  const std::filesystem::path& data) {
  const std::filesystem::path opened = data / "browser-opened.txt";
  std::filesystem::remove(opened);  // the session's folders serve every test of the run
  const std::filesystem::path script = data / "browser.sh";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  write_file(data / "applications" / "test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
             "Exec=" + script.string() + " %u\n"
             "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_file(config / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
             "x-scheme-handler/https=test-browser.desktop\n");
  return opened;
}

}  // namespace tre::test
