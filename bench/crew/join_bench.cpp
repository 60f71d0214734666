// How long a guest takes from crew_join to an open link to the host, and from losing that link
// to having it back (the reconnection), with 3 and 4 stations in one process: crew managers with
// the WebRTC connector on 127.0.0.1, signalling through the fake airline's mailbox, real time.
// Also counts the mailbox polls of the whole session per second once every link is open.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELON_BUILD_BENCHMARKS=ON
//   ninja -C build-bench crew_join_bench && build-bench/bench/crew/crew_join_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "signal_test_support.hpp"

using namespace tre::crew;
namespace rt = tre::rt;
using SteadyClock = std::chrono::steady_clock;

namespace {

bool host_link_up(const std::optional<CrewSessionStatus>& s) {
  return s && !s->reconnecting && !s->runtime.ended && rtctest::link_open(s, 0);
}

double ms_since(SteadyClock::time_point t0) { return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count(); }

struct Figures {
  std::vector<double> join_ms, recovery_ms;
  double polls_per_s = 0;  // every station's together, once every link is open
};

// One session of `stations` stations: every guest joins in turn, then each loses its link once.
bool one_round(int stations, Figures& f) {
  tre::crew::testing::Airline airline;
  std::vector<rtctest::CrewStation> st;
  for (int i = 0; i < stations; ++i) st.push_back(rtctest::make_station(airline, fmt::format("P{}", i), 1001 + i));
  auto made = rt::block_on(airline.runtime, st[0].manager->crew_create(std::nullopt, {}));
  if (!made) return false;
  const std::string id = made->session.id;
  for (int i = 1; i < stations; ++i) {
    const std::size_t from = st[i].log->size();
    const auto t0 = SteadyClock::now();
    auto joined = rt::block_on(airline.runtime, st[i].manager->crew_join(made->session.code));
    if (!joined) return false;
    if (!st[i].log->wait_for(host_link_up, from)) return false;
    f.join_ms.push_back(ms_since(t0));
  }
  // Every link open: the polls of the next 10 s.
  const std::string polls = tre::crew::testing::api_path("/crew/sessions/" + id + "/signals");
  const std::size_t before = airline.server.count("GET", polls);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  f.polls_per_s = static_cast<double>(airline.server.count("GET", polls) - before) / 10.0;
  for (int i = 1; i < stations; ++i) {
    auto link = st[i].manager->with_session([](CrewSession* s) { return s ? s->links.at(0) : nullptr; });
    if (!link) return false;
    const std::size_t from = st[i].log->size();
    const auto t0 = SteadyClock::now();
    link->close();
    if (!st[i].log->wait_for([](const auto& s) { return s && s->reconnecting; }, from)) return false;
    if (!st[i].log->wait_for(host_link_up, from)) return false;
    f.recovery_ms.push_back(ms_since(t0));
    // The host sees the guest back before the next one goes.
    if (!st[0].log->wait_for([&](const auto& s) {
          return s && s->runtime.links.size() == static_cast<std::size_t>(stations - 1) &&
                 std::all_of(s->runtime.links.begin(), s->runtime.links.end(), [](const auto& l) { return l.open; });
        })) {
      return false;
    }
  }
  for (int i = stations - 1; i >= 0; --i) (void)rt::block_on(airline.runtime, st[i].manager->crew_leave());
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  for (int stations : {3, 4}) {
    Figures f;
    for (int r = 0; r < rounds; ++r) {
      if (!one_round(stations, f)) {
        std::fprintf(stderr, "round %d with %d stations failed\n", r, stations);
        return 1;
      }
    }
    std::printf("%d stations, %d rounds: join-to-linked median %.0f ms, max %.0f ms (%zu joins); "
                "recovery median %.0f ms, max %.0f ms (%zu); the session's polls once linked %.1f/s\n",
                stations, rounds, median(f.join_ms), *std::max_element(f.join_ms.begin(), f.join_ms.end()),
                f.join_ms.size(), median(f.recovery_ms), *std::max_element(f.recovery_ms.begin(), f.recovery_ms.end()),
                f.recovery_ms.size(), f.polls_per_s);
  }
  return 0;
}
