// The due-reviews and weekly-digest routes of the local API (in process,
// through the access checks and the route table) over one account whose
// week holds 20 items, 10 reminders due now and 5 reviews done. Each route
// is measured first with only that week stored, then again after 100,000
// older items (each with a planned reminder, every tenth completed long
// ago) are added; the program prints the ratio of each pair.
//
//   build/bench/api_routes/api_routes_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>

#include "accounts/account_service.h"
#include "api/local_api_server.h"
#include "bench/support/bench_support.h"
#include "engine/reminder_scheduler.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"

namespace quelo {
namespace {

constexpr int kOlderItems = 100000;
constexpr int kWeekItems = 20;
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

class Setup {
 public:
  static Setup& Get() {
    static Setup instance;
    return instance;
  }

  // Adds the older items once.
  void GrowTo(int older) {
    if (older == 0 || grown_) return;
    grown_ = true;
    Insert(older);
    // The rows move from the log into the database file, as they would
    // over time in the program.
    auto db = LocalDatabase::OpenConnection();
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  void Insert(int older) {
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
    LocalDatabase::Initialize(dir_.path());
    AccountService::SetSession({std::string(kOwner), "token", std::nullopt, std::nullopt});
    repository_ = std::make_shared<MemoryItemRepository>();
    repository_->SetScope(std::string(kOwner));
    // The week: 20 notes, the first 10 due now, 5 reviews done.
    for (int i = 0; i < kWeekItems; ++i) {
      MemoryItem item;
      item.Id = fmt::format("week{:02}", i);
      item.Title = "This week's note " + std::to_string(i);
      item.Content = "Sleep, a walk and a project meeting with the family, note " + std::to_string(i);
      item.CreatedAt = kNow - std::chrono::hours(6 * i + 1);
      item.UpdatedAt = item.CreatedAt;
      repository_->Save(item);
    }
    ReminderSchedulerOptions options;
    options.clock = &clock_;
    scheduler_ = std::make_shared<ReminderScheduler>(repository_, bench::OfflineAiClient(), options);
    std::map<std::string, ReminderPlan> plans;
    for (int i = 0; i < 10; ++i) {
      plans.emplace(fmt::format("week{:02}", i), ReminderPlan{"normal", 30, kNow - std::chrono::minutes(5), "due"});
    }
    scheduler_->SavePlans(plans, kNow - std::chrono::hours(1));
    for (int i = 10; i < 15; ++i) scheduler_->CompleteReminder(fmt::format("week{:02}", i));
    AppServices::SetScheduler(scheduler_);

    LocalApiServer::Dependencies dependencies;
    dependencies.items = repository_;
    dependencies.clock = &clock_;
    api_ = std::make_unique<LocalApiServer>(std::move(dependencies));
  }

  bench::BenchDirectory dir_{"quelo-bench"};
  FixedClock clock_{kNow};
  std::shared_ptr<MemoryItemRepository> repository_;
  std::shared_ptr<ReminderScheduler> scheduler_;
  std::unique_ptr<LocalApiServer> api_;
  bool grown_ = false;
};

void BM_Route(benchmark::State& state, const std::string& path) {
  Setup& setup = Setup::Get();
  setup.GrowTo(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = setup.Call(path);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// Remembers each run's time per iteration (ms) to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* name : {"due_reviews", "weekly_digest"}) {
      const auto small = times_.find(fmt::format("{}/0", name));
      const auto large = times_.find(fmt::format("{}/{}", name, kOlderItems));
      if (small == times_.end() || large == times_.end() || small->second <= 0) continue;
      fmt::print("{}: {:.3f} ms with the week only, {:.3f} ms with {} more items: ratio {:.2f}\n", name,
                 small->second, large->second, kOlderItems, large->second / small->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace quelo

int main(int argc, char** argv) {
  using quelo::BM_Route;
  // Both routes at 0 older items first, then both at 100,000.
  for (const int older : {0, quelo::kOlderItems}) {
    benchmark::RegisterBenchmark("due_reviews", BM_Route, std::string("/api/reviews/due"))
        ->Arg(older)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("weekly_digest", BM_Route, std::string("/api/digest/weekly"))
        ->Arg(older)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  quelo::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
