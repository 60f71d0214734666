// track_sample cost per sample: the gate-to-gate flight (about 2800 one-second samples from the
// stand at EGLL to the stand at EHAM, 30 events) replayed into a fresh tracker each iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "flight/tracker/track.hpp"
#include "flight_script.hpp"

namespace {

// The script loads once, on the first call, through a function-local static. A load failure prints
// its message and exits, since no benchmark can run without it.
const tre::testing::FlightScript& gate_to_gate() {
  static const tre::testing::FlightScript script = [] {
    auto s = tre::testing::load_flight_script(
        tre::testing::fixture_path("flights/gate_to_gate.flight"));
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().message.c_str());
      std::exit(1);
    }
    return std::move(*s);
  }();
  return script;
}

// Every iteration starts from a fresh tracker so each replay sees the whole flight. `events`
// accumulates over all iterations.
void BM_TrackSampleGateToGate(benchmark::State& state) {
  const auto& script = gate_to_gate();
  std::size_t events = 0;
  for (auto _ : state) {
    tre::flight::Tracker tracker = tre::flight::new_tracker(
        {script.dep_icao, script.arr_icao, script.alt_icao}, script.cruise_level);
    for (const auto& sample : script.samples) {
      auto raised = tre::flight::track_sample(tracker, sample);
      events += raised.size();
      benchmark::DoNotOptimize(raised);
    }
    benchmark::DoNotOptimize(tracker);
  }
  const auto samples = static_cast<double>(script.samples.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * script.samples.size()));
  state.counters["samples"] = samples;
  // kAvgIterations divides the total by the iteration count, giving events per replay.
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
  // Marked invariant, the counter is samples times iterations divided by elapsed time; inverted,
  // that becomes the time per sample.
  state.counters["per_sample"] = benchmark::Counter(
      samples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TrackSampleGateToGate)->Unit(benchmark::kMicrosecond);

// The steady state: a cruise sample stepped over and over (no events, no phase change).
void BM_TrackSampleCruise(benchmark::State& state) {
  const auto& script = gate_to_gate();
  tre::flight::Tracker tracker = tre::flight::new_tracker(
      {script.dep_icao, script.arr_icao, script.alt_icao}, script.cruise_level);
  std::size_t i = 0;
  for (; i < script.samples.size() && script.sample_ms[i] <= 1400'000; ++i) {
    tre::flight::track_sample(tracker, script.samples[i]);
  }
  tre::sim::SimState sample = script.samples[i - 1];
  for (auto _ : state) {
    sample.t += 1;
    sample.at_ms += 1000;
    auto raised = tre::flight::track_sample(tracker, sample);
    benchmark::DoNotOptimize(raised);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackSampleCruise);

}  // namespace

BENCHMARK_MAIN();
