#pragma once
// LoopbackServer: the small HTTP/1.1 server through which the web
// application reaches the native side. It listens on 127.0.0.1 only,
// serves exactly one request per connection, calls the handler its creator
// supplied and writes the Response back. It knows nothing of routes, tokens
// or files.
//
// A few I/O threads accept connections and read requests with non-blocking
// sockets (Boost.Asio), so a connection that is still sending holds no
// worker. The header block and the body each have an overall deadline (the
// body one that grows with a minimum transfer rate); a late connection is
// closed without an answer. Once the headers are in, the head check may
// answer at once (the body is then never read) or say where the body goes.
// A body over its size limit is answered 413 and a header block over its
// limit 431, before the connection closes. Only complete requests reach
// the worker threads, which run the handler and write the answer. The
// number of open connections is bounded: past it, of the connections still
// sending their request, the one idle longest is closed.
//
// Thread-safety: Start and Stop may be called from any thread (not from a
// handler); the handler and the head check are called concurrently.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/http_request.h"
#include "http/http_response.h"
#include "http/request_parser.h"
#include "util/cancellation.h"
#include "util/clock.h"

namespace quelo::http {

// Why the server could not answer a request from its handler: storing the
// request's body failed, or the handler threw.
enum class FailureKind {
  kNoSpace,  // for want of space: the disk or the user's quota is full
  kOther,
};

// kNoSpace for a file or database write refused for want of space
// (ENOSPC, EDQUOT), else kOther.
FailureKind ClassifyFailure(const std::exception& failure);

// What the server does with a request whose headers it has read.
struct BodyPlan {
  // Answered at once, without reading the body.
  std::optional<Response> answer;
  // Otherwise the body goes here.
  RequestDecoder::BodyTarget target = RequestDecoder::BodyTarget::kMemory;
};

struct LoopbackServerOptions {
  // Threads that accept and read connections, each with its own share of
  // them.
  int io_threads = 4;
  // Handlers running at the same time (worker threads).
  int max_handlers = 32;
  // Connections open at the same time, including those being answered.
  // The program raises its limit
  // of open files to make room; where the system refuses, running out of
  // descriptors closes the idlest waiting connection in the same way.
  int max_connections = 2048;
  // The whole header block must arrive within this time of connecting.
  std::chrono::milliseconds header_deadline{5000};
  // The body must arrive within body_grace plus one second for every
  // min_body_rate bytes of it.
  std::chrono::milliseconds body_grace{5000};
  std::size_t min_body_rate = 64 * 1024;
  // Writing one whole answer may take this long.
  std::chrono::milliseconds send_timeout{30000};
  // After the answer, the peer's remaining input is discarded this long at
  // most before the connection closes.
  std::chrono::milliseconds linger_timeout{2000};
  // How often the deadlines are checked.
  std::chrono::milliseconds sweep_interval{100};
  RequestLimits limits;
  // Called on the I/O thread once the headers are in; must be quick and
  // must not block. None: every body is read into memory.
  std::function<BodyPlan(const Request&)> head_check;
  // The answer to a request the server could not take in (its body could
  // not be stored) or whose handler threw, by the kind of failure; so its
  // creator can say what happened in its own words. Called on any thread;
  // must be quick. None: 500 with kInternalErrorMessage.
  std::function<Response(FailureKind)> failure_answer;
};

class LoopbackServer {
 public:
  // Called once per complete request, concurrently for concurrent
  // connections. The token is cancelled when the server stops. It may
  // throw: the peer then gets the failure answer (see
  // LoopbackServerOptions::failure_answer).
  using Handler = std::function<Response(const Request&, const CancellationToken&)>;

  static constexpr int kDefaultPort = 5174;

  LoopbackServer(Handler handler, int preferred_port = kDefaultPort, LoopbackServerOptions options = {},
                 Clock& clock = Clock::System());
  // Stops the server.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 on the preferred port, or on a port the system
  // chooses when that fails (with a log line), and starts serving. Throws
  // std::system_error when not even that works, std::logic_error when
  // called twice.
  void Start();

  // Closes the listener and every connection, cancels the handlers' token
  // and waits for running handlers. Never throws; later calls do nothing.
  void Stop();

  // The bound port; 0 before Start.
  int Port() const { return port_.load(); }
  // "http://127.0.0.1:<port>/".
  std::string BaseUrl() const;
  // Connections open right now (for tests and benchmarks).
  int OpenConnections() const;

 private:
  struct Impl;  // the I/O side (Boost.Asio) and the workers

  const int preferred_port_;

  std::mutex lifecycle_mu_;  // Start and Stop
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<int> port_{0};
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelo::http
