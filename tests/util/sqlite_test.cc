#include "util/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quelo::sql {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  SqliteTest() : db_(Database::Open(dir_.File("t.db"))) {
    db_.Exec("CREATE TABLE t (id TEXT PRIMARY KEY, v TEXT, n INTEGER)");
  }
  testing::TempDir dir_;
  Database db_;
};

TEST_F(SqliteTest, NamedParametersAndColumnsByName) {
  db_.Prepare("INSERT INTO t (id, v, n) VALUES (:id, :v, :n)").Bind(":id", "a").Bind(":v", "x'; DROP TABLE t; --").Bind(":n", 7).Run();
  db_.Prepare("INSERT INTO t (id, v, n) VALUES (:id, :v, :n)").Bind(":id", "b").Bind(":v", std::optional<std::string>()).Bind(":n", int64_t{1} << 40).Run();
  auto q = db_.Prepare("SELECT n, v, id FROM t ORDER BY id");
  ASSERT_TRUE(q.Step());
  EXPECT_EQ(q.Text("id"), "a");
  EXPECT_EQ(q.Text("v"), "x'; DROP TABLE t; --");
  EXPECT_EQ(q.Int64("n"), 7);
  ASSERT_TRUE(q.Step());
  EXPECT_FALSE(q.OptionalText("v").has_value());
  EXPECT_EQ(q.Text("v"), "");
  EXPECT_EQ(q.Int64("n"), int64_t{1} << 40);
  EXPECT_FALSE(q.Step());
  EXPECT_THROW(q.ColumnIndex("missing"), Error);
}

TEST_F(SqliteTest, UnknownParameterAndBadSqlThrow) {
  auto insert = db_.Prepare("INSERT INTO t (id) VALUES (:id)");
  EXPECT_THROW(insert.Bind(":idd", "x"), Error);
  EXPECT_THROW(db_.Prepare("SELEC nothing"), Error);
  insert.Bind(":id", "a").Run();
  insert.Reset();
  try {
    insert.Run();
    FAIL() << "duplicate key accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsConstraint());
  }
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    Transaction tx(db_);
    db_.Exec("INSERT INTO t (id) VALUES ('gone')");
  }
  {
    Transaction tx(db_);
    db_.Exec("INSERT INTO t (id) VALUES ('kept')");
    tx.Commit();
  }
  auto q = db_.Prepare("SELECT group_concat(id) AS ids FROM t");
  ASSERT_TRUE(q.Step());
  EXPECT_EQ(q.Text("ids"), "kept");
  EXPECT_FALSE(db_.InTransaction());
}

TEST_F(SqliteTest, BackupCopiesCommittedWalPages) {
  db_.Exec("PRAGMA journal_mode=WAL");
  db_.Exec("INSERT INTO t (id) VALUES ('in-wal')");
  db_.BackupTo(dir_.File("copy.db"));
  auto copy = Database::Open(dir_.File("copy.db"), SQLITE_OPEN_READONLY);
  auto q = copy.Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(q.Step());
  EXPECT_EQ(q.Int64(0), 1);
}

TEST_F(SqliteTest, PoolReusesCleanConnectionsOnly) {
  int opened = 0;
  auto pool = ConnectionPool::Create(dir_.File("t.db"), 2, [&](Database& db) {
    ++opened;
    db.Exec("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=2000;");
  });
  const auto count = [](Database& db, const char* sql) {
    auto q = db.Prepare(sql);
    return q.Step() ? q.Int64(0) : -1;
  };
  { auto db = pool->Take(); }
  { auto db = pool->Take(); }
  EXPECT_EQ(opened, 1);  // the same connection, set up once

  {
    // Returned inside a transaction: rolled back, then reused.
    auto db = pool->Take();
    db.Exec("BEGIN IMMEDIATE; INSERT INTO t (id) VALUES ('uncommitted');");
  }
  {
    auto db = pool->Take();
    EXPECT_FALSE(db.InTransaction());
    EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 0);
    db_.Exec("INSERT INTO t (id) VALUES ('other')");  // another connection's commit is seen
    EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 1);
  }
  EXPECT_EQ(opened, 1);

  {
    // A statement that outlives its connection's lease keeps it from the pool.
    std::optional<Statement> left;
    {
      auto db = pool->Take();
      left.emplace(db.Prepare("SELECT id FROM t"));
    }
    EXPECT_EQ(pool->IdleCount(), 0u);
  }
  { auto db = pool->Take(); }
  EXPECT_EQ(opened, 2);
  {
    // The full-text module keeps statements of its own: they do not count.
    auto db = pool->Take();
    db.Exec("CREATE VIRTUAL TABLE IF NOT EXISTS words USING fts5(body); INSERT INTO words (body) VALUES ('kept');");
  }
  EXPECT_EQ(pool->IdleCount(), 1u);
  EXPECT_EQ(opened, 2);

  // At most two wait; closing the pool closes them and later returns.
  {
    auto a = pool->Take(), b = pool->Take(), c = pool->Take();
  }
  EXPECT_EQ(pool->IdleCount(), 2u);
  auto held = pool->Take();
  pool->Close();
  EXPECT_EQ(pool->IdleCount(), 0u);
  held = Database::Open(dir_.File("t.db"));
  EXPECT_EQ(pool->IdleCount(), 0u);
}

