/*
 * Checks how due reminders become notifications and how the answers to them flow back into the
 * reminder store and the window. Most tests send calls through the fixture's service into a fake
 * center, then read what that center holds as delivered or pending. Digests are posted at once,
 * while reminders are planned ahead as requests that a later plan is compared with and replaces
 * where it differs. Time comes from a fake clock, so the tests move it explicitly and poll where a
 * timer thread has to react. Closing the service ends posting and scheduling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "notify/desktop_services.h"
#include "notify/notification_texts.h"
#include "tests/notify/notify_fixture.h"
#include "util/text.h"

namespace quelo::testing {
namespace {

namespace texts = notification_texts;

// Joins count copies of the piece. The count is of pieces, not bytes, which lets the tests build
// text of an exact number of code points.
std::string Repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Numbers ids and titles from 0, so GroupOf(3) holds "Item 0" to "Item 2". The ids do not depend
// on title_lead: two groups built here both contain "id-0".
DueReminderGroup GroupOf(int count, std::string_view title_lead = "Item ") {
  DueReminderGroup group;
  group.Tag = "work";
  for (int i = 0; i < count; ++i) {
    DueReminder reminder;
    reminder.Item.Id = "id-" + std::to_string(i);
    reminder.Item.Title = std::string(title_lead) + std::to_string(i);
    group.Items.push_back(std::move(reminder));
  }
  return group;
}

// Counts the separators and adds one, which fits a body without a trailing newline. An empty body
// would count as one line.
int LineCount(const std::string& body) { return static_cast<int>(std::count(body.begin(), body.end(), '\n')) + 1; }

TEST(ShortenLineTest, CutsOnCodePointsAndKeepsOneLine) {
  const std::string cjk42 = Repeat("记", 42);
  // These 42 characters take 168 bytes and 84 UTF-16 units, yet must pass a limit of 42 uncut.
  // Counting either of those units instead of code points would fail here.
  const std::string emoji42 = Repeat("\xF0\x9F\x98\x80", 42);  // U+1F600, two UTF-16 units each
  struct Case {
    std::optional<std::string> in;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {"  padded\t", "padded"},
      {cjk42, cjk42},
      {cjk42 + "多", cjk42 + std::string(texts::ShortenSuffix)},
      {emoji42, emoji42},
      {emoji42 + "\xF0\x9F\x98\x80", emoji42 + std::string(texts::ShortenSuffix)},
      {"one\ntwo\r\nthree", "one two  three"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    // A text of 43 code points keeps its first 42 and gains the suffix. Carriage return and line
    // feed are replaced one by one, so "\r\n" leaves two spaces, and an invalid byte turns into
    // the replacement character U+FFFD.
    EXPECT_EQ(NotificationService::ShortenLine(c.in, 42), c.want) << c.in.value_or("(none)");
  }
}

TEST(DigestTest, SixLinesAtMostThenTheCountOfTheRest) {
  struct Case {
    int entries;
    int lines;
    std::string tail;
  } cases[] = {{6, 6, "\u2022 Item 5"}, {7, 7, "\n+1 more"}, {10, 7, "\n+4 more"}};
  for (const auto& c : cases) {
    // Up to six entries get a line of their own. With 10 entries the body has 6 item lines and one
    // closing line for the other 10 - 6 = 4, so 7 lines. The title still names the full 10.
    const std::string body = NotificationService::BuildDigestBody(GroupOf(c.entries).Items);
    EXPECT_EQ(LineCount(body), c.lines) << c.entries;
    EXPECT_TRUE(text::EndsWith(body, c.tail)) << body;
    EXPECT_EQ(NotificationService::BuildDigestTitle(c.entries), "Review " + std::to_string(c.entries) + " due");
  }
}

TEST_F(NotifyTest, DigestIsPostedAtOnceWithTheFirstItemAndFollowUpLines) {
  auto group = GroupOf(3);
  // A follow-up takes the place of the title in the digest line, and its line break becomes a
  // space. Otherwise one entry would spread over two lines and upset the line limit.
  group.Items[1].Item.FollowUp = "call\nback";  // the separator never splits a line
  DueReminderGroup second;
  second.Tag = "home";
  second.Items = GroupOf(1, "Other ").Items;
  // Both groups flow into one notification: 3 + 1 = 4 items in the title, with the lines in group
  // order and no tags.
  const auto id = service_->PostDigest({group, second});
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with(texts::DigestPrefix));
  const auto delivered = center_->DeliveredNotifications();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].Content.Title, "Review 4 due");
  EXPECT_EQ(delivered[0].Content.Body, "\u2022 Item 0\n\u2022 call back\n\u2022 Item 2\n\u2022 Other 0");
  // A notification carries a single item id, so a digest of several items names the first one.
  EXPECT_EQ(delivered[0].Content.UserInfo.at(std::string(texts::ItemIdKey)), "id-0");
  EXPECT_EQ(delivered[0].Content.CategoryId, texts::CategoryId);

  // An empty digest returns no id and leaves the center untouched.
  EXPECT_FALSE(service_->PostDigest({}));
  EXPECT_EQ(center_->DeliveredNotifications().size(), 1u);
}

TEST_F(NotifyTest, CategoryHasTheTwoActionsAndPermissionIsAskedOnce) {
  const auto categories = center_->Categories();
  ASSERT_EQ(categories.size(), 1u);
  ASSERT_EQ(categories[0].Actions.size(), 2u);
  EXPECT_EQ(categories[0].Actions[0].Id, texts::CompleteActionId);
  EXPECT_TRUE(categories[0].Actions[0].Foreground);
  EXPECT_EQ(categories[0].Actions[1].Id, texts::PostponeActionId);
  // Postponing works in the background, while completing brings the program forward.
  EXPECT_FALSE(categories[0].Actions[1].Foreground);

  std::vector<NotificationAuthorization> seen;
  service_->AuthorizationChanged.Subscribe([&](NotificationAuthorization status) { seen.push_back(status); });
  center_->SetGrant(false);
  service_->RequestAuthorization();
  // The center would now agree, so a second request would show up as a granted status. The count
  // of 1 and the single denied event prove that none was made.
  center_->SetGrant(true);
  service_->RequestAuthorization();  // a refusal is not asked again
  EXPECT_EQ(center_->AuthorizationRequests(), 1);
  EXPECT_EQ(seen, std::vector<NotificationAuthorization>{NotificationAuthorization::kDenied});
}

TEST_F(NotifyTest, InFrontNotificationsShowAsBannerAndInTheListWithSound) {
  // Collects how each delivered notification was presented, in order of delivery.
  const auto presentations = [](FakeNotificationCenter& center) {
    std::vector<uint32_t> seen;
    for (const auto& shown : center.DeliveredNotifications()) seen.push_back(shown.Presentation);
    return seen;
  };
  // A center nobody configured shows nothing while the program is in front.
  FakeNotificationCenter bare(clock_);
  bare.SetInFront(true);
  NotificationRequest request;
  request.Identifier = "x";
  ASSERT_TRUE(bare.Add(request, nullptr));
  EXPECT_EQ(presentations(bare), std::vector<uint32_t>{0});

  // The service answers banner, list and sound (26), no badge.
  center_->SetInFront(true);
  ASSERT_TRUE(service_->PostDigest({GroupOf(1)}));
  center_->SetInFront(false);
  ASSERT_TRUE(service_->PostDigest({GroupOf(1)}));
  // The handler's answer counts for the first digest alone. The second arrived while the program
  // was not in front and is marked as presented in the background.
  EXPECT_EQ(presentations(*center_), (std::vector<uint32_t>{26, kPresentInBackground}));
}

TEST_F(NotifyTest, TestNotificationIsCheckedSevenSecondsLater) {
  // An ordinary digest goes first, so that the check has to tell the test notification from
  // another delivered one: 2 delivered, 1 of them the test.
  service_->PostDigest({GroupOf(1)});
  service_->PostPresetNotification();
  const auto pending = center_->PendingRequests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Identifier, texts::TestRequestId);
  EXPECT_DOUBLE_EQ(*pending[0].DelaySeconds, 3.0);

  // The check's timer is asleep on its 7 s deadline before the time moves.
  clock_.Advance(std::chrono::seconds(3), 1);
  // The 3 s delay has passed, and the notification has to be delivered before the check counts at
  // 7 s.
  center_->DeliverDue();
  clock_.Advance(std::chrono::milliseconds(3999));
  // The clock stands at 3 + 3.999 = 6.999 s. Waiting until the timer sleeps again makes the
  // missing log line meaningful, since the timer has then seen the new time and not fired.
  ASSERT_TRUE(clock_.WaitForBlocked());
  EXPECT_EQ(LogText().find("Test notification check"), std::string::npos);
  clock_.Advance(std::chrono::milliseconds(1));
  // The last millisecond reaches 7 s, but the line is written by the timer's thread, so the test
  // polls for it.
  ASSERT_TRUE(Eventually([&] {
    return LogText().find("Test notification check: 2 delivered, 1 of them the test notification") !=
           std::string::npos;
  }));
}

// Spaces the notices one minute apart, the first at first_lead from now, with ids "n0", "n1" and
// so on in order of time.
std::vector<ReminderNotice> Notices(const UtcTime now, int count, std::chrono::seconds first_lead) {
  std::vector<ReminderNotice> notices;
  for (int i = 0; i < count; ++i) {
    notices.push_back({"n" + std::to_string(i), "Sub", "Body", now + first_lead + std::chrono::minutes(i)});
  }
  return notices;
}

TEST_F(NotifyTest, SchedulesTheFirstSixtyNoticesMoreThanASecondAhead) {
  const UtcTime now = clock_.Now();
  auto notices = Notices(now, 75, std::chrono::seconds(60));
  notices[0].DueAt = now + std::chrono::milliseconds(500);
  // Exactly one second ahead is still too close, because the lead must be greater than a second.
  notices[1].DueAt = now + std::chrono::seconds(1);
  notices[2].DueAt = now + std::chrono::seconds(2);
  ASSERT_TRUE(service_->ScheduleReminders(notices));
  const auto pending = center_->PendingRequests();
  ASSERT_EQ(pending.size(), 60u);  // the two within a second are skipped, the next 60 scheduled
  EXPECT_EQ(pending[0].Identifier, "remind-n2");
  EXPECT_DOUBLE_EQ(*pending[0].DelaySeconds, 2.0);
  // Skipped notices do not use up places. Of the 73 left, n2 to n61 fill the 60 places and n62 to
  // n74 are not scheduled.
  EXPECT_EQ(pending.back().Identifier, "remind-n61");
  // The request identifier has the "remind-" prefix, while the user info keeps the bare item id
  // that the answer handling needs.
  EXPECT_EQ(pending[0].Content.UserInfo.at(std::string(texts::ItemIdKey)), "n2");
  EXPECT_EQ(pending[0].Content.Subtitle, "Sub");
}

TEST_F(NotifyTest, ReplacementRemovesOnlyReminderRequestsAndLeavesAnUnchangedPlanAlone) {
  const UtcTime now = clock_.Now();
  // These requests belong to others. Replacement recognises its own by the "remind-" prefix and
  // must leave these three pending.
  for (const std::string& id : {std::string("quelo-due-later"), std::string(texts::TestRequestId), std::string("other")}) {
    NotificationRequest foreign;
    foreign.Identifier = id;
    foreign.DelaySeconds = 600;
    ASSERT_TRUE(center_->Add(foreign, nullptr));
  }
  NotificationRequest stale;
  // Has the reminder prefix but matches no notice in the new plan, so it counts as left over from
  // an earlier one.
  stale.Identifier = "remind-gone";
  stale.DelaySeconds = 600;
  ASSERT_TRUE(center_->Add(stale, nullptr));

  auto notices = Notices(now, 3, std::chrono::seconds(60));
  service_->ScheduleReminders(notices);
  // The three foreign requests plus the three new reminders.
  EXPECT_EQ(center_->PendingRequests().size(), 6u);
  EXPECT_EQ(center_->RemovedPendingCount(), 1);  // only "remind-gone"
  const int adds = center_->AddCalls();

  service_->ScheduleReminders(notices);  // the same plan: nothing re-added
  EXPECT_EQ(center_->AddCalls(), adds);
  EXPECT_EQ(center_->RemovedPendingCount(), 1);

  notices[1].Body = "Changed";
  service_->ScheduleReminders(notices);  // one changed notice: only that one
  // The plan is compared by content, not just by identifier: a new body removes the old request
  // and adds one in its place, which takes the removals from 1 to 2.
  EXPECT_EQ(center_->AddCalls(), adds + 1);
  EXPECT_EQ(center_->RemovedPendingCount(), 2);

  // No item is planned in the store here, so the plan rebuilt from it is empty. The three
  // reminders go and the foreign requests stay.
  service_->RefreshPending();
  std::vector<std::string> left;
  for (const auto& request : center_->PendingRequests()) left.push_back(request.Identifier);
  EXPECT_EQ(left, (std::vector<std::string>{"quelo-due-later", std::string(texts::TestRequestId), "other"}));
}

// A center whose pending query runs a hook first (another replacement
// arriving meanwhile) or fails.
class HookedCenter final : public NotificationCenter {
 public:
  // Shares ownership of the inner center, so a test can inspect the same center directly while the
  // service talks to this wrapper.
  explicit HookedCenter(std::shared_ptr<FakeNotificationCenter> inner) : inner_(std::move(inner)) {}
  void SetCategories(std::vector<NotificationCategory> c) override { inner_->SetCategories(std::move(c)); }
  bool RequestAuthorization(std::string* e) override { return inner_->RequestAuthorization(e); }
  NotificationSettings GetSettings() override { return inner_->GetSettings(); }
  bool Add(const NotificationRequest& r, std::string* e) override { return inner_->Add(r, e); }
  std::vector<NotificationRequest> PendingRequests() override {
    if (hook) {
      const auto once = std::move(hook);  // runs once
      // Cleared before the call because the hook may lead back into this method. A moved-from
      // std::function has an unspecified state, so the move alone would not guarantee that it is
      // empty.
      hook = nullptr;
      once();
    }
    if (fail) throw std::runtime_error("pending query failed");
    return inner_->PendingRequests();
  }
  std::vector<DeliveredNotification> DeliveredNotifications() override { return inner_->DeliveredNotifications(); }
  void RemovePending(const std::vector<std::string>& ids) override { inner_->RemovePending(ids); }
  void RemoveDelivered(const std::vector<std::string>& ids) override { inner_->RemoveDelivered(ids); }
  void SetResponseHandler(ResponseHandler h) override { inner_->SetResponseHandler(std::move(h)); }
  void SetPresentationHandler(PresentationHandler h) override { inner_->SetPresentationHandler(std::move(h)); }
  void SetInFront(bool in_front) override { inner_->SetInFront(in_front); }
  void SetActivationHandler(ActivationHandler h) override { inner_->SetActivationHandler(std::move(h)); }

  std::function<void()> hook;
  // Stays in force for each query until a test resets it, unlike the hook.
  bool fail = false;

 private:
  std::shared_ptr<FakeNotificationCenter> inner_;
};

TEST_F(NotifyTest, OverlappingReplacementIsDroppedAndTheFlagClearsOnFailure) {
  auto hooked = std::make_shared<HookedCenter>(center_);
  NotificationServiceOptions options;
  options.clock = &clock_;
  NotificationService service(hooked, options);
  const auto notices = Notices(clock_.Now(), 2, std::chrono::seconds(60));
  std::optional<bool> inner_ran;
  hooked->hook = [&] {
    // Runs while the outer replacement is inside its pending query, which is the moment a second
    // one has to be turned away.
    inner_ran = service.ScheduleReminders(notices);
  };
  EXPECT_TRUE(service.ScheduleReminders(notices));
  // Comparing the optional with false also proves that the hook ran, since an unset value would
  // not be equal.
  EXPECT_EQ(inner_ran, false);
  EXPECT_EQ(center_->PendingRequests().size(), 2u);

  hooked->fail = true;
  // True says that the replacement was started, not that it succeeded. The error is caught and
  // logged, and the caller sees no exception.
  EXPECT_TRUE(service.ScheduleReminders(notices));
  EXPECT_NE(LogText().find("pending query failed"), std::string::npos);
  hooked->fail = false;
  EXPECT_TRUE(service.ScheduleReminders(notices));  // not blocked by the failure
  // The first, the failed and the last call count. The nested one that was turned away does not.
  EXPECT_EQ(service.ReplacementsRun(), 3);
}

TEST_F(NotifyTest, CompleteActionCompletesTheItemsReminderInTheStore) {
  AddItem("a", "", "ask about it");
  AddItem("b");
  // Both reminders are due, so the answer for "a" must be matched by item id and leave "b" open.
  PlanAt("a", -std::chrono::minutes(5));
  PlanAt("b", -std::chrono::minutes(5));
  int refreshes = 0;
  service_->SetRefresh([&] { ++refreshes; });

  NotificationRequest answered;
  answered.Content.UserInfo[std::string(texts::ItemIdKey)] = "a";
  ASSERT_TRUE(center_->Respond(std::string(texts::CompleteActionId), answered));
  ASSERT_TRUE(scheduler_->GetState("a"));
  EXPECT_TRUE(scheduler_->GetState("a")->CompletedAt);
  // Completing also clears the follow-up text stored with the item, not just the reminder state.
  EXPECT_FALSE(repo_->GetById("a")->FollowUp);
  EXPECT_FALSE(scheduler_->GetState("b")->CompletedAt);
  EXPECT_EQ(refreshes, 1);
  // "b" is still due: a digest of it was posted.
  ASSERT_EQ(center_->DeliveredNotifications().size(), 1u);
  EXPECT_EQ(center_->DeliveredNotifications()[0].Content.Title, "Review 1 due");

  // Without an item id the complete action does nothing.
  ASSERT_TRUE(center_->Respond(std::string(texts::CompleteActionId), NotificationRequest{}));
  EXPECT_EQ(refreshes, 1);
}

TEST_F(NotifyTest, PostponeActionSnoozesOnlyTheDueReminders) {
  AddItem("due");
  AddItem("later");
  // Has an item but no reminder plan, to show that postponing does not create one.
  AddItem("unplanned");
  PlanAt("due", -std::chrono::minutes(1));
  PlanAt("later", std::chrono::hours(3));
  int refreshes = 0;
  service_->SetRefresh([&] { ++refreshes; });

  // The answer names no item, because postponing applies to the due reminders as a whole.
  ASSERT_TRUE(center_->Respond(std::string(texts::PostponeActionId), NotificationRequest{}));
  const auto due = scheduler_->GetState("due");
  ASSERT_TRUE(due && due->SnoozedUntil);
  // The snooze counts from the moment of the answer, not from the time the reminder was due.
  EXPECT_EQ(*due->SnoozedUntil, clock_.Now() + std::chrono::minutes(10));
  EXPECT_FALSE(scheduler_->GetState("later")->SnoozedUntil);
  EXPECT_FALSE(scheduler_->GetState("unplanned"));  // no row made for it
  EXPECT_EQ(refreshes, 1);
  EXPECT_NE(LogText().find("Snoozed 10m: 1"), std::string::npos);

  // Nothing due: nothing changes, nothing is refreshed or logged.
  const std::string log = LogText();
  service_->PostponeDueReminders(10);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(LogText(), log);
}

TEST_F(NotifyTest, AClickOrTheForegroundActionBringsTheWindowToTheFront) {
  auto center = std::make_shared<FakeNotificationCenter>(clock_);
  DesktopServicesOptions options;
  options.clock = &clock_;
  options.center = center;
  options.handover_path = "";
  std::atomic<int> raised{0};
  options.bring_to_front = [&] { ++raised; };
  NotificationRequest digest;
  digest.Identifier = "quelo-due-1";
  digest.Content.CategoryId = std::string(texts::CategoryId);
  {
    DesktopServices desktop(options);
    // The expected number is a running total: the first two actions raise the window once each,
    // and the last two leave it at 2.
    struct Case {
      std::string action;
      int raised;
    } cases[] = {
        {NotificationCenter::DefaultActionId, 1},   // a click on the notification
        {std::string(texts::CompleteActionId), 2},  // the first action: foreground
        {std::string(texts::PostponeActionId), 2},
        {NotificationCenter::DismissActionId, 2},
    };
    for (const auto& c : cases) {
      // The answer is accepted for each action in the table, whether or not it raises the window.
      EXPECT_TRUE(center->Respond(c.action, digest));
      EXPECT_EQ(raised.load(), c.raised) << c.action;
    }
  }
  // Once the services are gone nothing is raised.
  center->Respond(NotificationCenter::DefaultActionId, digest);
  // The center outlives the desktop services, so an answer can still arrive after they are
  // destroyed. The count staying at 2 shows that it no longer reaches the callback.
  EXPECT_EQ(raised.load(), 2);
}

TEST_F(NotifyTest, ReminderOperationsWithoutASchedulerDoNothing) {
  NotificationServiceOptions options;
  options.clock = &clock_;
  // The scheduler is obtained through a function that may return null, for instance when no store
  // is open. The operations must then return before they refresh or post.
  options.scheduler = [] { return std::shared_ptr<ReminderScheduler>(); };
  NotificationService service(center_, options);
  int refreshes = 0;
  service.SetRefresh([&] { ++refreshes; });
  service.CompleteItemReminder("a");
  service.PostponeDueReminders(10);
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(center_->DeliveredNotifications().empty());
}

// Once shutdown has started nothing is announced: no digest, no reminder,
// no test notification.
TEST_F(NotifyTest, NothingIsPostedOrScheduledAfterClose) {
  service_->Close();
  EXPECT_FALSE(service_->PostDigest({GroupOf(2)}));
  EXPECT_FALSE(service_->ScheduleReminders(Notices(clock_.Now(), 3, std::chrono::seconds(60))));
  service_->PostPresetNotification();
  // Counting the calls, not just the resulting lists, shows that the closed service did not even
  // try to add a request.
  EXPECT_EQ(center_->AddCalls(), 0);
  EXPECT_TRUE(center_->DeliveredNotifications().empty());
  EXPECT_TRUE(center_->PendingRequests().empty());
}

}  // namespace
}  // namespace quelo::testing
