#include "webdriver.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

extern char** environ;

namespace tre::test {

namespace {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string base64_decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    auto pos = chars.find(static_cast<char>(c));
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

WebDriver::WebDriver() {
  port_ = free_port();
  std::string port_arg = "--port=" + std::to_string(port_);
  const char* argv[] = {"WebKitWebDriver", port_arg.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "WebKitWebDriver", nullptr, nullptr, const_cast<char**>(argv),
                   environ) != 0) {
    throw std::runtime_error("WebKitWebDriver could not be started");
  }
  driver_pid_ = pid;
  // The driver needs a moment to listen; ask until it answers (or give up after ~20 s).
  for (int i = 0; i < 200; ++i) {
    try {
      json status = get("/status");
      if (status.value("ready", false)) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("WebKitWebDriver did not answer");
}

WebDriver::~WebDriver() {
  try {
    end_session();
  } catch (const std::exception&) {
  }
  if (driver_pid_ > 0) {
    ::kill(driver_pid_, SIGTERM);
    ::waitpid(driver_pid_, nullptr, 0);
  }
}

std::string WebDriver::start_session(const std::string& binary,
                                     const std::vector<std::string>& args) {
  json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  try {
    // The session starts the program, a sanitized build with a web process of its own: the
    // slowest command by far, which beside other suites' programs on a crowded machine has taken
    // over a minute. It alone gets longer before it counts as hung.
    json value = request("POST", "/session", &caps, 300);
    session_ = value.at("sessionId").get<std::string>();
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

void WebDriver::end_session() {
  if (session_.empty()) return;
  std::string path = "/session/" + session_;
  session_.clear();
  // Ending a session closes the window, which the program only hides; the driver may answer that
  // the window is gone. The browser process is ended by the driver either way.
  try {
    request("DELETE", path, nullptr);
  } catch (const std::exception&) {
  }
}

json WebDriver::get(const std::string& path) { return request("GET", path, nullptr); }
json WebDriver::post(const std::string& path, const json& body) {
  return request("POST", path, &body);
}

json WebDriver::execute(const std::string& script, const json& args) {
  return post("/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

json WebDriver::execute_async(const std::string& script, const json& args) {
  return post("/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
}

std::string WebDriver::screenshot() {
  return base64_decode(get("/session/" + session_ + "/screenshot").get<std::string>());
}

json WebDriver::request(const char* method, const std::string& path, const json* body, long seconds) {
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string response, payload;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // A command that hangs fails the test instead of the whole run.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds);
  if (body != nullptr) {
    payload = body->dump();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("driver: ") + curl_easy_strerror(rc));
  json doc = json::parse(response, nullptr, false);
  if (doc.is_discarded() || !doc.contains("value")) {
    throw std::runtime_error("driver answered: " + response);
  }
  const json& value = doc["value"];
  if (value.is_object() && value.contains("error")) {
    throw std::runtime_error(value["error"].get<std::string>() + ": " +
                             value.value("message", std::string()));
  }
  return value;
}

}  // namespace tre::test
