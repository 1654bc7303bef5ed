// The web application's files: table keys, client routes, 404 and 405,
// HEAD, the token cookie, content types and the content security policy.

#include <gtest/gtest.h>

#include "http/loopback_server.h"
#include "api/web_file_service.h"
#include "tests/http/http_test_client.h"
#include "api_fixture.h"

namespace quelo::testing {
namespace {

// Gives the value only for a header that occurs exactly once: none gives "" and two or more give
// "<repeated>". A test that expects "" therefore fails on a repeated header too. The name is
// compared with its case, and a header with an empty value looks the same as an absent one.
std::string HeaderOf(const ApiResponse& response, std::string_view name) {
  std::string value;
  int count = 0;
  for (const auto& [header, text] : response.Headers) {
    if (header == name) {
      value = text;
      ++count;
    }
  }
  return count == 1 ? value : (count == 0 ? "" : "<repeated>");
}

class WebFilesTest : public ApiFixture {
 protected:
  // The path is put into the request as it stands, so cases write it already decoded, such as
  // "/docs/my file.txt"; the test over the wire sends the same name as my%20file.txt.
  ApiResponse Get(std::string path, std::string method = "GET") {
    ApiRequest request;
    request.Method = std::move(method);
    request.Path = std::move(path);
    return Send(request);
  }
};

// An unknown path without an extension is taken for a client route and gets the start page with
// 200, while an unknown path with one, such as /js/missing.js, is a 404. Otherwise a script tag
// for a missing file would receive HTML. /INDEX.HTML shows that case does not matter there.
TEST_F(WebFilesTest, PathsFindFilesOrTheStartPage) {
  struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<!doctype html><title>Quelo</title>"},
      {"", 200, "<!doctype html><title>Quelo</title>"},
      {"/memories", 200, "<!doctype html><title>Quelo</title>"},
      {"/item/abc/deep", 200, "<!doctype html><title>Quelo</title>"},
      {"/INDEX.HTML", 200, "<!doctype html><title>Quelo</title>"},
      {"/js/main.js", 200, "export const x = 1;"},
      {"/js/missing.js", 404, "{\"error\":\"File not found.\"}"},
      {"/docs/my file.txt", 200, "spaced"},
      {"/img/logo.png", 200, "spaced"},
      {"/secret.txt", 404, nullptr},
      {"/favicon.ico", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ApiResponse response = Get(c.path);
    EXPECT_EQ(response.StatusCode, c.status);
    // A null body leaves the text unchecked, as for /secret.txt; an empty one is compared, so
    // /favicon.ico must have no body.
    if (c.body != nullptr) {
      EXPECT_EQ(response.Body, c.body);
    }
  }
}

// At this level HEAD keeps the body of GET. Over the wire the body is gone, which the wire test
// below checks.
TEST_F(WebFilesTest, OnlyReadMethodsAndHeadEqualsGet) {
  EXPECT_EQ(Get("/memories", "POST").StatusCode, 405);
  EXPECT_EQ(Get("/js/main.js", "DELETE").StatusCode, 405);
  const ApiResponse get = Get("/js/main.js");
  const ApiResponse head = Get("/js/main.js", "HEAD");
  EXPECT_EQ(head.StatusCode, get.StatusCode);
  EXPECT_EQ(head.ContentType, get.ContentType);
  EXPECT_EQ(head.Headers, get.Headers);
  EXPECT_EQ(head.Body, get.Body);
}

// The valid token stays in the query for all three paths: a file, a client route and a missing
// file.
TEST_F(WebFilesTest, NoAnswerSetsACookie) {
  ApiRequest request;
  request.Method = "GET";
  for (const char* path : {"/index.html", "/memories", "/missing.js"}) {
    request.Path = path;
    request.Query["token"] = api_->AccessToken();
    EXPECT_EQ(HeaderOf(Send(request), "Set-Cookie"), "") << path;
  }
}

TEST_F(WebFilesTest, EveryFileAnswerCarriesTheContentSecurityPolicy) {
  // If the policy were absent this would be "", and the two searches below would fail, so the last
  // comparison cannot pass unnoticed on two missing headers.
  const std::string policy = HeaderOf(Get("/"), "Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(HeaderOf(Get("/js/main.js"), "Content-Security-Policy"), policy);
}

TEST_F(WebFilesTest, OverTheWireFilesAndRefusalsComeBeforeAnyBody) {
  LocalApiServer* api = api_.get();
  http::LoopbackServerOptions options;
  // The check sees the request's head and can answer before the body is read; the refusals below
  // depend on it.
  options.head_check = [api](const ApiRequest& request) { return api->PlanBody(request); };
  http::LoopbackServer server(
      [api](const ApiRequest& r, const CancellationToken& t) { return api->HandleRequest(r, t); }, 0, options);
  server.Start();
  // Port 0 lets the system choose, so the base URL and the Host line can be set once the server
  // has started, not before.
  api_->SetBaseUrl(server.BaseUrl());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
  const std::string spaced = Exchange(server.Port(), "GET /docs/my%20file.txt HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(spaced.rfind("HTTP/1.1 200", 0), 0u) << spaced;
  EXPECT_EQ(BodyOf(spaced), "spaced");
  const std::string page = Exchange(server.Port(), "HEAD / HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_NE(page.find("Content-Security-Policy: "), std::string::npos);
  EXPECT_EQ(BodyOf(page), "");

  // Refused without a token, or a POST to a page: answered although the
  // announced 16 MiB never arrive.
  for (const std::string path : {"/api/upload", "/api/items", "/memories"}) {
    UniqueFd fd = ConnectLoopback(server.Port());
    // Sends 7 bytes of the announced 16777216 and keeps the connection open. A server that waited
    // for the rest would give no status line to match.
    SendAll(fd.get(), "POST " + path + " HTTP/1.1\r\n" + host + "Content-Length: 16777216\r\n\r\npartial");
    const std::string answer = ReadAll(fd.get(), std::chrono::seconds(3));
    EXPECT_TRUE(answer.rfind("HTTP/1.1 401", 0) == 0 || answer.rfind("HTTP/1.1 405", 0) == 0) << path << answer;
  }
  server.Stop();
}

// The extension is what follows the last dot of the last path segment, in either case: .JPG is a
// JPEG, while the dot in /dir.d/file does not count. An empty, absent or unknown extension falls
// back to application/octet-stream.
TEST(WebFileTypes, ContentTypeByExtension) {
  struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/a.js", "text/javascript; charset=utf-8"},
      {"/a.mjs", "text/javascript; charset=utf-8"},
      {"/a.css", "text/css; charset=utf-8"},
      {"/a.json", "application/json; charset=utf-8"},
      {"/a.svg", "image/svg+xml"},
      {"/a.png", "image/png"},
      {"/a.gif", "image/gif"},
      {"/a.JPG", "image/jpeg"},
      {"/a.jpeg", "image/jpeg"},
      {"/a.webp", "image/webp"},
      {"/a.ico", "image/x-icon"},
      {"/a.txt", "text/plain; charset=utf-8"},
      {"/a.woff", "font/woff"},
      {"/a.woff2", "font/woff2"},
      {"/a.map", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
      {"/a.", "application/octet-stream"},
      {"/a.toolong", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(WebFileService::ContentTypeFor(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace quelo::testing
