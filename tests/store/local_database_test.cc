#include "store/local_database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <set>
#include <thread>

#include "store/memory_item_repository.h"
#include "store/memory_link_repository.h"
#include "store/sync_state_store.h"
#include "tests/store/store_fixture.h"
#include "tests/support/small_filesystem.h"
#include "util/disk_full.h"

namespace quelo {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;
using testing::TempDir;

std::set<std::string> ColumnsOf(sql::Database& db, const std::string& table) {
  std::set<std::string> columns;
  auto q = db.Prepare("SELECT name FROM pragma_table_info(:t)");
  q.Bind(":t", table);
  while (q.Step()) columns.insert(q.Text(0));
  return columns;
}

int64_t Scalar(sql::Database& db, const std::string& sql) {
  auto q = db.Prepare(sql);
  return q.Step() ? q.Int64(0) : -1;
}

std::vector<std::string> BackupsIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".db.v") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST(LocalDatabaseTest, FreshInstallCreatesEverythingAtVersion5) {
  TempDir dir;
  const std::string data = dir.File("a/b/data");
  LocalDatabase::Initialize(data);
  EXPECT_EQ(LocalDatabase::DbPath(), data + "/quelo.db");
  EXPECT_TRUE(LocalDatabase::FullTextAvailable());
  EXPECT_EQ(LocalDatabase::ReadSchemaVersion(LocalDatabase::DbPath()), 5);
  EXPECT_TRUE(BackupsIn(data).empty());

  auto db = LocalDatabase::OpenConnection();
  EXPECT_EQ(ColumnsOf(db, "memory_items").size(), 22u);
  EXPECT_EQ(ColumnsOf(db, "memory_links").size(), 10u);
  EXPECT_EQ(ColumnsOf(db, "review_reminders"),
            (std::set<std::string>{"item_id", "due_at", "snoozed_until", "completed_at", "level", "interval_minutes",
                                   "remind_count", "status", "title", "created_at"}));
  for (const char* table : {"memory_items_fts", "sync_state", "sync_entries", "media_sync", "sync_tombstones"}) {
    EXPECT_EQ(Scalar(db, std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + table + "'"), 1) << table;
  }
  auto mode = db.Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.Step());
  EXPECT_EQ(mode.Text(0), "wal");
  EXPECT_EQ(Scalar(db, "PRAGMA synchronous"), 1);  // NORMAL
}

