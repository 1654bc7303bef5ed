// The services start-up builds on the capture service: the source import
// worker importing through it and the reminder scheduler over its
// repository and AI client.

#include <filesystem>

#include "import/source_import_worker.h"
#include "reminders/reminder_scheduler.h"
#include "tests/capture/capture_fixture.h"
#include "tests/support/fake_clock.h"

namespace quelo {
namespace {

class CaptureWiringTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    AccountService::SetSession({"alice", "token", std::nullopt, std::nullopt});
    Capture().Repository().SetScope("alice");
  }
};

TEST_F(CaptureWiringTest, ImportWorkerStoresDocumentsThroughCapture) {
  const std::string folder = dir_.File("inbox");
  std::filesystem::create_directories(folder);
  files::WriteAtomic(folder + "/groceries.txt", "Buy oat milk and coffee beans on Friday.", 0644);

  testing::FakeClock clock;
  SourceImportWorkerOptions options;
  options.clock = &clock;
  options.follow_up_delay = std::nullopt;
  SourceImportWorker worker(SharedCapture(), options);
  worker.SetProviders({std::make_shared<FolderSourceProvider>(folder, "*.txt", false, clock)});
  EXPECT_EQ(worker.RunOnceAsync({}), 0);  // a first look
  clock.Advance(SourceStableDelay);
  EXPECT_EQ(worker.RunOnceAsync({}), 1);
  EXPECT_EQ(worker.RunOnceAsync({}), 0);  // taken in already
  Capture().WaitForBackgroundTasks();

  const auto items = Capture().Repository().ListAll();
  ASSERT_EQ(items.size(), 1u);
  const MemoryItem& item = items[0];
  EXPECT_EQ(item.OwnerId, "alice");
  EXPECT_NE(item.Content.find("Buy oat milk"), std::string::npos);
  EXPECT_EQ(item.Source, "folder:" + folder);
  EXPECT_TRUE(Indexed(item.Id));
}

TEST_F(CaptureWiringTest, SchedulerBuiltFromCapturePlansItsItems) {
  SetChat(ReplyWith(500, "{}"));  // planning falls back to a fixed plan
  auto scheduler = std::make_shared<ReminderScheduler>(SharedCapture());
  EXPECT_EQ(scheduler->Repository().get(), &Capture().Repository());
  EXPECT_EQ(scheduler->Ai().get(), &Capture().Ai());

  std::optional<std::string> error;
  const auto item = Capture().ImportFile(std::string("Call the dentist"), std::nullopt, error);
  ASSERT_TRUE(item) << error.value_or("");
  Capture().WaitForBackgroundTasks();

  // The scheduler keeps the capture service alive on its own.
  const std::weak_ptr<CaptureService> weak = capture_;
  capture_.reset();
  ASSERT_FALSE(weak.expired());
  scheduler->RunNowAsync();
  const auto state = scheduler->GetState(item->Id);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->DueAt);
  scheduler.reset();
  EXPECT_TRUE(weak.expired());

  EXPECT_THROW(ReminderScheduler(std::shared_ptr<CaptureService>()), std::invalid_argument);
}

}  // namespace
}  // namespace quelo
