/*
 * Runs a real loopback server inside the test process and checks what arrives on the wire, with
 * raw sockets where exact bytes or timing matter and curl where a real client does. Servers are
 * given port 0, except where a taken port is the point, so the port and base address can be read
 * only after Start. Handlers run on the server's worker threads while the test body plays the
 * client, so what they share is guarded by a mutex or is atomic. That shared state is declared
 * before the server and so outlives it. The raw clients read until the server closes the
 * connection.
 */
#include "http/loopback_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "services/app_services.h"
#include "tests/http/http_test_client.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace quelo::http {
namespace {

using quelo::json::Json;
using quelo::json::OrderedJson;
using quelo::testing::BodyOf;
using quelo::testing::ConnectLoopback;
using quelo::testing::Exchange;
using quelo::testing::ReadAll;
using quelo::testing::RunCurl;
using quelo::testing::SendAll;
using namespace std::chrono_literals;

// Sets the body only. The status 200 and the JSON content type that the round-trip test expects
// are the defaults of Response.
Response Text(std::string text) {
  Response response;
  response.Body = std::move(text);
  return response;
}

// Answers with what it received, as JSON.
Response Echo(const Request& request, const CancellationToken&) {
  OrderedJson query = OrderedJson::object();
  for (const auto& [name, value] : request.Query) query[name] = value;
  OrderedJson headers = OrderedJson::object();
  // Clients differ in how they capitalise header names, so lower-case keys let a test look up
  // "transfer-encoding" whatever was sent. Names that differ only in case share one key, and the
  // last value wins.
  for (const auto& [name, value] : request.Headers) headers[text::ToLower(name)] = value;
  OrderedJson out = OrderedJson::object();
  out["method"] = request.Method;
  out["path"] = request.Path;
  out["query"] = query;
  out["headers"] = headers;
  out["body"] = request.Body;
  return Text(out.dump());
}

// Never binds the well-known port, so tests do not depend on it being free.
LoopbackServerOptions FastOptions() {
  LoopbackServerOptions options;
  // Enough for several requests at once. The tests about worker limits lower it to 1 or 2 on their
  // own copy.
  options.max_handlers = 4;
  return options;
}

// Sends the application log to a temporary file for the length of one test. The directory member
// is built before the constructor body and removed after the destructor body, so the log path is
// changed back while the directory still exists. Declare it before the server, so that the server
// is gone before the path changes.
class ScopedLog {
 public:
  ScopedLog() { AppServices::SetLogPath(dir_.File("app.log")); }
  ~ScopedLog() { AppServices::SetLogPath(""); }
  std::string Text() const { return files::Read(dir_.File("app.log")).value_or(""); }

 private:
  quelo::testing::TempDir dir_;
};

TEST(LoopbackServerTest, CurlRoundTrip) {
  LoopbackServer server(Echo, 0, FastOptions());
  server.Start();
  const std::string base = server.BaseUrl();
  EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(server.Port()) + "/");

  // With --include curl prints the head before the body, so BodyOf can split them. The address
  // covers the decoding rules: "%20" and "+" become spaces, "y" without "=" gets an empty value,
  // the empty pair in "&&" is skipped and "%41" becomes "A". "%FF" alone is not valid UTF-8 and
  // stays escaped in the path.
  auto result = RunCurl({"--include", base + "a%20b/%FF?x=1+2&y&&z=%41"});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  Json echo = Json::parse(BodyOf(result.out));
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["path"], "/a b/%FF");
  EXPECT_EQ(echo["query"], Json::parse(R"({"x":"1 2","y":"","z":"A"})"));

  // A chunked upload: curl sends the body from stdin in chunks.
  quelo::testing::TempDir dir;
  const std::string payload(200000, 'p');
  files::WriteAtomic(dir.File("payload"), payload, 0600);
  // "@-" makes curl read the body from stdin, which RunCurl opens on the payload file, and
  // --data-binary makes the method POST. There is no --include here, so the output is the bare
  // JSON.
  result = RunCurl({"-H", "Transfer-Encoding: chunked", "-H", "Content-Type: text/plain", "--data-binary", "@-",
                    base + "upload"},
                   dir.File("payload"));
  ASSERT_EQ(result.exit_code, 0);
  echo = Json::parse(result.out);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["headers"]["transfer-encoding"], "chunked");
  EXPECT_EQ(echo["body"], payload);
}

