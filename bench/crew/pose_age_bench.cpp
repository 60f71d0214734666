// The age of the newest pose a guest holds while the path to it carries less than the poses need.
// A host end sends a pose on "fast" every 25 ms (the crew runtime's 40 a second), each stamped with
// the steady clock; the guest end notes the newest stamp it has received, and every 100 ms the age
// of that pose is sampled. Once a second the host also sends a stamped frame on "reliable", which
// the guest sends back: its round trip shows whether "reliable" waits behind the poses. Printed
// per 10 s: the median and largest age, the poses received, the largest round trip, and what the
// host end holds back (the link's own queue and the WebRTC stack's buffered amount).
//
// The shaping is the caller's: bench/crew/pose_age.sh runs it in a network namespace of its own
// whose loopback is rate-limited by a queue that drops when full.
//
//   build/bench/crew/pose_age_bench [seconds] [pose-bytes]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "rtc_test_support.hpp"

using namespace tre;
using namespace tre::crew;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

struct Newest {
  std::atomic<std::int64_t> stamp{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> largest_rtt_ns{0};
};

rt::Task<void> note_poses(std::shared_ptr<RtcLink> link, LinkEvents events, std::shared_ptr<Newest> newest) {
  for (;;) {
    auto e = co_await events->receive();
    if (!e || e->kind == LinkEvent::Kind::Closed) co_return;
    if (e->kind == LinkEvent::Kind::Frame && e->channel == kReliableChannel) {
      link->send(kReliableChannel, e->bytes);
      continue;
    }
    if (e->kind != LinkEvent::Kind::Frame || e->channel != kFastChannel || e->bytes.size() < 8) continue;
    std::int64_t stamp = 0;
    std::memcpy(&stamp, e->bytes.data(), 8);
    newest->received.fetch_add(1);
    if (stamp > newest->stamp.load()) newest->stamp.store(stamp);
  }
}

rt::Task<void> note_round_trips(LinkEvents events, std::shared_ptr<Newest> newest) {
  for (;;) {
    auto e = co_await events->receive();
    if (!e || e->kind == LinkEvent::Kind::Closed) co_return;
    if (e->kind != LinkEvent::Kind::Frame || e->channel != kReliableChannel || e->bytes.size() < 8) continue;
    std::int64_t stamp = 0;
    std::memcpy(&stamp, e->bytes.data(), 8);
    const std::int64_t rtt = now_ns() - stamp;
    if (rtt > newest->largest_rtt_ns.load()) newest->largest_rtt_ns.store(rtt);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  const std::size_t pose_bytes = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 200;
  rt::Runtime runtime{2, 2};
  auto pair = rtctest::open_loopback_pair(runtime, std::chrono::seconds(60));
  if (!pair) {
    std::fprintf(stderr, "the link did not open\n");
    return 1;
  }
  auto& host = pair->host;
  auto& guest = pair->guest;
  auto newest = std::make_shared<Newest>();
  rt::spawn(runtime.executor(), note_poses(guest.link, guest.events, newest), "poses");
  rt::spawn(runtime.executor(), note_round_trips(host.events, newest), "round-trips");

  std::printf("pose of %zu bytes every 25 ms for %d s\n", pose_bytes, seconds);
  std::printf("%6s %10s %10s %9s %10s %12s %12s\n", "at s", "median ms", "max ms", "received", "rtt ms",
              "held bytes", "stack bytes");
  std::vector<double> window;
  std::vector<double> all;
  std::vector<std::uint8_t> pose(std::max<std::size_t>(pose_bytes, 8), 0x42);
  const auto start = Clock::now();
  auto next_pose = start;
  auto next_sample = start + std::chrono::milliseconds(100);
  auto next_report = start + std::chrono::seconds(10);
  auto next_ping = start + std::chrono::seconds(1);
  std::vector<std::uint8_t> ping(16, 0x17);
  std::uint64_t received_before = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    const auto t = std::min({next_pose, next_sample, next_ping});
    std::this_thread::sleep_until(t);
    const auto now = Clock::now();
    if (now >= next_pose) {
      const std::int64_t stamp = now_ns();
      std::memcpy(pose.data(), &stamp, 8);
      host.link->send(kFastChannel, pose);
      next_pose += std::chrono::milliseconds(25);
    }
    if (now >= next_ping) {
      const std::int64_t stamp = now_ns();
      std::memcpy(ping.data(), &stamp, 8);
      host.link->send(kReliableChannel, ping);
      next_ping += std::chrono::seconds(1);
    }
    if (now >= next_sample) {
      const std::int64_t stamp = newest->stamp.load();
      if (stamp != 0) {
        const double age = static_cast<double>(now_ns() - stamp) / 1e6;
        window.push_back(age);
        all.push_back(age);
      }
      next_sample += std::chrono::milliseconds(100);
    }
    if (now >= next_report) {
      const HeldCounts held = host.link->held(kFastChannel);
      const std::uint64_t received = newest->received.load();
      std::printf("%6.0f %10.0f %10.0f %9llu %10.0f %12zu %12zu\n",
                  std::chrono::duration<double>(now - start).count(), percentile(window, 0.5),
                  percentile(window, 1.0), static_cast<unsigned long long>(received - received_before),
                  static_cast<double>(newest->largest_rtt_ns.exchange(0)) / 1e6, held.bytes, held.stack_bytes);
      std::fflush(stdout);
      received_before = received;
      window.clear();
      next_report += std::chrono::seconds(10);
    }
  }
  std::printf("over %d s: median %.0f ms, p95 %.0f ms, max %.0f ms; %llu of %d poses received\n", seconds,
              percentile(all, 0.5), percentile(all, 0.95), percentile(all, 1.0),
              static_cast<unsigned long long>(newest->received.load()), seconds * 40);
  guest.link->close();
  host.link->close();
  return 0;
}
