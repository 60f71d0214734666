// Outbox rows committed as the per-sample step queues them: the store's own calls (mutex, kept
// statement, binds, WAL journal) into an acars.db in /tmp.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "flight/store.hpp"

namespace {

namespace fs = std::filesystem;
using tre::flight::OutboxKind;
using tre::flight::Store;

// A position row of the usual size.
const std::string kPosition =
    R"({"at":"2025-05-01T10:00:00.000Z","lat":50.9010,"lon":4.4844,"altFt":35000,)"
    R"("gsKt":452,"iasKt":268,"vsFpm":0,"headingDeg":211,"fuelKg":8120,"phase":"CRUISE"})";

// A fresh store in a folder of its own, removed afterwards; none (and the benchmark skipped) when
// it cannot be made.
class BenchStore {
 public:
  explicit BenchStore(benchmark::State& state) {
    char tmpl[] = "/tmp/trelon-store-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      state.SkipWithError("no temporary folder");
      return;
    }
    dir_ = tmpl;
    auto store = tre::flight::open_store(dir_ / "acars.db");
    if (!store || !(*store)->apply_store_schema()) {
      state.SkipWithError("the store did not open");
      return;
    }
    store_ = *store;
  }
  ~BenchStore() {
    store_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  Store* get() const { return store_.get(); }

 private:
  fs::path dir_;
  std::shared_ptr<Store> store_;
};

// One row per transaction.
void BM_InsertOutbox(benchmark::State& state) {
  BenchStore store(state);
  if (store.get() == nullptr) return;
  for (auto _ : state) {
    if (!store.get()->insert_outbox("P-1", OutboxKind::Position, kPosition)) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertOutbox)->MinTime(2.0)->UseRealTime();

// `range(0)` rows per transaction, as a step writes its events and position together.
void BM_InsertOutboxRows(benchmark::State& state) {
  BenchStore store(state);
  if (store.get() == nullptr) return;
  const std::vector<Store::NewRow> rows(static_cast<std::size_t>(state.range(0)),
                                        Store::NewRow{OutboxKind::Position, kPosition});
  for (auto _ : state) {
    if (!store.get()->insert_outbox_rows("P-1", rows)) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertOutboxRows)->Arg(4)->Arg(50)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