TEST(LoopbackServerTest, HeadSendsTheLengthButNoBody) {
  LoopbackServer server([](const Request&, const CancellationToken&) { return Text("0123456789"); },
                        0, FastOptions());
  server.Start();
  const std::string answer = Exchange(server.Port(), "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(answer.find("Content-Length: 10\r\n"), std::string::npos);
  // BodyOf gives back the whole text when there is no empty line, so an empty result proves both
  // that the head was finished and that nothing followed it.
  EXPECT_EQ(BodyOf(answer), "");

  const auto curl = RunCurl({"--head", server.BaseUrl()});
  EXPECT_EQ(curl.exit_code, 0);
  EXPECT_NE(curl.out.find("Content-Length: 10"), std::string::npos);
}

TEST(LoopbackServerTest, StatusLinesCarryReasonPhrases) {
  LoopbackServer server(
      [](const Request& request, const CancellationToken&) {
        // The path names the status to answer with: "/413" loses its slash and becomes 413.
        return ErrorResponse(std::stoi(request.Path.substr(1)), "x");
      },
      0, FastOptions());
  server.Start();
  // 599 has no standard phrase and stands for the fallback, "Unknown".
  const std::pair<int, const char*> cases[] = {
      {204, "HTTP/1.1 204 No Content\r\n"},
      {401, "HTTP/1.1 401 Unauthorized\r\n"},
      {403, "HTTP/1.1 403 Forbidden\r\n"},
      {413, "HTTP/1.1 413 Payload Too Large\r\n"},
      {502, "HTTP/1.1 502 Bad Gateway\r\n"},
      {599, "HTTP/1.1 599 Unknown\r\n"},
  };
  for (const auto& [status, line] : cases) {
    const std::string answer = Exchange(server.Port(), "GET /" + std::to_string(status) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.rfind(line, 0), 0u) << answer;
  }
}

TEST(LoopbackServerTest, HeaderLimitOnTheWire) {
  LoopbackServer server(Echo, 0, FastOptions());
  server.Start();
  std::string at_limit = "GET /limit HTTP/1.1\r\nX-Fill: ";
  // The first part is 29 bytes and the closing empty line takes 4, so 65,503 fill bytes bring the
  // block to exactly 65,536. The limit therefore counts the terminator too.
  at_limit.append(65536 - at_limit.size() - 4, 'a');
  at_limit += "\r\n\r\n";
  ASSERT_EQ(at_limit.size(), 65536u);
  EXPECT_EQ(Exchange(server.Port(), at_limit).rfind("HTTP/1.1 200 OK", 0), 0u);

  // 65,537 bytes without a terminator: too large (see
  // LimitsAreAnsweredBeforeTheClose).
  std::string over = "GET /over HTTP/1.1\r\nX-Fill: ";
  over.append(65537 - over.size(), 'a');
  // The sending side stays open (false), so the 431 must come from the byte count and not from the
  // end of the stream.
  EXPECT_EQ(Exchange(server.Port(), over + "more bytes", false).rfind("HTTP/1.1 431 ", 0), 0u);
}

TEST(LoopbackServerTest, ChunkedBodyOnTheWire) {
  LoopbackServer server(Echo, 0, FastOptions());
  server.Start();
  // A coding list, capitals, extensions and spaces around the sizes; the
  // body arrives in pieces.
  UniqueFd fd = ConnectLoopback(server.Port());
  // The first piece stops inside the size line, after the extension but before its line end, so
  // the decoder has to keep its state between reads. The lower-case method must come out as
  // "POST".
  SendAll(fd.get(), "post /c HTTP/1.1\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n5;name=v");
  std::this_thread::sleep_for(20ms);
  // The second chunk is the 6 bytes " world", cut after " wor". Its leading space belongs to the
  // data, unlike the spaces around the size.
  SendAll(fd.get(), "\r\nhello\r\n 6 \r\n wor");
  std::this_thread::sleep_for(20ms);
  SendAll(fd.get(), "ld\r\n0;end\r\n\r\n");
  const Json echo = Json::parse(BodyOf(ReadAll(fd.get())));
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], "hello world");
}

