// The finisher of unfinished items on a fake clock: batches until none is
// left, retries after 1, 5 and 30 minutes and then every 3 hours while
// batches fail, starts over at once on RunNow, and never runs two passes
// at a time.

#include "capture/item_finisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "util/scheduler.h"
#include "util/thread_pool.h"

namespace quelo {
namespace {

using Batch = ItemFinisher::BatchResult;
using std::chrono::hours;
using std::chrono::minutes;

class ItemFinisherTest : public ::testing::Test {
 protected:
  // Each batch takes the next scripted result (none left once the script
  // is done) and counts how many batches run at once.
  Batch Next(const CancellationToken&) {
    const int now_running = ++running_;
    int seen = most_running_.load();
    while (now_running > seen && !most_running_.compare_exchange_weak(seen, now_running)) {
    }
    Batch result;
    {
      std::lock_guard lock(mu_);
      ++batches_;
      if (!script_.empty()) {
        result = script_.front();
        script_.pop_front();
      }
    }
    --running_;
    return result;
  }
  void Script(std::initializer_list<Batch> batches) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), batches);
  }
  int Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::optional<std::chrono::microseconds> PlannedIn() {
    const auto at = finisher_.NextPassAt();
    if (!at) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(*at - clock_.MonotonicNow());
  }

  static constexpr Batch kFailed{true, false};
  static constexpr Batch kMoreToDo{true, true};
  static constexpr Batch kDone{false, true};

  testing::FakeClock clock_;
  ThreadPool pool_{2};
  Scheduler scheduler_{clock_, pool_};
  std::mutex mu_;
  std::deque<Batch> script_;
  int batches_ = 0;
  std::atomic<int> running_{0};
  std::atomic<int> most_running_{0};
  // A pass's batch function as the finisher takes it.
  static ItemFinisher::StartPass EachPass(ItemFinisher::Batch batch) {
    return [batch] { return batch; };
  }

  ItemFinisher finisher_{EachPass([this](const CancellationToken& token) { return Next(token); }), scheduler_};
};

TEST_F(ItemFinisherTest, BatchesUntilNoneIsLeft) {
  Script({kMoreToDo, kMoreToDo, kDone});
  finisher_.RunNow();
  finisher_.AwaitPasses(1);
  EXPECT_EQ(Batches(), 3);
  EXPECT_FALSE(finisher_.NextPassAt());
}

TEST_F(ItemFinisherTest, FailedBatchesRetryWithGrowingDelaysAndRunNowStartsOver) {
  Script({kFailed, kFailed, kFailed, kFailed, kFailed});
  finisher_.RunNow();
  int passes = 1;
  for (const std::chrono::microseconds delay : {std::chrono::microseconds(minutes(1)),
                                                std::chrono::microseconds(minutes(5)),
                                                std::chrono::microseconds(minutes(30)),
                                                std::chrono::microseconds(hours(3))}) {
    finisher_.AwaitPasses(passes);
    ASSERT_EQ(PlannedIn(), delay);
    clock_.Advance(delay, 1);
    ++passes;
  }
  finisher_.AwaitPasses(passes);
  EXPECT_EQ(PlannedIn(), std::chrono::microseconds(hours(3)));
  EXPECT_EQ(Batches(), 5);

  // The AI service answers again: a pass at once, and the delays start over.
  Script({kFailed});
  finisher_.RunNow();
  finisher_.AwaitPasses(++passes);
  EXPECT_EQ(PlannedIn(), std::chrono::microseconds(minutes(1)));
  EXPECT_EQ(Batches(), 6);

  // Items left by a capture while a retry is planned change nothing.
  finisher_.RetryLater();
  EXPECT_EQ(PlannedIn(), std::chrono::microseconds(minutes(1)));
  clock_.Advance(minutes(1), 1);
  finisher_.AwaitPasses(++passes);  // the script is done: nothing left
  EXPECT_FALSE(finisher_.NextPassAt());
  EXPECT_EQ(most_running_.load(), 1);
}

TEST_F(ItemFinisherTest, RunNowDuringAPassRunsOneMoreAfterIt) {
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> entered{false};
  ItemFinisher finisher(EachPass([&](const CancellationToken& token) {
                          entered = true;
                          std::lock_guard wait(gate);
                          return Next(token);
                        }),
                        scheduler_);
  finisher.RunNow();
  while (!entered) std::this_thread::yield();
  finisher.RunNow();
  finisher.RunNow();
  hold.unlock();
  finisher.AwaitPasses(2);
  EXPECT_EQ(Batches(), 2);
  EXPECT_EQ(most_running_.load(), 1);
  EXPECT_FALSE(finisher.NextPassAt());
}

// Another account signs in during a pass: the pass, bound to the old one
// as it started, is cancelled, and one pass for the new account follows it.
TEST_F(ItemFinisherTest, RestartCancelsTheRunningPassAndRunsOneForTheNewAccount) {
  std::mutex m;
  std::condition_variable cv;
  std::string account = "alice";
  std::vector<std::string> passes;  // the account of each pass, as it started
  bool waiting = false;
  ItemFinisher finisher(
      [&]() -> ItemFinisher::Batch {
        std::lock_guard lock(m);
        passes.push_back(account);
        return [&, pass_account = account](const CancellationToken& token) {
          if (pass_account == "alice") {
            {
              std::lock_guard lock(m);
              waiting = true;
            }
            cv.notify_all();
            // Only the pass's cancellation ends this batch.
            while (!token.WaitFor(std::chrono::seconds(1))) {
            }
            token.ThrowIfCancelled();
          }
          return Next(token);
        };
      },
      scheduler_);
  finisher.RunNow();
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return waiting; });
    account = "bob";
  }
  finisher.Restart();
  finisher.AwaitPasses(2);
  std::lock_guard lock(m);
  EXPECT_EQ(passes, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(Batches(), 1);  // bob's; alice's ended by its cancellation
  EXPECT_EQ(most_running_.load(), 1);
  EXPECT_EQ(finisher.CompletedPasses(), 2);
  EXPECT_FALSE(finisher.NextPassAt());
}

}  // namespace
}  // namespace quelo
