#include "flight/store.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

namespace tre::flight {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trelon-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "data" / "org.example" / "acars.db";  // folders that do not exist yet
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Store> open() {
    auto s = open_store(path_);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    if (!s) return nullptr;
    auto schema = (*s)->apply_store_schema();
    EXPECT_TRUE(schema.ok()) << (schema.ok() ? "" : schema.error().message);
    return *s;
  }

  // A second, plain connection for looking inside the file.
  sql::Database raw() {
    auto db = sql::Database::open(path_.string());
    EXPECT_TRUE(db.ok());
    return std::move(db).value();
  }

  std::string scalar(const std::string& query) {
    auto db = raw();
    auto st = db.prepare(query);
    EXPECT_TRUE(st.ok()) << query;
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row) << query;
    return st->column_text(0);
  }

  static std::vector<std::int64_t> seqs_of(const std::vector<OutboxRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.seq);
    return out;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(StoreTest, AFreshFileGetsWalBothTablesAndTheIndex) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("SELECT group_concat(type || ':' || name, ',') FROM "
                   "(SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "table:kv,table:outbox,index:outbox_pirep");
  EXPECT_EQ(scalar("SELECT group_concat(name, ',') FROM pragma_index_info('outbox_pirep')"), "pirep,seq");
  auto count = store->count_outbox("P1");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
  auto doc = store->load_active_flight_text();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, std::nullopt);
}

TEST_F(StoreTest, ReopeningKeepsEveryRowAndTheSequence) {
  {
    auto store = open();
    ASSERT_TRUE(store->save_active_flight(R"({"ctx":{"pirepId":"P1"}})").ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->insert_outbox("P1", OutboxKind::Event, "{}").ok());
  }
  auto store = open();
  ASSERT_TRUE(store->apply_store_schema().ok());  // applying it again is harmless too
  EXPECT_EQ(*store->load_active_flight_text(), std::optional<std::string>(R"({"ctx":{"pirepId":"P1"}})"));
  EXPECT_EQ(*store->count_outbox("P1"), 3);
  ASSERT_TRUE(store->insert_outbox("P1", OutboxKind::Event, "{}").ok());
  EXPECT_EQ(seqs_of(*store->read_outbox_page("P1", OutboxKind::Event)),
            (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(StoreTest, PagesAreTheOldestRowsOfOneKindForOneFlight) {
  auto store = open();
  // 250 positions with 3 events among them, and another flight's rows in between.
  for (int i = 1; i <= 250; ++i) {
    ASSERT_TRUE(store->insert_outbox("P1", OutboxKind::Position, fmt::format(R"({{"n":{}}})", i)).ok());
    if (i == 10 || i == 100 || i == 240) {
      ASSERT_TRUE(store->insert_outbox("P1", OutboxKind::Event, fmt::format(R"({{"e":{}}})", i)).ok());
    }
    if (i % 50 == 0) {
      ASSERT_TRUE(store->insert_outbox("P2", OutboxKind::Position, "{}").ok());
    }
  }
  auto positions = store->read_outbox_page("P1", OutboxKind::Position);
  ASSERT_TRUE(positions.ok());
  ASSERT_EQ(positions->size(), 200u);
  for (std::size_t i = 0; i < positions->size(); ++i) {
    EXPECT_EQ((*positions)[i].json, fmt::format(R"({{"n":{}}})", i + 1));
    if (i > 0) {
      EXPECT_LT((*positions)[i - 1].seq, (*positions)[i].seq);
    }
  }
  auto events = store->read_outbox_page("P1", OutboxKind::Event);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].json, R"({"e":10})");
  EXPECT_EQ((*events)[2].json, R"({"e":240})");
  EXPECT_EQ(*store->count_outbox("P1"), 253);
  EXPECT_EQ(*store->count_outbox("P2"), 5);
  EXPECT_EQ(*store->count_outbox("nobody"), 0);

  // A page read but not acknowledged is read again, the same.
  EXPECT_EQ(*store->read_outbox_page("P1", OutboxKind::Position), *positions);
  // After deleting the first page, the next page is the remaining 50.
  ASSERT_TRUE(store->delete_outbox_rows(seqs_of(*positions)).ok());
  auto rest = store->read_outbox_page("P1", OutboxKind::Position);
  ASSERT_EQ(rest->size(), 50u);
  EXPECT_EQ(rest->front().json, R"({"n":201})");
}

TEST_F(StoreTest, ValuesAreStoredAsGivenNeverAsSql) {
  auto store = open();
  const std::string pirep = "x'); DROP TABLE outbox; --";
  const std::string json = R"({"message":"it's \"fine\"; DELETE FROM kv"})";
  ASSERT_TRUE(store->insert_outbox(pirep, OutboxKind::Event, json).ok());
  ASSERT_TRUE(store->insert_outbox(pirep, OutboxKind::Position, "").ok());  // the writer-failed form
  auto rows = store->read_outbox_page(pirep, OutboxKind::Event);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().json, json);
  EXPECT_EQ(store->read_outbox_page(pirep, OutboxKind::Position)->front().json, "");
  EXPECT_EQ(*store->count_outbox(pirep), 2);
}

