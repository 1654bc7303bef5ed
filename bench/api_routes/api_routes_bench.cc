// The due-reviews and weekly-digest routes of the local API (in process,
// through the access checks and the route table) over one account whose
// week holds 20 items, 10 reminders due now and 5 reviews done. Each route
// is timed in a folder with only that week stored and in one with the same
// week and 100,000 older items (each with a planned reminder, every tenth
// completed long ago), in alternating rounds; the program prints the ratio
// of each pair.
//
//   build/bench/api_routes/api_routes_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "accounts/account_service.h"
#include "api/local_api_server.h"
#include "bench/support/bench_support.h"
#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "util/allocator.h"

namespace quelo {
namespace {

constexpr int kOlderItems = 100000;
constexpr int kWeekItems = 20;
// A week whose items alone fill the due list (its limit is 200).
constexpr int kFullWeekItems = 250;
constexpr const char* kOwner = "bench-user";

// A clock that stands still.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(UtcTime now) : now_(now) {}
  UtcTime Now() const override { return now_; }
  MonotonicTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }
  bool WaitFor(std::chrono::microseconds duration, const CancellationToken& token) const override {
    return token.WaitFor(duration);
  }

 private:
  UtcTime now_;
};

const UtcTime kNow = UtcTime::FromCivil(2024, 5, 1, 12);

// Two data folders side by side: the week alone, and the same week after
// 100,000 older items. Each route is timed in both, in alternating rounds
// (the store is switched between them, its connections warmed before a
// round), so a loaded machine slows both sides alike.
class Setup {
 public:
  static Setup& Get() {
    static Setup instance;
    return instance;
  }

  enum Folder { kWeek, kWeekOlder, kFullWeek, kFullWeekOlder };

  // Switches the store to a folder and warms its connections.
  void Use(Folder folder, const std::string& path) {
    LocalDatabase::Initialize(folders_[folder].path());
    for (int i = 0; i < 3; ++i) Call(path);
  }

  std::string Call(const std::string& path) {
    ApiRequest request;
    request.Method = "GET";
    request.Path = path;
    request.Headers["Host"] = "127.0.0.1:5174";
    request.Headers["X-Quelo-Token"] = api_->AccessToken();
    ApiResponse response = api_->HandleRequest(request, CancellationToken());
    if (response.StatusCode != 200) throw std::runtime_error(response.Body);
    return std::move(response.Body);
  }

