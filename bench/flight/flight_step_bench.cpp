// One sample through the whole per-sample step as the hub runs it: the flight step (tracker, event
// and position rows in the outbox at their cadence, the document saved after events and every 5 s)
// followed by the published flight view (built with its outbox count and written as the "flight"
// event's JSON), as happens for every sample arriving a second or more after the last push.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "flight/service/flight_service.hpp"
#include "flight/service/flight_start.hpp"
#include "flight_script.hpp"

namespace {

namespace fl = tre::flight;

const tre::testing::FlightScript& gate_to_gate() {
  static const tre::testing::FlightScript script = [] {
    auto s = tre::testing::load_flight_script(tre::testing::fixture_path("flights/gate_to_gate.flight"));
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().message.c_str());
      std::exit(1);
    }
    return std::move(*s);
  }();
  return script;
}

// A store file in a folder of its own, removed at the end.
struct BenchStore {
  BenchStore() {
    char tmpl[] = "/tmp/trelon-flight-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    auto s = fl::open_store(dir / "acars.db");
    if (!s || !(*s)->apply_store_schema()) std::abort();
    store = *s;
  }
  ~BenchStore() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::shared_ptr<fl::Store> store;
};

fl::ActiveFlight flight_of(const tre::testing::FlightScript& script) {
  fl::StartRequest req;
  req.aircraft = tre::api::AircraftRef{42, "CS-TVA", "A320", "A320-200", std::nullopt, std::nullopt};
  req.dep_icao = script.dep_icao;
  req.alt_icao = script.alt_icao;
  req.cruise_level = script.cruise_level;
  req.planned_fuel_kg = script.planned_fuel_kg;
  req.sched_out = "2025-05-01T10:00:00Z";
  return fl::new_active_flight(req, {"pirep-1", "TVR401", "TVR401", script.dep_icao, script.arr_icao},
                               tre::sim::SimKind::Msfs, "A20N", script.samples[0], script.epoch_ms);
}

fl::FlightServiceOptions options_for(const BenchStore& bench) {
  fl::FlightServiceOptions options;
  options.store = bench.store;
  return options;
}

// Replays the script after a fresh start; `push` also publishes the view after every sample.
void replay(benchmark::State& state, fl::FlightService& service, bool push) {
  const auto& script = gate_to_gate();
  for (auto _ : state) {
    state.PauseTiming();
    service.clear_active_flight("pirep-1");
    if (!service.begin_flight(flight_of(script))) std::abort();
    state.ResumeTiming();
    for (std::size_t i = 1; i < script.samples.size(); ++i) {
      service.on_sample(tre::sim::SimKind::Msfs, script.samples[i]);
      if (push) service.on_sample_push();
    }
  }
  const auto steps = script.samples.size() - 1;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * steps));
  state.counters["per_sample"] = benchmark::Counter(
      static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FlightStepGateToGate(benchmark::State& state) {
  BenchStore bench;
  fl::FlightService service(options_for(bench));
  std::size_t bytes = 0;
  service.set_flight_view_listener([&](std::optional<fl::FlightView> view) {
    if (view) bytes += fl::serialize_flight_view(*view).size();
  });
  replay(state, service, true);
  state.counters["rows"] = static_cast<double>(*bench.store->count_outbox("pirep-1"));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_FlightStepGateToGate)->Unit(benchmark::kMillisecond);

// The same flight without the view, to tell the step's own cost from the publication's.
void BM_FlightStepOnlyGateToGate(benchmark::State& state) {
  BenchStore bench;
  fl::FlightService service(options_for(bench));
  replay(state, service, false);
}
BENCHMARK(BM_FlightStepOnlyGateToGate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
