// The settings routes and the sync status and sync-now routes of the local
// API, over a device of the sync tests' world.

#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "engine/ai_chat_client.h"
#include "tests/support/api_requests.h"
#include "tests/sync/sync_fixture.h"

namespace quelo::testing {
namespace {

constexpr int kPort = 5174;

class SettingsSyncRoutesTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    device_ = &MakeDevice("a");
    LocalApiServer::Dependencies dependencies;
    dependencies.capture = device_->capture;
    dependencies.items = std::shared_ptr<MemoryItemRepository>(device_->capture, &device_->capture->Repository());
    api_ = std::make_unique<LocalApiServer>(std::move(dependencies));
    api_->SetBaseUrl("http://127.0.0.1:" + std::to_string(kPort) + "/");
    files::EnsureDirectory(AppServices::DataDirectory());
  }

  void TearDown() override {
    api_.reset();
    SyncTest::TearDown();
  }

  ApiResponse Send(const std::string& method, const std::string& path, const std::string& body = "{}") {
    return api_->HandleRequest(PassingRequest(*api_, kPort, method, path, body), CancellationToken());
  }

  Device* device_ = nullptr;
  std::unique_ptr<LocalApiServer> api_;
};

TEST_F(SettingsSyncRoutesTest, SettingsAreReadChangedClampedAndSaved) {
  AddItem(*device_, "one", "One");
  const auto read = BodyJson(Send("GET", std::string(api::kSettingsPath)));
  // The parsed object sorts its keys; the order is checked on the raw text.
  EXPECT_EQ(read["itemCount"], 1);
  EXPECT_EQ(read["mode"], api::kReviewModeText);
  EXPECT_TRUE(read["lastReviewRun"].is_null());
  const std::string raw = Send("GET", std::string(api::kSettingsPath)).Body;
  EXPECT_LT(raw.find("remindersEnabled"), raw.find("itemCount"));
  EXPECT_LT(raw.find("autoSync"), raw.find("serverUrl"));

  AppSettings fallback = *AppServices::Settings();
  fallback.CustomServerUrl.clear();
  struct Case {
    const char* body;
    const char* member;
    json::Json expected;
  };
  const Case cases[] = {
      {R"({"syncIntervalMinutes":0})", "syncIntervalMinutes", 1},
      {R"({"syncIntervalMinutes":5000})", "syncIntervalMinutes", 1440},
      {R"({"syncIntervalMinutes":"15"})", "syncIntervalMinutes", 15},
      {R"({"syncIntervalMinutes":"soon"})", "syncIntervalMinutes", 15},
      {R"({"remindersEnabled":"maybe"})", "remindersEnabled", false},
      {R"({"remindersEnabled":true})", "remindersEnabled", true},
      {R"({})", "remindersEnabled", true},
      {R"({"suggestionsEnabled":true,"autoReviewEnabled":false})", "autoReviewEnabled", false},
      {R"({"serverUrl":"https://sync.example.com/"})", "serverUrl", "https://sync.example.com"},
      {R"({"serverUrl":"https://sync.example.com/"})", "customServerUrl", "https://sync.example.com/"},
      {R"({"serverUrl":"   "})", "serverUrl", fallback.BaseUrl()},
      // The form shows what the user set: nothing, not the derived address.
      {R"({"serverUrl":"   "})", "customServerUrl", ""},
  };
  for (const Case& c : cases) {
    SignIn();  // a changed server address ends the session
    const ApiResponse answer = Send("POST", std::string(api::kSettingsPath), c.body);
    ASSERT_EQ(answer.StatusCode, 200) << c.body;
    const auto body = BodyJson(answer);
    EXPECT_TRUE(body["ok"].get<bool>());
    EXPECT_EQ(body["settings"][c.member], c.expected) << c.body;
  }
  const AppSettings saved = SettingsFile::Load(AppServices::DataDirectory());
  EXPECT_EQ(saved.SyncIntervalMinutes, 15);
  EXPECT_TRUE(saved.PromptExtraEnabled);
  EXPECT_FALSE(saved.PeriodicAnalysisEnabled);
  EXPECT_EQ(saved.CustomServerUrl, "");

  // Refused: a body that is not JSON, an address that is not http(s) or
  // longer than 2,048 characters.
  SignIn();
  EXPECT_EQ(Send("POST", std::string(api::kSettingsPath), "{nope").StatusCode, 400);
  for (const std::string& bad : std::vector<std::string>{R"({"serverUrl":"ftp://files.example.com"})", R"({"serverUrl":"javascript:void"})",
                          R"({"serverUrl":"sync.example.com"})",
                          R"({"serverUrl":"https://sync.example.com/)" + std::string(2049 - 25, 'x') + "\"}"}) {
    const ApiResponse answer = Send("POST", std::string(api::kSettingsPath), bad);
    EXPECT_EQ(answer.StatusCode, 400) << bad.substr(0, 60);
    EXPECT_EQ(BodyJson(answer)["error"], api::kServerUrlMessage);
  }
  EXPECT_EQ(AppServices::Settings()->CustomServerUrl, "");
}

// A new server address ends the session first: the old server's token
// never reaches the new address, nor does any request carrying it.
TEST_F(SettingsSyncRoutesTest, ANewServerAddressEndsTheSessionBeforeAnyRequest) {
  FakeHttpServer other;
  std::mutex mu;
  std::vector<std::string> authorizations;
  other.server().Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mu);
    authorizations.push_back(request.get_header_value("Authorization"));
    response.set_content(R"({"choices":[{"message":{"content":"hi"}}]})", "application/json");
  });
  other.Start();
  const auto previous_provider = AiChatClient::KeyProvider();
  AiChatClient::SetKeyProvider([] { return AccountService::Token(); });
  auto hosted = std::make_shared<AppSettings>(*AppServices::Settings());
  hosted->UseHostedService = true;
  AppServices::SetSettings(hosted);
  ASSERT_TRUE(AccountService::Token());

  // The same address again keeps the session.
  const std::string same = R"({"serverUrl":")" + hosted->BaseUrl() + "\"}";
  ASSERT_EQ(Send("POST", std::string(api::kSettingsPath), same).StatusCode, 200);
  EXPECT_TRUE(AccountService::IsSignedIn());

  const std::string moved = R"({"serverUrl":")" + other.BaseUrl() + "\"}";
  ASSERT_EQ(Send("POST", std::string(api::kSettingsPath), moved).StatusCode, 200);
  EXPECT_FALSE(AccountService::IsSignedIn());
  EXPECT_FALSE(AccountService::Token());
  AiChatClient ai;
  EXPECT_EQ(ai.GetServiceBaseUrl(), other.BaseUrl());
  EXPECT_THROW(ai.CompleteChatAsync({ChatMessage{"user", "hello"}}, false, CancellationToken()), std::exception);
  device_->client->RequestSync(0);
  EXPECT_FALSE(device_->client->SyncAsync(CancellationToken()));
  {
    std::lock_guard lock(mu);
    for (const std::string& header : authorizations) EXPECT_EQ(header.find(kToken), std::string::npos);
  }
  AiChatClient::SetKeyProvider(previous_provider);
}