// A version-3 file as an older release left it: five later item columns,
// the link labels and seven reminder columns missing; lists with spaces
// and blanks; times in several forms; its last rows only in the WAL.
TEST(LocalDatabaseTest, UpgradesVersion3FileWithBackup) {
  testing::ScopedTimeZone zone("Europe/Berlin");  // UTC+1 in March
  TempDir dir;
  AppServices::SetLogPath(dir.File("app.log"));
  const std::string data = dir.File("data");
  fs::create_directories(data);
  auto keeper = sql::Database::Open(data + "/quelo.db");
  keeper.Exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  keeper.Exec(R"sql(
    CREATE TABLE memory_items (id TEXT PRIMARY KEY, title TEXT NOT NULL, content TEXT, summary TEXT, tags TEXT,
      keywords TEXT, time_hint TEXT, follow_up TEXT, file_name TEXT, media_path TEXT, content_type TEXT,
      status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, source TEXT, source_ref TEXT,
      owner_id TEXT);
    CREATE TABLE memory_links (id TEXT PRIMARY KEY, owner_id TEXT, from_item_id TEXT NOT NULL,
      to_item_id TEXT NOT NULL, link_type TEXT NOT NULL, created_at TEXT, updated_at TEXT, deleted_at TEXT);
    CREATE TABLE review_reminders (item_id TEXT PRIMARY KEY, due_at TEXT, created_at TEXT);
    INSERT INTO memory_items (id, title, content, tags, keywords, status, created_at, updated_at) VALUES
      ('a', 'Alpha', 'weekly planning notes', '[ "work", "", " x " ]', NULL, 'active',
       '2024-03-01 10:00:00', '2024-03-01T10:00:00.1234567Z'),
      ('b', 'Beta', 'b', '["ok"]', '[]', 'active', '2024-03-01T12:00:00+02:00', '2024-03-01T10:00:00.000000Z'),
      ('c', 'Gamma', 'c', 'not json', '["k"]', 'active', 'garbage', '2024-03-01T10:00:00.000000Z');
    PRAGMA user_version=3;
  )sql");

  LocalDatabase::Initialize(data);

  // The backup was taken before the upgrade and holds the WAL-only rows.
  const auto backups = BackupsIn(data);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].rfind("quelo.db.v3-bak-", 0), 0u) << backups[0];
  EXPECT_EQ(backups[0].size(), std::string("quelo.db.v3-bak-").size() + 15);  // yyyyMMdd-HHmmss
  {
    auto backup = sql::Database::Open(data + "/" + backups[0], SQLITE_OPEN_READONLY);
    EXPECT_EQ(Scalar(backup, "PRAGMA user_version"), 3);
    EXPECT_EQ(Scalar(backup, "SELECT count(*) FROM memory_items"), 3);
    EXPECT_EQ(ColumnsOf(backup, "memory_items").count("content_kind"), 0u);
  }

  auto db = LocalDatabase::OpenConnection();
  EXPECT_EQ(Scalar(db, "PRAGMA user_version"), 5);
  EXPECT_EQ(ColumnsOf(db, "memory_items").size(), 22u);
  EXPECT_EQ(ColumnsOf(db, "memory_links").count("label_b"), 1u);
  EXPECT_EQ(ColumnsOf(db, "review_reminders").size(), 10u);

  auto column = [](const char* col, const char* id) {
    return StoreTest::Column("memory_items", col, "id", id).value_or("<null>");
  };
  EXPECT_EQ(column("tags", "a"), "[\"work\",\" x \"]");
  EXPECT_EQ(column("keywords", "a"), "[]");
  EXPECT_EQ(column("created_at", "a"), "2024-03-01T09:00:00.000000Z");  // local time read as such
  EXPECT_EQ(column("updated_at", "a"), "2024-03-01T10:00:00.123456Z");  // 7th digit cut
  EXPECT_EQ(column("created_at", "b"), "2024-03-01T10:00:00.000000Z");
  // The malformed list and the unreadable time are left as they are.
  EXPECT_EQ(column("tags", "c"), "not json");
  EXPECT_EQ(column("keywords", "c"), "[\"k\"]");
  EXPECT_EQ(column("created_at", "c"), "garbage");
  EXPECT_NE(files::Read(dir.File("app.log")).value_or("").find("item c"), std::string::npos);
  AppServices::SetLogPath("");

  // Old rows are in the new full-text index.
  MemoryItemRepository repo;
  EXPECT_EQ(repo.SearchIdsFullText("planning", 10), std::vector<std::string>{"a"});
}

TEST_F(StoreTest, RestartRewritesNothing) {
  MemoryItemRepository items;
  for (int i = 0; i < 20; ++i) {
    auto item = Item("id" + std::to_string(i), "title " + std::to_string(i));
    item.Tags = {"work"};
    items.Save(item);
  }
  MemoryLinkRepository links;
  ASSERT_TRUE(links.AddLink("id1", "id2", MemoryLinkTypes::LinkType1, "x", std::nullopt));
  SyncStateStore sync;
  sync.AdvanceCounter(SyncStateStore::ItemsKey, 4);

  // An observer keeps the WAL alive, so every page written by the second
  // start would show up as WAL frames.
  auto observer = LocalDatabase::OpenConnection();
  observer.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string wal = LocalDatabase::DbPath() + "-wal";
  ASSERT_EQ(fs::file_size(wal), 0u);
  LocalDatabase::Initialize(dir_.File("data"));
  EXPECT_EQ(fs::file_size(wal), 0u);
  EXPECT_TRUE(BackupsIn(dir_.File("data")).empty());
  EXPECT_EQ(items.CountItems(), 20);
}

TEST_F(StoreTest, CommitsCheckpointTheLogWhileAReaderStaysOpen) {
  // A reader that never lets go, as other operations do while captures run.
  auto reader = LocalDatabase::OpenConnection();
  const auto db_size = [] { return fs::file_size(LocalDatabase::DbPath()); };
  const auto before = db_size();
  const std::string page(4000, 'x');
  for (int i = 0; i < 3 * LocalDatabase::CheckpointFrames / 4; ++i) {
    auto db = LocalDatabase::OpenConnection();
    db.Prepare("INSERT INTO sync_state (key, value) VALUES (:k, :v)").Bind(":k", std::to_string(i)).Bind(":v", page).Run();
    Scalar(reader, "SELECT count(*) FROM sync_state");
  }
  // Three log frames a commit: the log was copied into the file on the way.
  EXPECT_GT(db_size(), before + 1'000'000);
}

