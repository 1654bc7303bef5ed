/*
 * SetUp starts the AI fake first, then publishes the settings and the session, builds the capture
 * service and hangs the recall engine, the scheduler and the API on it. A test adds rules with
 * Reply and sends requests straight into HandleRequest, with no socket on the API side. AI calls
 * do go over HTTP, to a handler that records the prompt and looks up the rule on the fake server's
 * thread. Settings, services and session are static state outside the fixture object, so TearDown
 * puts them back for the next test.
 */
#pragma once
// An in-process API over a temporary data directory for the conversation,
// digest, resurface, review and automatic-review tests: a fake clock, a
// fake AI service on 127.0.0.1 whose replies the test scripts, a capture
// service configured for it, a recall engine and a reminder scheduler on
// the fake clock (published, as start-up does), and a signed-in account.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "recall/recall_engine.h"
#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "store/sync_state_store.h"
#include "tests/api_routes/routes_fixture.h"
#include "tests/support/api_requests.h"
#include "tests/support/fake_ai_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "util/json.h"

namespace quelo::testing {

class FeaturesTest : public ::testing::Test {
 protected:
  // Nothing in the fixture listens on this port. It only has to be the same in the base URL and in
  // the requests.
  static constexpr int kPort = 5174;

  void SetUp() override {
    ai_.server().Post(R"(.*/chat/completions)", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string prompt = LastUserMessage(request.body);
      std::function<std::string(const std::string&)> script;
      {
        // The lock covers the recording and the lookup, not the script, which is copied out and
        // runs after the block. A script that waits, as one chat test's does, would otherwise
        // block Prompts and Reply in the test thread.
        std::lock_guard lock(mu_);
        prompts_.push_back(prompt);
        for (const auto& [match, reply] : replies_) {
          if (prompt.find(match) != std::string::npos) {
            script = reply;
            break;
          }
        }
      }
      response.set_content(ChatReply(script ? script(prompt) : std::string("I do not know.")), "application/json");
    });
    ai_.server().set_keep_alive_max_count(1);  // a quick stop at the end
    ai_.Start();

    AppServices::SetLogPath(dir_.File("app.log"));
    LocalDatabase::Initialize(DataDir());
    SetAiConfigured(true);
    AccountService::SetSession({kUser, "session-token", std::nullopt, std::nullopt});

    auto embedder = std::make_shared<WordEmbedder>();
    CaptureOptions options;
    options.embedder = embedder;
    capture_ = std::make_shared<CaptureService>(DataDir(), PublishedSettings(), options);
    capture_->Repository().SetScope(std::string(kUser));
    capture_->SyncState().SetScope(std::string(kUser));
    AppServices::SetCapture(capture_);
    // These pointers share ownership of the capture service but point at parts inside it. Holding
    // one keeps the whole service alive, and none of them deletes its part.
    items_ = std::shared_ptr<MemoryItemRepository>(capture_, &capture_->Repository());
    auto index = std::shared_ptr<VectorIndexStore>(capture_, &capture_->VectorIndex());
    ai_client_ = std::shared_ptr<AiChatClient>(capture_, &capture_->Ai());
    recall_ = std::make_shared<RecallEngine>(items_, index, ai_client_, embedder, &clock_);

    ReminderScheduler::Options scheduler_options;
    scheduler_options.clock = &clock_;
    scheduler_ = std::make_shared<ReminderScheduler>(items_, ai_client_, scheduler_options);
    AppServices::SetScheduler(scheduler_);
    MakeApi();
  }

  // The API goes first so that no request can start new work, then background tasks finish while
  // the AI fake still answers. The fake stops last. The check on capture_ covers a SetUp that
  // threw before creating it.
  void TearDown() override {
    api_.reset();
    if (capture_) capture_->WaitForBackgroundTasks();
    scheduler_.reset();
    recall_.reset();
    ai_client_.reset();
    items_.reset();
    capture_.reset();
    AppServices::ClearServices();
    AccountService::SetSession({});
    AppServices::SetSettings(std::make_shared<const AppSettings>());
    AppServices::SetLogPath("");
    ai_.Stop();
  }

  // Can be called again to get a new server over the same services and stored items. The old
  // server is destroyed before the new one is built.
  void MakeApi() {
    api_.reset();
    LocalApiServer::Dependencies dependencies;
    dependencies.capture = capture_;
    dependencies.recall = recall_;
    dependencies.items = items_;
    dependencies.ai = ai_client_;
    dependencies.clock = &clock_;
    api_ = std::make_unique<LocalApiServer>(std::move(dependencies));
    api_->SetBaseUrl("http://127.0.0.1:" + std::to_string(kPort) + "/");
  }

