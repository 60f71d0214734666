// A full network feed (thousands of connected pilots with their flight plans, about 7 MB) searched
// for one callsign near its end: the streaming search the feed task uses, against parsing the
// whole document with the strict reader and walking it. Run one benchmark at a time under
// /usr/bin/time to read its peak memory; BM_DocumentOnly is the baseline (the document alone).
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "fakes/feeds/feed_documents.hpp"
#include "flight/service/feed.hpp"

namespace {

constexpr std::size_t kPilots = 6000;

const std::string& feed() {
  static const std::string doc = [] {
    tre::fake::FeedDocumentOptions o;
    o.generated_pilots = kPilots;
    o.pilots = {tre::fake::feed_pilot("TVR123", std::string("FL350"))};
    return tre::fake::feed_document(o);
  }();
  return doc;
}

void BM_DocumentOnly(benchmark::State& state) {
  const std::string& doc = feed();
  for (auto _ : state) benchmark::DoNotOptimize(doc.size());
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_DocumentOnly);

void BM_StreamingSearch(benchmark::State& state) {
  const std::string& doc = feed();
  for (auto _ : state) {
    auto level = tre::flight::feed_flight_level(doc, "TVR123");
    if (level != 350) state.SkipWithError("wrong level");
    benchmark::DoNotOptimize(level);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StreamingSearch)->Unit(benchmark::kMillisecond);

void BM_FullParseThenWalk(benchmark::State& state) {
  const std::string& doc = feed();
  for (auto _ : state) {
    auto parsed = tre::json::parse_strict(doc);
    std::optional<std::int64_t> level;
    if (parsed) {
      for (const auto& p : (*parsed)["pilots"]) {
        if (tre::flight::callsign_matches(p["callsign"].get<std::string>(), "TVR123")) {
          level = tre::flight::flight_level_from_altitude(p["flight_plan"]["altitude"].get<std::string>());
          break;
        }
      }
    }
    if (level != 350) state.SkipWithError("wrong level");
    benchmark::DoNotOptimize(level);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_FullParseThenWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
