/*
 * Runs the cancellation, thread pool, timer and event classes on real threads and checks what
 * their callers rely on. Atomics, promises and short sleeps bring the threads to a known point
 * before each check. Much of it concerns endings: waiting on a group, stopping or destroying a
 * timer, and unsubscribing a handler must each leave no callback running that could still touch
 * the caller's locals. Many callbacks capture those locals by reference, so the order of waiting,
 * releasing and joining matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/cancellation.h"
#include "util/scheduler.h"
#include "util/thread_pool.h"

namespace quelo {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTest, TellsTheCallersCancelFromADeadline) {
  CancellationSource caller;
  const CancellationToken call = caller.Token().WithTimeout(20ms);
  EXPECT_FALSE(call.IsCancelled());
  EXPECT_TRUE(call.WaitFor(5s));  // wakes at the deadline, not after 5 s
  EXPECT_EQ(call.Reason(), CancelReason::kDeadline);
  // The deadline belongs to the derived token alone; cancellation passes from parent to child, not
  // back.
  EXPECT_FALSE(caller.IsCancelled());

  CancellationSource caller2;
  const CancellationToken call2 = caller2.Token().WithTimeout(1h);
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    caller2.Cancel();
  });
  EXPECT_TRUE(call2.WaitFor(5s));  // the parent's cancel wakes the child
  canceller.join();
  EXPECT_EQ(call2.Reason(), CancelReason::kCancelled);
  try {
    call2.ThrowIfCancelled();
    FAIL();
  } catch (const OperationCanceled& e) {
    EXPECT_EQ(e.reason(), CancelReason::kCancelled);
  }
  EXPECT_FALSE(CancellationToken::None().IsCancelled());
}

TEST(CancellationTest, LinkingToACancelledParentCancelsAtOnce) {
  CancellationSource parent;
  parent.Cancel();
  CancellationSource child(parent.Token());
  EXPECT_TRUE(child.IsCancelled());
  // The one-hour deadline cannot have passed, so the reason has to come from the parent, through
  // two links.
  EXPECT_EQ(child.Token().WithTimeout(1h).Reason(), CancelReason::kCancelled);
}

TEST(ThreadPoolTest, TaskGroupWaitsAndFailuresDoNotKillWorkers) {
  ThreadPool pool(4);
  std::atomic<int> done{0};
  {
    TaskGroup group(pool);
    for (int i = 0; i < 50; ++i) {
      group.Post([&, i] {
        // Tasks 0, 10, 20, 30 and 40 throw before they reach the counter, which leaves 45 of the
        // 50 to count.
        if (i % 10 == 0) throw std::runtime_error("boom");
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
    group.Wait();
    EXPECT_EQ(done.load(), 45);
  }
  pool.Shutdown();
  EXPECT_FALSE(pool.Post([] {}));
}

TEST(ThreadPoolTest, TaskGroupReleasesCapturesBeforeCountingTheTaskDone) {
  // What a task captured is released while the group still counts it, so
  // an owner that waited may free what those captures point into.
  struct Capture {
    TaskGroup* group;
    std::atomic<std::size_t>* pending_at_release;
    ~Capture() { pending_at_release->store(group->Pending()); }
  };
  ThreadPool pool(2);
  TaskGroup group(pool);
  for (const bool throws : {false, true}) {
    // 99 is neither 0 nor 1, so a destructor that had not run by the end of the wait would show up
    // too.
    std::atomic<std::size_t> pending_at_release{99};
    // The pointer is moved into the task, so no reference stays here and the destructor runs when
    // the pool lets go of the task.
    auto capture = std::make_shared<Capture>(&group, &pending_at_release);
    group.Post([capture = std::move(capture), throws] {
      if (throws) throw std::runtime_error("boom");
    });
    group.Wait();
    EXPECT_EQ(pending_at_release.load(), 1u) << "throws=" << throws;
  }
}

TEST(ThreadPoolTest, BlockingTasksDoNotStarveOthers) {
  ThreadPool pool(8);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // These hold four of the eight workers until the gate opens; the next task must still find a
  // free one.
  for (int i = 0; i < 4; ++i) pool.Post([gate] { gate.wait(); });
  std::promise<void> ran;
  pool.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

TEST(SchedulerTest, PeriodicTimerStopsAndDoesNotOverlap) {
  std::atomic<int> ticks{0}, inside{0}, overlaps{0};
  {
    Timer timer;
    timer.StartPeriodic(1ms, 1ms, [&] {
      if (++inside > 1) ++overlaps;
      // The callback outlasts its 1 ms period, so a tick started on schedule would find the
      // previous one still inside.
      std::this_thread::sleep_for(3ms);
      --inside;
      ++ticks;
    });
    while (ticks < 5) std::this_thread::sleep_for(1ms);
    timer.Stop();
    const int after_stop = ticks;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), after_stop);
  }
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(SchedulerTest, DebounceKeepsOnlyTheLastRequest) {
  std::atomic<int> value{0}, calls{0};
  Debouncer debouncer;
  for (int i = 1; i <= 5; ++i) {
    // The index is captured by value, so the stored value tells which of the five requests ran.
    debouncer.Trigger(30ms, [&, i] {
      value = i;
      ++calls;
    });
  }
  EXPECT_TRUE(debouncer.IsPending());
  while (calls == 0) std::this_thread::sleep_for(1ms);
  // Longer than the 30 ms delay, so an earlier request that was still alive would have run and
  // raised the count.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(value.load(), 5);
  debouncer.Trigger(1h, [&] { ++calls; });
  debouncer.Cancel();
  EXPECT_FALSE(debouncer.IsPending());
}

// The loop leaves the scope only once the callback has started, so the destructor cannot just drop
// a pending call: it has to sit out the 30 ms sleep for the flag to be set.
TEST(SchedulerTest, DestroyedTimerWaitsForItsRunningCallback) {
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};
  {
    Timer timer;
    timer.StartOnce(0ms, [&] {
      started = true;
      std::this_thread::sleep_for(30ms);
      finished = true;
    });
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace quelo

#include "util/event.h"

namespace quelo {
namespace {

TEST(EventTest, RaisesInOrderAndHandlerFailuresReachTheRaiser) {
  Event<int> event;
  std::vector<int> seen;
  const auto first = event.Subscribe([&](int v) { seen.push_back(v); });
  event.Subscribe([&](int v) {
    if (v < 0) throw std::runtime_error("negative");
    seen.push_back(v * 10);
  });
  event.Raise(1);
  EXPECT_EQ(seen, (std::vector<int>{1, 10}));
  EXPECT_THROW(event.Raise(-1), std::runtime_error);
  event.Unsubscribe(first);
  // The first handler had already stored -1 before the second one threw.
  seen.clear();
  event.Raise(2);
  EXPECT_EQ(seen, (std::vector<int>{20}));
}

// An owner that unsubscribes before destroying what its handler reaches
// must not see the handler still running on another thread afterwards.
TEST(EventTest, UnsubscribeAndWaitReturnsOnceARunningCallEnds) {
  Event<int> event;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  const auto id = event.Subscribe([&](int) {
    entered.set_value();
    released.wait();
    finished = true;
  });
  std::thread raiser([&] { event.Raise(1); });
  entered.get_future().wait();
  std::thread unsubscriber([&] {
    event.UnsubscribeAndWait(id);
    // Checked right after the call returns; the flag is set only after the gate opens, so an early
    // return would find it false.
    EXPECT_TRUE(finished.load());
  });
  std::this_thread::sleep_for(20ms);  // lets the unsubscriber reach its wait
  release.set_value();
  unsubscriber.join();
  raiser.join();

  // A handler may unsubscribe itself, and one unsubscribed during a raise
  // is not called by it.
  Event<int> self;
  std::vector<int> seen;
  // Both ids are declared ahead of the handlers because the first handler reads them by reference;
  // they are filled in by the time of the first raise.
  uint64_t second = 0;
  uint64_t first = 0;
  first = self.Subscribe([&](int v) {
    seen.push_back(v);
    // This runs inside the very call it would wait for, so waiting here would never end.
    self.UnsubscribeAndWait(first);
    self.Unsubscribe(second);
  });
  second = self.Subscribe([&](int v) { seen.push_back(v * 10); });
  self.Raise(3);
  self.Raise(4);
  // A 30 would mean the second handler still ran in the first raise, a 4 that the first handler
  // outlived its own removal.
  EXPECT_EQ(seen, (std::vector<int>{3}));
}

}  // namespace
}  // namespace quelo
