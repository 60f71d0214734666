#pragma once
// The stand-in SimConnect's control channel inside a program (TRELON_STAND_IN_CONTROL): one
// command, one answer line.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "shell/display/eventually.hpp"

namespace tre::test {

class StandIn {
 public:
  StandIn() = default;
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The socket appears once the program has loaded the library.
  bool connect(const std::filesystem::path& path) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return eventually([&] {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
      ::close(fd_);
      fd_ = -1;
      return false;
    });
  }
  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string out;
    char c = 0;
    while (::read(fd_, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }

 private:
  int fd_ = -1;
};

}  // namespace tre::test
