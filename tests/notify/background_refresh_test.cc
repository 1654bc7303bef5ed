/*
 * Drives the periodic refresh through a real task runner on a fake clock, so waits of 900 s and 30
 * s pass without real delay. A launch asks for its successor, runs the optional sync under a
 * cancellation token, then refreshes and completes the task once. The tests cover how a sync that
 * succeeds, throws or is cancelled changes the refresh and the outcome. Work happens on other
 * threads, so results are read after WaitForRuns or a polling wait.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "notify/background_refresh.h"
#include "services/app_services.h"
#include "tests/support/fake_clock.h"
#include "tests/notify/notify_fixture.h"
#include "tests/support/temp_dir.h"

namespace quelo::testing {
namespace {

class BackgroundRefreshTest : public ::testing::Test {
 public:
  BackgroundRefreshTest() { AppServices::SetLogPath(dir_.File("app.log")); }
  ~BackgroundRefreshTest() override { AppServices::SetLogPath(""); }

  // Registers before returning, because the runner must know the task before a test can launch it.
  // A null sync means the refresh runs without one.
  std::unique_ptr<BackgroundRefresh> Make(std::function<bool(const CancellationToken&)> sync) {
    BackgroundRefreshOptions options;
    options.clock = &clock_;
    options.run_sync = std::move(sync);
    options.refresh = [this] { ++refreshes_; };
    auto refresh = std::make_unique<BackgroundRefresh>(runner_, options);
    refresh->Register();
    return refresh;
  }

  TempDir dir_;
  FakeClock clock_;
  Scheduler timers_{clock_};
  // The members build on one another, clock, then timers, then runner, so their order matters. The
  // 30 seconds are the time a launched task gets before it expires.
  BackgroundTaskRunner runner_{timers_, std::chrono::seconds(30)};
  // Atomic because the refresh callback may run on a different thread from the test that reads it.
  std::atomic<int> refreshes_{0};
};

TEST_F(BackgroundRefreshTest, WithoutSyncTheRefreshRunsAtOnceAndTheNextRunIsAskedFor) {
  auto refresh = Make(nullptr);
  EXPECT_EQ(refresh->Status(), BackgroundRefresh::StatusRegistered);
  refresh->Schedule();
  const auto pending = runner_.Pending(std::string(BackgroundRefresh::TaskIdentifier));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->EarliestBegin, clock_.Now() + std::chrono::seconds(900));

  // The runner launches the task 900 s later on the clock.
  clock_.Advance(std::chrono::seconds(900), 1);
  ASSERT_TRUE(Eventually([&] { return refreshes_.load() == 1; }));
  refresh->WaitForRuns();
  // The launch asked for the next one first.
  const auto next = runner_.Pending(std::string(BackgroundRefresh::TaskIdentifier));
  ASSERT_TRUE(next);
  // The clock now stands 900 s after the start, so this second request is due 1800 s after the
  // start.
  EXPECT_EQ(next->EarliestBegin, clock_.Now() + std::chrono::seconds(900));
}

TEST_F(BackgroundRefreshTest, LaunchCompletesOnceWithSuccessAfterTheSync) {
  std::atomic<int> syncs{0};
  auto refresh = Make([&](const CancellationToken&) { return ++syncs > 0; });
  // Launches directly, without a scheduled request or a move of the clock.
  const auto task = runner_.LaunchNow(std::string(BackgroundRefresh::TaskIdentifier));
  refresh->WaitForRuns();
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_EQ(refreshes_.load(), 1);
  EXPECT_EQ(task->Outcome(), true);
  EXPECT_EQ(task->CompletionCalls(), 1);
}

TEST_F(BackgroundRefreshTest, ExpiryDuringTheSyncSkipsTheRefreshAndReportsFailureOnce) {
  std::atomic<bool> syncing{false};
  auto refresh = Make([&](const CancellationToken& token) {
    // Tells the test that the sync has begun. Moving the clock earlier could expire the task
    // before there was a sync to interrupt.
    syncing = true;
    while (!token.IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Leaves by exception, so the cancelled sync does not reach the return of true.
    token.ThrowIfCancelled();
    return true;
  });
  const auto task = runner_.LaunchNow(std::string(BackgroundRefresh::TaskIdentifier));
  ASSERT_TRUE(Eventually([&] { return syncing.load(); }));
  clock_.Advance(std::chrono::seconds(30), 1);  // the runner's limit: the task expires
  refresh->WaitForRuns();
  EXPECT_EQ(task->Outcome(), false);
  EXPECT_EQ(refreshes_.load(), 0);
  task->Expire();  // a late expiry changes nothing
  EXPECT_EQ(task->CompletionCalls(), 1);
}

TEST_F(BackgroundRefreshTest, AFailingSyncStillRefreshesAndAnotherTaskIsRefused) {
  auto refresh = Make([](const CancellationToken&) -> bool { throw std::runtime_error("server down"); });
  const auto task = runner_.LaunchNow(std::string(BackgroundRefresh::TaskIdentifier));
  refresh->WaitForRuns();
  // An ordinary sync error does not fail the task: the refresh still runs and decides the outcome,
  // unlike the cancellation in the test before.
  EXPECT_EQ(task->Outcome(), true);
  EXPECT_EQ(refreshes_.load(), 1);

  auto other = std::make_shared<BackgroundTask>("something.else");
  // A task with a foreign identifier is still completed, with false, and triggers no refresh, so
  // the count stays at 1.
  refresh->OnLaunch(other);
  EXPECT_EQ(other->Outcome(), false);
  EXPECT_EQ(refreshes_.load(), 1);
}

}  // namespace
}  // namespace quelo::testing
