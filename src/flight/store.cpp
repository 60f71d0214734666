#include "flight/store.hpp"

#include <chrono>
#include <system_error>

#include <fmt/core.h>

namespace tre::flight {

namespace {

// Long enough to ride out another connection's checkpoint; the program itself has one connection.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

}  // namespace

std::string_view outbox_kind_text(OutboxKind kind) {
  return kind == OutboxKind::Event ? "event" : "position";
}

Store::Store(sql::Database db) : db_(std::move(db)) {}

Status Store::apply_store_schema() {
  std::lock_guard lock(mutex_);
  return db_.exec(std::string(STORE_SCHEMA));
}

Result<std::optional<std::string>> Store::load_active_flight_text() {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare("SELECT json FROM kv WHERE key = ?1");
  if (!st) return st.error();
  if (auto b = st->bind_text(1, ACTIVE_FLIGHT_KEY); !b) return b.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

Status Store::save_active_flight(std::string_view json) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare(
      "INSERT INTO kv (key, json) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET json = excluded.json");
  if (!st) return st.error();
  if (auto b = st->bind_text(1, ACTIVE_FLIGHT_KEY); !b) return b;
  if (auto b = st->bind_text(2, json); !b) return b;
  return st->run();
}

Status Store::insert_outbox(std::string_view pirep, OutboxKind kind, std::string_view json) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare("INSERT INTO outbox (pirep, kind, json) VALUES (?1, ?2, ?3)");
  if (!st) return st.error();
  if (auto b = st->bind_text(1, pirep); !b) return b;
  if (auto b = st->bind_text(2, outbox_kind_text(kind)); !b) return b;
  if (auto b = st->bind_text(3, json); !b) return b;
  return st->run();
}

Result<std::vector<OutboxRow>> Store::read_outbox_page(std::string_view pirep, OutboxKind kind) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare(
      "SELECT seq, json FROM outbox WHERE pirep = ?1 AND kind = ?2 ORDER BY seq LIMIT ?3");
  if (!st) return st.error();
  if (auto b = st->bind_text(1, pirep); !b) return b.error();
  if (auto b = st->bind_text(2, outbox_kind_text(kind)); !b) return b.error();
  if (auto b = st->bind_int64(3, OUTBOX_PAGE_SIZE); !b) return b.error();
  std::vector<OutboxRow> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    rows.push_back({st->column_int64(0), st->column_text(1)});
  }
  return rows;
}

Result<std::int64_t> Store::count_outbox(std::string_view pirep) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare("SELECT COUNT(*) FROM outbox WHERE pirep = ?1");
  if (!st) return st.error();
  if (auto b = st->bind_text(1, pirep); !b) return b.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::int64_t{0};
  return st->column_int64(0);
}

Status Store::delete_outbox_rows(const std::vector<std::int64_t>& seqs) {
  std::lock_guard lock(mutex_);
  // The guard rolls back on every early return, and only while the transaction is still open.
  auto tx = sql::Transaction::begin(db_, sql::TransactionKind::Deferred);
  if (!tx) return tx.error();
  if (!seqs.empty()) {
    auto st = db_.prepare("DELETE FROM outbox WHERE seq = ?1");
    if (!st) return st.error();
    for (std::int64_t seq : seqs) {
      if (auto b = st->bind_int64(1, seq); !b) return b;
      if (auto r = st->run(); !r) return r;
      if (auto r = st->reset(); !r) return r;
    }
  }
  return tx->commit();
}

void Store::clear_flight_rows(std::string_view pirep) {
  {
    std::lock_guard lock(mutex_);
    if (auto st = db_.prepare("DELETE FROM outbox WHERE pirep = ?1"); st && st->bind_text(1, pirep)) {
      (void)st->run();
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (auto st = db_.prepare("DELETE FROM kv WHERE key = ?1"); st && st->bind_text(1, ACTIVE_FLIGHT_KEY)) {
      (void)st->run();
    }
  }
}

Result<std::shared_ptr<Store>> open_store(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail(fmt::format("Could not create the folder {}: {}.", path.parent_path().string(),
                              ec.message()));
    }
  }
  auto db = sql::Database::open(path.string());
  if (!db) return fail(fmt::format("Could not open {}: {}.", path.string(), db.error().message));
  if (auto st = db->set_busy_timeout(kBusyTimeout); !st) return st.error();
  return std::make_shared<Store>(std::move(db).value());
}

}  // namespace tre::flight
