/*
 * Checks how planned reminders become pending notifications: which ones are chosen, in what order,
 * how their text is cut, and when a refresh does no work. Reminders are planned through the
 * fixture's scheduler, a RefreshTimer turns them into requests, and the assertions read those back
 * from the fake notification center. Most tests call RefreshNow directly; the tick test instead
 * moves the fake clock and waits for the timer to react. Items, scope, scheduler and clock are
 * shared fixture state, so a change made between two refreshes is what the second one has to
 * notice.
 */
#include <gtest/gtest.h>

#include "notify/refresh_timer.h"
#include "tests/notify/notify_fixture.h"

namespace quelo::testing {
namespace {

class RefreshTimerTest : public NotifyTest {
 public:
  // Both callbacks read the fixture when called, not when the options are built. A timer that
  // already exists therefore sees a later SetScope or SetEnabled.
  RefreshTimerOptions Options() {
    RefreshTimerOptions options;
    options.scheduler = [this] { return scheduler_; };
    options.scope = [this] { return repo_->Scope(); };
    return options;
  }
  std::vector<std::string> PendingIds() {
    std::vector<std::string> ids;
    for (const auto& request : center_->PendingRequests()) ids.push_back(request.Identifier);
    return ids;
  }

  // Runs on the fixture's fake clock. As a member of the derived class it is destroyed before the
  // base's clock_, which it refers to.
  Scheduler timers_{clock_};
};

TEST_F(RefreshTimerTest, NoticesCarryFollowUpOrTitleAndSummaryOrContentCut) {
  UpcomingReminder plain{"a", "Title a", std::nullopt, "", "Content a", clock_.Now()};
  UpcomingReminder full{"b", "Title b", std::string(70, 'f'), std::string(130, 's'), "Content b", clock_.Now()};
  // Without a follow-up the title is used, and with an empty summary the content. The ellipsis
  // comes on top of the limit: 70 characters become 60 plus the ellipsis, 130 become 120 plus the
  // ellipsis.
  const auto notices = RefreshTimer::BuildNotices({plain, full});
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].Subtitle, "Title a");
  EXPECT_EQ(notices[0].Body, "Content a");
  EXPECT_EQ(notices[1].Subtitle, std::string(60, 'f') + "\u2026");
  EXPECT_EQ(notices[1].Body, std::string(120, 's') + "\u2026");
}

TEST_F(RefreshTimerTest, OfEightyUpcomingTheSixtyEarliestAreScheduledInOrder) {
  // Created newest first; due times run the other way.
  for (int i = 0; i < 80; ++i) {
    // Item i is i minutes old and due in 100 - i minutes, so i0 is due last, in 100 minutes, and
    // i79 first, in 21.
    AddItem("i" + std::to_string(i), "", std::nullopt, i);
    PlanAt("i" + std::to_string(i), std::chrono::minutes(100 - i));
  }
  PlanAt("i78", std::chrono::minutes(21));  // ties with i79: the newer item first
  AddItem("soon");
  // Half a second ahead is too close to be scheduled, while two seconds ahead is accepted and
  // comes first.
  PlanAt("soon", std::chrono::milliseconds(500));
  AddItem("two");
  PlanAt("two", std::chrono::seconds(2));
  AddItem("past");
  PlanAt("past", -std::chrono::minutes(1));
  AddItem("done");
  PlanAt("done", std::chrono::minutes(1));
  ASSERT_TRUE(scheduler_->MarkCompleted("done", "completed"));

  RefreshTimer refresh(*service_, timers_, Options());
  refresh.RefreshNow();
  const auto ids = PendingIds();
  ASSERT_EQ(ids.size(), 60u);
  EXPECT_EQ(ids[0], "remind-two");
  EXPECT_EQ(ids[1], "remind-i78");
  EXPECT_EQ(ids[2], "remind-i79");
  EXPECT_EQ(ids[3], "remind-i77");
  // 81 reminders qualify: the eighty plus "two". From index 3 on, index k holds i(80 - k), so
  // index 59 is i21 and the 21 latest, i20 down to i0, are left out.
  EXPECT_EQ(ids[59], "remind-i21");

  // Reminders off, or no scope: the pending reminders go.
  scheduler_->SetEnabled(false);
  refresh.RefreshNow();
  EXPECT_TRUE(center_->PendingRequests().empty());
  scheduler_->SetEnabled(true);
  refresh.RefreshNow();
  EXPECT_EQ(center_->PendingRequests().size(), 60u);
  repo_->SetScope(std::nullopt);
  refresh.RefreshNow();
  EXPECT_TRUE(center_->PendingRequests().empty());
}

