#include "flight/store.hpp"

#include <cerrno>
#include <chrono>
#include <utility>
#include <system_error>

#include <fmt/core.h>
#include <sqlite3.h>

namespace tre::flight {

namespace {

// Long enough to ride out another connection's checkpoint; the program itself has one connection.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

}  // namespace

StoreFault store_fault_of(int sqlite_code, int system_errno) {
  switch (sqlite_code & 0xff) {
    case SQLITE_FULL:
      return StoreFault::Full;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return StoreFault::ReadOnly;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      // A full or read-only disk met while growing the journal or its index comes back as an I/O
      // error; only the system's error number tells.
      if (system_errno == ENOSPC || system_errno == EDQUOT) return StoreFault::Full;
      if (system_errno == EROFS || system_errno == EACCES || system_errno == EPERM) return StoreFault::ReadOnly;
      return StoreFault::Other;
    default:
      return StoreFault::Other;
  }
}

std::string_view outbox_kind_text(OutboxKind kind) {
  return kind == OutboxKind::Event ? "event" : "position";
}

Store::Store(sql::Database db) : db_(std::move(db)) {}

class Store::Use {
 public:
  explicit Use(sql::Statement& st) : st_(&st) {}
  Use(Use&& other) noexcept : st_(std::exchange(other.st_, nullptr)) {}
  Use& operator=(Use&&) = delete;
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  // sqlite3_reset repeats the last step's error, which the caller has already seen.
  ~Use() {
    if (st_ != nullptr) (void)st_->reset();
  }
  sql::Statement& operator*() const { return *st_; }
  sql::Statement* operator->() const { return st_; }

 private:
  sql::Statement* st_;
};

Result<Store::Use> Store::statement(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto st = db_.prepare(sql);
    if (!st) return st.error();
    it = cache_.emplace(sql, std::move(st).value()).first;
  }
  return Use(it->second);
}

Status Store::apply_store_schema() {
  std::lock_guard lock(mutex_);
  return db_.exec(std::string(STORE_SCHEMA));
}

Result<std::optional<std::string>> Store::load_active_flight_text() {
  std::lock_guard lock(mutex_);
  auto use = statement("SELECT json FROM kv WHERE key = ?1");
  if (!use) return use.error();
  sql::Statement& st = **use;
  if (auto b = st.bind_text(1, ACTIVE_FLIGHT_KEY); !b) return b.error();
  auto row = st.step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

Status Store::save_active_flight(std::string_view json) {
  std::lock_guard lock(mutex_);
  return write_document(json);
}

Status Store::write_document(std::string_view json) {
  if (auto fault = injected_fault(); !fault) return fault;
  auto use = statement(
      "INSERT INTO kv (key, json) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET json = excluded.json");
  if (!use) return use.error();
  sql::Statement& st = **use;
  if (auto b = st.bind_text(1, ACTIVE_FLIGHT_KEY); !b) return b;
  if (auto b = st.bind_text(2, json); !b) return b;
  return wrote(st.run());
}

Status Store::insert_outbox(std::string_view pirep, OutboxKind kind, std::string_view json) {
  std::lock_guard lock(mutex_);
  return insert_row(pirep, kind, json);
}

Status Store::insert_outbox_rows(std::string_view pirep, const std::vector<NewRow>& rows) {
  std::lock_guard lock(mutex_);
  auto tx = sql::Transaction::begin(db_, sql::TransactionKind::Immediate);
  if (!tx) return tx.error();
  for (const NewRow& row : rows) {
    if (auto st = insert_row(pirep, row.kind, row.json); !st) return st;
  }
  return wrote(tx->commit());
}

Result<void, StoreFailure> Store::write_step(std::string_view pirep, const std::vector<NewRow>& rows,
                                             std::optional<std::string_view> document) {
  std::lock_guard lock(mutex_);
  injected_code_ = 0;
  // Each failure is read here, before the transaction's guard rolls back and so resets the
  // connection's last error.
  auto tx = sql::Transaction::begin(db_, sql::TransactionKind::Immediate);
  if (!tx) return failure_of(tx.error());
  for (const NewRow& row : rows) {
    if (auto st = insert_row(pirep, row.kind, row.json); !st) return failure_of(st.error());
  }
  if (document) {
    if (auto st = write_document(*document); !st) return failure_of(st.error());
  }
  if (auto fault = injected_fault(); !fault) return failure_of(fault.error());
  if (auto st = wrote(tx->commit()); !st) return failure_of(st.error());
  return {};
}

void Store::set_write_fault(std::function<int()> fault) {
  std::lock_guard lock(mutex_);
  write_fault_ = std::move(fault);
}

Status Store::injected_fault() {
  if (!write_fault_) return {};
  const int rc = write_fault_();
  if (rc == SQLITE_OK) return {};
  injected_code_ = rc;
  return fail(sqlite3_errstr(rc));
}

StoreFailure Store::failure_of(const Error& error) {
  const int code = injected_code_ != 0 ? injected_code_ : db_.last_error_code();
  const int system_errno = injected_code_ != 0 ? 0 : db_.last_system_errno();
  injected_code_ = 0;
  return StoreFailure{store_fault_of(code, system_errno), error.message};
}

bool Store::read_only() {
  std::lock_guard lock(mutex_);
  return db_.read_only();
}

void Store::set_write_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  write_hook_ = std::move(hook);
}