// Prepared statements are kept by their connection: the same text comes
// back reset and without its old bindings, a statement in use is never
// handed out twice, a schema change is picked up, and a pooled connection
// keeps its statements across leases.
TEST_F(SqliteTest, StatementsAreReusedSafely) {
  const char* insert_sql = "INSERT INTO t (id, v) VALUES (:id, :v)";
  db_.Prepare(insert_sql).Bind(":id", "a").Bind(":v", "first").Run();
  EXPECT_EQ(db_.CachedStatements(), 1u);
  // Reused: the old value of :v is not bound any more.
  db_.Prepare(insert_sql).Bind(":id", "b").Run();
  {
    // Two of the same text at once are two statements.
    auto outer = db_.Prepare("SELECT id, v FROM t ORDER BY id");
    ASSERT_TRUE(outer.Step());
    auto inner = db_.Prepare("SELECT id, v FROM t ORDER BY id");
    ASSERT_TRUE(inner.Step());
    ASSERT_TRUE(inner.Step());
    EXPECT_EQ(inner.Text("id"), "b");
    EXPECT_FALSE(inner.OptionalText("v").has_value());
    EXPECT_EQ(outer.Text("id"), "a");
    EXPECT_EQ(outer.Text("v"), "first");
  }
  // A statement left in the middle of its rows is reset when put back: it
  // holds no read transaction, so the next run starts over.
  {
    auto read = db_.Prepare("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(read.Step());
  }
  EXPECT_FALSE(db_.InTransaction());
  {
    auto read = db_.Prepare("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(read.Step());
    EXPECT_EQ(read.Text(0), "a");
  }
  // A column added since the statement was first prepared.
  db_.Exec("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'added'");
  {
    auto read = db_.Prepare("SELECT * FROM t ORDER BY id");
    ASSERT_TRUE(read.Step());
    EXPECT_EQ(read.Text("w"), "added");
  }
  // Failed statements are put back usable.
  EXPECT_THROW(db_.Prepare(insert_sql).Bind(":id", "a").Run(), Error);
  db_.Prepare(insert_sql).Bind(":id", "c").Run();

  auto pool = ConnectionPool::Create(dir_.File("t.db"), 1, nullptr);
  {
    auto db = pool->Take();
    db.Prepare("SELECT count(*) FROM t").Step();
  }
  auto db = pool->Take();
  EXPECT_EQ(db.CachedStatements(), 1u);
  auto count = db.Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.Int64(0), 3);
}

// Writes of several threads share transactions: each returns once its
// write is committed, a write that fails is rolled back alone, and a
// commit that fails fails every write of its transaction.
TEST_F(SqliteTest, WriteBatcherSharesTransactionsAndKeepsFailuresApart) {
  db_.Exec("PRAGMA journal_mode=WAL");
  auto pool = ConnectionPool::Create(dir_.File("t.db"), 4, [](Database& db) {
    db.Exec("PRAGMA busy_timeout=10000; PRAGMA foreign_keys=ON");
  });
  db_.Exec("CREATE TABLE child (id TEXT PRIMARY KEY, parent TEXT REFERENCES t(id) DEFERRABLE INITIALLY DEFERRED)");
  std::atomic<int> transactions{0};
  WriteBatcher batcher([&] {
    ++transactions;
    return pool->Take();
  });
  const auto insert = [](const std::string& id) {
    return [id](Database& db) { db.Prepare("INSERT INTO t (id) VALUES (:id)").Bind(":id", id).Run(); };
  };
  const auto rows = [this](const char* sql) {
    auto q = db_.Prepare(sql);
    return q.Step() ? q.Int64(0) : -1;
  };

  // Many threads at once: every write is there when its call returns.
  {
    std::vector<std::thread> threads;
    std::atomic<int> missing{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        auto own = pool->Take();
        for (int i = 0; i < 40; ++i) {
          const std::string id = "w" + std::to_string(t) + "-" + std::to_string(i);
          batcher.Run(insert(id));
          auto q = own.Prepare("SELECT count(*) FROM t WHERE id = :id");
          q.Bind(":id", id);
          if (!q.Step() || q.Int64(0) != 1) ++missing;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(rows("SELECT count(*) FROM t"), 320);
  }

  // Batches made deterministic: while another connection holds the write
  // lock, the first write waits in its transaction and the rest queue up
  // for the next one.
  struct Outcome {
    std::thread thread;
    std::string error;
  };
  const auto run_batch = [&](const std::string& first, std::vector<WriteBatcher::Write> writes) {
    db_.Exec("BEGIN IMMEDIATE");
    const int before = transactions;
    std::vector<Outcome> outcomes(writes.size() + 1);
    auto start = [&](std::size_t i, WriteBatcher::Write write) {
      outcomes[i].thread = std::thread([&, i, write] {
        try {
          batcher.Run(write);
        } catch (const std::exception& e) {
          outcomes[i].error = e.what();
        }
      });
    };
    start(0, insert(first));
    while (transactions == before) std::this_thread::yield();  // the first has its own transaction
    for (std::size_t i = 0; i < writes.size(); ++i) {
      start(i + 1, writes[i]);
      while (batcher.Waiting() != i + 1) std::this_thread::yield();
    }
    db_.Exec("COMMIT");
    std::vector<std::string> errors;
    for (auto& outcome : outcomes) {
      outcome.thread.join();
      errors.push_back(outcome.error);
    }
    return errors;
  };

  const auto failing = [](Database& db) {
    db.Prepare("INSERT INTO t (id) VALUES ('rolled back')").Run();
    throw std::runtime_error("write failed");
  };
  auto errors = run_batch("first", {insert("a"), failing, insert("b")});
  EXPECT_EQ(errors, (std::vector<std::string>{"", "", "write failed", ""}));
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE id IN ('first', 'a', 'b')"), 3);
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE id = 'rolled back'"), 0);

  // A child without its parent fails only at the commit, and with it the
  // write beside it.
  const auto orphan = [](Database& db) { db.Prepare("INSERT INTO child (id, parent) VALUES ('c', 'none')").Run(); };
  errors = run_batch("second", {insert("c"), orphan});
  EXPECT_EQ(errors[0], "");
  EXPECT_NE(errors[1], "");
  EXPECT_EQ(errors[1], errors[2]);
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE id = 'c'"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM child"), 0);
  // The batcher goes on afterwards.
  batcher.Run(insert("after"));
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE id = 'after'"), 1);
}

// A writer that finds the lock taken goes on when the holder's commit is
// announced, not after its poll; it gives up after its timeout.
TEST_F(SqliteTest, BusyWaiterWakesAtTheAnnouncedCommitAndGivesUpInTime) {
  db_.Exec("PRAGMA journal_mode=WAL");
  auto holder = Database::Open(dir_.File("t.db"));
  auto writer = Database::Open(dir_.File("t.db"));
  const auto insert = [&] { writer.Exec("INSERT INTO t (id) VALUES ('waited')"); };

  BusyWaiter patient(std::chrono::seconds(60), std::chrono::seconds(30));
  patient.Install(writer);
  holder.Exec("BEGIN IMMEDIATE; INSERT INTO t (id) VALUES ('first');");
  const auto started = std::chrono::steady_clock::now();
  std::thread blocked(insert);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer is waiting by now, or soon
  holder.Exec("COMMIT");
  patient.WriteEnded();
  blocked.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // well before the poll
  auto rows = db_.Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(rows.Step());
  EXPECT_EQ(rows.Int64(0), 2);

  BusyWaiter hasty(std::chrono::milliseconds(50), std::chrono::milliseconds(1));
  hasty.Install(writer);
  holder.Exec("BEGIN IMMEDIATE");
  try {
    writer.Exec("INSERT INTO t (id) VALUES ('refused')");
    ADD_FAILURE() << "the write did not wait for the lock";
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsBusy()) << e.what();
  }
  holder.Exec("ROLLBACK");
}

}  // namespace
}  // namespace quelo::sql