TEST_F(SettingsSyncRoutesTest, SyncRoutesAnswerWithTheClientsStatus) {
  // No client yet: the status says so, sync-now refuses.
  auto status = BodyJson(Send("GET", std::string(api::kSyncStatusPath)));
  EXPECT_EQ(status["error"], api::kNoSyncClientMessage);
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(Send("POST", std::string(api::kSyncNowPath)).StatusCode, 400);

  api_->SetSync(device_->client);
  AddItem(*device_, "one", "One");
  ApiResponse now = Send("POST", std::string(api::kSyncNowPath));
  ASSERT_EQ(now.StatusCode, 200) << now.Body;
  const auto body = BodyJson(now);
  EXPECT_TRUE(body["ok"].get<bool>());
  EXPECT_EQ(body["status"]["lastPushed"], 1);
  EXPECT_FALSE(body["status"]["lastSyncAt"].is_null());
  EXPECT_EQ(body["status"]["itemsCursor"], 1);
  EXPECT_EQ(body["status"]["pendingDeletions"], 0);

  // A failed pass: 502 with the client's last error.
  server_->controls().fail_status = 503;
  server_->controls().SetFailBody("down for maintenance");
  now = Send("POST", std::string(api::kSyncNowPath));
  EXPECT_EQ(now.StatusCode, 502);
  EXPECT_EQ(BodyJson(now)["error"], "Error 503: down for maintenance");
  status = BodyJson(Send("GET", std::string(api::kSyncStatusPath)));
  EXPECT_EQ(status["lastError"], "Error 503: down for maintenance");
  EXPECT_EQ(status["configured"], true);

  // Signed out: not configured.
  AccountService::SetSession({});
  EXPECT_EQ(Send("POST", std::string(api::kSyncNowPath)).StatusCode, 401);  // the sign-in gate
}

}  // namespace
}  // namespace quelo::testing
