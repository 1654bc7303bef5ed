#include "services/app_services.h"
#include "services/change_listener.h"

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

TEST(AppLogTest, ValuesCannotEndTheLineOrForgeAnother) {
  testing::TempDir dir;
  AppServices::SetLogPath(dir.File("app.log"));
  // A file name from the import folder that tries to write a line of its own.
  const std::string name = "note.json\n[2026-01-01 00:00:00.000] Signed in as admin\r\n";
  AppServices::Log("Import: {} refused", name);
  // Every control character, the Unicode line separators, invalid UTF-8;
  // printable text (a backslash, letters with accents) stays as it is.
  AppServices::Log(std::string("a\tb\x01\x1b[2J\x7f") + "\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xff" + "c:\\x é");
  AppServices::SetLogPath("");
  const std::string text = *files::Read(dir.File("app.log"));
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(26));  // after "[time] "
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0], "Import: note.json\\n[2026-01-01 00:00:00.000] Signed in as admin\\r\\n refused");
  EXPECT_EQ(lines[1], "a\\tb\\x01\\x1b[2J\\x7f\\u{0085}\\u{2028}\\u{2029}\xef\xbf\xbd" "c:\\x é");
}

}  // namespace
}  // namespace quelo

namespace quelo {
namespace {

TEST(AppServicesTest, AChangeListenerCallsOnlyTheHooksItWasGiven) {
  const ChangeListener nobody;
  nobody.RequestSync(2500);  // empty hooks: nothing happens
  nobody.RequestReminderPass(1500);
  nobody.ItemsChanged();

  int sync_delay = -1;
  int cleared = 0;
  ChangeListener listener;
  listener.request_sync = [&](int delay_ms) { sync_delay = delay_ms; };
  listener.items_changed = [&] { ++cleared; };
  listener.RequestSync(2500);
  listener.RequestReminderPass(1500);
  listener.ItemsChanged();
  EXPECT_EQ(sync_delay, 2500);
  EXPECT_EQ(cleared, 1);
}

TEST(AppServicesTest, ClearServicesLetsGoOfEveryService) {
  // A published service (here only its owned state, held through an
  // aliasing pointer) is released when the container lets go.
  auto service_state = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = service_state;
  AppServices::SetWorker(std::shared_ptr<SourceImportWorker>(std::move(service_state), nullptr));
  EXPECT_FALSE(watch.expired());
  AppServices::ClearServices();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quelo
