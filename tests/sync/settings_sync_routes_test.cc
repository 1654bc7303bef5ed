// The settings routes and the sync status and sync-now routes of the local
// API, over a device of the sync tests' world.

#include "accounts/account_wire.h"
#include "ai/ai_chat_client.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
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
  // A new address must answer as an account server before it is taken.
  FakeHttpServer accounts;
  accounts.server().Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.status = 401;
    response.set_content(R"({"success":false})", "application/json");
  });
  accounts.Start();
  const std::string address = accounts.BaseUrl();
  struct Case {
    std::string body;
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
      {R"({"serverUrl":")" + address + R"(/"})", "serverUrl", address + "/api"},
      // What the user set, in the form every address is kept in.
      {R"({"serverUrl":")" + address + R"(/"})", "customServerUrl", address},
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
  // It answers the address check as an account server does (no token sent).
  other.server().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mu);
    authorizations.push_back(request.get_header_value("Authorization"));
    response.status = 401;
    response.set_content(R"({"success":false})", "application/json");
  });
  other.Start();
  const auto previous_provider = AiChatClient::KeyProvider();
  AiChatClient::SetKeyProvider([](const std::string& server) { return AccountService::TokenFor(server); });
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
  EXPECT_EQ(ai.GetServiceBaseUrl(), other.BaseUrl() + std::string(AppSettings::ServerApiSuffix));
  EXPECT_THROW(ai.CompleteChatAsync({ChatMessage{"user", "hello"}}, false, CancellationToken()), std::exception);
  device_->client->RequestSync(0);
  EXPECT_FALSE(device_->client->SyncAsync(CancellationToken()));
  {
    std::lock_guard lock(mu);
    for (const std::string& header : authorizations) EXPECT_EQ(header.find(kToken), std::string::npos);
  }
  AiChatClient::SetKeyProvider(previous_provider);
}

// An account server that logs what it receives: it signs "ann" in with a
// token of its own, answers hosted chat requests, passes sync requests of
// its own token to a sync store and answers the passthrough.
class LoggingAccountServer {
 public:
  LoggingAccountServer(const std::string& directory, std::string token)
      : token_(std::move(token)), store_(DatabaseIn(directory)) {
    auto& s = http_.server();
    // Recorded before the answer goes out, so a test that has its answer
    // sees the request.
    s.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(request.path, request.get_header_value("Authorization"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Post(std::string(account_wire::kSignInPath), [this](const httplib::Request&, httplib::Response& response) {
      const json::Json reply = {{"success", true}, {"userId", kAccount}, {"userName", "ann"}, {"token", token_}};
      response.set_content(reply.dump(), "application/json");
    });
    s.Post("/api/chat/completions", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"choices":[{"message":{"content":"hi"}}]})", "application/json");
    });
    s.Post(std::string(sync_wire::kSyncPath), [this](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Authorization") != "Bearer " + token_) {
        response.status = 401;
        return;
      }
      auto [status, body] = store_.Handle(kAccount, request.body);
      response.status = status;
      response.set_content(body, "application/json");
    });
    s.Get("/api/server/.*", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("{}", "application/json");
    });
    // The check of a new server address (sent without a token).
    s.Get(std::string(account_wire::kSessionPath), [](const httplib::Request&, httplib::Response& response) {
      response.status = 401;
      response.set_content(R"({"success":false})", "application/json");
    });
    http_.Start();
  }

  std::string BaseUrl() const { return http_.BaseUrl(); }
  // (path, Authorization) of every request, in order.
  std::vector<std::pair<std::string, std::string>> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> AuthorizationsTo(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& [seen_path, authorization] : Seen()) {
      if (seen_path == path) out.push_back(authorization);
    }
    return out;
  }

 private:
  static std::string DatabaseIn(const std::string& directory) {
    files::EnsureDirectory(directory);
    return files::Join(directory, devserver::SyncServerStore::DatabaseFileName);
  }

  const std::string token_;
  devserver::SyncServerStore store_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
  FakeHttpServer http_;  // last: stopped first
};

// One server address for everything: after the Settings screen names
// another server, sign-in, hosted AI, sync and the passthrough all go
// there, each with that server's own token; the first server's token never
// reaches the second, nor the second's the first.
TEST_F(SettingsSyncRoutesTest, OneServerAddressAndItsOwnTokenForEveryRequest) {
  LoggingAccountServer first(dir_.File("first"), "first-token");
  LoggingAccountServer second(dir_.File("second"), "second-token");
  const auto previous_provider = AiChatClient::KeyProvider();
  AiChatClient::SetKeyProvider([](const std::string& server) { return AccountService::TokenFor(server); });
  auto settings = std::make_shared<AppSettings>(*AppServices::Settings());
  settings->UseHostedService = true;
  settings->ServerUrl = first.BaseUrl();
  AppServices::SetSettings(settings);
  AccountService::SetSession({});
  api_->SetSync(device_->client);
  AiChatClient ai;
  const std::string sign_in = std::string(api::kAccountPrefix) + std::string(api::kAccountSignIn);
  const std::string credentials = R"({"login":"ann","password":"password1"})";

  ASSERT_EQ(Send("POST", sign_in, credentials).StatusCode, 200);
  EXPECT_EQ(ai.CompleteChatAsync({ChatMessage{"user", "hello"}}, false, CancellationToken()), "hi");
  EXPECT_TRUE(device_->client->SyncAsync(CancellationToken()));

  ASSERT_EQ(Send("POST", std::string(api::kSettingsPath), R"({"serverUrl":")" + second.BaseUrl() + "\"}").StatusCode,
            200);
  EXPECT_FALSE(AccountService::IsSignedIn());
  EXPECT_THROW(ai.CompleteChatAsync({ChatMessage{"user", "hello"}}, false, CancellationToken()), std::exception);
  EXPECT_FALSE(device_->client->SyncAsync(CancellationToken()));

  ASSERT_EQ(Send("POST", sign_in, credentials).StatusCode, 200);
  EXPECT_EQ(ai.CompleteChatAsync({ChatMessage{"user", "hello"}}, false, CancellationToken()), "hi");
  EXPECT_TRUE(device_->client->SyncAsync(CancellationToken()));
  Send("GET", "/api/server/notes");
  EXPECT_EQ(BodyJson(Send("GET", std::string(api::kSyncStatusPath)))["baseUrl"], second.BaseUrl());

  const std::string sign_in_path(account_wire::kSignInPath);
  const std::string sync_path(sync_wire::kSyncPath);
  EXPECT_EQ(first.AuthorizationsTo(sign_in_path).size(), 1u);
  EXPECT_EQ(second.AuthorizationsTo(sign_in_path).size(), 1u);
  for (const auto& [path, authorization] : second.Seen()) {
    if (path == sign_in_path || path == account_wire::kSessionPath) continue;
    EXPECT_EQ(authorization, "Bearer second-token") << path;
  }
  for (const auto& [path, authorization] : first.Seen()) {
    EXPECT_EQ(authorization.find("second-token"), std::string::npos) << path;
  }
  EXPECT_EQ(second.AuthorizationsTo("/api/chat/completions").size(), 1u);
  EXPECT_FALSE(second.AuthorizationsTo(sync_path).empty());
  EXPECT_EQ(second.AuthorizationsTo("/api/server/notes").size(), 1u);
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
