/*
 * Builds a fresh LocalApiServer for each test and hands requests straight to its HandleRequest.
 * The session is static in AccountService, so it is cleared before and after each test; SignIn
 * then installs one where a test needs it. Request takes what it needs from the server held in
 * api_, so a test that swaps the server must do so before it builds its requests.
 */
#pragma once
// A LocalApiServer over a few web files of the test's own, and helpers to
// make requests that pass (or deliberately fail) the access checks.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "tests/support/api_requests.h"
#include "util/json.h"

namespace quelo::testing {

inline constexpr unsigned char kIndexBytes[] = "<!doctype html><title>Quelo</title>";
inline constexpr unsigned char kScriptBytes[] = "export const x = 1;";
inline constexpr unsigned char kSpacedBytes[] = "spaced";

// The names cover a space, backslashes, an upper-case extension and a path outside app/. Each size
// leaves out the zero that ends a string literal: "spaced" takes 7 bytes and is listed with 6.
inline const std::vector<EmbeddedFile>& TestWebFiles() {
  static const std::vector<EmbeddedFile> files = {
      {"app/index.html", kIndexBytes, sizeof kIndexBytes - 1},
      {"app/js/main.js", kScriptBytes, sizeof kScriptBytes - 1},
      {"app/docs/my file.txt", kSpacedBytes, sizeof kSpacedBytes - 1},
      {"app/\\img\\logo.PNG", kSpacedBytes, sizeof kSpacedBytes - 1},
      {"other/secret.txt", kSpacedBytes, sizeof kSpacedBytes - 1},
  };
  return files;
}

class ApiFixture : public ::testing::Test {
 protected:
  // Has to agree with the base address given to the server, since Request builds its host from it.
  static constexpr int kPort = 5174;

  void SetUp() override {
    AccountService::SetSession({});
    LocalApiServer::Dependencies dependencies;
    dependencies.web_files = TestWebFiles();
    api_ = std::make_unique<LocalApiServer>(std::move(dependencies));
    api_->SetBaseUrl("http://127.0.0.1:" + std::to_string(kPort) + "/");
  }
  void TearDown() override { AccountService::SetSession({}); }

  static AccountService::Session SessionOf(std::optional<std::string> user, std::optional<std::string> token) {
    AccountService::Session session;
    session.user_id = std::move(user);
    session.token = std::move(token);
    return session;
  }
  static void SignIn() { AccountService::SetSession(SessionOf("user-1", "session-token")); }

  // A request that passes the token and host checks.
  ApiRequest Request(std::string method, std::string path) const {
    return PassingRequest(*api_, kPort, std::move(method), std::move(path));
  }

  ApiResponse Send(const ApiRequest& request) { return api_->HandleRequest(request, CancellationToken()); }

  std::unique_ptr<LocalApiServer> api_;
};

}  // namespace quelo::testing
