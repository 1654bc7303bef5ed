// The server passthrough against a fake account server: bearer token,
// still-encoded path without the query, answers passed through unchanged,
// refusals that send nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "api_fixture.h"
#include "api/api_texts.h"
#include "util/json.h"
#include "util/text.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "tests/support/fake_http_server.h"

namespace quelo::testing {
namespace {

// Each test gets a running fake server that notes the last request it received. The handler runs
// on the server's threads and the tests on their own, so the notes are shared under mu_.
class PassthroughTest : public ApiFixture {
 protected:
  // The handlers are in place before the server starts, and the settings come last because the
  // address is taken from the running server.
  void SetUp() override {
    ApiFixture::SetUp();
    // One request per connection, so none stays open and idle between requests.
    server_.server().set_keep_alive_max_count(1);
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ++calls_;
        last_method_ = req.method;
        // httplib decodes path but leaves target as it came over the wire, query included. Only
        // target can show whether the encoding was kept and the query left out.
        last_target_ = req.target;
        last_auth_ = req.get_header_value("Authorization");
        last_body_ = req.body;
      }
      if (req.path == "/api/server/conflict") {
        res.status = 409;
        res.set_content("{\"error\":\"taken\"}", "application/json");
      } else if (req.path.starts_with("/api/server/status/")) {
        // The prefix "/api/server/status/" is 19 characters long, so the rest is the status to
        // answer with.
        res.status = std::stoi(req.path.substr(19));
        res.set_content("{\"odd\":true}", "application/json");
      } else if (req.path == "/api/server/long-message") {
        res.status = 400;
        std::string words;
        // Far over every bound (the fake compresses what it sends, so not
        // the 10 MiB a hostile server may send).
        while (words.size() < (256u << 10)) words += "word\u00e9\n ";
        // The extra member is as long as the message, so shortening the message alone would not
        // keep the body within its bound.
        res.set_content(json::Compact(json::Json{{"success", false}, {"message", words}, {"extra", words}}),
                        "application/json");
      } else if (req.path == "/api/server/long-page") {
        res.status = 503;
        res.set_content("<html><body>" + std::string(256u << 10, 'x') + "</body></html>", "text/html");
      } else {
        res.set_content("{\"seen\":true}", "application/json");
      }
    };
    // httplib keeps handlers by method, so a test that forwards a PUT or PATCH needs another line
    // here.
    server_.server().Get(".*", record);
    server_.server().Post(".*", record);
    server_.server().Delete(".*", record);
    server_.Start();
    // The two slashes must be dropped when the address is joined to the path; the forwarding test
    // would otherwise see them in the target.
    UseServer(server_.BaseUrl() + "//");
  }
  void TearDown() override {
    // The settings are shared by the whole process. Without this reset a later test would inherit
    // the address of a server that is gone.
    AppServices::SetSettings(std::make_shared<const AppSettings>());
    ApiFixture::TearDown();
  }
  // Replaces the settings as a whole, so everything but the address goes back to its default.
  static void UseServer(const std::string& url) {
    AppSettings settings;
    settings.ServerUrl = url;
    AppServices::SetSettings(std::make_shared<const AppSettings>(settings));
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  FakeHttpServer server_;
  // Guards the counter and the four strings below.
  std::mutex mu_;
  int calls_ = 0;
  std::string last_method_, last_target_, last_auth_, last_body_;
};

TEST_F(PassthroughTest, ForwardsWithBearerTokenAndWithoutQuery) {
  SignIn();
  ApiRequest request = Request("POST", "/api/server/sync/a b");
  // Path is decoded and RawPath is not. The target expected below matches RawPath, so rebuilding
  // it from Path would send a bare space.
  request.RawPath = "/api/server/sync/a%20b";
  request.Query["secret"] = "x";
  request.Body = "{\"n\":1}";
  const ApiResponse response = Send(request);
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_EQ(response.Body, "{\"seen\":true}");
  std::lock_guard lock(mu_);
  EXPECT_EQ(last_method_, "POST");
  EXPECT_EQ(last_target_, "/api/server/sync/a%20b");
  EXPECT_EQ(last_auth_, "Bearer session-token");
  EXPECT_EQ(last_body_, "{\"n\":1}");
}

TEST_F(PassthroughTest, ServerStatusAndBodyPassThrough) {
  SignIn();
  const ApiResponse response = Send(Request("GET", "/api/server/conflict"));
  EXPECT_EQ(response.StatusCode, 409);
  EXPECT_EQ(response.Body, "{\"error\":\"taken\"}");
  // The fake sent the type without a charset, so "passed through" covers status and body, while
  // the type gets the charset added.
  EXPECT_EQ(response.ContentType, "application/json; charset=utf-8");
}

// A hostile or broken server: a status no browser takes becomes 502, and a
// failure's message reaches the page cut at a word, its body bounded.
TEST_F(PassthroughTest, OddStatusesBecome502AndFailureMessagesAreBounded) {
  SignIn();
  // Two values above 599 and two below 200. The 599 and 204 further down lie inside the range and
  // must come through unchanged.
  for (const int status : {999, 600, 101, 199}) {
    SCOPED_TRACE(status);
    const ApiResponse response = Send(Request("GET", "/api/server/status/" + std::to_string(status)));
    EXPECT_EQ(response.StatusCode, 502);
    EXPECT_TRUE(response.Body.find(api::kPassthroughFailurePrefix) != std::string::npos) << response.Body;
  }
  EXPECT_EQ(Send(Request("GET", "/api/server/status/599")).StatusCode, 599);
  EXPECT_EQ(Send(Request("GET", "/api/server/status/204")).StatusCode, 204);

  const ApiResponse long_message = Send(Request("GET", "/api/server/long-message"));
  EXPECT_EQ(long_message.StatusCode, 400);
  EXPECT_LE(long_message.Body.size(), api::kServerFailureBodyMax);
  const json::Json body = json::Json::parse(long_message.Body);
  ASSERT_TRUE(body["message"].is_string()) << long_message.Body;
  const std::string message = body["message"];
  // The bound is in UTF-16 units, so each accented letter counts once although it takes two bytes.
  EXPECT_LE(text::Utf16Length(message), api::kServerMessageMaxLength);
  EXPECT_TRUE(text::EndsWith(message, "word\u00e9\u2026")) << message;  // cut at a word, on one line
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_EQ(body["success"], false);

  const ApiResponse long_page = Send(Request("GET", "/api/server/long-page"));
  EXPECT_EQ(long_page.StatusCode, 503);
  // A page that is not JSON reaches the browser as a JSON object. Twice the message limit leaves
  // room for the object around the text.
  EXPECT_LE(long_page.Body.size(), 2 * api::kServerMessageMaxLength);
  EXPECT_TRUE(json::Json::parse(long_page.Body).is_object()) << long_page.Body;
}

TEST_F(PassthroughTest, RefusalsSendNothing) {
  // A null server means the fake's own address, and an empty one means that none is set. Path and
  // raw are given separately because the encoded dot segment can be seen as encoded only in raw.
  struct {
    const char* name;
    bool signed_in;
    const char* server;
    const char* path;
    const char* raw;
    int status;
  } cases[] = {
      {"signed out", false, nullptr, "/api/server/x", "/api/server/x", 401},
      {"no server", true, "", "/api/server/x", "/api/server/x", 500},
      {"dot segment", true, nullptr, "/api/server/../admin", "/api/server/../admin", 400},
      {"encoded dot segment", true, nullptr, "/api/server/../admin", "/api/server/%2e%2E/admin", 400},
      {"single dot", true, nullptr, "/api/server/./x", "/api/server/./x", 400},
      {"control character", true, nullptr, "/api/server/a\nb", "/api/server/a%0Ab", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The signed-out row keeps its user id and lacks only the token, so a missing token alone is
    // enough for the 401.
    AccountService::SetSession(c.signed_in ? SessionOf("user-1", "session-token")
                                           : SessionOf("user-1", std::nullopt));
    UseServer(c.server != nullptr ? c.server : server_.BaseUrl());
    ApiRequest request = Request("GET", c.path);
    request.RawPath = c.raw;
    EXPECT_EQ(Send(request).StatusCode, c.status);
  }
  // The count is taken after all the rows, since a status alone cannot show that nothing was sent.
  EXPECT_EQ(Calls(), 0);
}

TEST_F(PassthroughTest, UnreachableServerIs502) {
  SignIn();
  // Starting and stopping a server yields an address that was just in use and where nothing
  // listens any more, so the connection fails without relying on a fixed port.
  FakeHttpServer gone;
  gone.Start();
  const std::string url = gone.BaseUrl();
  gone.Stop();
  UseServer(url);
  const ApiResponse response = Send(Request("GET", "/api/server/x"));
  EXPECT_EQ(response.StatusCode, 502);
  // Only the beginning is compared, because the rest describes the network error and may differ
  // between platforms.
  EXPECT_EQ(BodyJson(response)["error"].get<std::string>().rfind("Server request failed: ", 0), 0u);
}

}  // namespace
}  // namespace quelo::testing
