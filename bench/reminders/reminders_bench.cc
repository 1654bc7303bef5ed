// Review reminder benchmark over generated databases of 1,000 and 100,000
// items of one account, each with a reminder row: one planning pass (no AI
// service) that finds 100 due reminders and 10 new items, and the due
// list. The pass at 100,000 items reports its ratio to the pass at 1,000.
//
//   build/bench/reminders/reminders_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/bench_support.h"
#include "reminders/reminder_scheduler.h"
#include "store/local_database.h"
#include "tests/support/fake_clock.h"

namespace quelo {
namespace {

// Times a planning pass and a due-list query of the reminder scheduler on a temporary SQLite
// database. Both benchmarks take the shared database for their size, put its rows back to a known
// state and build a scheduler on it. The 1,000-item pass leaves its best time in a global, which
// the 100,000-item pass divides by, so the sizes must run in ascending order.
constexpr int kDueCount = 100;
constexpr int kNewCount = 10;
constexpr const char* kOwner = "bench-user";
const UtcTime kNow = UtcTime::FromCivil(2024, 5, 1, 12);
// Time stands still at noon, so which rows are due doesn't depend on when the benchmark runs.
// Schedulers get a pointer to this object.
const quelo::testing::FakeClock kClock{kNow};

class BenchDatabase {
 public:
  // One database at a time.
  static BenchDatabase& Get(int items) {
    static std::unique_ptr<BenchDatabase> instance;
    static int size = 0;
    if (size != items) {
      // The old database goes before the new one is built, so the two never exist together.
      // References returned for the previous size dangle from here on.
      instance.reset();
      instance.reset(new BenchDatabase(items));
      size = items;
    }
    return *instance;
  }

  // Due rows (the 100 newest items) back to due and uncounted; the rows of
// the next 10 items removed, so they are new again.
  void Reset() {
    auto db = LocalDatabase::OpenConnection();
    sql::Transaction tx(db);
    // Zero-padded ids make text order match numeric order: below 'i000100' lie i000000 to i000099,
    // exactly 100 rows, now due one minute before the fixed time.
    db.Exec(fmt::format(
        "UPDATE review_reminders SET due_at = '{}', remind_count = NULL, completed_at = NULL, status = NULL "
        "WHERE item_id < 'i{:06}'",
        LocalDatabase::FormatUtc(kNow - std::chrono::minutes(1)), kDueCount));
    // Removes i000100 to i000109. Only the reminder rows go; the items stay, which is what makes
    // them count as new.
    db.Exec(fmt::format("DELETE FROM review_reminders WHERE item_id >= 'i{:06}' AND item_id < 'i{:06}'", kDueCount,
                        kDueCount + kNewCount));
    tx.Commit();
  }

 private:
  explicit BenchDatabase(int item_count) {
    LocalDatabase::Initialize(dir_.path());
    auto db = LocalDatabase::OpenConnection();
    // One transaction spans all the inserts, since a commit per row would dominate the set-up at
    // 100,000 items.
    sql::Transaction tx(db);
    auto item = db.Prepare(
        "INSERT INTO memory_items (id, title, tags, status, created_at, updated_at, owner_id) "
        "VALUES (:id, :title, :tags, 'active', :created, :created, :owner)");
    auto row = db.Prepare(
        "INSERT INTO review_reminders (item_id, due_at, level, interval_minutes, status) "
        "VALUES (:id, :due, 'normal', 30, 'planned')");
    // A day ahead, so rows that Reset leaves alone are not due.
    const std::string later = LocalDatabase::FormatUtc(kNow + std::chrono::hours(24));
    for (int i = 0; i < item_count; ++i) {
      const std::string id = fmt::format("i{:06}", i);
      item.Reset();
      item.Bind(":id", id)
          .Bind(":title", "Item " + id)
          .Bind(":tags", fmt::format(R"(["tag{}"])", i % 20))
          .Bind(":created", LocalDatabase::FormatUtc(kNow - std::chrono::minutes(i)))
          .Bind(":owner", kOwner);
      item.Run();
      row.Reset();
      row.Bind(":id", id).Bind(":due", later);
      row.Run();
    }
    tx.Commit();
    // Moves the bulk insert out of the write-ahead log, so measured queries don't have to read
    // through it.
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    Reset();
  }

  bench::BenchDirectory dir_{"quelo-bench"};
};

std::unique_ptr<ReminderScheduler> MakeScheduler() {
  auto repository = std::make_shared<MemoryItemRepository>();
  repository->SetScope(kOwner);
  ReminderSchedulerOptions options;
  options.clock = &kClock;
  return std::make_unique<ReminderScheduler>(repository, nullptr, options);
}

// The best pass at 1,000 items, for the ratio of the larger run.
double g_small_pass_ms = 0;

void BM_PlanningPass(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  auto& data = BenchDatabase::Get(items);
  auto scheduler = MakeScheduler();
  std::size_t announced = 0;
  scheduler->RemindersChanged.Subscribe([&](const ReminderScheduler::DueGroups& groups) {
    for (const auto& g : groups) announced += g.Items.size();
  });
  double best = 1e9;
  for (auto _ : state) {
    state.PauseTiming();
    // A pass changes the rows it handles, so they are restored outside the timed section.
    data.Reset();
    // Cleared per round, so the counter reports the last round's announcements, not a sum.
    announced = 0;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    scheduler->RunNowAsync();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["announced"] = static_cast<double>(announced);
  state.counters["best_ms"] = best;
  if (items == 1000) g_small_pass_ms = best;
  // Left out when a filter skips the 1,000-item run, as there is nothing to divide by.
  if (items != 1000 && g_small_pass_ms > 0) state.counters["ratio_to_1000"] = best / g_small_pass_ms;
}

void BM_DueList(benchmark::State& state) {
  auto& data = BenchDatabase::Get(static_cast<int>(state.range(0)));
  // The planning benchmark shares this database and may have left its rows already handled.
  data.Reset();
  auto scheduler = MakeScheduler();
  for (auto _ : state) benchmark::DoNotOptimize(scheduler->GetDueStates(false));
}
const bool kRegistered = [] {
  for (const int items : {1000, 100000}) {
    benchmark::RegisterBenchmark("BM_PlanningPass", BM_PlanningPass)->Arg(items)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_DueList", BM_DueList)->Arg(items)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace quelo

BENCHMARK_MAIN();
