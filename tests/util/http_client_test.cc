/*
 * Runs HttpClient against a local fake server whose routes echo a request, answer 503, stall, or
 * return 4096 bytes. Send hands back a 503 as an ordinary answer, while SendChecked throws it as
 * an HttpError carrying status and body. Other failures also arrive as HttpError, told apart by
 * kind. The stalled route polls release_, which the tests share with the server's handlers.
 */
#include "util/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/fake_http_server.h"

namespace quelo {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = fake_.server();
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Auth", req.get_header_value("Authorization"));
      res.set_content(req.body, "application/json");
    });
    s.Get("/status/503", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("busy", "text/plain");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      while (!release_) std::this_thread::sleep_for(5ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(4096, 'x'), "text/plain"); });
    fake_.Start();
  }
  // A /slow handler loops until this flag is set, so it is set before the fixture's members are
  // destroyed.
  void TearDown() override { release_ = true; }

  // Declared before fake_ and so destroyed after it, because the /slow handler reads this flag
  // through the captured fixture.
  std::atomic<bool> release_{false};
  testing::FakeHttpServer fake_;
};

TEST_F(HttpClientTest, PostsBodyAndHeadersAndReadsTheAnswer) {
  HttpClient client;
  HttpRequest req{"POST", fake_.BaseUrl() + "/echo", {{"Authorization", "Bearer k\r\nX-Evil: 1"}}, R"({"a":1})"};
  const HttpResponse res = client.SendChecked(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"a":1})");
  // CR and LF are dropped from the sent value, joining "k" and "X-Evil" into one header. The
  // lookup also ignores the case of the name.
  EXPECT_EQ(res.Header("x-seen-auth"), "Bearer kX-Evil: 1");  // no header injection
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
}

TEST_F(HttpClientTest, StatusesAreAnswersUnlessChecked) {
  HttpClient client;
  HttpRequest req{"GET", fake_.BaseUrl() + "/status/503", {}, ""};
  EXPECT_EQ(client.Send(req).status, 503);
  try {
    client.SendChecked(req);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::kStatus);
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.body(), "busy");
  }
}

TEST_F(HttpClientTest, TellsCancelDeadlineAndTransportApart) {
  HttpClient client;
  HttpRequest slow{"GET", fake_.BaseUrl() + "/slow", {}, ""};

  slow.timeout = 100ms;
  try {
    client.Send(slow);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::kDeadline);
  }

  // Zero means no limit of the request's own, so the next two sends can end only through their
  // tokens.
  slow.timeout = 0ms;
  CancellationSource caller;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    caller.Cancel();
  });
  try {
    // The token carries both a caller and a 30s deadline. The cancel comes after about 50ms, so
    // the kind must name the caller.
    client.Send(slow, caller.Token().WithTimeout(30s));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::kCancelled);
  }
  canceller.join();

  try {
    client.Send(slow, CancellationToken().WithTimeout(80ms));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::kDeadline);
  }
  // Lets handlers left over from the three abandoned sends finish before the server is stopped.
  release_ = true;

  fake_.Stop();
  try {
    client.Send({"GET", fake_.BaseUrl() + "/echo", {}, ""});
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::kTransport);
  }
}

TEST_F(HttpClientTest, RefusesOversizedAnswersAndOtherSchemes) {
  HttpClient::Options options;
  // Well below the 4096 bytes that /big returns.
  options.max_response_bytes = 1000;
  HttpClient client(options);
  EXPECT_THROW(client.Send({"GET", fake_.BaseUrl() + "/big", {}, ""}), HttpError);
  EXPECT_THROW(client.Send({"GET", "file:///etc/passwd", {}, ""}), HttpError);
}

}  // namespace
}  // namespace quelo
