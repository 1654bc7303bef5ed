#pragma once
// A device's own way to the sync server in the sync tests: a proxy on
// 127.0.0.1 that forwards the sync endpoint to the server, or, while it is
// offline, answers every request 503 without reaching the server, so one
// device of several can be offline alone.
//
// Thread-safety: SetOffline may be called from any thread.

#include <httplib.h>

#include <atomic>
#include <string>

#include "sync/sync_wire_names.h"
#include "tests/support/fake_http_server.h"

namespace quelo::testing {

class OfflineProxy {
 public:
  // upstream_host and upstream_port: the sync server's.
  OfflineProxy(std::string upstream_host, int upstream_port)
      : upstream_host_(std::move(upstream_host)), upstream_port_(upstream_port) {
    http_.server().set_payload_max_length(std::size_t{128} << 20);
    http_.server().Post(std::string(sync_wire::kSyncPath),
                        [this](const httplib::Request& req, httplib::Response& res) { Forward(req, res); });
    http_.Start();
  }

  std::string BaseUrl() const { return http_.BaseUrl(); }
  void SetOffline(bool offline) { offline_ = offline; }
  // Requests that reached the server through the proxy.
  int Forwarded() const { return forwarded_.load(); }

 private:
  void Forward(const httplib::Request& req, httplib::Response& res) {
    if (offline_) {
      res.status = 503;
      res.set_content("offline", "text/plain");
      return;
    }
    httplib::Client client(upstream_host_, upstream_port_);
    client.set_read_timeout(120, 0);
    client.set_write_timeout(120, 0);
    httplib::Headers headers = {{"Authorization", req.get_header_value("Authorization")}};
    const auto result = client.Post(req.path, headers, req.body, req.get_header_value("Content-Type"));
    ++forwarded_;
    if (!result) {
      res.status = 502;
      res.set_content("no answer", "text/plain");
      return;
    }
    res.status = result->status;
    res.set_content(result->body, result->get_header_value("Content-Type"));
  }

  const std::string upstream_host_;
  const int upstream_port_;
  std::atomic<bool> offline_{false};
  std::atomic<int> forwarded_{0};
  FakeHttpServer http_;  // last: stops first
};

}  // namespace quelo::testing