  // Not configured means an empty key; the URL still points at the fake, so a call made anyway
  // would show up in Prompts. `more` runs last and can override the values set here.
  void SetAiConfigured(bool configured, const std::function<void(AppSettings&)>& more = {}) {
    AppServices::UpdateSettings([&](AppSettings& settings) {
      settings.UseHostedService = false;
      settings.ApiKey = configured ? "test-key" : "";
      settings.ApiBaseUrl = ai_.BaseUrl();
      if (more) more(settings);
    });
  }

  // Chat replies by the request's last user message: the first rule whose
  // text it contains answers (a script gets the message). Without one the
  // fake answers "I do not know.".
  void Reply(const std::string& match, std::function<std::string(const std::string&)> script) {
    std::lock_guard lock(mu_);
    // Rules are tried in the order added, so a second rule for the same text has no effect until
    // ClearReplies removes the first.
    replies_.emplace_back(match, std::move(script));
  }
  void Reply(const std::string& match, const std::string& text) {
    Reply(match, [text](const std::string&) { return text; });
  }
  // Recorded prompts stay, so a test that counts calls after this compares with an earlier size.
  void ClearReplies() {
    std::lock_guard lock(mu_);
    replies_.clear();
  }
  std::vector<std::string> Prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }

  std::string DataDir() const { return dir_.File("data"); }

  ApiRequest Request(std::string method, std::string path, std::string body = "{}") const {
    return PassingRequest(*api_, kPort, std::move(method), std::move(path), std::move(body));
  }
  ApiResponse Send(const ApiRequest& request) { return api_->HandleRequest(request, CancellationToken()); }
  ApiResponse Get(const std::string& path) { return Send(Request("GET", path)); }
  ApiResponse Post(const std::string& path, const json::Json& body) { return Send(Request("POST", path, body.dump())); }
  // Sends the text unchanged, which lets a test post a body that is not JSON.
  ApiResponse PostRaw(const std::string& path, const std::string& body) { return Send(Request("POST", path, body)); }
  json::Json GetJson(const std::string& path) {
    const ApiResponse response = Get(path);
    EXPECT_EQ(response.StatusCode, 200) << response.Body;
    return BodyJson(response);
  }
  static std::string ErrorOf(const ApiResponse& response) {
    return BodyJson(response).value(std::string(kErrorProperty), std::string());
  }

  // Stores an item directly (no analysis), created `age` before now.
  MemoryItem Store(const std::string& title, const std::string& content = "note text",
                   std::chrono::microseconds age = std::chrono::microseconds(0),
                   const std::function<void(MemoryItem&)>& edit = {}) {
    MemoryItem item;
    // The counter belongs to the fixture object, so ids start at item-1 in each test and are not
    // reused after items are deleted.
    item.Id = "item-" + std::to_string(++counter_);
    item.Title = title;
    item.Content = content;
    // With the clock at 2026-03-18 12:00, an age of 30 hours gives 2026-03-17 06:00.
    item.CreatedAt = clock_.Now() - age;
    item.UpdatedAt = item.CreatedAt;
    // Runs after the defaults and before the save, so it can replace the times and the id as well
    // as add tags.
    if (edit) edit(item);
    items_->Save(item);
    return item;
  }

  static std::string LastUserMessage(const std::string& body) {
    // Parsing without exceptions turns a malformed body into a non-object, and the result is then
    // an empty prompt.
    const json::Json request = json::Json::parse(body, nullptr, false);
    std::string last;
    if (request.is_object() && request.contains("messages")) {
      for (const auto& message : request["messages"]) {
        if (message.value("role", "") == "user") last = message.value("content", "");
      }
    }
    return last;
  }

  TempDir dir_;
  // Declared before the engine, scheduler and API that are given its address, so it is destroyed
  // after them. Expected dates in the tests, such as the week 2026-03-12 to 2026-03-18, follow
  // from this moment.
  FakeClock clock_{UtcTime::FromCivil(2026, 3, 18, 12, 0, 0)};
  FakeHttpServer ai_;
  // Guards replies_ and prompts_, which the test thread and the fake server's thread both use.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> replies_;
  std::vector<std::string> prompts_;
  std::shared_ptr<CaptureService> capture_;
  std::shared_ptr<MemoryItemRepository> items_;
  std::shared_ptr<AiChatClient> ai_client_;
  std::shared_ptr<RecallEngine> recall_;
  std::shared_ptr<ReminderScheduler> scheduler_;
  std::unique_ptr<LocalApiServer> api_;
  int counter_ = 0;
};

}  // namespace quelo::testing