TEST(LoopbackServerTest, ShortOrMalformedBodiesAreDropped) {
  std::atomic<int> calls{0};
  LoopbackServer server(
      [&](const Request& request, const CancellationToken& token) {
        ++calls;
        return Echo(request, token);
      },
      0, FastOptions());
  server.Start();
  // Exchange shuts down its sending side, so the stream ends after 5 of the 10 promised bytes. The
  // connection closes without an answer.
  EXPECT_EQ(Exchange(server.Port(), "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort"), "");
  // Chunk sizes are bare hexadecimal digits, so the "x" makes this one malformed.
  EXPECT_EQ(Exchange(server.Port(), "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\n"), "");
  EXPECT_EQ(calls.load(), 0);
  // Without a length the request goes on with an empty body.
  const std::string answer = Exchange(server.Port(), "POST /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Json::parse(BodyOf(answer))["body"], "");
  EXPECT_EQ(calls.load(), 1);
}

TEST(LoopbackServerTest, FallsBackToAnEphemeralPortWhenThePreferredOneIsTaken) {
  ScopedLog log;
  LoopbackServer occupant(Echo, 0, FastOptions());
  occupant.Start();
  const int taken = occupant.Port();

  // The occupant still listens on this port, so Start cannot bind it. It must choose another port
  // instead of throwing, and BaseUrl must name the port really in use.
  LoopbackServer server(Echo, taken, FastOptions());
  server.Start();
  EXPECT_NE(server.Port(), taken);
  EXPECT_GT(server.Port(), 0);
  EXPECT_EQ(server.BaseUrl(), "http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  EXPECT_EQ(Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("port " + std::to_string(taken) + " is not available"), std::string::npos) << text;
  EXPECT_NE(text.find("listening on " + server.BaseUrl()), std::string::npos) << text;
}

TEST(LoopbackServerTest, HandlerFailureBeforeWritingGivesA500) {
  ScopedLog log;
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  LoopbackServer server(
      [](const Request&, const CancellationToken&) -> Response { throw std::runtime_error("boom"); }, 0,
      FastOptions());
  server.Start();
  const std::string answer = Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
  EXPECT_EQ(Json::parse(BodyOf(answer))["error"], kInternalErrorMessage);
  EXPECT_NE(log.Text().find("connection failed: boom"), std::string::npos);
}

TEST(LoopbackServerTest, FailureAfterWritingBeganOnlyClosesAndFreesTheWorker) {
  // One worker; a client that never reads a large answer must neither hold
  // it for ever nor get a 500 appended to the half-sent answer.
  LoopbackServerOptions options = FastOptions();
  options.max_handlers = 1;
  // The client asks for a 4,096-byte receive buffer and reads nothing, so 16 MiB cannot fit in the
  // socket buffers and the send stalls. With a single worker, the small request below can be
  // answered only after this limit ends the stalled one.
  options.send_timeout = 300ms;
  const std::string big(16 * 1024 * 1024, 'x');
  LoopbackServer server(
      [&](const Request& request, const CancellationToken&) {
        return request.Path == "/big" ? Text(big) : Text("small");
      },
      0, options);
  server.Start();

  UniqueFd stalled = ConnectLoopback(server.Port(), 4096);
  SendAll(stalled.get(), "GET /big HTTP/1.1\r\n\r\n");
  // The next request is served once the send time limit freed the worker.
  EXPECT_EQ(BodyOf(Exchange(server.Port(), "GET /small HTTP/1.1\r\n\r\n")), "small");

  // Read only once the server has given up on the stalled answer: reading
  // earlier would drain it within the send time limit.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (server.OpenConnections() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.OpenConnections(), 0);
  const std::string partial = ReadAll(stalled.get());
  EXPECT_EQ(partial.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_LT(partial.size(), big.size());
  EXPECT_EQ(partial.find("HTTP/1.1 500"), std::string::npos);
}

TEST(LoopbackServerTest, PeerClosingDuringTheAnswerRaisesNoSignal) {
  const std::string big(8 * 1024 * 1024, 'x');
  LoopbackServer server([&](const Request&, const CancellationToken&) { return Text(big); }, 0,
                        FastOptions());
  server.Start();
  for (int i = 0; i < 3; ++i) {
    UniqueFd fd = ConnectLoopback(server.Port(), 4096);
    SendAll(fd.get(), "GET / HTTP/1.1\r\n\r\n");
    char first[16];
    // Receiving some bytes proves that the answer has begun before the socket closes at the end of
    // the round.
    ASSERT_GT(::recv(fd.get(), first, sizeof first, 0), 0);
  }  // each closes with most of the answer unread: the server gets EPIPE or a reset
  // An unhandled SIGPIPE would have ended the whole test process. A complete 8 MiB answer shows
  // that the server still works after three broken ones.
  EXPECT_EQ(BodyOf(Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n")).size(), big.size());
}

TEST(LoopbackServerTest, ConcurrentRequestsAreBoundedAndAllAnswered) {
  LoopbackServerOptions options = FastOptions();
  options.max_handlers = 2;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int most = 0;
  bool release = false;
  LoopbackServer server(
      [&](const Request&, const CancellationToken&) {
        std::unique_lock lock(mu);
        // Counted under the lock, so "most" is the true peak of handlers running together.
        most = std::max(most, ++active);
        cv.notify_all();
        // Holds the worker until the test lets go. The flag stays true, so the third request
        // passes straight through once it gets a worker.
        cv.wait(lock, [&] { return release; });
        --active;
        return Text("done");
      },
      0, options);
  server.Start();

  std::vector<UniqueFd> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(ConnectLoopback(server.Port()));
    SendAll(clients.back().get(), "GET / HTTP/1.1\r\n\r\n");
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return active == 2; }));
  }
  // Gives a wrongly admitted third handler time to show up in the count.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(active, 2);  // the third waits for a free worker
    release = true;
  }
  cv.notify_all();
  for (auto& client : clients) EXPECT_EQ(BodyOf(ReadAll(client.get())), "done");
  EXPECT_EQ(most, 2);
}

