#pragma once
// A cpp-httplib server on 127.0.0.1 with an ephemeral port, run on its own
// thread for the life of the object. Tests register handlers on server()
// before calling Start().
//
// Every connection closes after one request: a kept-alive connection would
// hold a server worker waiting for its next request for the whole keep-alive
// timeout, and Stop() joins those workers, so each test would end waiting.

#include <httplib.h>

#include <string>
#include <chrono>
#include <thread>

namespace quelo::testing {

class FakeHttpServer {
 public:
  FakeHttpServer() { server_.set_keep_alive_max_count(1); }
  ~FakeHttpServer() { Stop(); }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  httplib::Server& server() { return server_; }

  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace quelo::testing
