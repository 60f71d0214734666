// The fake airline service as a program of its own, for trying the client by hand:
//   fake-airline [--tls]
// prints the base URL (and the CA file to trust for --tls) and a refresh token of a signed-in
// account, then serves until its standard input closes.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "fakes/airline/airline_server.hpp"

int main(int argc, char** argv) {
  tre::fake::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--tls") {
      options.tls = true;
    } else {
      std::fprintf(stderr, "usage: fake-airline [--tls]\n");
      return 2;
    }
  }
  tre::fake::AirlineServer server(options);
  std::printf("base url: %s\n", server.base_url().c_str());
  if (options.tls) std::printf("ca file: %s\n", server.ca_file().c_str());
  std::printf("refresh token: %s\n", server.issue_refresh_token().c_str());
  std::printf("serving until standard input closes\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
