/*
 * Wraps SQLite so that connections and their compiled statements are reused and failed calls
 * become exceptions. Prepare takes a statement out of the connection's cache, and the Statement
 * puts it back when destroyed; a Database leased from a ConnectionPool hands both connection and
 * cache back the same way. WriteBatcher lets one calling thread run the queued writes of several
 * in a single Transaction, and BusyWaiter paces connections that meet a lock. Connections are
 * opened without SQLite's own mutex, so a connection and its statements must stay with one thread
 * at a time.
 */
#include "util/sqlite.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

namespace quelo::sql {
namespace {

// With a connection, text and codes come from its latest failed call, so this must run before
// anything else uses the connection; rc alone serves when there is none.
[[noreturn]] void Throw(sqlite3* db, int rc) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  throw Error(code, message ? message : sqlite3_errstr(rc), db ? sqlite3_system_errno(db) : 0);
}

// A new exception of the failure's kind (an SQLite error or a system
// error keep their codes; anything else keeps its message).
std::exception_ptr CopyFailure(const std::exception_ptr& failure) {
  // Rethrowing is the way to learn the type. The handlers go from specific to general, since Error
  // and std::system_error are both std::exception too.
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    // A new message text: copies of a standard exception share theirs.
    return std::make_exception_ptr(Error(e.code(), std::string(e.what()), e.system_errno()));
  } catch (const std::system_error& e) {
    return std::make_exception_ptr(std::system_error(e.code()));
  } catch (const std::exception& e) {
    return std::make_exception_ptr(std::runtime_error(std::string(e.what())));
  } catch (...) {
    return std::make_exception_ptr(std::runtime_error("a shared write failed"));
  }
}

}  // namespace

namespace detail {

// The node leaves the map, so a statement in use cannot be handed out twice; preparing the same
// text meanwhile compiles a second one.
StatementCache::Map::node_type StatementCache::Take(std::string_view sql) {
  if (closed_.load(std::memory_order_relaxed)) return {};
  const auto it = idle_.find(sql);
  if (it == idle_.end()) return {};
  return idle_.extract(it);
}

void StatementCache::Put(Map::node_type node) {
  if (node.empty()) return;
  sqlite3_stmt* stmt = node.mapped();
  sqlite3_reset(stmt);
  // A waiting statement thus keeps no pointer to a text given to BindUncopied, and its next user
  // sees no old values.
  sqlite3_clear_bindings(stmt);
  if (!closed_.load(std::memory_order_relaxed)) {
    // With 64 texts waiting, a 65th pushes out the first in key order, not the oldest. A text that
    // already waits evicts nothing, because its insert fails below.
    if (idle_.size() >= kCapacity && !idle_.count(node.key())) {
      sqlite3_finalize(idle_.begin()->second);
      idle_.erase(idle_.begin());
    }
    auto inserted = idle_.insert(std::move(node));
    if (inserted.inserted) return;
    node = std::move(inserted.node);  // one of the same text waits already
  }
  sqlite3_finalize(stmt);
}

void StatementCache::Close() {
  closed_.store(true, std::memory_order_relaxed);
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  idle_.clear();
}

}  // namespace detail

Error NamingFile(const Error& error, const std::string& path) {
  // The low byte of an extended code is the primary one: SQLITE_CORRUPT_VTAB is 267, and 267 &
  // 0xFF is 11, SQLITE_CORRUPT.
  const int primary = error.code() & 0xFF;
  if (primary != SQLITE_NOTADB && primary != SQLITE_CORRUPT) return error;
  return Error(error.code(), path + ": " + error.what() + "; move it aside and start again", error.system_errno());
}