Status Store::wrote(Status status) {
  if (status && write_hook_) write_hook_();
  return status;
}

Status Store::insert_row(std::string_view pirep, OutboxKind kind, std::string_view json) {
  if (auto fault = injected_fault(); !fault) return fault;
  auto use = statement("INSERT INTO outbox (pirep, kind, json) VALUES (?1, ?2, ?3)");
  if (!use) return use.error();
  sql::Statement& st = **use;
  if (auto b = st.bind_text(1, pirep); !b) return b;
  if (auto b = st.bind_text(2, outbox_kind_text(kind)); !b) return b;
  if (auto b = st.bind_text(3, json); !b) return b;
  return wrote(st.run());
}

Result<std::vector<OutboxRow>> Store::read_outbox_page(std::string_view pirep, OutboxKind kind) {
  std::lock_guard lock(mutex_);
  auto use = statement(
      "SELECT seq, json FROM outbox WHERE pirep = ?1 AND kind = ?2 ORDER BY seq LIMIT ?3");
  if (!use) return use.error();
  sql::Statement& st = **use;
  if (auto b = st.bind_text(1, pirep); !b) return b.error();
  if (auto b = st.bind_text(2, outbox_kind_text(kind)); !b) return b.error();
  if (auto b = st.bind_int64(3, OUTBOX_PAGE_SIZE); !b) return b.error();
  std::vector<OutboxRow> rows;
  for (;;) {
    auto row = st.step();
    if (!row) return row.error();
    if (!*row) break;
    rows.push_back({st.column_int64(0), st.column_text(1)});
  }
  return rows;
}

Result<std::int64_t> Store::count_outbox(std::string_view pirep) {
  std::lock_guard lock(mutex_);
  auto use = statement("SELECT COUNT(*) FROM outbox WHERE pirep = ?1");
  if (!use) return use.error();
  sql::Statement& st = **use;
  if (auto b = st.bind_text(1, pirep); !b) return b.error();
  auto row = st.step();
  if (!row) return row.error();
  if (!*row) return std::int64_t{0};
  return st.column_int64(0);
}

Status Store::delete_outbox_rows(const std::vector<std::int64_t>& seqs) {
  std::lock_guard lock(mutex_);
  if (auto fault = injected_fault(); !fault && !seqs.empty()) return fault;
  // The guard rolls back on every early return, and only while the transaction is still open.
  auto tx = sql::Transaction::begin(db_, sql::TransactionKind::Deferred);
  if (!tx) return tx.error();
  if (!seqs.empty()) {
    auto use = statement("DELETE FROM outbox WHERE seq = ?1");
    if (!use) return use.error();
    sql::Statement& st = **use;
    for (std::int64_t seq : seqs) {
      if (auto b = st.bind_int64(1, seq); !b) return b;
      if (auto r = st.run(); !r) return r;
      if (auto r = st.reset(); !r) return r;
    }
  }
  return tx->commit();
}

void Store::clear_flight_rows(std::string_view pirep) {
  auto run_one = [this](std::string_view sql, std::string_view value) {
    std::lock_guard lock(mutex_);
    auto use = statement(sql);
    if (use && (*use)->bind_text(1, value)) (void)(*use)->run();
  };
  run_one("DELETE FROM outbox WHERE pirep = ?1", pirep);
  run_one("DELETE FROM kv WHERE key = ?1", ACTIVE_FLIGHT_KEY);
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
  auto store = std::make_shared<Store>(std::move(db).value());
  store->path_ = path;
  return store;
}

}  // namespace tre::flight
