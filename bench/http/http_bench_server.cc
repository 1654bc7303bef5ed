// Serves one small fixed answer with the loopback server until SIGINT or
// SIGTERM, for load tests.
// Usage: http_bench_server <port> [handlers [max-connections]]
// Prints the base address once it listens.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/loopback_server.h"
#include "util/stop_signals.h"

// The same bytes the nginx side of bench/http/run.sh returns.
constexpr char kAnswer[] = "{\"ok\":true,\"message\":\"hello from quelo\"}";

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  quelo::http::LoopbackServerOptions options;
  if (argc > 2) options.max_handlers = std::atoi(argv[2]);
  if (argc > 3) options.max_connections = std::atoi(argv[3]);
  // Room for the connections the benchmark holds open.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  const quelo::StopSignals stop;  // before any thread starts

  quelo::http::LoopbackServer server(
      [](const quelo::http::Request&, const quelo::CancellationToken&) {
        quelo::http::Response response;
        response.Body = kAnswer;
        return response;
      },
      port, options);
  server.Start();
  std::printf("%s\n", server.BaseUrl().c_str());
  std::fflush(stdout);

  stop.Wait();
  server.Stop();
  return 0;
}