TEST(LoopbackServerTest, StopCancelsAndWaitsForRunningHandlers) {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto server = std::make_unique<LoopbackServer>(
      [&](const Request&, const CancellationToken& token) {
        entered = true;
        while (!token.IsCancelled()) std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(100ms);  // some clean-up after the cancel
        // Set last, so finding it true right after Stop proves that Stop waited for the handler to
        // finish and did not merely cancel it.
        finished = true;
        return Text("late");
      },
      0, FastOptions());
  server->Start();
  const int port = server->Port();
  UniqueFd busy = ConnectLoopback(port);
  SendAll(busy.get(), "GET / HTTP/1.1\r\n\r\n");
  UniqueFd idle = ConnectLoopback(port);  // sends nothing
  while (!entered) std::this_thread::sleep_for(1ms);

  const auto started = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_TRUE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the header deadline
  EXPECT_EQ(ReadAll(idle.get(), 2s), "");
  // Destroyed here, not at the end of the scope, so that the next line can check that the port
  // refuses connections.
  server.reset();
  EXPECT_THROW(ConnectLoopback(port), std::runtime_error);  // the listener is closed
}

// A peer that leaves while its request is handled (it closes, or resets,
// the connection) cancels the handler's token; bytes it sends after its
// request while staying are no leaving, and it gets its answer.
TEST(LoopbackServerTest, APeerLeavingDuringItsRequestCancelsTheHandlersToken) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, ended = false;
  CancelReason seen = CancelReason::kNone;
  LoopbackServer server(
      [&](const Request& request, const CancellationToken& token) {
        {
          std::lock_guard lock(m);
          entered = true;
        }
        cv.notify_all();
        // Long enough that only a cancellation ends it in a passing run;
        // the request that stays waits a little only.
        token.WaitFor(request.Path == "/stays" ? std::chrono::milliseconds(200) : std::chrono::milliseconds(60s));
        std::lock_guard lock(m);
        seen = token.Reason();
        ended = true;
        cv.notify_all();
        return Text("answer");
      },
      0, FastOptions());
  server.Start();
  enum class Leaving { kClose, kReset, kStaysAndSendsMore };
  for (const Leaving leaving : {Leaving::kClose, Leaving::kReset, Leaving::kStaysAndSendsMore}) {
    SCOPED_TRACE(static_cast<int>(leaving));
    {
      std::lock_guard lock(m);
      // The flags serve all three rounds. Each round waits for "ended" before the next begins, so
      // no earlier handler can set them again after this.
      entered = ended = false;
    }
    UniqueFd fd = ConnectLoopback(server.Port());
    const bool stays = leaving == Leaving::kStaysAndSendsMore;
    SendAll(fd.get(), stays ? "GET /stays HTTP/1.1\r\n\r\n" : "GET /leaves HTTP/1.1\r\n\r\n");
    {
      std::unique_lock lock(m);
      // The peer must not leave before its handler runs, or there would be no token to cancel yet.
      cv.wait(lock, [&] { return entered; });
    }
    if (stays) {
      SendAll(fd.get(), "GET /next HTTP/1.1\r\n\r\n");
    } else {
      if (leaving == Leaving::kReset) {
        // Lingering switched on with a time of zero makes the close send a reset instead of an
        // orderly end of stream.
        const linger reset{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      fd.Reset();
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ended; });
    EXPECT_EQ(seen, stays ? CancelReason::kNone : CancelReason::kCancelled);
    lock.unlock();
    if (stays) {
      // BodyOf returns all that follows the first empty line, so this also shows that the extra
      // "/next" request got no second answer on the connection.
      EXPECT_EQ(BodyOf(ReadAll(fd.get())), "answer");
    }
  }
}

