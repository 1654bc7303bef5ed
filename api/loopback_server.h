#pragma once
// LoopbackServer: the small HTTP/1.1 server through which the web
// application reaches the native side. It listens on 127.0.0.1 only,
// serves exactly one request per connection, turns it into an ApiRequest,
// calls the handler its creator supplied and writes the ApiResponse back.
// It knows nothing of routes, tokens or files.
//
// Connections are served by a fixed set of worker threads of its own, each
// taking the next connection from the listener. At most max_connections
// requests are served at once; further connections wait in the listener's
// queue until a worker is free, so the server keeps answering and no
// shared pool thread is held by a slow peer. A failing connection never
// affects another one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_request.h"
#include "api/api_response.h"
#include "api/request_parser.h"
#include "util/cancellation.h"
#include "util/unique_fd.h"

namespace quelo {

struct LoopbackServerOptions {
  // Requests served at the same time (worker threads).
  int max_connections = 32;
  // Each read from a connection may wait this long.
  std::chrono::milliseconds read_timeout{30000};
  // The whole header block must arrive within this time.
  std::chrono::milliseconds header_deadline{30000};
  // Writing one whole answer may take this long.
  std::chrono::milliseconds send_timeout{30000};
  // After the answer, the peer's remaining input is drained this long at
  // most before the connection closes.
  std::chrono::milliseconds linger_timeout{2000};
  api::RequestLimits limits;
};

class LoopbackServer {
 public:
  // Called once per parsed request, concurrently for concurrent
  // connections. The token is cancelled when the server stops. It may
  // throw: the peer then gets a 500 answer if nothing was sent yet.
  using Handler = std::function<ApiResponse(const ApiRequest&, const CancellationToken&)>;

  static constexpr int kDefaultPort = 5174;

  explicit LoopbackServer(Handler handler, int preferred_port = kDefaultPort, LoopbackServerOptions options = {});
  // Stops the server.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 on the preferred port, or on a port the system
  // chooses when that fails (with a log line), and starts serving. Throws
  // std::system_error when not even that works, std::logic_error when
  // called twice.
  void Start();

  // Closes the listener, stops reads and writes in progress, and waits
  // for running handlers. Never throws; later calls do nothing. Must not
  // be called from a handler (it would wait for itself).
  void Stop();

  // The bound port; 0 before Start.
  int Port() const { return port_.load(); }
  // "http://127.0.0.1:<port>/".
  std::string BaseUrl() const;

 private:
  void Serve();
  void HandleConnection(UniqueFd client);
  // Binds and listens; an invalid fd (errno set) on failure.
  static UniqueFd Listen(int port);

  const Handler handler_;
  const int preferred_port_;
  const LoopbackServerOptions options_;

  std::mutex lifecycle_mu_;  // Start and Stop
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  UniqueFd listener_;
  UniqueFd stop_event_;  // an eventfd that becomes readable on Stop
  CancellationSource cancellation_;
  std::vector<std::thread> workers_;
};

}  // namespace quelo
