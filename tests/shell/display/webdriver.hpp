#pragma once
// A small W3C WebDriver client for the display tests: starts WebKitWebDriver, opens a session on a
// program started with --automation, runs scripts in its page and takes screenshots.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tre::test {

using nlohmann::json;

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free loopback port and waits until it answers.
  WebDriver();
  ~WebDriver();  // ends the session (if any) and the driver
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Opens a session that starts `binary` with `args`. Returns the error text, empty on success.
  std::string start_session(const std::string& binary, const std::vector<std::string>& args);
  void end_session();

  // The command's "value", or throws std::runtime_error with the driver's error.
  json get(const std::string& path);
  json post(const std::string& path, const json& body);

  json execute(const std::string& script, const json& args = json::array());
  // Runs `script` with a callback as its last argument; the value passed to it is the result.
  json execute_async(const std::string& script, const json& args = json::array());
  // The path of a command on the session: session("/url") is "/session/<id>/url".
  std::string session(const std::string& command) const { return "/session/" + session_ + command; }
  // PNG bytes of the window's content.
  std::string screenshot();
  // The WebKitWebDriver process; the program a session starts runs below it.
  int driver_pid() const { return driver_pid_; }

 private:
  // A command that runs longer than `seconds` fails.
  json request(const char* method, const std::string& path, const json* body, long seconds = 60);
  int driver_pid_ = -1;
  int port_ = 0;
  std::string session_;
};

}  // namespace tre::test