TEST_F(StoreTest, SeqIsNeverReusedAfterDeletes) {
  auto store = open();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store->insert_outbox("P1", OutboxKind::Position, "{}").ok());
  auto page = store->read_outbox_page("P1", OutboxKind::Position);
  ASSERT_TRUE(store->delete_outbox_rows(seqs_of(*page)).ok());
  EXPECT_EQ(*store->count_outbox("P1"), 0);
  ASSERT_TRUE(store->insert_outbox("P1", OutboxKind::Event, "{}").ok());
  EXPECT_EQ(seqs_of(*store->read_outbox_page("P1", OutboxKind::Event)), (std::vector<std::int64_t>{201}));
  // Also after the flight is cleared and the file reopened.
  store->clear_flight_rows("P1");
  store.reset();
  store = open();
  ASSERT_TRUE(store->insert_outbox("P9", OutboxKind::Event, "{}").ok());
  EXPECT_EQ(seqs_of(*store->read_outbox_page("P9", OutboxKind::Event)), (std::vector<std::int64_t>{202}));
}

TEST_F(StoreTest, AFailingDeleteLeavesEveryRowOfTheList) {
  auto store = open();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->insert_outbox("P1", OutboxKind::Position, "{}").ok());
  {
    auto db = raw();
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse_three BEFORE DELETE ON outbox WHEN old.seq = 3 "
                        "BEGIN SELECT RAISE(ABORT, 'row 3 is pinned'); END;")
                    .ok());
  }
  auto st = store->delete_outbox_rows({1, 2, 3, 4});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("row 3 is pinned"), std::string::npos) << st.error().message;
  EXPECT_EQ(seqs_of(*store->read_outbox_page("P1", OutboxKind::Position)),
            (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // The connection is out of the transaction: the next delete works on its own.
  ASSERT_TRUE(store->delete_outbox_rows({5, 1}).ok());
  EXPECT_EQ(seqs_of(*store->read_outbox_page("P1", OutboxKind::Position)),
            (std::vector<std::int64_t>{2, 3, 4}));
  // Unknown seqs and an empty list are fine.
  EXPECT_TRUE(store->delete_outbox_rows({}).ok());
  EXPECT_TRUE(store->delete_outbox_rows({999}).ok());
  EXPECT_EQ(*store->count_outbox("P1"), 3);
}

// Statements are prepared once and kept: each use must leave its statement reset, or a read that
// stopped at its first row would hold its snapshot (and stop every checkpoint) for good, and a
// failed write would spoil the next one.
TEST_F(StoreTest, KeptStatementsEndEveryUse) {
  auto store = open();
  ASSERT_TRUE(store->save_active_flight(R"({"v":1})").ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->insert_outbox("P1", OutboxKind::Event, "{}").ok());
  ASSERT_TRUE(store->load_active_flight_text().ok());
  ASSERT_TRUE(store->count_outbox("P1").ok());
  // busy = 0: no reader of the store's connection holds the log.
  EXPECT_EQ(scalar("PRAGMA wal_checkpoint(TRUNCATE)"), "0");

  {
    auto db = raw();
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON outbox WHEN new.json = 'bad' "
                        "BEGIN SELECT RAISE(ABORT, 'bad row'); END;")
                    .ok());
  }
  auto refused = store->insert_outbox("P1", OutboxKind::Event, "bad");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("bad row"), std::string::npos);
  ASSERT_TRUE(store->insert_outbox("P1", OutboxKind::Event, "good").ok());
  auto page = store->read_outbox_page("P1", OutboxKind::Event);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 4u);
  EXPECT_EQ(page->back().json, "good");
}

