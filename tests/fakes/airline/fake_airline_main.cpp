// The fake airline service as a program of its own, for trying the client by hand:
//   fake-airline [--tls] [--seed FILE]
// prints the base URL (and the CA file to trust for --tls) and a refresh token of a signed-in
// account, then serves until its standard input closes. --seed replaces the default pilot's
// details, bids, fleet or flight plan (see seed.hpp). While it serves, it prints a line when a
// flight starts ("flight started: ID") and when one is filed or cancelled ("flight filed: ID",
// "flight cancelled: ID"), so a script can follow the flight.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/airline/airline_server.hpp"
#include "fakes/airline/seed.hpp"

namespace {

// Polls the service's records: the fake has no hooks of its own, and a person or a script reading
// these lines needs no faster answer.
void report_flights(const tre::fake::AirlineServer& server, const std::atomic<bool>& stop) {
  const std::string root = "/api/acars/v1/flights";
  std::size_t started = 0;
  std::set<std::string> closed;
  while (!stop) {
    const auto starts = server.requests_to("POST", root);
    for (; started < starts.size(); ++started) {
      std::printf("flight started: pirep-%zu\n", started + 1);
    }
    for (std::size_t i = 1; i <= started; ++i) {
      const std::string id = "pirep-" + std::to_string(i);
      if (closed.count(id) != 0) continue;
      const auto log = server.flight_log(id);
      if (log.completed || log.cancelled) {
        std::printf("flight %s: %s\n", log.completed ? "filed" : "cancelled", id.c_str());
        closed.insert(id);
      }
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

int main(int argc, char** argv) {
  tre::fake::ServerOptions options;
  std::string seed;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake-airline [--tls] [--seed FILE]\n");
      return 2;
    }
  }
  tre::fake::AirlineServer server(options);
  if (!seed.empty()) {
    if (auto error = tre::fake::seed_from_file(server, seed); !error.empty()) {
      std::fprintf(stderr, "fake-airline: %s\n", error.c_str());
      return 1;
    }
  }
  std::printf("base url: %s\n", server.base_url().c_str());
  if (options.tls) std::printf("ca file: %s\n", server.ca_file().c_str());
  std::printf("refresh token: %s\n", server.issue_refresh_token().c_str());
  std::printf("serving until standard input closes\n");
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::thread reporter(report_flights, std::cref(server), std::cref(stop));
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop = true;
  reporter.join();
  return 0;
}
