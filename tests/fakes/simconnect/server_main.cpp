// The stand-in SimConnect server as a program: a parked airliner on the real clock, answering
// SimConnect clients on 127.0.0.1, its control channel on a UNIX socket.
//   fake_simconnect_server --port PORT [--control PATH]
// It prints "ready" once both listen, and runs until killed.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <chrono>

#include "fakes/simconnect/fake_simconnect_control.hpp"

int main(int argc, char** argv) {
  long port = -1;
  std::string control;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--control") == 0) control = argv[i + 1];
  }
  if (port < 1 || port > 65535) {
    std::fprintf(stderr, "usage: fake_simconnect_server --port PORT [--control PATH]\n");
    return 2;
  }
  if (fake_sc::serve_simconnect(static_cast<std::uint16_t>(port)) != port) {
    std::fprintf(stderr, "stand-in SimConnect: cannot listen on port %ld\n", port);
    return 1;
  }
  if (!control.empty() && !fake_sc::serve_control(control)) {
    std::fprintf(stderr, "stand-in SimConnect: cannot listen on %s\n", control.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