TEST_F(StoreTest, RowsWrittenTogetherAreAllOrNothing) {
  auto store = open();
  using Row = Store::NewRow;
  ASSERT_TRUE(store
                  ->insert_outbox_rows("P1", {Row{OutboxKind::Event, "e1"}, Row{OutboxKind::Position, "p1"},
                                              Row{OutboxKind::Event, "e2"}})
                  .ok());
  EXPECT_EQ(*store->count_outbox("P1"), 3);
  {
    auto db = raw();
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON outbox WHEN new.json = 'bad' "
                        "BEGIN SELECT RAISE(ABORT, 'bad row'); END;")
                    .ok());
  }
  EXPECT_FALSE(
      store->insert_outbox_rows("P1", {Row{OutboxKind::Event, "e3"}, Row{OutboxKind::Event, "bad"}})
          .ok());
  auto events = store->read_outbox_page("P1", OutboxKind::Event);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->back().json, "e2");
  // The connection is out of the failed transaction.
  EXPECT_TRUE(store->insert_outbox_rows("P1", {Row{OutboxKind::Event, "e4"}}).ok());
  EXPECT_TRUE(store->insert_outbox_rows("P1", {}).ok());
  EXPECT_EQ(*store->count_outbox("P1"), 4);
}

// A step's rows and the document it leaves: a refused document write takes the rows with it.
TEST_F(StoreTest, AStepsRowsAndDocumentAreAllOrNothing) {
  auto store = open();
  using Row = Store::NewRow;
  ASSERT_TRUE(store->write_step("P1", {Row{OutboxKind::Event, "e1"}}, R"({"v":1})").ok());
  ASSERT_TRUE(store->write_step("P1", {Row{OutboxKind::Position, "p1"}}, std::nullopt).ok());
  {
    auto db = raw();
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse_doc BEFORE UPDATE ON kv WHEN new.json = 'bad' "
                        "BEGIN SELECT RAISE(ABORT, 'bad document'); END;")
                    .ok());
  }
  EXPECT_FALSE(store->write_step("P1", {Row{OutboxKind::Event, "e2"}}, "bad").ok());
  EXPECT_EQ(*store->count_outbox("P1"), 2);
  EXPECT_EQ(*store->load_active_flight_text(), std::optional<std::string>(R"({"v":1})"));
  // The connection is out of the failed transaction.
  EXPECT_TRUE(store->write_step("P1", {}, R"({"v":2})").ok());
  EXPECT_EQ(*store->load_active_flight_text(), std::optional<std::string>(R"({"v":2})"));
}

