#pragma once
// LocalDatabase: the owner of Quelo's single SQLite file. It fixes where
// the file lives, hands out the connection of every store operation (one
// per operation, never shared between threads; reused from a small pool,
// so an operation seldom opens the file), brings the file up to schema
// version 5 at start-up (taking a backup first when the file is older),
// and provides the one text form of stored times.
//
// Concurrency: every connection runs in WAL mode with a busy timeout, so
// callers on different threads wait for each other instead of failing
// with "database is locked"; sequences that read and then write take the
// write lock first (BEGIN IMMEDIATE).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/sqlite.h"
#include "util/utc_time.h"

namespace quelo {

class LocalDatabase {
 public:
  LocalDatabase() = delete;

  static constexpr int CurrentSchemaVersion = 5;
  static constexpr std::string_view DatabaseFileName = "quelo.db";
  // Runs on every new connection: WAL, and fsync only at checkpoints.
  static constexpr std::string_view ConnectionPragma = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
  // How long a connection waits for a lock held by another connection;
  // it tries again as soon as another connection of the process commits.
  static constexpr std::chrono::milliseconds BusyTimeout{10000};
  // Followed directly by the decimal version.
  static constexpr std::string_view SetVersionPrefix = "PRAGMA user_version=";
  // Backup file: DbPath + BackupNamePartA + old version + BackupNamePartB +
  // local time stamp, e.g. "quelo.db.v3-bak-20240501-120000".
  static constexpr std::string_view BackupNamePartA = ".v";    // before the old version
  static constexpr std::string_view BackupNamePartB = "-bak-";  // between the version and the stamp
  static constexpr std::string_view BackupStampFormat = "{:04}{:02}{:02}-{:02}{:02}{:02}";

  // Start-up bootstrap: creates the data directory, backs up an older file,
  // creates and upgrades every table, normalises stored times (and, when the
  // file was older, stored lists) and writes schema version 5. Throws on any
  // failure other than the optional full-text and backup steps; a failure
  // on a full disk (or one the folder's free space shows was) throws
  // std::system_error ENOSPC saying so.
  static void Initialize(const std::string& data_dir);

  // Idle connections the pool keeps for reuse (as many as captures run
  // at once).
  static constexpr std::size_t IdleConnections = 8;
  // New write-ahead log frames after which a commit checkpoints (SQLite's
  // automatic checkpoint size).
  static constexpr int CheckpointFrames = 1000;

  // A connection to DbPath with ConnectionPragma applied: an idle one of
  // the pool, else a new one. It returns to the pool when the Database is
  // destroyed (outside a transaction: an open one is rolled back). A caller
  // that must see its own changes counted apart from others' (PRAGMA
  // data_version) keeps its connection for as long as it watches. Throws
  // when Initialize has not set the path or the file cannot be opened.
  static sql::Database OpenConnection();
  // Runs a small write in a write transaction shared with the writes of
  // other threads that arrive meanwhile (sql::WriteBatcher): returns once
  // it is committed; its own failure (its changes alone rolled back) or
  // the commit's is thrown. The write uses only the connection it is given
  // and opens no transaction of its own.
  static void WriteShared(const std::function<void(sql::Database&)>& write);
  // Closes the idle connections; those in use close when released.
  // Initialize of another file does the same for the old one (shutdown).
  static void CloseIdleConnections();
  // Connections this process really opened so far, reused ones not
  // counted again (benchmarks).
  static uint64_t OpenCount() { return open_count_.load(std::memory_order_relaxed); }

  static std::string DbPath();
  // True once this process has set up the full-text index.
  static bool FullTextAvailable();

  // The file's user version; 0 for a missing file. A file that cannot be
  // opened or read (not a database, a full disk) throws sql::Error: it is
  // not taken for an old one.
  static int ReadSchemaVersion(const std::string& path);
  static void SetSchemaVersion(sql::Database& db, int version);

  // The clock of the store (the system clock until the composition root or
  // a test sets another, which must outlive its use).
  static void SetClock(const Clock& clock);
  static const Clock& TimeSource();
  static UtcTime UtcNow();
  static std::string UtcNowText();
  // UtcTime is already UTC with whole microseconds, so this is the identity;
  // it stays as the one place where a stored time is brought into shape.
  static UtcTime NormalizeUtc(UtcTime time) { return time; }
  // "yyyy-MM-ddTHH:mm:ss.ffffffZ": fixed width, so text order is time order.
  static std::string FormatUtc(UtcTime time);
  // Blank or unreadable: none. A text without a designator is local time;
  // fraction digits beyond the sixth are cut.
  static std::optional<UtcTime> ParseUtcOrNull(std::string_view text);
  static std::optional<UtcTime> ParseUtcOrNull(const std::string& text) { return ParseUtcOrNull(std::string_view(text)); }
  static std::optional<UtcTime> ParseUtcOrNull(const char* text) { return ParseUtcOrNull(std::string_view(text)); }
  static std::optional<UtcTime> ParseUtcOrNull(const std::optional<std::string>& text);

 private:
  static void InitializeFiles(const std::string& data_dir);
  // Opens (creates or upgrades) the database file at path.
  static void OpenFiles(const std::string& path);
  inline static std::atomic<uint64_t> open_count_{0};
};

}  // namespace quelo
