#pragma once
// The local store `acars.db`: the active flight's document (so a flight survives a restart) and the
// outbox, the queue of positions and flight events still to be sent to the airline. One connection,
// shared by reference count; every operation takes the store mutex for its own duration only, and
// every value is bound as a parameter, never spliced into SQL.
//
// Lock order: a caller holding the flight service's active-flight mutex may call in here; nothing in
// here calls out while holding the store mutex.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace tre::flight {

// Run on every open, before anything else uses the store; idempotent.
inline constexpr std::string_view STORE_SCHEMA =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, json TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  pirep TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  json TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS outbox_pirep ON outbox (pirep, seq);\n";

// The kv key of the active flight's document.
inline constexpr std::string_view ACTIVE_FLIGHT_KEY = "active_flight";
// Most rows of one kind that one page read returns.
inline constexpr int OUTBOX_PAGE_SIZE = 200;

enum class OutboxKind { Position, Event };
// "position" or "event", as stored in the kind column.
std::string_view outbox_kind_text(OutboxKind kind);

// Why a write to the store failed, as far as the pilot can act on it.
enum class StoreFault { Full, ReadOnly, Other };

// A failed write: its cause and SQLite's own message.
struct StoreFailure {
  StoreFault fault = StoreFault::Other;
  std::string message;
  bool operator==(const StoreFailure&) const = default;
};

// The cause behind a SQLite primary result code and the system's error number: a full disk
// (SQLITE_FULL, or an I/O error from ENOSPC or EDQUOT), a file or file system that cannot be
// written (SQLITE_READONLY, SQLITE_PERM, or an I/O error from EROFS, EACCES or EPERM), or other.
StoreFault store_fault_of(int sqlite_code, int system_errno);

struct OutboxRow {
  std::int64_t seq = 0;
  std::string json;
  bool operator==(const OutboxRow&) const = default;
};

class Store {
 public:
  explicit Store(sql::Database db);

  // Runs STORE_SCHEMA as one batch.
  Status apply_store_schema();

  // The stored active-flight document as raw text, or none when no row exists. Never changes the
  // store (a document that later fails to decode stays where it is).
  Result<std::optional<std::string>> load_active_flight_text();
  // Writes (or replaces) the active-flight document.
  Status save_active_flight(std::string_view json);

  // Appends one row; `json` is the record's compact JSON (the empty text when writing it failed).
  Status insert_outbox(std::string_view pirep, OutboxKind kind, std::string_view json);
  // Appends the rows in list order in one transaction: all of them or, on a failure, none. One
  // commit costs far more than one row, so a step that queues several rows at once uses this.
  struct NewRow {
    OutboxKind kind;
    std::string_view json;
  };
  Status insert_outbox_rows(std::string_view pirep, const std::vector<NewRow>& rows);
  // One flight step's writes: the rows and, when given, the active-flight document they leave, in
  // one transaction. A kill keeps both or neither, so a restart never resumes from a document
  // older than the rows it already queued (and raises their events a second time).
  // A failure names its cause, so the pilot can be told what to do.
  Result<void, StoreFailure> write_step(std::string_view pirep, const std::vector<NewRow>& rows,
                                        std::optional<std::string_view> document);
  // The oldest rows (at most OUTBOX_PAGE_SIZE) of one kind for one flight, in seq order.
  Result<std::vector<OutboxRow>> read_outbox_page(std::string_view pirep, OutboxKind kind);
  // Rows still queued for the flight, both kinds.
  Result<std::int64_t> count_outbox(std::string_view pirep);
  // Deletes the rows in one transaction, in list order; on the first failure nothing of the list is
  // deleted and the error is returned. An empty list is an empty transaction.
  Status delete_outbox_rows(const std::vector<std::int64_t>& seqs);
  // Removes the flight's outbox rows, then the active-flight document; each step on its own, errors
  // dropped (the in-memory flight is dropped regardless).
  void clear_flight_rows(std::string_view pirep);

  // Called after every statement that writes (each insert, each document write, each commit),
  // with the store mutex held. Tests stop the process there to see what a kill at that point
  // leaves in the file.
  void set_write_hook(std::function<void()> hook);
  // Asked before every statement that writes, with the store mutex held: a SQLite result code
  // other than 0 fails that statement as SQLite would have with it (tests fill the disk or make
  // the file read-only on cue with it).
  void set_write_fault(std::function<int()> fault);

  // The file, as opened (empty for a store that was not opened from a path).
  const std::filesystem::path& path() const { return path_; }
  // Whether SQLite could open the file only for reading (it does so without a word when the file
  // cannot be opened for writing).
  bool read_only();

 private:
  // The statement for `sql`, prepared on first use and kept: preparing costs more than running a
  // one-row insert. Call with the mutex held; the statement is reset and unbound when the returned
  // guard ends, so no half-run statement holds a read lock or a stale value.
  class Use;
  Result<Use> statement(std::string_view sql);
  // One INSERT of the outbox; the mutex is held.
  Status insert_row(std::string_view pirep, OutboxKind kind, std::string_view json);
  // The document write; the mutex is held.
  Status write_document(std::string_view json);
  // Passes a write's result on, after the hook has seen a successful one.
  Status wrote(Status status);
  // The injected fault, if the seam asks for one before a write; the mutex is held.
  Status injected_fault();
  // The cause of the write that just failed with `error`, read before anything else runs on the
  // connection; the mutex is held.
  StoreFailure failure_of(const Error& error);

  std::mutex mutex_;
  sql::Database db_;
  // Declared after the connection, so destroyed before it. Keys are the string literals below.
  std::map<std::string_view, sql::Statement> cache_;
  std::function<void()> write_hook_;
  std::function<int()> write_fault_;
  int injected_code_ = 0;  // the fault the seam gave to the write that failed last
  std::filesystem::path path_;

  friend Result<std::shared_ptr<Store>> open_store(const std::filesystem::path& path);
};

// Opens the store file at `path`, creating its folder first. Does not apply the schema.
Result<std::shared_ptr<Store>> open_store(const std::filesystem::path& path);

}  // namespace tre::flight
