#pragma once
// A small RAII layer over the SQLite C API: connections, a pool that
// reuses them, prepared statements with named parameters (kept by their
// connection for reuse), columns by name or index, and transactions that
// roll back unless committed. Every failure throws sql::Error carrying
// SQLite's result code and message.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quelo::sql {

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message, int system_errno = 0)
      : std::runtime_error(message), code_(code), system_errno_(system_errno) {}
  int code() const { return code_; }
  // The operating system's errno behind an I/O error, or 0.
  int system_errno() const { return system_errno_; }
  bool IsBusy() const { return (code_ & 0xFF) == SQLITE_BUSY || (code_ & 0xFF) == SQLITE_LOCKED; }
  bool IsConstraint() const { return (code_ & 0xFF) == SQLITE_CONSTRAINT; }

 private:
  int code_;
  int system_errno_;
};

// The error with the database file's name and what to do before its text
// when the file is not a database or is damaged (SQLite names no file);
// any other error as it is.
Error NamingFile(const Error& error, const std::string& path);

class Statement;
class ConnectionPool;

namespace detail {

// The prepared statements of one connection that wait for reuse, keyed by
// their SQL text: preparing a statement that writes an item compiles its
// triggers as well, which costs more than running it. A statement in use
// is taken out of the map and put back, reset and without bindings, when
// its Statement is destroyed; Close() finalizes the waiting ones (before
// the connection closes) and every one put back later. Used by one thread
// at a time, as its connection.
class StatementCache {
 public:
  using Map = std::map<std::string, sqlite3_stmt*, std::less<>>;
  // Statements kept at most; past it, a statement put back replaces one.
  static constexpr std::size_t kCapacity = 64;

  StatementCache() = default;
  ~StatementCache() { Close(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // A waiting statement of this text, taken out; empty when none waits.
  Map::node_type Take(std::string_view sql);
  // Puts back (or, once closed, finalizes) a statement taken or prepared.
  void Put(Map::node_type node);
  void Close();
  std::size_t size() const { return idle_.size(); }

 private:
  Map idle_;
  std::atomic<bool> closed_{false};
};

}  // namespace detail

// One open connection. Not shared between threads. A connection taken
// from a ConnectionPool goes back to it when this object is destroyed.
class Database {
 public:
  static Database Open(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  Database(Database&&) noexcept = default;
  Database& operator=(Database&& other) noexcept;
  ~Database();

  // Runs one or more statements without parameters.
  void Exec(std::string_view sql);
  // A statement of this connection: one of the same text prepared earlier
  // and not in use, else a new one. It goes back to the connection, reset
  // and with its parameters cleared, when the Statement is destroyed.
  Statement Prepare(std::string_view sql);
  // Statements waiting for reuse (tests).
  std::size_t CachedStatements() const { return cache_ ? cache_->size() : 0; }
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  bool InTransaction() const;
  sqlite3* handle() const { return db_.get(); }

  // Copies the whole database into a new file with SQLite's online backup,
  // so committed pages in a WAL file are included.
  void BackupTo(const std::string& path);

 private:
  friend class ConnectionPool;
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  Database(sqlite3* db, std::shared_ptr<detail::StatementCache> cache) : db_(db), cache_(std::move(cache)) {}
  // Gives the connection back to its pool, or closes it.
  void Release() noexcept;

  std::unique_ptr<sqlite3, Closer> db_;
  // Travels with the connection through the pool.
  std::shared_ptr<detail::StatementCache> cache_;
  // Statements prepared through this lease and not yet finalized. SQLite's
  // own statements (full-text tables keep theirs) are not counted.
  std::shared_ptr<std::atomic<int>> statements_ = std::make_shared<std::atomic<int>>(0);
  // Where the connection returns; none for a connection of its own.
  std::shared_ptr<ConnectionPool> pool_;
};

// ConnectionPool: reuses the connections to one database file, so an
// operation that takes "its own connection" does not open the file and
// read its schema again. Take() hands out an idle connection (the one
// returned last, whose cache is warmest) or opens one and runs the setup
// on it. A connection returns when its Database is destroyed and is kept
// only when it is clean: an open transaction is rolled back, and one with
// a statement of ours still alive or a failed rollback is closed. At most
// `max_idle` connections wait; Close() closes them and every connection
// returned later. Thread-safe; each connection serves one thread at a time.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Setup = std::function<void(Database&)>;

  static std::shared_ptr<ConnectionPool> Create(std::string path, std::size_t max_idle, Setup setup);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, else a new one; throws when it cannot be opened or
  // set up.
  Database Take();
  void Close();
  std::size_t IdleCount() const;
  const std::string& Path() const { return path_; }

 private:
  friend class Database;
  ConnectionPool(std::string path, std::size_t max_idle, Setup setup);
  struct Idle {
    sqlite3* db;
    std::shared_ptr<detail::StatementCache> cache;
  };
  void Return(sqlite3* db, std::shared_ptr<detail::StatementCache> cache, bool statements_alive) noexcept;
  static void CloseConnection(sqlite3* db, const std::shared_ptr<detail::StatementCache>& cache) noexcept;

  const std::string path_;
  const std::size_t max_idle_;
  const Setup setup_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;
  bool closed_ = false;
};

// BusyWaiter: the busy handler of connections in one process that write
// the same file. A connection that finds the write lock taken waits until
// another of them ends a write (WriteEnded, called after each commit) or,
// for writers it is not told about (another process, a write that rolled
// back), `poll` at most before it tries again; it gives up after `timeout`
// in all, as SQLite's busy timeout does. SQLite's own handler sleeps one
// millisecond and more between tries, which under concurrent writers
// costs more than their writes. Thread-safe.
class BusyWaiter {
 public:
  BusyWaiter(std::chrono::milliseconds timeout, std::chrono::microseconds poll);
  BusyWaiter(const BusyWaiter&) = delete;
  BusyWaiter& operator=(const BusyWaiter&) = delete;

