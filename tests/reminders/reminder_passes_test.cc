// Timer configuration and the pass gate: ticks during a pass are dropped,
// run-now and run-soon wait for their turn, a throwing handler frees it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

#include "tests/reminders/reminder_fixture.h"

namespace quelo {
namespace {

using namespace std::chrono_literals;
using testing::ReminderTest;

// A handler that blocks the pass that raised it until released.
class Latch {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(ReminderTest, ConfigureClampsAndStartsOrStopsTheTimer) {
  auto& s = Scheduler();
  EXPECT_FALSE(s.IsTimerActive());
  s.Configure(true, 0);
  EXPECT_EQ(s.IntervalMinutes(), 5);
  EXPECT_TRUE(s.IsTimerActive());
  s.Configure(true, 100000);
  EXPECT_EQ(s.IntervalMinutes(), 1440);
  s.Configure(false, 30);
  EXPECT_EQ(s.IntervalMinutes(), 30);
  EXPECT_FALSE(s.Enabled());
  EXPECT_FALSE(s.IsTimerActive());
  s.Configure(true, 30);
  s.Stop();
  EXPECT_FALSE(s.IsTimerActive());
  EXPECT_TRUE(s.Enabled());
  EXPECT_NE(LogText().find("Review reminders off, every 30 minutes"), std::string::npos);
}

TEST_F(ReminderTest, TicksDuringAPassAreDroppedAndRunNowWaitsForItsTurn) {
  AddItem("a");
  auto& s = Scheduler();
  Latch latch;
  std::atomic<int> events{0};
  s.RemindersChanged.Subscribe([&](const ReminderScheduler::DueGroups&) {
    if (events.fetch_add(1) == 0) latch.Enter();
  });
  s.RunSoon(0);
  latch.WaitEntered();
  s.OnTimerTick();
  s.OnTimerTick();
  std::atomic<bool> run_now_done{false};
  std::thread run_now([&] {
    s.RunNowAsync();
    run_now_done = true;
  });
  EXPECT_EQ(s.PassesRun(), 1u);
  EXPECT_FALSE(run_now_done);
  latch.Release();
  run_now.join();
  s.WaitForBackgroundWork();
  EXPECT_EQ(s.PassesRun(), 2u);  // the blocked pass and run-now's own; no tick pass
}

// A burst of requests while a pass runs (every capture with a follow-up
// asks): each still gets its pass, and no pool thread waits for a turn at
// the gate meanwhile, so other pool work keeps running.
TEST_F(ReminderTest, ABurstOfRunSoonWhileAPassRunsLeavesThePoolFreeAndRunsEveryPass) {
  AddItem("a");
  auto& s = Scheduler();
  Latch latch;
  std::atomic<int> events{0};
  s.RemindersChanged.Subscribe([&](const ReminderScheduler::DueGroups&) {
    if (events.fetch_add(1) == 0) latch.Enter();
  });
  s.RunSoon(0);
  latch.WaitEntered();
  constexpr int kBurst = 100;  // more than the shared pool's threads
  for (int i = 0; i < kBurst; ++i) s.RunSoon(0);
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  ASSERT_TRUE(ThreadPool::Shared().Post([ran] { ran->set_value(); }));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  latch.Release();
  s.WaitForBackgroundWork();
  EXPECT_EQ(s.PassesRun(), 1u + kBurst);
}

TEST_F(ReminderTest, RunSoonCallsEachRunAPassAndNothingWhileDisabled) {
  auto& s = Scheduler();
  s.RunSoon(15);
  s.RunSoon(15);
  s.RunSoon(15);
  s.WaitForBackgroundWork();
  EXPECT_EQ(s.PassesRun(), 3u);
  s.Configure(false, 30);
  s.RunSoon(0);
  s.WaitForBackgroundWork();
  EXPECT_EQ(s.PassesRun(), 3u);
  s.RunNowAsync();  // run-now runs whatever Enabled is
  EXPECT_EQ(s.PassesRun(), 4u);
}

TEST_F(ReminderTest, AThrowingHandlerEndsThePassAndFreesTheGate) {
  AddItem("a");
  auto& s = Scheduler();
  s.RemindersChanged.Subscribe([](const ReminderScheduler::DueGroups&) { throw std::runtime_error("handler broke"); });
  EXPECT_THROW(s.RunNowAsync(), std::runtime_error);
  // The due step was skipped: the reminder is still due, counted once.
  EXPECT_EQ(s.GetState("a")->RemindCount, 1);
  EXPECT_EQ(s.GetState("a")->Status->rfind(ReminderTexts::StatusPlannedPrefix, 0), 0u);

  s.OnTimerTick();
  s.WaitForBackgroundWork();
  EXPECT_EQ(s.PassesRun(), 2u);
  EXPECT_NE(LogText().find("Reminder pass failed: handler broke"), std::string::npos);
  EXPECT_THROW(s.RunNowAsync(), std::runtime_error);  // not blocked by a held gate
  EXPECT_EQ(s.PassesRun(), 3u);
}

// The program ending: Stop ends the AI request of a running pass at once;
// the pass decides nothing, and no pass asks the service again until a
// later Configure.
TEST_F(ReminderTest, StopEndsTheRunningAiRequestAndNoPassAsksAgain) {
  UseAi();
  AddItem("a");
  Hang();
  auto& s = Scheduler();  // the AI request's own limit is 5 s
  s.Configure(true, 30);
  s.RunSoon(0);
  AwaitPrompts(1);
  const auto start = std::chrono::steady_clock::now();
  s.Stop();
  s.WaitForBackgroundWork();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(s.IsTimerActive());
  EXPECT_FALSE(HasRow("a"));  // no fallback plan for a request the stop ended
  EXPECT_NE(LogText().find("Reminder pass stopped before its end"), std::string::npos);

  s.RunSoon(0);
  s.OnTimerTick();
  s.WaitForBackgroundWork();
  s.RunNowAsync();  // ends at once
  EXPECT_EQ(Prompts().size(), 1u);
  EXPECT_FALSE(HasRow("a"));

  ReleaseHang();
  s.Configure(true, 30);
  s.RunSoon(0);
  s.WaitForBackgroundWork();
  EXPECT_TRUE(HasRow("a"));
  EXPECT_EQ(Prompts().size(), 3u);  // the plan, then the due decision of the same pass
}

TEST_F(ReminderTest, PeriodicTimerRunsPasses) {
  ReminderSchedulerOptions options;
  options.clock = &clock_;
  options.first_tick = 1ms;
  options.tick_period = 1ms;
  ReminderScheduler s(repo_, nullptr, options);
  std::mutex mu;
  std::condition_variable cv;
  int events = 0;
  AddItem("a");
  s.RemindersChanged.Subscribe([&](const ReminderScheduler::DueGroups&) {
    std::lock_guard lock(mu);
    ++events;
    cv.notify_all();
  });
  s.Configure(true, 5);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return events > 0; }));
  lock.unlock();
  s.Stop();
}

}  // namespace
}  // namespace quelo