Database Database::Open(const std::string& path, int flags) {
  // Before SQLite's first use: without memory statistics its allocations
  // take no process-wide lock, which threads writing at once contend for.
  [[maybe_unused]] static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is checked: SQLite usually returns a handle even when opening fails, and it
  // must stay open for the message and be closed afterwards.
  Database db(raw, std::make_shared<detail::StatementCache>());
  if (rc != SQLITE_OK) Throw(raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

void Database::Exec(std::string_view sql) {
  // sqlite3_exec needs zero-terminated text, which a string_view does not promise.
  const std::string text(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw Error(sqlite3_extended_errcode(db_.get()), message, sqlite3_system_errno(db_.get()));
  }
}

Statement Database::Prepare(std::string_view sql) {
  detail::StatementCache::Map::node_type entry = cache_->Take(sql);
  if (entry.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      Throw(db_.get(), rc);
    }
    // A map node cannot be built directly, so a temporary map makes one and gives it up.
    detail::StatementCache::Map one;
    entry = one.extract(one.emplace(std::string(sql), stmt).first);
  }
  // Read first, because the entry is moved away in the call below.
  sqlite3_stmt* stmt = entry.mapped();
  return Statement(db_.get(), stmt, statements_, cache_, std::move(entry));
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The held connection goes back to its pool first; assigning db_ alone would close it.
    Release();
    db_ = std::move(other.db_);
    cache_ = std::move(other.cache_);
    pool_ = std::move(other.pool_);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

Database::~Database() { Release(); }

void Database::Release() noexcept {
  if (pool_ && db_) {
    pool_->Return(db_.release(), std::move(cache_), statements_->load() != 0);
  } else if (cache_) {
    cache_->Close();  // finalized first, so the connection really closes
  }
  db_.reset();
  cache_.reset();
  // If this was the last reference, the pool is destroyed here and closes the connection just
  // returned to it.
  pool_.reset();
}

int64_t Database::Changes() const { return sqlite3_changes64(db_.get()); }

// Autocommit is off between BEGIN and the end of the transaction. It comes back on when SQLite
// rolls back by itself after an error, which RunBatch and the Transaction destructor detect
// through this.
bool Database::InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

void Database::BackupTo(const std::string& path) {
  Database target = Open(path);
  sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", db_.get(), "main");
  if (!backup) Throw(target.handle(), sqlite3_errcode(target.handle()));
  int rc;
  do {
    // -1 asks for all remaining pages in one step; a busy or locked database is tried again every
    // 50 ms for as long as that lasts.
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw Error(rc, sqlite3_errstr(rc));
}

std::shared_ptr<ConnectionPool> ConnectionPool::Create(std::string path, std::size_t max_idle, Setup setup) {
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(path), max_idle, std::move(setup)));
}

ConnectionPool::ConnectionPool(std::string path, std::size_t max_idle, Setup setup)
    : path_(std::move(path)), max_idle_(max_idle), setup_(std::move(setup)) {}

ConnectionPool::~ConnectionPool() { Close(); }

// Opening and setup run outside the lock, so a slow open does not hold up other callers. After
// Close this still works, but the connection is closed when it returns.
Database ConnectionPool::Take() {
  std::optional<Idle> reused;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      reused = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  Database db = reused ? Database(reused->db, std::move(reused->cache)) : Database::Open(path_);
  if (!reused && setup_) setup_(db);  // a failure closes the new connection
  // Set only after the setup succeeded, so a connection whose setup threw never enters the pool.
  db.pool_ = shared_from_this();
  return db;
}

void ConnectionPool::Return(sqlite3* db, std::shared_ptr<detail::StatementCache> cache,
                            bool statements_alive) noexcept {
  // A statement still alive would run on whoever takes the connection next.
  bool keep = !statements_alive;
  if (keep && sqlite3_get_autocommit(db) == 0) {
    keep = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_get_autocommit(db) != 0;
  }
  if (keep) {
    std::lock_guard lock(mu_);
    // closed_ is checked under the lock that guards the push, so no connection can slip in after
    // Close has emptied the list.
    if (!closed_ && idle_.size() < max_idle_) {
      idle_.push_back({db, std::move(cache)});
      return;
    }
  }
  CloseConnection(db, cache);
}

void ConnectionPool::CloseConnection(sqlite3* db, const std::shared_ptr<detail::StatementCache>& cache) noexcept {
  // Statements still in use keep the connection open until they are
  // finalized (sqlite3_close_v2 waits for them).
  if (cache) cache->Close();
  sqlite3_close_v2(db);
}

void ConnectionPool::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (const Idle& connection : idle) CloseConnection(connection.db, connection.cache);
}

