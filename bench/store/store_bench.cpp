// One outbox row per item, as the per-sample step queues positions and events: the store's own
// insert_outbox (mutex, statement, binds, one autocommit write in WAL mode) into a file in /tmp.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "flight/store.hpp"

namespace {

namespace fs = std::filesystem;

// A position row of the usual size.
const std::string kPosition =
    R"({"at":"2025-05-01T10:00:00.000Z","lat":50.9010,"lon":4.4844,"altFt":35000,)"
    R"("gsKt":452,"iasKt":268,"vsFpm":0,"headingDeg":211,"fuelKg":8120,"phase":"CRUISE"})";

void BM_InsertOutbox(benchmark::State& state) {
  char tmpl[] = "/tmp/trelon-store-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = tmpl;
  {
    auto store = tre::flight::open_store(dir / "acars.db");
    if (!store || !(*store)->apply_store_schema()) {
      state.SkipWithError("the store did not open");
    } else {
      for (auto _ : state) {
        auto r = (*store)->insert_outbox("P-1", tre::flight::OutboxKind::Position, kPosition);
        if (!r) {
          state.SkipWithError("insert failed");
          break;
        }
      }
      state.SetItemsProcessed(state.iterations());
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_InsertOutbox)->MinTime(2.0)->UseRealTime();

// The rows of one step written together: `range(0)` rows per transaction.
void BM_InsertOutboxRows(benchmark::State& state) {
  char tmpl[] = "/tmp/trelon-store-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = tmpl;
  {
    auto store = tre::flight::open_store(dir / "acars.db");
    const std::vector<tre::flight::Store::NewRow> rows(
        static_cast<std::size_t>(state.range(0)),
        tre::flight::Store::NewRow{tre::flight::OutboxKind::Position, kPosition});
    if (!store || !(*store)->apply_store_schema()) {
      state.SkipWithError("the store did not open");
    } else {
      for (auto _ : state) {
        if (!(*store)->insert_outbox_rows("P-1", rows)) {
          state.SkipWithError("insert failed");
          break;
        }
      }
      state.SetItemsProcessed(state.iterations() * state.range(0));
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_InsertOutboxRows)->Arg(4)->Arg(50)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
