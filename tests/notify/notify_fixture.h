#pragma once
// A fresh database with a repository scoped to one account, a reminder
// scheduler on a fake clock, a fake notification center and the
// notification service over them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "notify/notification_service.h"
#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_notification_center.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo::testing {

// Polls the condition for up to five real seconds.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class NotifyTest : public ::testing::Test {
 public:
  NotifyTest() {
    AppServices::SetLogPath(dir_.File("app.log"));
    LocalDatabase::Initialize(dir_.File("data"));
    repo_->SetScope("alice");
    ReminderSchedulerOptions options;
    options.clock = &clock_;
    auto ai = std::make_shared<AiChatClient>([settings = settings_] { return std::shared_ptr<const AppSettings>(settings); });
    scheduler_ = std::make_shared<ReminderScheduler>(repo_, ai, options);
    NotificationServiceOptions service_options;
    service_options.clock = &clock_;
    service_options.scheduler = [this] { return scheduler_; };
    service_ = std::make_unique<NotificationService>(center_, service_options);
    service_->Configure();
  }
  ~NotifyTest() override {
    service_.reset();
    scheduler_.reset();
    AppServices::SetLogPath("");
  }

  // An item of the scope, created `age` minutes before now.
  MemoryItem AddItem(const std::string& id, std::string title = "", std::optional<std::string> follow_up = {},
                     int age = 0) {
    MemoryItem item;
    item.Id = id;
    item.Title = title.empty() ? "Title " + id : std::move(title);
    item.FollowUp = std::move(follow_up);
    item.Content = "Content " + id;
    item.CreatedAt = clock_.Now() - std::chrono::minutes(age);
    item.UpdatedAt = item.CreatedAt;
    repo_->Save(item);
    return item;
  }
  // Plans the item's reminder at now + offset.
  void PlanAt(const std::string& id, std::chrono::microseconds offset) {
    ASSERT_TRUE(scheduler_->Reschedule(id, clock_.Now() + offset, 30, "planned: test"));
  }
  std::string LogText() const { return files::Read(dir_.File("app.log")).value_or(""); }

  TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<AppSettings> settings_ = std::make_shared<AppSettings>();
  std::shared_ptr<MemoryItemRepository> repo_ = std::make_shared<MemoryItemRepository>();
  std::shared_ptr<ReminderScheduler> scheduler_;
  std::shared_ptr<FakeNotificationCenter> center_ = std::make_shared<FakeNotificationCenter>(clock_);
  std::unique_ptr<NotificationService> service_;
};

}  // namespace quelo::testing