std::size_t ConnectionPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

BusyWaiter::BusyWaiter(std::chrono::milliseconds timeout, std::chrono::microseconds poll)
    : timeout_(timeout), poll_(poll) {}

void BusyWaiter::Install(Database& db) { sqlite3_busy_handler(db.handle(), &BusyWaiter::Handle, this); }

void BusyWaiter::WriteEnded() {
  {
    std::lock_guard lock(mu_);
    // A counter rather than a flag, so that each waiter can compare it with the value it saw
    // itself.
    ++writes_ended_;
  }
  ended_.notify_all();
}

// Returning 1 makes SQLite try the lock again. With a timeout of 100 ms, a poll of 20 ms and no
// write ending, calls come at about 0, 20, 40, 60, 80 and 100 ms, and the sixth gives up.
int BusyWaiter::Handle(void* self_pointer, int tries) {
  auto* self = static_cast<BusyWaiter*>(self_pointer);
  // A thread waits for one lock at a time: its first try starts the count.
  thread_local std::chrono::steady_clock::time_point first_try;
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) first_try = now;
  if (now - first_try >= self->timeout_) return 0;  // SQLite reports the lock as busy
  std::unique_lock lock(self->mu_);
  const uint64_t seen = self->writes_ended_;
  self->ended_.wait_for(lock, self->poll_, [&] { return self->writes_ended_ != seen; });
  return 1;
}

// At least 1, since an empty batch would never finish a job and Run would loop forever.
WriteBatcher::WriteBatcher(Opener open, std::size_t max_batch)
    : open_(std::move(open)), max_batch_(std::max<std::size_t>(1, max_batch)) {}

// The job lives on this caller's stack while other threads hold its address, so Run must not
// return before done is set. The caller that runs a batch need not be in it: as the 70th in line
// with a limit of 64, it runs the first 64 and then loops.
void WriteBatcher::Run(const Write& write) {
  Job job{&write, nullptr};
  std::unique_lock lock(mu_);
  waiting_.push_back(&job);
  while (!job.done) {
    if (running_) {
      finished_.wait(lock);
      continue;
    }
    // This caller runs the next transaction with whatever waits.
    running_ = true;
    std::vector<Job*> batch;
    while (!waiting_.empty() && batch.size() < max_batch_) {
      batch.push_back(waiting_.front());
      waiting_.pop_front();
    }
    lock.unlock();
    RunBatch(batch);
    lock.lock();
    for (Job* done : batch) done->done = true;
    running_ = false;
    // Wakes all: some callers are finished, and one of the others must run the next batch.
    finished_.notify_all();
  }
  if (job.error) std::rethrow_exception(job.error);
}

std::size_t WriteBatcher::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void WriteBatcher::RunBatch(const std::vector<Job*>& jobs) noexcept {
  // Each write gets a copy of a failure it shares, so no two callers
  // throw one exception object.
  auto fail_all = [&](const std::exception_ptr& error) {
    for (Job* job : jobs) {
      if (!job->error) job->error = CopyFailure(error);
    }
  };
  try {
    // The transaction is declared after the connection, so on failure it rolls back before the
    // connection is given back.
    Database db = open_();
    Transaction tx(db);
    for (Job* job : jobs) {
      db.Prepare("SAVEPOINT batched_write").Run();
      try {
        (*job->write)(db);
        db.Prepare("RELEASE batched_write").Run();
      } catch (...) {
        job->error = std::current_exception();
        if (!db.InTransaction()) {
          // SQLite rolled back the whole transaction: the writes before
          // are gone, and those after would meet the same fault.
          fail_all(job->error);
          return;
        }
        // ROLLBACK TO undoes the changes but leaves the savepoint open; without the RELEASE the
        // next write's savepoint would nest inside it.
        db.Prepare("ROLLBACK TO batched_write").Run();
        db.Prepare("RELEASE batched_write").Run();
      }
    }
    tx.Commit();
  } catch (...) {
    // If the commit fails after the second of three writes threw, the first and third get copies
    // of the commit's error and the second keeps its own.
    fail_all(std::current_exception());
  }
}

