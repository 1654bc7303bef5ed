// Refresh-timer tick benchmark over a database of 100,000 items of one
// account with 5,000 planned reminders, beside the same tick over an empty
// database, in one run:
//   BM_RefreshTick: the steady tick (nothing changed since the last one:
//     the database's data version is read and the plan kept);
//   BM_RefreshTickAfterWrite: a tick after another connection wrote (the
//     next 60 upcoming reminders read and compared with the 60 pending
//     notifications of a fake notification center).
// The counter "ratio" is the big database's best time over the empty
// one's (goal: at most 2). After a write, "ratio_60" compares the big
// database with one of just 60 items, all planned: the same rows are read,
// so it shows what the database's size adds.
//
//   build/bench/notify/notify_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "bench/support/bench_support.h"
#include "notify/notification_service.h"
#include "notify/refresh_timer.h"
#include "reminders/reminder_scheduler.h"
#include "store/local_database.h"
#include "tests/support/fake_notification_center.h"
#include "util/clock.h"
#include "util/scheduler.h"

namespace quelo {
namespace {

constexpr int kItemCount = 100000;
constexpr int kPlannedCount = 5000;
constexpr int kMaxPending = 60;
constexpr const char* kOwner = "bench-user";

// A fixed clock: the plan never changes between ticks.
class FixedClock final : public Clock {
 public:
  UtcTime Now() const override { return UtcTime::FromCivil(2024, 5, 1, 12); }
  MonotonicTime MonotonicNow() const override { return MonotonicTime(); }
  bool WaitFor(std::chrono::microseconds, const CancellationToken& token) const override {
    return token.IsCancelled();
  }
};

const FixedClock kClock;

void Fill(const std::string& dir, int items, int planned) {
  LocalDatabase::Initialize(dir);
  auto db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  auto item = db.Prepare(
      "INSERT INTO memory_items (id, title, summary, content, status, created_at, updated_at, owner_id) "
      "VALUES (:id, :title, :summary, :content, 'active', :created, :created, :owner)");
  auto row = db.Prepare(
      "INSERT INTO review_reminders (item_id, due_at, level, interval_minutes, status) "
      "VALUES (:id, :due, 'normal', 30, 'planned')");
  const UtcTime now = kClock.Now();
  for (int i = 0; i < items; ++i) {
    const std::string id = fmt::format("i{:06}", i);
    item.Reset();
    item.Bind(":id", id)
        .Bind(":title", "Item " + id)
        .Bind(":summary", "Summary of " + id)
        .Bind(":content", std::string(400, 'c'))
        .Bind(":created", LocalDatabase::FormatUtc(now - std::chrono::minutes(i)))
        .Bind(":owner", kOwner);
    item.Run();
    if (i % (items / std::max(planned, 1)) == 0 && planned > 0) {
      row.Reset();
      // Spread over the next week, in no particular order.
      row.Bind(":id", id).Bind(":due", LocalDatabase::FormatUtc(now + std::chrono::minutes(1 + (i * 7919) % 10080)));
      row.Run();
    }
  }
  tx.Commit();
  db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

struct Setup {
  bench::BenchDirectory dir{"quelo-bench-notify"};
  std::shared_ptr<MemoryItemRepository> repository = std::make_shared<MemoryItemRepository>();
  std::shared_ptr<ReminderScheduler> scheduler;
  std::shared_ptr<testing::FakeNotificationCenter> center = std::make_shared<testing::FakeNotificationCenter>(kClock);
  std::unique_ptr<NotificationService> notifications;
  Scheduler timers{kClock};
  std::unique_ptr<RefreshTimer> refresh;

  Setup(int items, int planned) {
    Fill(dir.path(), items, planned);
    repository->SetScope(std::string(kOwner));
    ReminderSchedulerOptions options;
    options.clock = &kClock;
    scheduler = std::make_shared<ReminderScheduler>(repository, nullptr, options);
    NotificationServiceOptions service_options;
    service_options.clock = &kClock;
    notifications = std::make_unique<NotificationService>(center, service_options);
    RefreshTimerOptions refresh_options;
    refresh_options.scheduler = [this] { return scheduler; };
    refresh_options.scope = [this] { return repository->Scope(); };
    refresh = std::make_unique<RefreshTimer>(*notifications, timers, refresh_options);
  }

  // Best time of `rounds` ticks, after one tick that fills the pending set;
  // with `write`, another connection writes before each tick.
  double BestTick(int rounds, bool write = false) {
    LocalDatabase::Initialize(dir.path());
    refresh->RefreshNow();
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
      if (write) {
        LocalDatabase::OpenConnection().Exec(
            fmt::format("INSERT OR REPLACE INTO sync_state (key, value) VALUES ('bench', '{}')", i));
      }
      const auto start = std::chrono::steady_clock::now();
      refresh->RefreshNow();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  }
};

void BM_RefreshTick(benchmark::State& state) {
  Setup empty(0, 0);
  Setup full(kItemCount, kPlannedCount);
  double empty_best = 1e9;
  double full_best = 1e9;
  for (auto _ : state) {
    empty_best = std::min(empty_best, empty.BestTick(20));
    full_best = std::min(full_best, full.BestTick(20));
  }
  state.counters["empty_ms"] = empty_best * 1000;
  state.counters["full_ms"] = full_best * 1000;
  state.counters["pending"] = static_cast<double>(full.center->PendingRequests().size());
  state.counters["ratio"] = full_best / empty_best;
}
BENCHMARK(BM_RefreshTick)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RefreshTickAfterWrite(benchmark::State& state) {
  Setup empty(0, 0);
  Setup sixty(kMaxPending, kMaxPending);
  Setup full(kItemCount, kPlannedCount);
  double empty_best = 1e9;
  double sixty_best = 1e9;
  double full_best = 1e9;
  for (auto _ : state) {
    empty_best = std::min(empty_best, empty.BestTick(20, true));
    sixty_best = std::min(sixty_best, sixty.BestTick(20, true));
    full_best = std::min(full_best, full.BestTick(20, true));
  }
  state.counters["empty_ms"] = empty_best * 1000;
  state.counters["sixty_ms"] = sixty_best * 1000;
  state.counters["full_ms"] = full_best * 1000;
  state.counters["ratio"] = full_best / empty_best;
  state.counters["ratio_60"] = full_best / sixty_best;
}
BENCHMARK(BM_RefreshTickAfterWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quelo

BENCHMARK_MAIN();
