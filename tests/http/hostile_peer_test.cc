// The loopback server against peers that hold connections open, send
// slowly, send bodies nobody asked for, or send ambiguous headers.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "http/loopback_server.h"
#include "http/response_writer.h"
#include "tests/http/http_test_client.h"
#include "tests/support/fake_clock.h"

namespace quelo::http {
namespace {

using quelo::testing::BodyOf;
using quelo::testing::ConnectLoopback;
using quelo::testing::Exchange;
using quelo::testing::FakeClock;
using quelo::testing::ReadAll;
using quelo::testing::SendAll;
using namespace std::chrono_literals;

Response Text(std::string text) {
  Response response;
  response.Body = std::move(text);
  return response;
}

// True once the server has closed the connection (end of stream or reset).
bool ClosedByServer(int fd, std::chrono::milliseconds limit = 3s) {
  pollfd p = {fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
}

TEST(HostilePeerTest, IdleAndDrippingConnectionsHoldNoWorker) {
  // Two workers only: a server that gave every waiting connection a
  // worker would not answer the normal request before the idle peers give
  // up.
  LoopbackServerOptions options;
  options.max_handlers = 2;
  LoopbackServer server([](const Request&, const CancellationToken&) { return Text("ok"); }, 0, options);
  server.Start();

  std::vector<UniqueFd> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(ConnectLoopback(server.Port()));
    SendAll(idle.back().get(), "GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  }
  std::vector<UniqueFd> dripping;
  for (int i = 0; i < 20; ++i) {
    dripping.push_back(ConnectLoopback(server.Port()));
    SendAll(dripping.back().get(), "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    while (!done) {
      for (auto& fd : dripping) SendAll(fd.get(), "x");
      std::this_thread::sleep_for(50ms);
    }
  });
  const std::string answer = Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n");
  done = true;
  drip.join();
  EXPECT_EQ(BodyOf(answer), "ok");
}

TEST(HostilePeerTest, HeaderAndBodyDeadlinesCloseSlowPeersWithoutAnAnswer) {
  FakeClock clock;
  LoopbackServerOptions options;
  options.header_deadline = 5s;
  options.body_grace = 5s;
  options.min_body_rate = 1000;  // bytes per second
  options.sweep_interval = 10ms;
  std::atomic<int> calls{0};
  LoopbackServer server(
      [&](const Request&, const CancellationToken&) {
        ++calls;
        return Text("ok");
      },
      0, options, clock);
  server.Start();

  UniqueFd header = ConnectLoopback(server.Port());
  SendAll(header.get(), "GET / HTTP/1.1\r\n");
  UniqueFd body = ConnectLoopback(server.Port());
  SendAll(body.get(), "POST / HTTP/1.1\r\nContent-Length: 10000\r\n\r\n");
  std::this_thread::sleep_for(50ms);  // both are read up to here
  clock.Advance(4s);
  // The body's 2,000 bytes earn it 2 s beyond its 5 s grace, counted from
  // when its headers were complete.
  SendAll(body.get(), std::string(2000, 'b'));
  EXPECT_FALSE(ClosedByServer(header.get(), 100ms));
  clock.Advance(2s);  // 6 s: past the header deadline only
  EXPECT_TRUE(ClosedByServer(header.get()));
  EXPECT_EQ(ReadAll(header.get(), 100ms), "");
  EXPECT_FALSE(ClosedByServer(body.get(), 100ms));
  clock.Advance(2s);  // 8 s: past 5 s + 2 s
  EXPECT_TRUE(ClosedByServer(body.get()));
  EXPECT_EQ(calls.load(), 0);
}

TEST(HostilePeerTest, PastTheBoundTheConnectionIdleLongestIsDropped) {
  LoopbackServerOptions options;
  options.io_threads = 1;  // each I/O thread frees room among its own connections
  options.max_connections = 4;
  LoopbackServer server([](const Request&, const CancellationToken&) { return Text("ok"); }, 0, options);
  server.Start();
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(ConnectLoopback(server.Port()));
    SendAll(waiting.back().get(), "GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(100ms);  // accepted and read in this order
  }
  // The first one sends again: now the second has been idle longest.
  SendAll(waiting[0].get(), "Host: x\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(BodyOf(Exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n")), "ok");
  EXPECT_TRUE(ClosedByServer(waiting[1].get()));
  for (const std::size_t i : {0u, 2u, 3u}) EXPECT_FALSE(ClosedByServer(waiting[i].get(), 50ms)) << i;
  // The survivors are still served.
  SendAll(waiting[3].get(), "\r\n");
  EXPECT_EQ(BodyOf(ReadAll(waiting[3].get())), "ok");
}

TEST(HostilePeerTest, TheHeadCheckAnswersBeforeTheBodyAndChoosesWhereItGoes) {
  LoopbackServerOptions options;
  options.head_check = [](const Request& request) {
    BodyPlan plan;
    if (request.Path == "/refused") plan.answer = ErrorResponse(401, "no");
    if (request.Path == "/spool") plan.target = RequestDecoder::BodyTarget::kSpool;
    return plan;
  };
  std::atomic<int> calls{0};
  LoopbackServer server(
      [&](const Request& request, const CancellationToken&) {
        ++calls;
        return Text(request.Body.empty() && request.Spooled ? "spooled:" + std::string(request.Spooled->Bytes())
                                                             : "memory:" + request.Body);
      },
      0, options);
  server.Start();

  // A refused request is answered although its 16 MiB body never comes.
  UniqueFd refused = ConnectLoopback(server.Port());
  SendAll(refused.get(), "POST /refused HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n");
  const std::string answer = ReadAll(refused.get(), 3s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  EXPECT_EQ(calls.load(), 0);

  EXPECT_EQ(BodyOf(Exchange(server.Port(), "POST /spool HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")),
            "spooled:hello");
  EXPECT_EQ(BodyOf(Exchange(server.Port(), "POST /other HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")),
            "memory:hello");
}

TEST(HostilePeerTest, RepeatedHostOriginRefererOrLengthIsA400) {
  std::atomic<int> calls{0};
  LoopbackServer server(
      [&](const Request&, const CancellationToken&) {
        ++calls;
        return Text("ok");
      },
      0);
  server.Start();
  for (const char* headers : {"Host: a\r\nHost: b\r\n", "Origin: http://a\r\norigin: http://b\r\n",
                              "Referer: http://a/\r\nReferer: http://a/\r\n",
                              "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                              "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}) {
    const std::string answer = Exchange(server.Port(), std::string("POST / HTTP/1.1\r\n") + headers + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << headers;
    EXPECT_NE(BodyOf(answer).find(kAmbiguousHeadersMessage), std::string::npos);
  }
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace quelo::http
