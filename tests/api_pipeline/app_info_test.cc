// The app information route and the AI connection test against a fake AI
// service.

#include <gtest/gtest.h>

#include <atomic>

#include "ai/ai_chat_client.h"
#include "api_fixture.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "tests/support/fake_http_server.h"
#include "util/text.h"

namespace quelo::testing {
namespace {

class AppInfoTest : public ApiFixture {
 protected:
  // The settings are static, so the defaults are put back for the tests that follow.
  void TearDown() override {
    AppServices::SetSettings(std::make_shared<const AppSettings>());
    ApiFixture::TearDown();
  }
};

// No test session is installed here: the information route answers signed-out callers too.
TEST_F(AppInfoTest, AiConfiguredFollowsHostedModeAndKey) {
  // Hosted mode needs no key. Without it a key is required, and one made of blanks counts as none.
  struct {
    bool hosted;
    const char* key;
    bool configured;
  } cases[] = {{true, "", true}, {false, "  ", false}, {false, "sk-1", true}};
  for (const auto& c : cases) {
    AppSettings settings;
    settings.UseHostedService = c.hosted;
    settings.ApiKey = c.key;
    AppServices::SetSettings(std::make_shared<const AppSettings>(settings));
    EXPECT_EQ(BodyJson(Send(Request("GET", "/api/info")))["aiConfigured"], c.configured) << c.key;
  }
}

// The status tells that the connection test was carried out; its outcome is in ok, so a service
// that answers 500 still gives 200 here.
TEST_F(AppInfoTest, FailingAiTestStillAnswers200) {
  FakeHttpServer ai;
  ai.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{\"error\":{\"message\":\"down\"}}", "application/json");
  });
  // Closes the connection after one request, so no idle one is left open when the fake stops.
  ai.server().set_keep_alive_max_count(1);
  ai.Start();
  auto settings = std::make_shared<AppSettings>();
  settings->UseHostedService = false;
  settings->ApiKey = "sk-test";
  settings->ApiBaseUrl = ai.BaseUrl() + "/v1";
  std::shared_ptr<const AppSettings> snapshot = settings;

  LocalApiServer::Dependencies dependencies;
  dependencies.web_files = TestWebFiles();
  dependencies.ai = std::make_shared<AiChatClient>([snapshot] { return snapshot; });
  // The server made by SetUp has no AI client, so it is replaced, and the base address must be set
  // again. The session is not tied to the server object.
  api_ = std::make_unique<LocalApiServer>(std::move(dependencies));
  api_->SetBaseUrl("http://127.0.0.1:5174/");
  SignIn();

  const ApiResponse response = Send(Request("GET", "/api/ai/test"));
  ASSERT_EQ(response.StatusCode, 200);
  const json::Json body = BodyJson(response);
  EXPECT_EQ(body["ok"], false);
  EXPECT_TRUE(body["elapsedMs"].is_number_integer());
  EXPECT_FALSE(body["message"].get<std::string>().empty());
}

TEST_F(AppInfoTest, InfoTellsWhetherTheAiAnsweredItsLastCall) {
  // Atomic because the handler reads it on the fake's thread while the test changes it. Declared
  // before the fake, so it outlives the handler that refers to it.
  std::atomic<int> status{500};
  FakeHttpServer ai;
  ai.server().Post(".*", [&status](const httplib::Request&, httplib::Response& res) {
    res.status = status.load();
    res.set_content(status.load() == 200 ? R"({"choices":[{"message":{"content":"OK"}}]})"
                                         : R"({"error":{"message":"down"}})",
                    "application/json");
  });
  ai.Start();
  auto settings = std::make_shared<AppSettings>();
  settings->UseHostedService = false;
  settings->ApiKey = "sk-test";
  settings->ApiBaseUrl = ai.BaseUrl() + "/v1";
  // The information route reads the settings from AppServices, while the client gets them from its
  // callback, so both are given the same object.
  AppServices::SetSettings(settings);
  LocalApiServer::Dependencies dependencies;
  dependencies.web_files = TestWebFiles();
  dependencies.ai = std::make_shared<AiChatClient>([settings] { return settings; });
  api_ = std::make_unique<LocalApiServer>(std::move(dependencies));
  api_->SetBaseUrl("http://127.0.0.1:5174/");
  SignIn();
  // The last call is kept statically, so one made by an earlier test would spoil the null expected
  // below.
  AiChatClient::ForgetLastCall();

  const auto ai_state = [this] { return BodyJson(Send(Request("GET", "/api/info")))["ai"]; };
  EXPECT_EQ(ai_state(), json::Json({{"configured", true}, {"hosted", false}, {"lastCall", nullptr}}));
  Send(Request("GET", "/api/ai/test"));
  // The message joins the status with the text found under error.message in the service's answer.
  EXPECT_EQ(ai_state()["lastCall"], json::Json({{"answered", false},
                                                {"message", "The AI service answered with status 500: down"},
                                                {"serviceMissing", false}}));
  // "Not found" means no AI service only where the account server is asked.
  status = 404;
  Send(Request("GET", "/api/ai/test"));
  EXPECT_EQ(ai_state()["lastCall"]["serviceMissing"], false);
  // No new call is made: the stored 404 is judged again under the settings in use when the
  // information is asked for. A copy is changed because the client still holds the first object.
  auto hosted = std::make_shared<AppSettings>(*settings);
  hosted->UseHostedService = true;
  AppServices::SetSettings(hosted);
  EXPECT_EQ(ai_state()["lastCall"]["serviceMissing"], true);
  AppServices::SetSettings(settings);
  status = 200;
  Send(Request("GET", "/api/ai/test"));
  // A success replaces the stored failure and empties its message.
  EXPECT_EQ(ai_state()["lastCall"], json::Json({{"answered", true}, {"message", ""}, {"serviceMissing", false}}));
  // Where settings.json is, and whether an account server is set up.
  const json::Json info = BodyJson(Send(Request("GET", "/api/info")));
  EXPECT_EQ(info["dataFolder"], AppServices::DataDirectory());
  // Worked out from the same settings, so it holds whatever the default server address is.
  EXPECT_EQ(info["accountServer"], !text::IsBlank(settings->ServerUrl));
  AiChatClient::ForgetLastCall();
}

// The server from SetUp has no AI client, so no call is made and the elapsed time is exactly 0.
TEST_F(AppInfoTest, AiTestWithoutClientSaysNotConfigured) {
  SignIn();
  const json::Json body = BodyJson(Send(Request("GET", "/api/ai/test")));
  EXPECT_EQ(body, json::Json({{"ok", false}, {"elapsedMs", 0}, {"message", AiChatClient::NotConfiguredText}}));
}

}  // namespace
}  // namespace quelo::testing
