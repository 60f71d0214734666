// What one simulator sample costs: turning a SimConnect data block into a SimState, and the hub's
// handling of it (from the link's send to the sample sink, with the simulator view pushed once per
// second of sample time as in flight).

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/runtime.hpp"
#include "airports/airports.hpp"
#include "sim/hub.hpp"
#include "sim/msfs/msfs_sample.hpp"

namespace {

using namespace tre;
using namespace tre::sim;

std::vector<std::byte> airborne_block() {
  std::vector<std::byte> block(msfs::kSampleBlockBytes, std::byte{0});
  const double values[37] = {-36.9, 174.6, 2500, 2400, 233.4, 165, 160, -750, 0, 0, 9000, 120000, 2,
                             1, 1, 0, 0, 1, 1, 1, 1, 0.5, 2, -2.5, 1.02, 0, 0, 0, 0, 1, 3, 0, 0, 0, 4,
                             2480, 2490};
  std::memcpy(block.data(), values, sizeof(values));
  auto text = [&](std::size_t offset, const char* t) { std::memcpy(block.data() + offset, t, std::strlen(t)); };
  text(296, "A20N");
  text(360, "ZK-TRL");
  text(424, "Airbus A320neo Trelon Vorurura");
  return block;
}

void BM_ConvertSample(benchmark::State& state) {
  const auto block = airborne_block();
  const msfs::SimFlags flags;
  for (auto _ : state) {
    SimState s = msfs::convert_sample(block, flags, 1.0, 1'700'000'000'000);
    AircraftIdentity id = msfs::read_identity(block);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertSample);

// Counts what reaches the flight service's side.
struct CountingSink : SampleSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t samples = 0;
  void on_sample(SimKind, const SimState&) override {
    std::lock_guard lock(mutex);
    ++samples;
    changed.notify_all();
  }
  void wait_for(std::uint64_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return samples >= n; });
  }
};

// One item: one sample of the active simulator through the hub, in bursts of 1000. The argument is
// the sample spacing in milliseconds of sample time: 0 never pushes the view after the first
// sample, 200 pushes on every fifth (fast sampling), 1000 on every sample; a pushed view is written
// as the page's JSON.
void BM_HubSample(benchmark::State& state) {
  const std::int64_t spacing_ms = state.range(0);
  auto sink = std::make_shared<CountingSink>();
  SimSender sender;
  std::atomic<std::uint64_t> views{0};
  {
    Hub hub(HubLinks{[&](SimSender send, rt::StopSignal) { sender = std::move(send); }, {}}, sink);
    set_sim_view_emitter(hub, [&](const SimView& view) {
      benchmark::DoNotOptimize(json::write_compact(sim_view_json(view)));
      ++views;
    });
    apply_sim_setting(hub, SimChoice::Msfs);
    sender(StatusMessage{SimKind::Msfs, LinkState::Connected, "Connected to Microsoft Flight Simulator"});
    const auto block = airborne_block();
    SimState sample = msfs::convert_sample(block, {}, 1.0, 1'700'000'000'000);
    std::uint64_t sent = 0;
    for (auto _ : state) {
      for (int i = 0; i < 1000; ++i) {
        sample.at_ms += spacing_ms;
        sender(SampleMessage{SimKind::Msfs, sample});
      }
      sent += 1000;
      sink->wait_for(sent);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.counters["views"] = static_cast<double>(views.load());
    sender = nullptr;
  }
}
BENCHMARK(BM_HubSample)->Arg(0)->Arg(200)->Arg(1000)->UseRealTime();

// The nearest-airport search every pushed view makes, where airports are dense and where the
// nearest is far: the search visits only the rows whose latitude lies within the best distance.
void BM_NearestAirport(benchmark::State& state) {
  struct Position {
    double lat, lon;
  };
  static constexpr Position kPositions[] = {
      {-36.9, 174.6},  // near Auckland
      {52.6, 3.4},     // over the North Sea, between London and Amsterdam
      {40.0, -40.0},   // mid-Atlantic, about 700 NM from the nearest airport
      {-75.0, 100.0},  // inland Antarctica
  };
  const Position p = kPositions[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(airports::nearest_airport(p.lat, p.lon));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NearestAirport)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
