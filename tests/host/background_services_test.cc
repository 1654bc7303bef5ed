// The program's background services: a reminder the scheduler plans shows
// in the due list of the running API, a file dropped into the import
// folder becomes an item, and shutdown stops them all.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>

#include "accounts/account_service.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "host/app_lifecycle.h"
#include "import/source_import_worker.h"
#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "tests/host/program_fixture.h"
#include "tests/http/http_test_client.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo::testing {
namespace {

using BackgroundServicesTest = ProgramTest;

// The JSON body of one API GET through the loopback server.
json::Json ApiGet(int port, const std::string& token, const std::string& path) {
  const std::string answer = Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                "\r\nX-Quelo-Token: " + token + "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  return json::Json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
}

TEST_F(BackgroundServicesTest, RemindersAndImportRunInTheProgram) {
  // No AI service: notes get the local analysis and the fixed first plan.
  const std::string data = dir_.File("data");
  files::EnsureDirectory(data);
  AppSettings settings;
  settings.UseHostedService = false;
  settings.ApiKey = "";
  SettingsFile::Save(settings, data);
  AppLifecycle::Initialize({data, 0});
  ASSERT_TRUE(AppLifecycle::IsReady()) << AppLifecycle::StartupError();
  AccountService::ApplyRemoteSession(AccountService::ServerUrl(),
                                     "token-9", "user-9", "nine", std::nullopt, std::nullopt);
  const auto api = AppServices::Api();
  const auto scheduler = AppServices::Scheduler();
  const auto worker = AppServices::Worker();
  ASSERT_TRUE(api && scheduler && worker);
  EXPECT_TRUE(scheduler->IsTimerActive());
  EXPECT_TRUE(worker->IsStarted());
  const int port = std::stoi(AppLifecycle::BaseUrl().substr(17));

  // A note planned by a pass (no AI service: the fixed plan, due at once).
  std::optional<std::string> error;
  const auto note = AppServices::Capture()->ImportFile(std::string("Water the plants"), std::nullopt, error);
  ASSERT_TRUE(note) << error.value_or("");
  AppServices::Capture()->WaitForBackgroundTasks();
  scheduler->RunNowAsync();
  const json::Json reviews = ApiGet(port, api->AccessToken(), "/api/reviews/due");
  // The pass announced it once and planned the next review.
  EXPECT_NE(reviews["lastRun"], nullptr);
  ASSERT_EQ(reviews["items"].size(), 1u);
  EXPECT_EQ(reviews["items"][0]["id"], note->Id);
  EXPECT_EQ(reviews["items"][0]["state"], "normal");
  EXPECT_EQ(reviews["items"][0]["count"], 1);
  EXPECT_NE(reviews["items"][0]["nextAt"], nullptr);

  // A text file dropped into the import folder becomes an item once it
  // has settled (two looks a few seconds apart). The test runs the passes
  // itself; the follow-up pass of the worker may take it in first.
  // Held by the handler too: a pass after this test's end finds it alive.
  struct Seen {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> status;
  };
  const auto seen = std::make_shared<Seen>();
  worker->Status.Subscribe([seen](const std::string& text) {
    std::lock_guard lock(seen->mu);
    seen->status.push_back(text);
    seen->changed.notify_all();
  });
  std::ofstream(data + "/import/groceries.txt") << "Buy rice, lentils and lemons.";
  const auto imported = [&seen] {
    return std::any_of(seen->status.begin(), seen->status.end(),
                       [](const std::string& s) { return s.find(": 1 documents, 1 new, 0 skipped") != s.npos; });
  };
  bool done = false;
  for (int pass = 0; pass < 60 && !done; ++pass) {
    worker->RunOnceAsync(CancellationToken());
    std::unique_lock lock(seen->mu);
    done = seen->changed.wait_for(lock, std::chrono::seconds(1), imported);
  }
  {
    std::lock_guard lock(seen->mu);
    EXPECT_TRUE(done) << ::testing::PrintToString(seen->status);
  }
  AppServices::Capture()->WaitForBackgroundTasks();
  const json::Json items = ApiGet(port, api->AccessToken(), "/api/items");
  EXPECT_EQ(items["total"], 2);

  AppLifecycle::Shutdown();
  EXPECT_FALSE(scheduler->IsTimerActive());
  EXPECT_FALSE(worker->IsStarted());
}

}  // namespace
}  // namespace quelo::testing
