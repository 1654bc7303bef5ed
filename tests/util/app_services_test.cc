#include "services/app_services.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo {
namespace {

TEST(AppLogTest, DroppedWithoutPathAndLostWhenUnwritable) {
  testing::TempDir dir;
  AppServices::SetLogPath("");
  AppServices::Log("before start-up");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  AppServices::SetLogPath(dir.File("gone/app.log"));
  AppServices::Log("no directory");  // must simply return
  AppServices::SetLogPath("");
}

TEST(AppLogTest, ConcurrentLinesStayWhole) {
  testing::TempDir dir;
  AppServices::SetLogPath(dir.File("app.log"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) AppServices::Log("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  AppServices::Log("");
  AppServices::SetLogPath("");
  std::istringstream in(*files::Read(dir.File("app.log")));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.front(), '[') << line;
    ASSERT_EQ(line.substr(24, 2), "] ") << line;  // "[yyyy-MM-dd HH:mm:ss.fff] "
  }
  EXPECT_EQ(count, 801);
}

}  // namespace
}  // namespace quelo

namespace quelo {

// Stand-ins for services the container only forward-declares.
class SyncClient : public SyncRequester {
 public:
  void RequestSync(int delay_ms) override { last_delay = delay_ms; }
  int last_delay = -1;
};

namespace {

TEST(AppServicesTest, LowerLayersReachPublishedServicesThroughTheirInterface) {
  AppServices::ResetServicesForTesting();
  AppServices::RequestSync(2500);  // nothing published: nothing happens
  AppServices::ClearRecallCache();
  AppServices::RequestReminderPass(1500);
  auto sync = std::make_shared<SyncClient>();
  AppServices::SetSync(sync);
  AppServices::RequestSync(2500);
  EXPECT_EQ(sync->last_delay, 2500);
  EXPECT_EQ(AppServices::Sync(), sync);
  AppServices::ResetServicesForTesting();
  EXPECT_EQ(AppServices::Sync(), nullptr);
}

}  // namespace
}  // namespace quelo
