#pragma once
// A fake speech service on 127.0.0.1 (Boost.Beast, ws:// or wss:// with a
// certificate of a throw-away CA). Each connection runs the next script of
// the queue (the last one repeats); a script may refuse the upgrade with an
// HTTP status, or accept and then talk through the Session. The server
// records per connection the request headers, every message the client
// sent in order (text or binary), whether the finish message came and the
// close code the client sent. It may also stand for the account server
// of that address (hosted mode): plain HTTP requests then go to a handler
// and take no script.
//
// Thread-safety: scripts run on the connection's own thread; the records
// are guarded and read with Connections().

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo::testing {

class FakeSpeechServer {
 public:
  struct Message {
    bool text = true;
    std::string data;
  };

  // What one connection did, as the server saw it.
  struct ConnectionLog {
    std::map<std::string, std::string> headers;
    std::string target;
    std::vector<Message> messages;
    bool finish_received = false;
    std::optional<std::size_t> finish_position;  // index in messages
    std::optional<int> close_code;               // the client's close frame
    bool ended = false;
  };

  // The script's view of one accepted connection.
  class Session {
   public:
    virtual ~Session() = default;
    // The next message; none when the client closed (the close is logged).
    virtual std::optional<Message> Read() = 0;
    virtual void SendText(const std::string& text) = 0;
    virtual void SendFragmented(const std::string& text, std::size_t fragment) = 0;
    virtual void Ping() = 0;
    virtual void Close(int code) = 0;
    // Drops the TCP connection without a close frame.
    virtual void Drop() = 0;

    // The start message's session id (after ReadStart).
    std::string session_id;
    json::Json ReadJson() {
      for (;;) {
        auto m = Read();
        if (!m) return json::Json();
        if (m->text) return json::Json::parse(m->data, nullptr, false);
      }
    }
    // Reads the start message and remembers its session id.
    json::Json ReadStart() {
      json::Json start = ReadJson();
      if (start.is_object() && start.contains("header")) session_id = start["header"].value("task_id", "");
      return start;
    }
    // Reads until the finish message; the binary frames' bytes in order.
    std::string ReadAudioUntilFinish() {
      std::string audio;
      for (;;) {
        auto m = Read();
        if (!m) return audio;
        if (!m->text) {
          audio += m->data;
          continue;
        }
        const auto j = json::Json::parse(m->data, nullptr, false);
        if (j.is_object() && j.contains("header") && j["header"].value("action", "") == "finish-task") return audio;
      }
    }
    // Reads binary frames until at least `bytes` of audio came (or the
    // client closed); the audio in order.
    std::string ReadAudio(std::size_t bytes) {
      std::string audio;
      while (audio.size() < bytes) {
        auto m = Read();
        if (!m) break;
        if (!m->text) audio += m->data;
      }
      return audio;
    }
    // Reads until the client closes or drops.
    void ReadUntilClosed() {
      while (Read()) {
      }
    }
    void SendEvent(const std::string& event, json::Json extra_header = json::Json::object(),
                   std::optional<json::Json> payload = std::nullopt) {
      json::Json header = {{"event", event}, {"task_id", session_id}};
      for (auto& [k, v] : extra_header.items()) header[k] = v;
      json::Json message = {{"header", header}};
      if (payload) message["payload"] = *payload;
      SendText(message.dump());
    }
    void SendStarted() { SendEvent("task-started"); }
    void SendFinished() { SendEvent("task-finished"); }
    void SendFailed(const std::string& code, const std::string& text) {
      SendEvent("task-failed", {{"error_code", code}, {"error_message", text}});
    }
    // A result event; index, final or end time left out when none.
    void SendResult(std::optional<int> index, const std::string& text, std::optional<bool> is_final,
                    std::optional<bool> heartbeat = std::nullopt, std::optional<json::Json> end_time = std::nullopt) {
      json::Json sentence = {{"text", text}};
      if (index) sentence["sentence_id"] = *index;
      if (is_final) sentence["sentence_end"] = *is_final;
      if (heartbeat) sentence["heartbeat"] = *heartbeat;
      if (end_time) sentence["end_time"] = *end_time;
      SendEvent("result-generated", json::Json::object(), json::Json{{"output", {{"sentence", sentence}}}});
    }
  };

  struct Script {
    int refuse_status = 0;  // non-zero: answer the upgrade with this status
    std::function<void(Session&)> run;
  };

  explicit FakeSpeechServer(bool tls) : tls_(tls), ssl_context_(boost::asio::ssl::context::tls_server) {
    if (tls_) {
      const TestCertificates certs = TestCertificates::Make();
      ssl_context_.use_certificate_chain(boost::asio::buffer(certs.server_cert_pem));
      ssl_context_.use_private_key(boost::asio::buffer(certs.server_key_pem), boost::asio::ssl::context::pem);
      ca_file_ = dir_.File("ca.pem");
      files::WriteAtomic(ca_file_, certs.ca_pem);
    }
    using tcp = boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~FakeSpeechServer() {
    stopping_ = true;
    boost::system::error_code ec;
    // The shutdown wakes the blocked accept; the acceptor is closed only
    // once its thread has left it.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (auto& fd : open_sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    acceptor_.close(ec);
    for (auto& t : connection_threads_) t.join();
  }

  int port() const { return port_; }
  // The base address of the fake account server (hosted mode): its live
  // speech address is this plus "/api/speech/live".
  std::string BaseUrl() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  const std::string& ca_file() const { return ca_file_; }

  // Plain HTTP requests (no WebSocket upgrade), such as an account
  // server's, are answered by the handler from now on (set before the
  // first connection). Each answer closes its connection.
  using PlainRequest = boost::beast::http::request<boost::beast::http::string_body>;
  using PlainResponse = boost::beast::http::response<boost::beast::http::string_body>;
  void AnswerPlainRequests(std::function<void(const PlainRequest&, PlainResponse&)> handler) {
    std::lock_guard lock(mu_);
    plain_handler_ = std::move(handler);
  }

  void Push(Script script) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
  }

  std::vector<ConnectionLog> Connections() const {
    std::lock_guard lock(mu_);
    std::vector<ConnectionLog> out;
    for (const auto& log : logs_) out.push_back(*log);
    return out;
  }
  std::size_t ConnectionCount() const {
    std::lock_guard lock(mu_);
    return logs_.size();
  }
  // Waits until n connections have ended (client closed or dropped).
  bool WaitForEnded(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t ended = 0;
      for (const auto& log : logs_) ended += log->ended ? 1 : 0;
      return ended >= n;
    });
  }

 private:
  template <typename WsStream>
  class SessionImpl final : public Session {
   public:
    SessionImpl(WsStream& ws, FakeSpeechServer& server, std::shared_ptr<ConnectionLog> log)
        : ws_(ws), server_(server), log_(std::move(log)) {}
    std::optional<Message> Read() override {
      if (closed_) return std::nullopt;
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) {
        closed_ = true;
        std::lock_guard lock(server_.mu_);
        if (ec == boost::beast::websocket::error::closed) log_->close_code = static_cast<int>(ws_.reason().code);
        return std::nullopt;
      }
      Message m{ws_.got_text(), boost::beast::buffers_to_string(buffer.data())};
      std::lock_guard lock(server_.mu_);
      log_->messages.push_back(m);
      if (m.text && m.data.find("finish-task") != std::string::npos) {
        log_->finish_received = true;
        log_->finish_position = log_->messages.size() - 1;
      }
      return m;
    }
    void SendText(const std::string& text) override {
      boost::system::error_code ec;
      ws_.text(true);
      ws_.write(boost::asio::buffer(text), ec);
    }
    void SendFragmented(const std::string& text, std::size_t fragment) override {
      boost::system::error_code ec;
      ws_.text(true);
      for (std::size_t at = 0; at < text.size() && !ec; at += fragment) {
        const std::size_t n = std::min(fragment, text.size() - at);
        ws_.write_some(at + n >= text.size(), boost::asio::buffer(text.data() + at, n), ec);
      }
    }
    void Ping() override {
      boost::system::error_code ec;
      ws_.ping({}, ec);
    }
    void Close(int code) override {
      boost::system::error_code ec;
      ws_.close(boost::beast::websocket::close_reason(static_cast<boost::beast::websocket::close_code>(code)), ec);
      // Drain the client's answer so the close completes.
      boost::beast::flat_buffer buffer;
      while (!ec) ws_.read(buffer, ec);
      closed_ = true;
    }
    void Drop() override {
      boost::system::error_code ec;
      boost::beast::get_lowest_layer(ws_).shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      boost::beast::get_lowest_layer(ws_).close(ec);
      closed_ = true;
    }

   private:
    WsStream& ws_;
    FakeSpeechServer& server_;
    std::shared_ptr<ConnectionLog> log_;
    bool closed_ = false;
  };

  void AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::optional<Script> script;
      std::shared_ptr<ConnectionLog> log;
      {
        std::lock_guard lock(mu_);
        // With a plain handler, the script is taken once the request shows
        // an upgrade.
        if (!plain_handler_) std::tie(script, log) = TakeScriptLocked();
        open_sockets_.push_back(socket.native_handle());
      }
      connection_threads_.emplace_back([this, s = std::move(socket), script, log]() mutable {
        Serve(std::move(s), script, log);
        {
          std::lock_guard lock(mu_);
          if (log) log->ended = true;
        }
        cv_.notify_all();
      });
    }
  }

  // The next script (the last one repeats) and a new connection record.
  std::pair<Script, std::shared_ptr<ConnectionLog>> TakeScriptLocked() {
    if (!scripts_.empty()) {
      last_script_ = scripts_.front();
      scripts_.pop_front();
    }
    auto log = std::make_shared<ConnectionLog>();
    logs_.push_back(log);
    return {last_script_, log};
  }

  template <typename Stream>
  void ServeStream(Stream& stream, std::optional<Script>& script, std::shared_ptr<ConnectionLog>& log) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    if (!script) {
      std::function<void(const PlainRequest&, PlainResponse&)> handler;
      {
        std::lock_guard lock(mu_);
        handler = plain_handler_;
        if (boost::beast::websocket::is_upgrade(request) || !handler) std::tie(script, log) = TakeScriptLocked();
      }
      if (!script) {
        PlainResponse response{http::status::ok, request.version()};
        handler(request, response);
        response.prepare_payload();
        response.keep_alive(false);
        http::write(stream, response, ec);
        return;
      }
    }
    {
      std::lock_guard lock(mu_);
      log->target = std::string(request.target());
      for (const auto& field : request) log->headers[std::string(field.name_string())] = std::string(field.value());
    }
    if (script->refuse_status != 0) {
      http::response<http::string_body> response{static_cast<http::status>(script->refuse_status), request.version()};
      response.body() = "refused";
      response.prepare_payload();
      response.keep_alive(false);
      http::write(stream, response, ec);
      return;
    }
    boost::beast::websocket::stream<Stream&> ws(stream);
    ws.accept(request, ec);
    if (ec) return;
    SessionImpl<boost::beast::websocket::stream<Stream&>> session(ws, *this, log);
    if (script->run) script->run(session);
    session.ReadUntilClosed();
  }

  // Forgets the connection's descriptor before its socket closes, so the
  // destructor never shuts down a descriptor that was reused.
  struct ForgetSocket {
    FakeSpeechServer& server;
    int fd;
    ~ForgetSocket() {
      std::lock_guard lock(server.mu_);
      std::erase(server.open_sockets_, fd);
    }
  };

  void Serve(boost::asio::ip::tcp::socket socket, std::optional<Script>& script, std::shared_ptr<ConnectionLog>& log) {
    const int fd = socket.native_handle();
    if (tls_) {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), ssl_context_);
      ForgetSocket forget{*this, fd};
      boost::system::error_code ec;
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) return;
      ServeStream(stream, script, log);
    } else {
      ForgetSocket forget{*this, fd};
      ServeStream(socket, script, log);
    }
  }

  const bool tls_;
  TempDir dir_;
  std::string ca_file_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_context_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Script> scripts_;
  Script last_script_;
  std::vector<std::shared_ptr<ConnectionLog>> logs_;
  std::vector<int> open_sockets_;
  std::function<void(const PlainRequest&, PlainResponse&)> plain_handler_;
  std::thread accept_thread_;
  std::vector<std::thread> connection_threads_;
};

}  // namespace quelo::testing