TEST_F(RefreshTimerTest, TicksAfterFiveSecondsThenEveryFifteen) {
  AddItem("a");
  PlanAt("a", std::chrono::hours(1));
  RefreshTimer refresh(*service_, timers_, Options());
  refresh.Start();
  // Stops one millisecond short of the first tick, so the next single millisecond proves the exact
  // delay.
  clock_.Advance(std::chrono::milliseconds(4999), 1);
  ASSERT_TRUE(clock_.WaitForBlocked());
  EXPECT_EQ(refresh.Ticks(), 0);
  clock_.Advance(std::chrono::milliseconds(1), 1);
  ASSERT_TRUE(Eventually([&] { return refresh.Ticks() == 1; }));
  // Read as soon as the count reaches 1, so a tick may be counted only after its refresh has
  // finished.
  EXPECT_EQ(PendingIds(), std::vector<std::string>{"remind-a"});

  ASSERT_TRUE(clock_.WaitForBlocked());
  clock_.Advance(std::chrono::milliseconds(14999), 1);
  ASSERT_TRUE(clock_.WaitForBlocked());
  EXPECT_EQ(refresh.Ticks(), 1);
  clock_.Advance(std::chrono::milliseconds(1), 1);
  ASSERT_TRUE(Eventually([&] { return refresh.Ticks() == 2; }));
  const int adds = center_->AddCalls();
  clock_.Advance(std::chrono::seconds(15), 1);
  ASSERT_TRUE(Eventually([&] { return refresh.Ticks() == 3; }));
  EXPECT_EQ(center_->AddCalls(), adds);  // the plan did not change

  refresh.Stop();
  EXPECT_FALSE(refresh.IsRunning());
  // Thirty seconds would be two more periods for a running timer.
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(refresh.Ticks(), 3);
}

}  // namespace
}  // namespace quelo::testing

namespace quelo::testing {
namespace {

TEST_F(RefreshTimerTest, AnUnchangedPlanIsNotReadAgainUntilTheDataTimeOrPendingSetMoves) {
  AddItem("a");
  PlanAt("a", std::chrono::seconds(30));
  RefreshTimer refresh(*service_, timers_, Options());
  refresh.RefreshNow();
  refresh.RefreshNow();
  // The first refresh reads the plan and the second finds nothing changed, so just one is skipped.
  // The count stays at 1 below because each later refresh follows a change.
  EXPECT_EQ(refresh.Skipped(), 1);
  EXPECT_EQ(PendingIds(), std::vector<std::string>{"remind-a"});

  AddItem("b");
  PlanAt("b", std::chrono::minutes(5));  // a write: read again
  refresh.RefreshNow();
  EXPECT_EQ(refresh.Skipped(), 1);
  EXPECT_EQ(PendingIds(), (std::vector<std::string>{"remind-a", "remind-b"}));

  service_->RefreshPending();  // someone removed the pending reminders
  refresh.RefreshNow();
  EXPECT_EQ(PendingIds(), (std::vector<std::string>{"remind-a", "remind-b"}));

  // "a" is now due within the next second, and its title was just edited:
  // the plan is read again, and its pending notification, which no new one
  // could replace, stays as it is.
  clock_.Advance(std::chrono::milliseconds(29500));
  center_->DeliverDue();
  MemoryItem edited = *repo_->GetById("a");
  edited.Title = "Edited a";
  repo_->Save(edited);
  // The counters catch a removal followed by a new add, which would leave the list of ids looking
  // the same.
  const int adds = center_->AddCalls();
  const int removed = center_->RemovedPendingCount();
  refresh.RefreshNow();
  EXPECT_EQ(refresh.Skipped(), 1);
  EXPECT_EQ(PendingIds(), (std::vector<std::string>{"remind-a", "remind-b"}));
  EXPECT_EQ(center_->AddCalls(), adds);
  EXPECT_EQ(center_->RemovedPendingCount(), removed);
  // Completes the 30 seconds, so "a" is delivered exactly at its due time.
  clock_.Advance(std::chrono::milliseconds(500));
  center_->DeliverDue();
  ASSERT_EQ(center_->DeliveredNotifications().size(), 1u);
  EXPECT_EQ(center_->DeliveredNotifications()[0].Identifier, "remind-a");

  // Its time passed: the refresh leaves "b" alone.
  refresh.RefreshNow();
  EXPECT_EQ(PendingIds(), std::vector<std::string>{"remind-b"});
  EXPECT_EQ(center_->AddCalls(), adds);
}

}  // namespace
}  // namespace quelo::testing
