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

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "accounts/account_service.h"
#include "bench/support/bench_support.h"
#include "store/local_database.h"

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
  bench::ChildProgram child = bench::StartUntilReady(QUELO_PROGRAM, data_directory);
  bench::StopChild(child);
  if (child.ready_seconds < 0) std::abort();  // the program did not start
  return child.ready_seconds;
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