// Writers of one process wait for each other instead of failing, and
// their connections (whose full-text tables keep statements) are reused.
TEST_F(StoreTest, WritersWaitForEachOtherOnReusedConnections) {
  MemoryItemRepository items;
  auto first = Item("first", "first title");
  items.Save(first);
  const uint64_t opened = LocalDatabase::OpenCount();
  for (int i = 0; i < 20; ++i) {
    auto item = Item("id" + std::to_string(i), "title " + std::to_string(i));
    items.Save(item);
  }
  EXPECT_EQ(LocalDatabase::OpenCount(), opened);

  auto holder = LocalDatabase::OpenConnection();
  holder.Exec("BEGIN IMMEDIATE");
  holder.Prepare("UPDATE memory_items SET title = 'held' WHERE id = 'first'").Run();
  std::thread writer([&] {
    auto item = Item("late", "written after the holder's commit");
    items.Save(item);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer meets the held lock
  holder.Exec("COMMIT");
  writer.join();
  EXPECT_EQ(items.CountItems(), 22);
}

// Every operation on a connection of its own (the idle ones closed): each
// new connection's first statements already wait for locks, so writers and
// readers at once never see "database is locked".
TEST_F(StoreTest, FreshConnectionsWaitForLocksFromTheirFirstStatement) {
  LocalDatabase::CloseIdleConnections();
  constexpr int kWriters = 16, kPerWriter = 60, kReaders = 4;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::string first_failure;
  std::mutex failure_mu;
  auto note = [&](const std::exception& e) {
    std::lock_guard lock(failure_mu);
    if (failures++ == 0) first_failure = e.what();
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      MemoryItemRepository items;
      for (int i = 0; i < kPerWriter; ++i) {
        try {
          auto item = Item(fmt::format("w{}-{}", w, i), fmt::format("title {} {}", w, i));
          items.Save(item);
          items.UpdateColumn(item.Id, "summary", std::string("summary"));
        } catch (const std::exception& e) {
          note(e);
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      MemoryItemRepository items;
      while (writing) {
        try {
          items.CountItems();
          items.SearchIdsFullText("title", 5);
        } catch (const std::exception& e) {
          note(e);
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(MemoryItemRepository().CountItems(), kWriters * kPerWriter);
}

TEST_F(StoreTest, FullTextTriggerFiresOnlyForIndexedTexts) {
  MemoryItemRepository repo;
  auto item = Item("x", "first title");
  repo.Save(item);
  auto fts_pages = [] {
    auto db = LocalDatabase::OpenConnection();
    auto q = db.Prepare("SELECT count(*), total(length(block)), group_concat(id) FROM memory_items_fts_data");
    EXPECT_TRUE(q.Step());
    return q.Text(0) + "/" + q.Text(1) + "/" + q.Text(2);
  };
  const std::string before = fts_pages();
  repo.UpdateIndexStatus("x", "indexed", std::nullopt);
  repo.ResetIndexStatus();
  EXPECT_EQ(fts_pages(), before);

  repo.UpdateColumn("x", "title", std::string("second heading"));
  EXPECT_NE(fts_pages(), before);
  EXPECT_EQ(repo.SearchIdsFullText("heading", 5), std::vector<std::string>{"x"});
  EXPECT_TRUE(repo.SearchIdsFullText("first", 5).empty());
  EXPECT_TRUE(repo.Delete("x"));
  EXPECT_TRUE(repo.SearchIdsFullText("heading", 5).empty());
}

TEST(LocalDatabaseTest, TimeTextForm) {
  const UtcTime t = UtcTime::FromCivil(2024, 12, 31, 23, 59, 59, 999999);
  const UtcTime next = t + Micros(1);
  EXPECT_EQ(LocalDatabase::FormatUtc(t), "2024-12-31T23:59:59.999999Z");
  EXPECT_LT(LocalDatabase::FormatUtc(t), LocalDatabase::FormatUtc(next));
  EXPECT_EQ(LocalDatabase::ParseUtcOrNull(LocalDatabase::FormatUtc(next)), next);
  EXPECT_EQ(LocalDatabase::NormalizeUtc(t), t);
  EXPECT_EQ(LocalDatabase::ParseUtcOrNull("2024-01-01T00:00:00.1234569Z"),
            UtcTime::FromCivil(2024, 1, 1, 0, 0, 0, 123456));

  for (const char* none : {"", "   ", "garbage", "2024-13-01T00:00:00Z"}) {
    EXPECT_FALSE(LocalDatabase::ParseUtcOrNull(none)) << none;
  }
  EXPECT_FALSE(LocalDatabase::ParseUtcOrNull(std::optional<std::string>()));
  testing::ScopedTimeZone zone("Asia/Tokyo");
  EXPECT_EQ(LocalDatabase::ParseUtcOrNull("2024-01-01 09:00:00"), UtcTime::FromCivil(2024, 1, 1));
  EXPECT_EQ(LocalDatabase::ParseUtcOrNull("2024-01-01T09:00:00+09:00"), UtcTime::FromCivil(2024, 1, 1));
}

// A file that is not a database is not taken for an old one: start-up
// fails with the database error before any backup, and the file is left
// untouched.
TEST(LocalDatabaseTest, UnreadableFileIsReportedAndKept) {
  TempDir dir;
  const std::string data = dir.File("data");
  fs::create_directories(data);
  const std::string junk(8192, 'j');
  files::WriteAtomic(data + "/quelo.db", junk);
  EXPECT_THROW(LocalDatabase::Initialize(data), sql::Error);
  EXPECT_EQ(files::Read(data + "/quelo.db"), junk);
  EXPECT_TRUE(BackupsIn(data).empty());
}

TEST(LocalDatabaseTest, SchemaVersionOfAMissingFileIsZeroAndOfAnUnreadableOneAFailure) {
  TempDir dir;
  EXPECT_EQ(LocalDatabase::ReadSchemaVersion(dir.File("missing.db")), 0);
  EXPECT_FALSE(fs::exists(dir.File("missing.db")));
  files::WriteAtomic(dir.File("text.db"), std::string(4096, 'x'));
  EXPECT_THROW(LocalDatabase::ReadSchemaVersion(dir.File("text.db")), sql::Error);
}

// Something other than a regular file in the database's place (a FIFO
// would hold SQLite's open for good) is refused unopened, naming it.
TEST(LocalDatabaseTest, AFifoInTheDatabasesPlaceIsRefusedUnopened) {
  for (const std::string suffix : {"", "-wal"}) {
    SCOPED_TRACE(suffix);
    TempDir dir;
    const std::string data = dir.File("data");
    fs::create_directories(data);
    const std::string fifo = data + "/quelo.db" + suffix;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
      LocalDatabase::Initialize(data);
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(fifo + " is not a regular file"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
}

// A start on a full disk: a database that cannot even be opened to read
// its version is not taken for version 0 (no whole-file backup is tried),
// and start-up says that the disk is full. The disk is a small file
// system filled up for real.
TEST(LocalDatabaseTest, AStartOnAFullDiskSaysSoAndTriesNoBackup) {
  TempDir dir;
  const std::string data = dir.File("data");
  fs::create_directories(data);
  testing::SmallFilesystem small(data, 1 << 20);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(small.error());
  const std::string path = data + "/quelo.db";
  {
    // A database of this version, closed cleanly (no -wal or -shm left).
    sql::Database db = sql::Database::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec("PRAGMA journal_mode=WAL");
    db.Exec("CREATE TABLE t(x)");
    db.Exec(fmt::format("PRAGMA user_version={}", LocalDatabase::CurrentSchemaVersion));
  }
  ASSERT_FALSE(fs::exists(path + "-shm"));
  const std::optional<std::string> before = files::Read(path);
  {
    // Fill the disk.
    const int fd = ::open((data + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  try {
    LocalDatabase::Initialize(data);
    ADD_FAILURE() << "started on a full disk";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsDiskFull(e)) << e.what();
    EXPECT_NE(std::string(e.what()).find("is full"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(BackupsIn(data).empty());
  EXPECT_EQ(files::Read(path), before);
}

}  // namespace
}  // namespace quelo
