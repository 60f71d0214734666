#pragma once
// What the whole-program tests share: scripts run in the program's page through WebDriver, and
// small file helpers for the throw-away home the wrappers set up.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/display/eventually.hpp"
#include "shell/display/webdriver.hpp"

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

}  // namespace tre::test