  // Makes this the connection's busy handler (in place of a busy timeout);
  // the waiter must outlive the connection.
  void Install(Database& db);
  // Wakes the connections waiting for the write lock.
  void WriteEnded();

 private:
  static int Handle(void* self, int tries);

  const std::chrono::milliseconds timeout_;
  const std::chrono::microseconds poll_;
  std::mutex mu_;
  std::condition_variable ended_;
  uint64_t writes_ended_ = 0;
};

// WriteBatcher: runs the writes of many threads in shared transactions.
// A write joins the transaction that starts next: the first caller to
// find none running opens a connection, begins (BEGIN IMMEDIATE), runs the
// waiting writes one after the other, each inside a savepoint of its own,
// and commits. Each caller returns once the transaction that ran its write
// has committed; a write that throws has its own changes rolled back and
// its caller gets the exception, the others go on. When the commit fails,
// or an error makes SQLite roll back the whole transaction (a full disk,
// an I/O error), every write of that transaction fails with it. One commit
// then serves several writes: the commit (log frames, the full-text
// index's flush) is most of a small write's cost and all writers wait for
// it in turn. A write must use only the connection it is given and must
// not call Run itself. Thread-safe.
class WriteBatcher {
 public:
  using Opener = std::function<Database()>;
  using Write = std::function<void(Database&)>;

  explicit WriteBatcher(Opener open, std::size_t max_batch = 64);
  WriteBatcher(const WriteBatcher&) = delete;
  WriteBatcher& operator=(const WriteBatcher&) = delete;

  // Runs the write in a shared transaction; returns once it is committed.
  void Run(const Write& write);
  // Writes waiting for their transaction to start (tests).
  std::size_t Waiting();

 private:
  struct Job {
    const Write* write;
    std::exception_ptr error;
    bool done = false;
  };
  // Never throws: failures go to the jobs.
  void RunBatch(const std::vector<Job*>& jobs) noexcept;

  const Opener open_;
  const std::size_t max_batch_;
  std::mutex mu_;
  std::condition_variable finished_;
  std::deque<Job*> waiting_;  // guarded by mu_
  bool running_ = false;      // guarded by mu_
};

// One prepared statement. Parameters are bound by name (":name"); binding
// a name the statement does not have throws, which catches typos early.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Statement& Bind(std::string_view name, std::string_view value);
  Statement& Bind(std::string_view name, const std::string& value) { return Bind(name, std::string_view(value)); }
  Statement& Bind(std::string_view name, const char* value) { return Bind(name, std::string_view(value)); }
  Statement& Bind(std::string_view name, const std::optional<std::string>& value);
  // Binds the text without a copy (for texts of many MiB): it must stay
  // alive and unchanged for every step until the parameter is bound again
  // or the statement finalised (a reset keeps the binding).
  Statement& BindUncopied(std::string_view name, std::string_view value);
  Statement& Bind(std::string_view name, int64_t value);
  Statement& Bind(std::string_view name, int value) { return Bind(name, static_cast<int64_t>(value)); }
  Statement& Bind(std::string_view name, double value);
  Statement& BindNull(std::string_view name);
  bool HasParameter(std::string_view name) const;

  // Advances to the next row; false when the statement is done.
  bool Step();
  // Runs the statement to completion and returns the rows it changed.
  int64_t Run();
  // Makes the statement ready to run again; bindings are kept.
  void Reset();

  int ColumnCount() const;
  int ColumnIndex(std::string_view name) const;  // throws when absent
  bool IsNull(int column) const;
  bool IsNull(std::string_view name) const { return IsNull(ColumnIndex(name)); }
  std::string Text(int column) const;  // NULL reads as ""
  std::string Text(std::string_view name) const { return Text(ColumnIndex(name)); }
  std::optional<std::string> OptionalText(int column) const;
  std::optional<std::string> OptionalText(std::string_view name) const { return OptionalText(ColumnIndex(name)); }
  int64_t Int64(int column) const;  // NULL reads as 0
  int64_t Int64(std::string_view name) const { return Int64(ColumnIndex(name)); }
  double Double(int column) const;
  int ColumnType(int column) const;

 private:
  friend class Database;
  // Puts the statement back into its connection's cache (or finalizes it).
  struct Finalizer {
    std::shared_ptr<std::atomic<int>> live;  // the lease's count of statements
    std::shared_ptr<detail::StatementCache> cache;
    detail::StatementCache::Map::node_type entry;  // the SQL text and the statement
    void operator()(sqlite3_stmt*) {
      cache->Put(std::move(entry));
      live->fetch_sub(1);
    }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<std::atomic<int>> live,
            std::shared_ptr<detail::StatementCache> cache, detail::StatementCache::Map::node_type entry)
      : db_(db), stmt_(stmt, Finalizer{std::move(live), std::move(cache), std::move(entry)}) {
    stmt_.get_deleter().live->fetch_add(1);
  }
  int ParameterIndex(std::string_view name) const;
  void Check(int rc) const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  mutable std::unordered_map<std::string, int> columns_;
};

// BEGIN … COMMIT; rolls back in the destructor unless Commit ran.
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };
  explicit Transaction(Database& db, Mode mode = Mode::kImmediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace quelo::sql
