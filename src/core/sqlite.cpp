/*
 * Wraps the SQLite C API in owning objects. Database::open yields a connection that Database owns.
 * prepare hands out Statements that hold both that connection, for error text, and their statement
 * handle. Transaction issues BEGIN, COMMIT and ROLLBACK through Database::exec. error_of turns
 * each failing result code into an Error. Moves null the source's handles, so a moved-from
 * object's destructor does nothing and only the last holder closes or finalises.
 */
#include "core/sqlite.hpp"

#include <cctype>
#include <utility>

#include <sqlite3.h>

namespace tre::sql {

namespace {

// sqlite3_errmsg needs a connection. When opening failed before any handle existed, db is null and
// only the generic text for the code is left.
Error error_of(sqlite3* db, int rc) {
  if (db) return fail(sqlite3_errmsg(db));
  return fail(sqlite3_errstr(rc));
}

// True when `rest` holds only white space and SQL comments.
bool only_trivia(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    // ';' counts as trivia, so "SELECT 1;;" is still accepted as one statement.
    if (std::isspace(c) || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      // A line comment runs to the next newline, or to the end of the text when there is none.
      auto nl = rest.find('\n', i);
      i = nl == std::string_view::npos ? rest.size() : nl + 1;
    } else if (rest.substr(i, 2) == "/*") {
      // A block comment that is never closed takes the rest of the text, which then counts as
      // trivia.
      auto end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<Database> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    // sqlite3_open_v2 may return a handle even when it fails. Its message is read first, and then
    // the handle must still be closed; closing a null handle is harmless.
    sqlite3_close(db);
    return e;
  }
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The connection already held is closed before taking over the other one. close_v2 lets
    // statements still alive on it be finalised later.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  // close_v2 defers the close until the last statement is finalised instead of failing.
  if (db_) sqlite3_close_v2(db_);
}

Status Database::exec(const std::string& sql) {
  char* message = nullptr;
  // No row callback is given, so rows produced by the batch are discarded. SQLite allocates the
  // message, and it must go back through sqlite3_free, which accepts null.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error e = message ? fail(message) : error_of(db_, rc);
  sqlite3_free(message);
  return e;
}

// The mask drops the extended bits, e.g. SQLITE_IOERR_READ (266) becomes SQLITE_IOERR (10).
int Database::last_error_code() const { return sqlite3_errcode(db_) & 0xff; }
int Database::last_system_errno() const { return sqlite3_system_errno(db_); }
// sqlite3_db_readonly returns -1 for an unknown schema name, which reads here as false.
bool Database::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // Passing the byte count lets the view lack a terminator. tail ends up just past the first
  // statement.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  // Text holding only white space or comments compiles to nothing: rc is OK but stmt stays null.
  if (!stmt) return fail("the statement text is empty");
  // The handle is wrapped before the trailing-text check, so out's destructor finalises it when
  // that check fails.
  Statement out(db_, stmt);
  // tail points into sql, so the offset is always within range.
  std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  if (!only_trivia(rest)) return fail("only one statement can be prepared at a time");
  return out;
}

Status Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

bool Database::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::string Database::last_error() const { return sqlite3_errmsg(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return error_of(db_, rc);
}

Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the view need not outlive the call. The
  // explicit length keeps embedded NULs.
  return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}
Status Statement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}
Status Statement::bind_double(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value));
}
Status Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(db_, rc);
}

Status Statement::run() {
  // Rows a statement does produce are stepped over and thrown away.
  for (;;) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

Status Statement::reset() {
  // Bindings are cleared whatever reset reports. sqlite3_reset repeats the last step's failure
  // code, so an error here can belong to the previous run.
  int rc = sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return check(rc);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::column_text(int column) const {
  // The text is fetched before its byte count, the order SQLite needs for the count to match. A
  // NULL column gives "", so column_is_null is how callers tell the two apart.
  const auto* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<Transaction> Transaction::begin(Database& db, TransactionKind kind) {
  const char* sql = kind == TransactionKind::Immediate   ? "BEGIN IMMEDIATE"
                    : kind == TransactionKind::Exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN DEFERRED";
  auto st = db.exec(sql);
  if (!st) return st.error();
  // A guard exists only once BEGIN succeeded, so a failed begin leaves nothing to roll back.
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// After a commit or an explicit rollback db_ is null, so this does nothing.
Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (!db_) return fail("the transaction has already ended");
  auto st = db_->exec("COMMIT");
  // db_ is cleared only on success, leaving a failed COMMIT to the destructor's rollback.
  if (st) db_ = nullptr;
  // On failure the guard still rolls back (if SQLite left the transaction open).
  return st;
}

void Transaction::rollback() {
  // db_ is cleared first, so repeated calls do nothing. autocommit being true means SQLite has
  // already ended the transaction, and a ROLLBACK would only fail.
  Database* db = std::exchange(db_, nullptr);
  if (db && !db->autocommit()) (void)db->exec("ROLLBACK");
}

}  // namespace tre::sql