void Statement::Check(int rc) const {
  if (rc != SQLITE_OK) Throw(db_, rc);
}

// The name must include its prefix, as in ":id". SQLite numbers parameters from 1, so 0 means not
// found.
int Statement::ParameterIndex(std::string_view name) const {
  const std::string key(name);
  const int index = sqlite3_bind_parameter_index(stmt_.get(), key.c_str());
  if (index == 0) throw Error(SQLITE_RANGE, "no parameter named " + key);
  return index;
}

bool Statement::HasParameter(std::string_view name) const {
  const std::string key(name);
  return sqlite3_bind_parameter_index(stmt_.get(), key.c_str()) != 0;
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so it may be a temporary. A
// statement that is partway through its rows must be Reset before binding.
Statement& Statement::Bind(std::string_view name, std::string_view value) {
  Check(sqlite3_bind_text64(stmt_.get(), ParameterIndex(name), value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
  return *this;
}

Statement& Statement::BindUncopied(std::string_view name, std::string_view value) {
  Check(sqlite3_bind_text64(stmt_.get(), ParameterIndex(name), value.data(), value.size(), SQLITE_STATIC,
                            SQLITE_UTF8));
  return *this;
}

Statement& Statement::Bind(std::string_view name, const std::optional<std::string>& value) {
  return value ? Bind(name, std::string_view(*value)) : BindNull(name);
}

Statement& Statement::Bind(std::string_view name, int64_t value) {
  Check(sqlite3_bind_int64(stmt_.get(), ParameterIndex(name), value));
  return *this;
}

Statement& Statement::Bind(std::string_view name, double value) {
  Check(sqlite3_bind_double(stmt_.get(), ParameterIndex(name), value));
  return *this;
}

Statement& Statement::BindNull(std::string_view name) {
  Check(sqlite3_bind_null(stmt_.get(), ParameterIndex(name)));
  return *this;
}

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Throw(db_, rc);
}

// The count belongs to the connection's last INSERT, UPDATE or DELETE, so after a SELECT or COMMIT
// it is left over from earlier work.
int64_t Statement::Run() {
  while (Step()) {
  }
  return sqlite3_changes64(db_);
}

void Statement::Reset() { sqlite3_reset(stmt_.get()); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_.get()); }

// The name map is filled on first use. emplace keeps the first entry, so of two columns both named
// id the name finds the left one.
int Statement::ColumnIndex(std::string_view name) const {
  if (columns_.empty()) {
    const int n = sqlite3_column_count(stmt_.get());
    for (int i = 0; i < n; ++i) {
      const char* column = sqlite3_column_name(stmt_.get(), i);
      if (column) columns_.emplace(column, i);
    }
  }
  const auto it = columns_.find(std::string(name));
  if (it == columns_.end()) throw Error(SQLITE_RANGE, "no column named " + std::string(name));
  return it->second;
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

int Statement::ColumnType(int column) const { return sqlite3_column_type(stmt_.get(), column); }

std::string Statement::Text(int column) const {
  const auto* data = sqlite3_column_text(stmt_.get(), column);
  // Asked after the text call, so the size is that of the UTF-8 form; passing it explicitly keeps
  // embedded zero bytes.
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> Statement::OptionalText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

double Statement::Double(int column) const { return sqlite3_column_double(stmt_.get(), column); }

// BEGIN IMMEDIATE takes the write lock here, so a lock conflict shows up before any work is done.
Transaction::Transaction(Database& db, Mode mode) : db_(db) {
  db_.Prepare(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN").Run();
}

Transaction::~Transaction() {
  if (!done_ && db_.InTransaction()) {
    // The raw call ignores its result, because a destructor must not throw.
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::Commit() {
  db_.Prepare("COMMIT").Run();
  // Reached only when COMMIT succeeded; if it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace quelo::sql
