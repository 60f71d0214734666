// Round trip of a 9-byte ping frame over a loopback peer link (guest -> host -> guest, on
// "reliable", measured inside the runtime's tasks), messages per second on "fast", and what a
// station whose runtime takes nothing holds of a flood of 1-byte "reliable" frames before it
// closes the connection.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELON_BUILD_BENCHMARKS=ON
//   ninja -C build-bench rtc_bench && build-bench/bench/crew/rtc_bench [pings] [fast-messages] [flood-frames]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "rtc_test_support.hpp"

using namespace tre;
using namespace tre::crew;
using Clock = std::chrono::steady_clock;

namespace {

// Sends every frame back on the channel it came on, until the link's stream ends.
rt::Task<void> echo(std::shared_ptr<RtcLink> link, LinkEvents events) {
  for (;;) {
    auto e = co_await events->receive();
    if (!e || e->kind == LinkEvent::Kind::Closed) co_return;
    if (e->kind == LinkEvent::Kind::Frame) link->send(e->channel, e->bytes);
  }
}

rt::Task<std::vector<double>> ping_round_trips(std::shared_ptr<RtcLink> link, LinkEvents events, int count) {
  std::vector<double> us;
  std::vector<std::uint8_t> ping = {1, 0xd2, 0x04, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    link->send(1, ping);
    for (;;) {
      auto e = co_await events->receive();
      if (!e) co_return us;
      if (e->kind == LinkEvent::Kind::Frame) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return us;
}

struct Counted {
  int received = 0;
  Clock::time_point last;
};

// Counts what arrives on "fast" until `count` arrived or the stream has been quiet for 500 ms.
rt::Task<Counted> count_fast(rt::Timers* timers, LinkEvents events, int count) {
  Counted c;
  auto start = Clock::now();
  auto last = start;
  while (c.received < count) {
    auto e = events->try_receive();
    if (!e) {
      if (Clock::now() - last > std::chrono::milliseconds(500)) break;
      co_await timers->sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (e->kind == LinkEvent::Kind::Frame && e->channel == 0) {
      ++c.received;
      last = Clock::now();
    }
  }
  c.last = last;
  co_return c;
}

// The process's resident memory, in MB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Waits (polling) until `closed` says so or 30 s have passed; the seconds it took.
template <class F>
double seconds_until(Clock::time_point from, F closed) {
  while (!closed() && Clock::now() - from < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int pings = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int fast = argc > 2 ? std::atoi(argv[2]) : 20000;
  rt::Runtime runtime{2, 2};
  auto pair = rtctest::open_loopback_pair(runtime);
  if (!pair) {
    std::fprintf(stderr, "the link did not open\n");
    return 1;
  }
  auto& host = pair->host;
  auto& guest = pair->guest;
  rt::spawn(runtime.executor(), echo(host.link, host.events), "echo");
  auto rtts = rt::block_on(runtime, ping_round_trips(guest.link, guest.events, pings));
  std::printf("ping round trip over %zu pings: median %.0f us, p99 %.0f us, max %.0f us\n", rtts.size(),
              percentile(rtts, 0.5), percentile(rtts, 0.99), percentile(rtts, 1.0));

  // The host echoes "fast" back to the guest: count what the guest gets back per second.
  std::vector<std::uint8_t> packet(60, 0x42);
  auto counting = [](rt::Timers* t, LinkEvents e, int n) { return count_fast(t, std::move(e), n); };
  auto started = Clock::now();
  for (int i = 0; i < fast; ++i) guest.link->send(0, packet);
  auto counted = rt::block_on(runtime, counting(&rt::real_timers(), guest.events, fast));
  double seconds = std::chrono::duration<double>(counted.last - started).count();
  std::printf("fast channel: %d of %d 60-byte messages echoed back in %.2f s: %.0f messages/s round trip\n",
              counted.received, fast, seconds, counted.received / std::max(seconds, 1e-9));
  guest.link->close();
  host.link->close();

  // A fresh pair whose host takes nothing: the guest floods "reliable" with 1-byte frames until
  // its link goes down (the host closes the connection at its receive bound).
  const int flood = argc > 3 ? std::atoi(argv[3]) : 200000;
  auto flooded = rtctest::open_loopback_pair(runtime);
  if (!flooded) {
    std::fprintf(stderr, "the second link did not open\n");
    return 1;
  }
  const double before = resident_mb();
  const std::vector<std::uint8_t> tiny(1, 7);
  int sent = 0;
  const auto flood_started = Clock::now();
  while (sent < flood && flooded->guest.link->send(1, tiny)) ++sent;
  const double host_closed = seconds_until(flood_started, [&] { return flooded->host.link->is_closed(); });
  const double after = resident_mb();
  const std::size_t held_events = flooded->host.events->size();
  const std::size_t counted_bytes = flooded->host.events->held().bytes[1];
  const double guest_closed = seconds_until(flood_started, [&] { return flooded->guest.link->is_closed(); });
  std::printf("reliable flood: %d 1-byte frames sent; the host closed after %.2f s holding %zu events (%zu bytes "
              "counted); the guest's link closed after %.2f s; resident memory %.0f MB -> %.0f MB\n",
              sent, host_closed, held_events, counted_bytes, guest_closed, before, after);
  flooded->guest.link->close();
  flooded->host.link->close();
  return 0;
}