TEST(LoopbackServerTest, HeaderBlockHasAnOverallDeadline) {
  // A peer trickling header bytes is closed without an answer once the
  // header deadline has passed.
  LoopbackServerOptions options = FastOptions();
  options.header_deadline = 300ms;
  LoopbackServer server(Echo, 0, options);
  server.Start();
  UniqueFd fd = ConnectLoopback(server.Port());
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    SendAll(fd.get(), "GET / HTTP/1.1\r\n");
    // The lines would go on for at least 200 times 20 ms, or 4 s, and never include the empty line
    // that ends a header block. A time limit that restarted with each byte would not fire before
    // then, so the 3 s bound below passes only with a limit on the whole block.
    for (int i = 0; i < 200 && !done; ++i) {
      if (!SendAll(fd.get(), "X: 1\r\n")) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = ReadAll(fd.get(), 20s);
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  // The thread uses the socket and the flag, and destroying a thread that was not joined would end
  // the process.
  trickle.join();
  EXPECT_EQ(answer, "");
  EXPECT_LT(took, 3s);
}

TEST(LoopbackServerTest, StartTwiceFailsAndStopIsIdempotent) {
  LoopbackServer server(Echo, 0, FastOptions());
  server.Stop();  // before Start: nothing to do
  LoopbackServer other(Echo, 0, FastOptions());
  other.Start();
  // The refused second Start must leave the server in a state where Stop still works, here twice
  // in a row.
  EXPECT_THROW(other.Start(), std::logic_error);
  other.Stop();
  other.Stop();
}

}  // namespace
}  // namespace quelo::http
