// What a peer hears when the server cannot take its request: a body or a
// header block over its limit is answered (413, 431) before the close, and
// a failure says what kind it was, so the server's creator can answer a
// full disk in its own words.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "http/loopback_server.h"
#include "tests/http/http_test_client.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo::http {
namespace {

using quelo::testing::BodyOf;
using quelo::testing::ConnectLoopback;
using quelo::testing::ReadAll;
using quelo::testing::RunCurl;
using quelo::testing::SendAll;
using namespace std::chrono_literals;

Response Text(std::string text) {
  Response response;
  response.Body = std::move(text);
  return response;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string ErrorOf(const std::string& answer) {
  return json::Json::parse(BodyOf(answer)).value("error", std::string());
}

// The bytes go out while the server may already have answered and stopped
// reading: what the peer gets back is the answer.
std::string SendAndRead(int port, const std::string& bytes) {
  UniqueFd fd = ConnectLoopback(port);
  SendAll(fd.get(), bytes);
  return ReadAll(fd.get());
}

TEST(RefusalsTest, LimitsAreAnsweredBeforeTheClose) {
  std::atomic<int> calls{0};
  LoopbackServer server(
      [&](const Request&, const CancellationToken&) {
        ++calls;
        return Text("ok");
      },
      0);
  server.Start();
  std::string big_head = "GET / HTTP/1.1\r\n";
  while (big_head.size() < 70 * 1024) big_head += "X-Fill: " + std::string(1000, 'h') + "\r\n";
  const struct {
    const char* name;
    std::string wire;
    const char* status_line;
    std::string_view message;
  } cases[] = {
      {"length over the limit, body on its way", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n" +
                                                     std::string(256 * 1024, 'b'),
       "HTTP/1.1 413 Payload Too Large", kBodyTooLargeMessage},
      {"chunks past the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800000\r\n" +
                                    std::string(0x800000, 'c') + "\r\n800001\r\n",
       "HTTP/1.1 413 Payload Too Large", kBodyTooLargeMessage},
      {"a 70 KiB header block", big_head + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large",
       kHeadersTooLargeMessage},
      {"a 70 KiB header block without its end", big_head, "HTTP/1.1 431 Request Header Fields Too Large",
       kHeadersTooLargeMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = SendAndRead(server.Port(), c.wire);
    EXPECT_EQ(StatusLine(answer), c.status_line);
    EXPECT_EQ(ErrorOf(answer), c.message);
  }
  EXPECT_EQ(calls.load(), 0);

  // A client that keeps sending its 17 MiB body (no 100-continue wait)
  // reads the answer too.
  quelo::testing::TempDir dir;
  files::WriteAtomic(dir.File("big"), std::string(17 * 1024 * 1024, 'x'));
  const auto curl = RunCurl({"--output", "/dev/null", "--write-out", "%{http_code}", "-H", "Expect:",
                             "--data-binary", "@" + dir.File("big"), server.BaseUrl() + "upload"});
  EXPECT_EQ(curl.out, "413");
  EXPECT_EQ(calls.load(), 0);
}

// The creator's answer to each kind of failure.
Response AnswerByKind(FailureKind kind) {
  return ErrorResponse(kind == FailureKind::kNoSpace ? 507 : 500, kind == FailureKind::kNoSpace ? "full" : "other");
}

TEST(RefusalsTest, AHandlersFailureIsAnsweredByItsKind) {
  const struct {
    const char* path;
    std::function<void()> fail;
    int status;
  } cases[] = {
      {"/nospace", [] { throw std::system_error(ENOSPC, std::generic_category(), "write"); }, 507},
      {"/quota", [] { throw std::system_error(EDQUOT, std::system_category(), "write"); }, 507},
      {"/fs", [] {
         throw std::filesystem::filesystem_error("copy", std::make_error_code(std::errc::no_space_on_device));
       }, 507},
      {"/denied", [] { throw std::system_error(EACCES, std::generic_category(), "open"); }, 500},
      {"/other", [] { throw std::runtime_error("boom"); }, 500},
  };
  LoopbackServerOptions options;
  options.failure_answer = AnswerByKind;
  LoopbackServer server(
      [&](const Request& request, const CancellationToken&) -> Response {
        for (const auto& c : cases) {
          if (request.Path == c.path) c.fail();
        }
        return Text("ok");
      },
      0, options);
  server.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string answer = SendAndRead(server.Port(), std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer;
  }
}

// The body of an upload is spooled to a file; on a file system with no
// room left that write fails for real.
TEST(RefusalsTest, ABodyThatCannotBeSpooledForWantOfSpaceGetsTheNoSpaceAnswer) {
  quelo::testing::TempDir dir;
  const std::string spool_folder = dir.File("spool");
  std::filesystem::create_directory(spool_folder);
  quelo::testing::SmallFilesystem small(spool_folder, 32 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(small.error());
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> kept = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", spool_folder.c_str(), 1);

  std::atomic<int> calls{0};
  for (const bool with_answer : {true, false}) {
    SCOPED_TRACE(with_answer);
    LoopbackServerOptions options;
    options.head_check = [](const Request&) {
      BodyPlan plan;
      plan.target = RequestDecoder::BodyTarget::kSpool;
      return plan;
    };
    if (with_answer) options.failure_answer = AnswerByKind;
    LoopbackServer server(
        [&](const Request& request, const CancellationToken&) {
          ++calls;
          return Text(std::to_string(request.Spooled ? request.Spooled->size() : request.Body.size()));
        },
        0, options);
    server.Start();
    const std::string body(300 * 1024, 'u');
    const std::string answer =
        SendAndRead(server.Port(), "POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\n\r\n" + body);
    // Without an answer of its creator's, the server's own 500.
    EXPECT_EQ(StatusLine(answer), with_answer ? "HTTP/1.1 507 Insufficient Storage" : "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(ErrorOf(answer), with_answer ? "full" : std::string(kInternalErrorMessage));
    // A body that fits is taken as before.
    EXPECT_EQ(BodyOf(SendAndRead(server.Port(), "POST /upload HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")), "5");
  }
  EXPECT_EQ(calls.load(), 2);
  if (kept) {
    ::setenv("TMPDIR", kept->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace quelo::http
