#pragma once
// A thin RAII layer over SQLite: a connection, prepared statements with values bound by index, batch
// execution and a transaction guard that rolls back unless committed. Failures come back as values
// carrying SQLite's own message. Not thread-safe by itself: each owner serialises its use of one
// connection (the local store does it with its mutex).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tre::sql {

class Statement;

class Database {
 public:
  // Opens (creating when missing) the database file at `path`.
  static Result<Database> open(const std::string& path);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();  // closes the connection

  // Runs a batch of statements without parameters, in order; stops at the first failure.
  Status exec(const std::string& sql);
  // Prepares exactly one statement (text after it other than white space or comments is refused).
  Result<Statement> prepare(std::string_view sql);
  Status set_busy_timeout(std::chrono::milliseconds timeout);

  // False while a transaction is open on this connection.
  bool autocommit() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // SQLite's message for the last failure on this connection.
  std::string last_error() const;
  // The primary result code of the last call on this connection (SQLITE_FULL, SQLITE_READONLY ...),
  // and the operating system's error number behind it (0 when none); read them before anything
  // else runs on the connection, a rollback included.
  int last_error_code() const;
  int last_system_errno() const;
  // True when SQLite could only open the file for reading (it falls back to that quietly when the
  // file cannot be opened for writing).
  bool read_only() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement. Must not outlive its Database. Parameter indexes start at 1 (?1, ?2 ...),
// column indexes at 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind_text(int index, std::string_view value);
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_null(int index);

  // Advances: true when a row is ready to read, false when the statement has finished.
  Result<bool> step();
  // Steps until the statement finishes, for statements that return no rows.
  Status run();
  // Makes the statement ready to run again; bindings are cleared.
  Status reset();

  int column_count() const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class TransactionKind { Deferred, Immediate, Exclusive };

// Rolls back on destruction unless committed; a rollback that fails is ignored, and none is issued
// when SQLite already ended the transaction itself.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db, TransactionKind kind = TransactionKind::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  void rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;  // null once committed or rolled back
};

}  // namespace tre::sql
