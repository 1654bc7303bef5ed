// The access checks in their order, the route table and the pipeline's
// host, referring-page and origin rules.

#include <gtest/gtest.h>

#include <functional>

#include "api_fixture.h"

namespace quelo::testing {
namespace {

using Change = std::function<void(ApiRequest&)>;

// One row is one request: the fixture builds it from method and path, change alters it, and the
// session is set to match signed_in. The status also tells the loop whether the head check has to
// refuse the request.
struct CheckCase {
  const char* name;
  const char* method;
  const char* path;
  // Rows that alter nothing pass {}, which leaves this empty. Calling an empty std::function
  // throws, so the loop tests it first.
  Change change;
  bool signed_in;
  int status;
  const char* message;  // null: not compared
};

TEST_F(ApiFixture, ChecksRunInOrderAndTheFirstRefusalWins) {
  // The row with both a bad token and a bad host fixes the order of those two checks: it must get
  // the token's 401 and not the host's 403. Rows that expect 400 or 404 stand for requests that
  // passed the checks and were turned down later, so they prove that a header was accepted just as
  // the 200 rows do.
  const CheckCase cases[] = {
      {"no token", "GET", "/api/info", [](ApiRequest& r) { r.Headers.erase("X-Quelo-Token"); }, true, 401,
       "Missing or invalid access token."},
      {"token in other letter case", "GET", "/api/info",
       [](ApiRequest& r) {
         // The token is lower-case hex, so only its letters change. The 401 shows that the
         // comparison respects letter case, unlike the one for the host name.
         for (char& c : r.Headers["X-Quelo-Token"]) c = static_cast<char>(std::toupper(c));
       },
       true, 401, nullptr},
      {"bad token and bad host", "GET", "/api/info",
       [](ApiRequest& r) {
         r.Headers["X-Quelo-Token"] = "nope";
         r.Headers["Host"] = "evil.example";
       },
       true, 401, "Missing or invalid access token."},
      {"no host", "GET", "/api/info", [](ApiRequest& r) { r.Headers.erase("Host"); }, true, 403,
       "Requests must come from this device."},
      {"blank host", "GET", "/api/info", [](ApiRequest& r) { r.Headers["Host"] = "  "; }, true, 403, nullptr},
      {"host of another site", "GET", "/api/info", [](ApiRequest& r) { r.Headers["Host"] = "evil.example:5174"; },
       true, 403, nullptr},
      {"loopback host as a prefix", "GET", "/api/info",
       [](ApiRequest& r) { r.Headers["Host"] = "127.0.0.1.evil.example:5174"; }, true, 403, nullptr},
      {"loopback host, other port", "GET", "/api/info", [](ApiRequest& r) { r.Headers["Host"] = "127.0.0.1:5175"; },
       true, 403, nullptr},
      {"loopback host without port", "GET", "/api/info", [](ApiRequest& r) { r.Headers["Host"] = "localhost"; },
       true, 403, nullptr},
      {"localhost in capitals with the port", "GET", "/api/info",
       [](ApiRequest& r) { r.Headers["Host"] = " LOCALHOST:5174 "; }, true, 200, nullptr},
      {"ipv6 loopback", "GET", "/api/info", [](ApiRequest& r) { r.Headers["Host"] = "[::1]:5174"; }, true, 200,
       nullptr},
      {"referer of another site", "GET", "/api/info",
       [](ApiRequest& r) { r.Headers["Referer"] = "http://evil.example/page"; }, true, 403,
       "Requests must come from this app's pages."},
      {"referer with loopback user info", "GET", "/api/info",
       [](ApiRequest& r) { r.Headers["Referer"] = "http://127.0.0.1:80@evil.example/"; }, true, 403, nullptr},
      {"relative referer", "GET", "/api/info", [](ApiRequest& r) { r.Headers["Referer"] = "/memories"; }, true, 403,
       nullptr},
      {"referer of this app's own origin", "GET", "/api/info",
       [](ApiRequest& r) { r.Headers["Referer"] = "http://LOCALHOST:5174/memories?x#y"; }, true, 200, nullptr},
      {"referer of another loopback port", "GET", "/api/info",
       [](ApiRequest& r) { r.Headers["Referer"] = "http://127.0.0.1:9999/memories"; }, true, 403, nullptr},
      {"referer without the port", "GET", "/api/info",
       [](ApiRequest& r) { r.Headers["Referer"] = "http://127.0.0.1/memories"; }, true, 403, nullptr},
      {"referer of another scheme", "GET", "/api/info",
       [](ApiRequest& r) { r.Headers["Referer"] = "https://127.0.0.1:5174/"; }, true, 403, nullptr},
      {"empty referer passes", "GET", "/api/info", [](ApiRequest& r) { r.Headers["Referer"] = ""; }, true, 200,
       nullptr},
      {"foreign origin on a POST", "POST", "/api/search",
       [](ApiRequest& r) { r.Headers["Origin"] = "http://evil.example"; }, true, 403, nullptr},
      {"foreign origin on the upload", "POST", "/api/upload",
       [](ApiRequest& r) { r.Headers["Origin"] = "http://127.0.0.1:8080"; }, true, 403, nullptr},
      {"opaque origin on a DELETE", "DELETE", "/api/links/x", [](ApiRequest& r) { r.Headers["Origin"] = "null"; },
       true, 403, nullptr},
      {"own origin on a POST", "POST", "/api/search",
       [](ApiRequest& r) { r.Headers["Origin"] = "http://127.0.0.1:5174"; }, true, 400, nullptr},
      {"foreign origin on a GET", "GET", "/api/info", [](ApiRequest& r) { r.Headers["Origin"] = "http://evil.example"; },
       true, 200, nullptr},
      {"POST without JSON type", "POST", "/api/search", [](ApiRequest& r) { r.Headers.erase("Content-Type"); }, true,
       415, "Send the request body as application/json."},
      {"multipart on a POST that is not the upload", "POST", "/api/search",
       [](ApiRequest& r) { r.Headers["Content-Type"] = "multipart/form-data; boundary=x"; }, true, 415, nullptr},
      {"JSON type in capitals with charset", "POST", "/api/search",
       [](ApiRequest& r) { r.Headers["Content-Type"] = "Application/JSON; charset=utf-8"; }, true, 400, nullptr},
      {"multipart on the upload", "POST", "/api/upload",
       [](ApiRequest& r) { r.Headers["Content-Type"] = "multipart/form-data; boundary=x"; }, true, 400, nullptr},
      {"PUT without JSON type", "PUT", "/api/items/x", [](ApiRequest& r) { r.Headers.erase("Content-Type"); }, true,
       415, nullptr},
      {"GET content type is never tested", "GET", "/api/info",
       [](ApiRequest& r) { r.Headers["Content-Type"] = "text/plain"; }, true, 200, nullptr},
      {"signed out: info answers", "GET", "/api/info", {}, false, 200, nullptr},
      {"signed out: account routes pass the gate", "GET", "/api/account/nothing-here", {}, false, 404, nullptr},
      {"signed out: other routes refused", "GET", "/api/items", {}, false, 401, "Sign in first."},
      {"signed out: AI test refused", "GET", "/api/ai/test", {}, false, 401, nullptr},
      {"signed in: unknown route", "GET", "/api/nothing", {}, true, 404, "No such API route."},
      {"POST to a GET-only path", "POST", "/api/info", {}, true, 404, nullptr},
      {"trailing slashes are dropped", "GET", "/api/info///", {}, true, 200, nullptr},
      {"only slashes after the prefix", "GET", "/api///", {}, true, 404, nullptr},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The session belongs to AccountService and not to the request, so it outlives a row. Setting
    // it each time keeps a signed-out row from deciding the result of the next one.
    AccountService::SetSession(c.signed_in ? SessionOf("user-1", "session-token")
                                           : SessionOf(std::nullopt, std::nullopt));
    ApiRequest request = Request(c.method, c.path);
    if (c.change) c.change(request);
    const ApiResponse response = Send(request);
    EXPECT_EQ(response.StatusCode, c.status);
    if (c.message != nullptr) {
      // The whole body is compared, so a refusal may hold the error member and nothing else.
      EXPECT_EQ(BodyJson(response), json::Json({{"error", c.message}}));
    }
    // The server's head check refuses the same requests, before any body.
    const http::BodyPlan plan = api_->PlanBody(request);
    // Only these three statuses come from the checks. A 404 for an unknown route or a 400 for a
    // bad body is decided later, so for those rows the plan must hold no answer.
    const bool refused_by_checks = c.status == 401 || c.status == 403 || c.status == 415;
    EXPECT_EQ(plan.answer.has_value(), refused_by_checks);
    if (plan.answer) {
      // The client must read the same refusal whether it was given from the headers or after the
      // body.
      EXPECT_EQ(plan.answer->Body, response.Body);
    }
  }
}

// Every method but the three that only read must come from this app's
// own pages: a page of another origin that holds the token (the second
// line of defence) changes nothing, and is not passed on to the account
// server either.
TEST_F(ApiFixture, EveryMethodButTheReadingOnesIsCheckedForItsOrigin) {
  // With a session in place the sign-in check has no reason to refuse, so an answer in the plan
  // points to the origin rule.
  SignIn();
  // PROPFIND stands for methods the API does not use itself. It must be treated as a writing one,
  // so the rule has to name the methods that are exempt, not those that are checked.
  const std::string_view methods[] = {"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE", "PROPFIND"};
  const struct {
    const char* origin;  // null: no Origin header
    bool own;
  } origins[] = {
      {nullptr, true},
      {"http://127.0.0.1:5174", true},
      {"http://LOCALHOST:5174", true},
      {"http://evil.example", false},
      {"http://127.0.0.1:8080", false},
      {"https://127.0.0.1:5174", false},
      {"null", false},
  };
  // Eight methods and seven origins make 56 pairs. Five methods are checked and four origins are
  // foreign, so 20 pairs must be refused and the other 36 let through.
  for (const std::string_view method : methods) {
    for (const auto& origin : origins) {
      SCOPED_TRACE(std::string(method) + " from " + (origin.origin ? origin.origin : "no origin"));
      const bool reads = method == "GET" || method == "HEAD" || method == "OPTIONS";
      ApiRequest request = Request(std::string(method), "/api/server/profile");
      if (origin.origin) request.Headers["Origin"] = origin.origin;
      const http::BodyPlan plan = api_->PlanBody(request);
      if (reads || origin.own) {
        // Pairs that may pass are only planned, never sent, so this test does not depend on what
        // the route would answer.
        EXPECT_FALSE(plan.answer);
        continue;
      }
      // The lines below dereference the plan's answer, so the test has to stop here when there is
      // none.
      ASSERT_TRUE(plan.answer);
      EXPECT_EQ(plan.answer->StatusCode, 403);
      // The head check and the full pipeline must agree; refusing in just one of them would leave
      // the other way open to a foreign page.
      const ApiResponse response = Send(request);
      EXPECT_EQ(response.StatusCode, 403);
      EXPECT_EQ(BodyJson(response), json::Json({{"error", std::string(api::kOriginMessage)}}));
    }
  }
}

TEST_F(ApiFixture, OnlyTheTokenHeaderAuthorizesNeverACookie) {
  // A cookie is shared by every port of a host, so a page of another local
  // server would receive it; the token travels only in the header.
  const std::string token = api_->AccessToken();
  ApiRequest request = Request("GET", "/api/info");
  // The fixture's request already carries a valid token header. Removing it leaves the cookie as
  // the only place where the token appears.
  request.Headers.erase("X-Quelo-Token");
  request.Headers["Cookie"] = "quelo_token=" + token;
  EXPECT_FALSE(api_->IsAuthorized(request));
  EXPECT_EQ(Send(request).StatusCode, 401);
  // The cookie is still there, so the header alone makes the difference between the two results.
  request.Headers["X-Quelo-Token"] = token;
  EXPECT_TRUE(api_->IsAuthorized(request));
}

// A plan holds either an answer, which ends the request without its body, or a target that says
// where the body goes. The upload goes to the spool and other API requests stay in memory. The
// trailing slash on the upload path shows that it is dropped before the choice is made.
TEST_F(ApiFixture, HeadCheckSpoolsOnlyTheUploadAndAnswersFilesAtOnce) {
  SignIn();
  ApiRequest upload = Request("POST", "/api/upload/");
  upload.Headers["Content-Type"] = "multipart/form-data; boundary=x";
  http::BodyPlan plan = api_->PlanBody(upload);
  EXPECT_FALSE(plan.answer);
  EXPECT_EQ(plan.target, http::RequestDecoder::BodyTarget::kSpool);
  plan = api_->PlanBody(Request("POST", "/api/search"));
  EXPECT_FALSE(plan.answer);
  EXPECT_EQ(plan.target, http::RequestDecoder::BodyTarget::kMemory);
  // Files need no body: the answer (here 405 for a POST) comes from the headers.
  plan = api_->PlanBody(Request("POST", "/memories"));
  ASSERT_TRUE(plan.answer);
  EXPECT_EQ(plan.answer->StatusCode, 405);
  plan = api_->PlanBody(Request("GET", "/js/main.js"));
  ASSERT_TRUE(plan.answer);
  // The text is that of the script in the fixture's web files, so the plan already carries the
  // complete file.
  EXPECT_EQ(plan.answer->Body, "export const x = 1;");
}

TEST_F(ApiFixture, AccessTokenIsLowerHexAndDiffersPerServer) {
  // Two hex digits make a byte, so 64 of them carry 32 bytes.
  EXPECT_EQ(api_->AccessToken().size(), 64u);
  EXPECT_EQ(api_->AccessToken().find_first_not_of("0123456789abcdef"), std::string::npos);
  LocalApiServer::Dependencies dependencies;
  dependencies.web_files = TestWebFiles();
  // A second server in the same process must have its own token. A constant, or a value shared
  // through a static, would fail the comparison below.
  LocalApiServer other(std::move(dependencies));
  EXPECT_NE(other.AccessToken(), api_->AccessToken());
}

TEST_F(ApiFixture, HostCheckFollowsTheServersOwnPort) {
  // The address moves away from port 5174, which the other tests use, so a check that had the port
  // written into it would fail here. The slash at the end must not disturb the reading of the
  // port.
  api_->SetBaseUrl("http://127.0.0.1:40123/");
  EXPECT_TRUE(api_->IsAllowedHost("127.0.0.1:40123"));
  EXPECT_FALSE(api_->IsAllowedHost("127.0.0.1:5174"));
  // No value stands for a request without a Host header, which is refused just like a wrong one.
  EXPECT_FALSE(api_->IsAllowedHost(std::nullopt));
  // Scheme, host and port all count, though either loopback name will do: localhost passes for a
  // server whose address says 127.0.0.1. An http origin without a port means port 80, so the last
  // line is refused.
  EXPECT_TRUE(api_->IsAllowedOrigin("http://localhost:40123"));
  EXPECT_FALSE(api_->IsAllowedOrigin("https://127.0.0.1:40123"));
  EXPECT_FALSE(api_->IsAllowedOrigin("http://127.0.0.1"));
}

TEST_F(ApiFixture, RouteTableHasAllEntriesInOrder) {
  const auto& routes = api_->Routes();
  // The reads by index below would run past the end of a shorter table, so a wrong size ends the
  // test here.
  ASSERT_EQ(routes.size(), 28u);
  EXPECT_EQ(routes.front().path, api::kAccountPrefix);
  EXPECT_EQ(routes[2].path, api::kInfoPath);
  // Positions are pinned as well as paths. A route added before these entries moves them, and both
  // the size and the indexes then have to change.
  EXPECT_EQ(routes[24].path, api::kAiTestPath);
  EXPECT_EQ(routes[25].path, api::kLinkLabelsPath);
  EXPECT_EQ(routes.back().second_prefix, api::kItemSingularPrefix);
}

TEST_F(ApiFixture, AppInfoTellsWhetherAiIsConfigured) {
  const ApiResponse response = Send(Request("GET", "/api/info"));
  ASSERT_EQ(response.StatusCode, 200);
  const json::Json body = BodyJson(response);
  EXPECT_EQ(body["app"], "Quelo");
  EXPECT_EQ(body["bridge"], "quelo");
  // Only the type is tested, because the value depends on the settings in force when the test
  // runs.
  EXPECT_TRUE(body["aiConfigured"].is_boolean());
  // The order is read from the raw text: the opening brace is at 0, so a first member named app
  // begins at 1.
  EXPECT_EQ(response.Body.find("\"app\""), 1u);  // members in order
}

}  // namespace
}  // namespace quelo::testing