 private:
  Setup() {
    AccountService::SetSession({std::string(kOwner), "token", std::nullopt, std::nullopt});
    repository_ = std::make_shared<MemoryItemRepository>();
    repository_->SetScope(std::string(kOwner));
    ReminderSchedulerOptions options;
    options.clock = &clock_;
    scheduler_ = std::make_shared<ReminderScheduler>(repository_, bench::OfflineAiClient(), options);
    AppServices::SetScheduler(scheduler_);
    LocalApiServer::Dependencies dependencies;
    dependencies.items = repository_;
    dependencies.clock = &clock_;
    api_ = std::make_unique<LocalApiServer>(std::move(dependencies));

    for (const Folder folder : {kWeek, kWeekOlder, kFullWeek, kFullWeekOlder}) {
      LocalDatabase::Initialize(folders_[folder].path());
      StoreWeek(folder == kFullWeek || folder == kFullWeekOlder ? kFullWeekItems : kWeekItems);
      if (folder == kWeekOlder || folder == kFullWeekOlder) InsertOlder(kOlderItems);
      // The rows move from the log into the database file, as they would
      // over time in the program.
      LocalDatabase::OpenConnection().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
  }

  // The week: `count` notes, the first 10 due now, the next 5 reviews done.
  void StoreWeek(int count) {
    for (int i = 0; i < count; ++i) {
      MemoryItem item;
      item.Id = fmt::format("week{:03}", i);
      item.Title = "This week's note " + std::to_string(i);
      item.Content = "Sleep, a walk and a project meeting with the family, note " + std::to_string(i);
      item.CreatedAt = kNow - std::chrono::minutes(6 * 60 * 20 * i / count + 60);
      item.UpdatedAt = item.CreatedAt;
      repository_->Save(item);
    }
    std::map<std::string, ReminderPlan> plans;
    for (int i = 0; i < 10; ++i) {
      plans.emplace(fmt::format("week{:03}", i), ReminderPlan{"normal", 30, kNow - std::chrono::minutes(5), "due"});
    }
    scheduler_->SavePlans(plans, kNow - std::chrono::hours(1));
    for (int i = 10; i < 15; ++i) scheduler_->CompleteReminder(fmt::format("week{:03}", i));
  }

  // Older items, each with a planned reminder, every tenth completed long ago.
  static void InsertOlder(int older) {
    auto db = LocalDatabase::OpenConnection();
    sql::Transaction tx(db);
    auto item = db.Prepare(
        "INSERT INTO memory_items (id, title, content, tags, status, created_at, updated_at, owner_id) "
        "VALUES (:id, :title, :content, :tags, 'active', :created, :created, :owner)");
    auto row = db.Prepare(
        "INSERT INTO review_reminders (item_id, due_at, level, interval_minutes, status, completed_at, title) "
        "VALUES (:id, :due, 'normal', 30, 'planned', :completed, :title)");
    const std::string later = LocalDatabase::FormatUtc(kNow + std::chrono::hours(24));
    for (int i = 0; i < older; ++i) {
      const std::string id = fmt::format("old{:06}", i);
      const UtcTime created = kNow - std::chrono::hours(24 * 8) - std::chrono::minutes(i * 5);
      item.Reset();
      item.Bind(":id", id)
          .Bind(":title", "Older note " + id)
          .Bind(":content", "A project meeting about the garden and the client report, note " + id)
          .Bind(":tags", fmt::format(R"(["tag{}"])", i % 20))
          .Bind(":created", LocalDatabase::FormatUtc(created))
          .Bind(":owner", kOwner);
      item.Run();
      row.Reset();
      row.Bind(":id", id).Bind(":due", later).Bind(":title", "Older note " + id);
      if (i % 10 == 0) {
        row.Bind(":completed", LocalDatabase::FormatUtc(created + std::chrono::hours(1)));
      } else {
        row.Bind(":completed", std::optional<std::string>());
      }
      row.Run();
    }
    tx.Commit();
  }

  bench::BenchDirectory folders_[4] = {bench::BenchDirectory("quelo-bench"), bench::BenchDirectory("quelo-bench"),
                                       bench::BenchDirectory("quelo-bench"), bench::BenchDirectory("quelo-bench")};
  FixedClock clock_{kNow};
  std::shared_ptr<MemoryItemRepository> repository_;
  std::shared_ptr<ReminderScheduler> scheduler_;
  std::unique_ptr<LocalApiServer> api_;
};

constexpr int kRounds = 7;
constexpr int kCallsPerRound = 100;

// The mean time of one call over a round, in ms.
double TimeRound(Setup& setup, const std::string& path, std::size_t& bytes) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallsPerRound; ++i) {
    const std::string body = setup.Call(path);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
         kCallsPerRound;
}

// Alternating rounds of the route in each folder of the pair; the best
// round of each side counts. Counters: week_ms, older_ms, ratio (goal: at
// most 2) and the answers' sizes. `/0` is the week of 20 items (the older
// items make the answers larger: the due list fills up to its limit with
// their active reminders); `/1` a week that fills the due list on its own,
// so both sides answer the same and the ratio is what the stored items add.
void BM_WeekVsOlder(benchmark::State& state, const std::string& path) {
  Setup& setup = Setup::Get();
  const bool full = state.range(0) == 1;
  const Setup::Folder week = full ? Setup::kFullWeek : Setup::kWeek;
  const Setup::Folder older = full ? Setup::kFullWeekOlder : Setup::kWeekOlder;
  double week_ms = 1e9, older_ms = 1e9;
  std::size_t week_bytes = 0, older_bytes = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      setup.Use(week, path);
      week_ms = std::min(week_ms, TimeRound(setup, path, week_bytes));
      setup.Use(older, path);
      older_ms = std::min(older_ms, TimeRound(setup, path, older_bytes));
    }
  }
  state.counters["week_ms"] = week_ms;
  state.counters["older_ms"] = older_ms;
  state.counters["ratio"] = older_ms / week_ms;
  state.counters["week_bytes"] = static_cast<double>(week_bytes);
  state.counters["older_bytes"] = static_cast<double>(older_bytes);
  fmt::print("{} ({} items this week): {:.3f} ms with the week only, {:.3f} ms with {} older items: ratio {:.2f} "
             "({} / {} bytes)\n",
             path, full ? kFullWeekItems : kWeekItems, week_ms, older_ms, kOlderItems, older_ms / week_ms, week_bytes,
             older_bytes);
}

}  // namespace
}  // namespace quelo

int main(int argc, char** argv) {
  // The program's allocator setup, as the routes run under it.
  quelo::ConfigureAllocator();
  for (const char* path : {"/api/reviews/due", "/api/digest/weekly"}) {
    const std::string name = std::string(path) == "/api/reviews/due" ? "due_reviews" : "weekly_digest";
    benchmark::RegisterBenchmark(name.c_str(), quelo::BM_WeekVsOlder, std::string(path))
        ->Arg(0)
        ->Arg(1)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
