// Start-up: the time from starting the quelo program until it prints its
// page address (the services are ready and the server answers), with a
// data folder of 100,000 items beside an empty one, in one run. Each round
// starts the program, reads its output up to the address, then stops it
// with SIGTERM; the two folders alternate and the best round of each
// counts. A first, untimed start of each folder does the one-off work of a
// new folder (schema, the index's first checkpoint).
//
//   build/bench/startup/startup_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "accounts/account_service.h"
#include "bench/support/bench_support.h"
#include "store/local_database.h"

extern char** environ;

namespace quelo {
namespace {

constexpr int kLargeItems = 100000;
constexpr int kRounds = 5;

// Fills an initialised database with generated items of the default
// account (the owner while nobody is signed in), analysed and indexed.
void InsertItems(int count) {
  auto db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  auto insert = db.Prepare(bench::kInsertItemSql);
  for (int i = 0; i < count; ++i) {
    MemoryItem item;
    item.Id = fmt::format("item-{:06}", i);
    item.Title = fmt::format("Memory {}", i);
    item.Content = fmt::format("Note number {} about the garden, the budget and a call to make.", i);
    item.Summary = item.Title;
    item.Tags = {"life"};
    item.Status = "active";
    item.IndexStatus = "indexed";
    item.CreatedAt = UtcTime::FromCivil(2024, 1, 1) + std::chrono::minutes(i);
    item.UpdatedAt = item.CreatedAt;
    item.IndexedAt = item.CreatedAt;
    item.OwnerId = AccountService::DefaultAccountId;
    insert.Reset();
    MemoryItemRepository::BindItemParameters(insert, item);
    insert.Run();
  }
  tx.Commit();
  db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Starts the program on the folder and returns the seconds until its
// address line, then stops it.
double StartOnce(const std::string& data_directory) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = QUELO_PROGRAM, flag = "--data-dir", folder = data_directory, quiet = "--no-browser";
  char* argv[] = {program.data(), flag.data(), folder.data(), quiet.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string seen;
  char buffer[4096];
  double seconds = -1;
  while (seconds < 0) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find("http://127.0.0.1") != std::string::npos && seen.back() == '\n') {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  ::kill(child, SIGTERM);
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (seconds < 0) std::abort();  // the program did not start
  return seconds;
}

void BM_StartUpToReady(benchmark::State& state) {
  bench::BenchDirectory empty{"quelo-startup-empty"};
  bench::BenchDirectory large{"quelo-startup-large"};
  LocalDatabase::Initialize(large.path());
  InsertItems(kLargeItems);
  // The one-off work of a new folder, untimed; the background work after
  // the first start is given time to finish.
  StartOnce(empty.path());
  StartOnce(large.path());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  StartOnce(large.path());

  double best_empty = 1e9, best_large = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      best_empty = std::min(best_empty, StartOnce(empty.path()));
      best_large = std::min(best_large, StartOnce(large.path()));
    }
  }
  state.counters["empty_ms"] = best_empty * 1e3;
  state.counters["items_100k_ms"] = best_large * 1e3;
  state.counters["ratio"] = best_large / best_empty;
}
BENCHMARK(BM_StartUpToReady)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quelo

BENCHMARK_MAIN();
