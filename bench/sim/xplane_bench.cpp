// One "dataref_update_values" message of X-Plane's web API, as the link receives it with every
// subscribed dataref changed, decoded into the session's values and converted into a sample.

#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "sim/xplane/xplane_datarefs.hpp"

namespace {

using tre::json::Json;
using namespace tre::sim::xplane;

struct Message {
  std::string text;
  std::vector<std::pair<std::uint64_t, XplaneField>> fields;
};

// Ids as X-Plane hands them out (large, not in table order), values of a climbing airliner.
Message full_update() {
  DatarefIds ids;
  std::uint64_t id = 2'000'000'000'000ull;
  for (const auto& d : XPLANE_DATAREFS) {
    ids[std::string(d.name)] = id;
    id -= 7919;
  }
  Json data = Json::object();
  for (const auto& d : XPLANE_DATAREFS) {
    Json value;
    if (d.field == 15) {
      value = Json{1, 1, 0, 0, 0, 0, 0, 0};
    } else if (d.field == 16) {
      value = Json{88.5, 88.4, 0, 0, 0, 0, 0, 0};
    } else if (d.field == 28) {
      value = Json{0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    } else if (d.field >= 39) {
      value = "QjczOAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // "B738" and zero bytes
    } else {
      value = 1234.5678 + d.field;
    }
    data[std::to_string(ids.find(d.name)->second)] = value;
  }
  Message m;
  m.text = tre::json::write_compact(Json{{"type", "dataref_update_values"}, {"data", data}});
  m.fields = build_subscription(ids).fields_by_id;
  return m;
}

void BM_XplaneUpdateToSample(benchmark::State& state) {
  const Message m = full_update();
  XplaneValues values;
  for (auto _ : state) {
    apply_message(m.text, m.fields, values);
    benchmark::DoNotOptimize(convert_datarefs(values, 1.0, 1'700'000'000'000));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.text.size()));
  state.SetLabel(std::to_string(m.text.size()) + " bytes");
}
BENCHMARK(BM_XplaneUpdateToSample);

void BM_XplaneConvertOnly(benchmark::State& state) {
  const Message m = full_update();
  XplaneValues values;
  apply_message(m.text, m.fields, values);
  for (auto _ : state) benchmark::DoNotOptimize(convert_datarefs(values, 1.0, 1'700'000'000'000));
}
BENCHMARK(BM_XplaneConvertOnly);

}  // namespace
BENCHMARK_MAIN();