// What the pilot is told to do hangs on this: free space, or make the file writable.
TEST(StoreFaultOf, NamesTheCauseFromTheResultCodeAndTheSystemsErrorNumber) {
  struct Case {
    int code;
    int system_errno;
    StoreFault fault;
  } cases[] = {
      {SQLITE_FULL, 0, StoreFault::Full},
      {SQLITE_FULL, ENOSPC, StoreFault::Full},
      {SQLITE_IOERR_WRITE, ENOSPC, StoreFault::Full},
      {SQLITE_IOERR_SHMSIZE, EDQUOT, StoreFault::Full},
      {SQLITE_READONLY, 0, StoreFault::ReadOnly},
      {SQLITE_READONLY_DBMOVED, 0, StoreFault::ReadOnly},
      {SQLITE_PERM, 0, StoreFault::ReadOnly},
      {SQLITE_IOERR_WRITE, EROFS, StoreFault::ReadOnly},
      {SQLITE_CANTOPEN, EACCES, StoreFault::ReadOnly},
      {SQLITE_IOERR_FSYNC, EIO, StoreFault::Other},
      {SQLITE_CANTOPEN, 0, StoreFault::Other},
      {SQLITE_CORRUPT, ENOSPC, StoreFault::Other},
      {SQLITE_BUSY, 0, StoreFault::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_fault_of(c.code, c.system_errno), c.fault) << c.code << " " << c.system_errno;
  }
}

TEST_F(StoreTest, SavingTwiceKeepsOneDocument) {
  auto store = open();
  ASSERT_TRUE(store->save_active_flight(R"({"v":1})").ok());
  ASSERT_TRUE(store->save_active_flight(R"({"v":2})").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kv"), "1");
  EXPECT_EQ(*store->load_active_flight_text(), std::optional<std::string>(R"({"v":2})"));
}

TEST_F(StoreTest, ClearingRemovesOnlyThatFlightsRowsAndTheDocument) {
  auto store = open();
  ASSERT_TRUE(store->save_active_flight(R"({"v":1})").ok());
  for (const char* p : {"P1", "P2", "P1", "P3"}) {
    ASSERT_TRUE(store->insert_outbox(p, OutboxKind::Position, "{}").ok());
    ASSERT_TRUE(store->insert_outbox(p, OutboxKind::Event, "{}").ok());
  }
  store->clear_flight_rows("P1");
  EXPECT_EQ(*store->count_outbox("P1"), 0);
  EXPECT_EQ(*store->count_outbox("P2"), 2);
  EXPECT_EQ(*store->count_outbox("P3"), 2);
  EXPECT_EQ(*store->load_active_flight_text(), std::nullopt);
}

TEST_F(StoreTest, WritersOnSeveralThreadsAreSerialised) {
  auto store = open();
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(store->insert_outbox("P1", OutboxKind::Position, fmt::format("{}", t)).ok());
        EXPECT_TRUE(store->save_active_flight(fmt::format("{}", i)).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*store->count_outbox("P1"), kThreads * kEach);
}

TEST_F(StoreTest, OpeningFailsWhenTheFolderCannotBeMade) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "file") << "x"; }
  auto s = open_store(dir_ / "file" / "acars.db");
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().message.empty());
}

// A writer killed in the middle of its work leaves a readable store that holds every row whose
// insert had returned.
TEST_F(StoreTest, AKilledWriterLosesNothingCommitted) {
  { ASSERT_TRUE(open()); }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto s = open_store(path_);
    if (!s || !(*s)->apply_store_schema()) ::_exit(2);
    for (std::int64_t i = 1; i < 10'000'000; ++i) {
      if (!(*s)->insert_outbox("P1", OutboxKind::Position, fmt::format(R"({{"i":{}}})", i))) ::_exit(3);
      if (!(*s)->save_active_flight(fmt::format("{}", i))) ::_exit(4);
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::int64_t last = 0;
  std::int64_t v = 0;
  while (last < 500 && ::read(fds[0], &v, sizeof v) == sizeof v) last = v;
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended early: " << status;
  while (::read(fds[0], &v, sizeof v) == sizeof v) last = v;
  ::close(fds[0]);
  ASSERT_GE(last, 500);

  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_GE(*store->count_outbox("P1"), last);
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM outbox WHERE seq <= {}", last)), std::to_string(last));
  EXPECT_EQ(scalar(fmt::format("SELECT json FROM outbox WHERE seq = {}", last)),
            fmt::format(R"({{"i":{}}})", last));
  auto doc = store->load_active_flight_text();
  ASSERT_TRUE(doc.ok() && doc->has_value());
  EXPECT_GE(std::stoll(**doc), last);
}

}  // namespace
}  // namespace tre::flight
