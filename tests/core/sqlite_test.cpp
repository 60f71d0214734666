#include "core/sqlite.hpp"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tre::sql {
namespace {

namespace fs = std::filesystem;

Database memory_db() {
  auto db = Database::open(":memory:");
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

std::int64_t count(Database& db, const std::string& table) {
  auto st = db.prepare("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(*st->step());
  return st->column_int64(0);
}

TEST(Sqlite, BoundValuesComeBackExactly) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a, b, c, d)").ok());
  const std::string tricky = "it's \"quoted\"; DROP TABLE t; --\n\xC3\xA9";
  auto ins = db.prepare("INSERT INTO t (a, b, c, d) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(ins.ok()) << ins.error().message;
  const std::string text_with_nul("a\0b", 3);
  struct Row {
    std::string text;
    std::int64_t i;
    double d;
  };
  const Row rows[] = {
      {tricky, std::numeric_limits<std::int64_t>::min(), -0.1},
      {text_with_nul, std::numeric_limits<std::int64_t>::max(), 1.7976931348623157e308},
      {"", 0, 5e-324},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(ins->bind_text(1, r.text).ok());
    ASSERT_TRUE(ins->bind_int64(2, r.i).ok());
    ASSERT_TRUE(ins->bind_double(3, r.d).ok());
    ASSERT_TRUE(ins->bind_null(4).ok());
    ASSERT_TRUE(ins->run().ok());
    ASSERT_TRUE(ins->reset().ok());
  }
  EXPECT_EQ(db.last_insert_rowid(), 3);
  EXPECT_EQ(count(db, "t"), 3);  // the quoted text was a value, not SQL

  auto sel = db.prepare("SELECT a, b, c, d FROM t ORDER BY rowid");
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->column_count(), 4);
  for (const auto& r : rows) {
    auto row = sel->step();
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(sel->column_text(0), r.text);
    EXPECT_EQ(sel->column_int64(1), r.i);
    EXPECT_EQ(sel->column_double(2), r.d);
    EXPECT_TRUE(sel->column_is_null(3));
    EXPECT_FALSE(sel->column_is_null(0));
  }
  auto end = sel->step();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

TEST(Sqlite, FailuresCarrySqlitesMessage) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL)").ok());
  struct Case {
    const char* name;
    std::string sql;
    std::string message_part;
  };
  const Case prepare_cases[] = {
      {"syntax", "SELEC 1", "syntax error"},
      {"unknown table", "SELECT * FROM nowhere", "no such table: nowhere"},
      {"two statements", "SELECT 1; SELECT 2", "one statement"},
      {"empty", "  ", "empty"},
  };
  for (const auto& c : prepare_cases) {
    auto st = db.prepare(c.sql);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << st.error().message;
  }
  // A trailing semicolon and comment are not a second statement.
  EXPECT_TRUE(db.prepare("SELECT 1; -- done\n").ok());

  auto ins = db.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(ins.ok());
  ASSERT_TRUE(ins->bind_text(1, "a").ok());
  auto missing = ins->run();  // ?2 unbound: NULL into NOT NULL
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("NOT NULL"), std::string::npos) << missing.error().message;
  EXPECT_FALSE(ins->bind_text(3, "x").ok());  // no such parameter

  auto batch = db.exec("INSERT INTO t VALUES ('x', 'y'); INSERT INTO nowhere VALUES (1); INSERT INTO t VALUES ('z', 'w');");
  ASSERT_FALSE(batch.ok());
  EXPECT_NE(batch.error().message.find("no such table"), std::string::npos);
  EXPECT_EQ(count(db, "t"), 1);  // the batch stopped at the failure
}

TEST(Sqlite, OpenFailsWithAMessageForAnUnusablePath) {
  auto db = Database::open("/nonexistent-folder-for-trelon/sub/acars.db");
  ASSERT_FALSE(db.ok());
  EXPECT_FALSE(db.error().message.empty());
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)").ok());
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    EXPECT_FALSE(db.autocommit());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)").ok());
  }  // dropped without commit
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(count(db, "t"), 0);
  {
    auto tx = Transaction::begin(db, TransactionKind::Immediate);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)").ok());
    ASSERT_TRUE(tx->commit().ok());
    EXPECT_FALSE(tx->commit().ok());  // once only
  }
  EXPECT_EQ(count(db, "t"), 1);
  // A transaction inside a transaction is refused, and the outer one is untouched.
  auto outer = Transaction::begin(db);
  ASSERT_TRUE(outer.ok());
  EXPECT_FALSE(Transaction::begin(db).ok());
  EXPECT_FALSE(db.autocommit());
  outer->rollback();
  EXPECT_TRUE(db.autocommit());
}

TEST(Sqlite, ReopeningAFileKeepsItsRows) {
  char tmpl[] = "/tmp/trelon-sqlite-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/x.db";
  {
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept');").ok());
  }
  {
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok());
    auto st = db->prepare("SELECT v FROM t");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), "kept");
  }
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tre::sql
