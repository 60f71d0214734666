// The stand-in X-Plane as a program of its own, for trying the client by hand:
//   fake-xplane --replay FILE [--rate N] [--port P] [--start-on-signal]
// serves X-Plane's web API on 127.0.0.1 (port 8086 unless told otherwise), waits for a client to
// subscribe, then plays the flight script FILE as a simulator running N times faster than real
// time (reporting that rate, as X-Plane does); afterwards it holds the last sample until
// interrupted. As X-Plane, it sends only values that changed: a held aircraft sends nothing, and
// the client's pings keep its connection. With --start-on-signal the aircraft waits at its first
// sample until the program gets SIGUSR1 (a flight started, say).

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/xplane/replay.hpp"
#include "fakes/xplane/xplane_server.hpp"
#include "flight_script.hpp"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_go{false};

void on_signal(int) { g_stop = true; }
void on_go(int) { g_go = true; }

int usage() {
  std::fprintf(stderr, "usage: fake-xplane --replay FILE [--rate N] [--port P] [--start-on-signal]\n");
  return 2;
}

// Sleeps in short steps so that an interrupt ends the program promptly.
void sleep_for(double seconds) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  while (!g_stop && clock::now() < until) {
    const clock::duration left = until - clock::now();
    std::this_thread::sleep_for(std::min<clock::duration>(std::chrono::milliseconds(50), left));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string replay;
  double rate = 1.0;
  long port = 8086;
  bool start_on_signal = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--start-on-signal") {
      start_on_signal = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    try {
      if (arg == "--replay") {
        replay = argv[++i];
      } else if (arg == "--rate") {
        rate = std::stod(argv[++i]);
      } else if (arg == "--port") {
        port = std::stol(argv[++i]);
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (replay.empty() || !(rate > 0) || port < 0 || port > 65535) return usage();

  auto script = tre::testing::load_flight_script(replay);
  if (!script) {
    std::fprintf(stderr, "fake-xplane: %s\n", script.error().message.c_str());
    return 1;
  }
  if (script->samples.empty()) {
    std::fprintf(stderr, "fake-xplane: the script has no samples\n");
    return 1;
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGUSR1, on_go);
  tre::fake::XplaneServer server(static_cast<std::uint16_t>(port));
  server.set_sample(script->samples.front());
  std::printf("X-Plane web API on %s; waiting for a client to subscribe\n", server.address().c_str());
  std::fflush(stdout);

  while (!g_stop) {
    try {
      server.wait_for_subscriptions(1);
      break;
    } catch (const std::runtime_error&) {
    }
  }

  if (start_on_signal) {
    std::printf("holding the aircraft at its first sample until SIGUSR1\n");
    std::fflush(stdout);
    // X-Plane's 10 Hz push: a connection gets the first sample's values once, then nothing until
    // the signal (a client that connects again gets them again).
    while (!g_stop && !g_go) {
      server.send_update();
      sleep_for(0.1);
    }
  }
  std::printf("replaying %zu samples of %s at %gx\n", script->samples.size(), replay.c_str(), rate);
  std::fflush(stdout);
  tre::fake::ReplayOptions options;
  options.rate = rate;
  options.stop = &g_stop;
  tre::fake::replay_samples(server, script->samples, script->sample_ms, options);
  if (!g_stop) {
    std::printf("flight over; holding the last sample\n");
    std::fflush(stdout);
  }
  while (!g_stop) {
    server.send_update();
    sleep_for(0.1);
  }
  return 0;
}
