/*
 * Implements a blocking WebSocket client on top of asynchronous Boost.Beast operations. Each
 * connection object owns an io_context with one thread, and the stream is touched on a strand of
 * that context. A public call posts an operation there through Await, sleeps on a shared Pending
 * until its handler reports, and turns errors into exceptions. Connect must succeed before sending
 * or receiving, since both test the atomic open flag, which a close, failure or cancellation
 * clears. Cancellation works by closing the socket, which makes outstanding operations complete
 * with an error.
 */
#include "platform/websocket_client.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "util/app_log.h"
#include "util/text.h"
#include "util/tls_trust.h"
#include "util/url.h"

namespace quelo {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Upper bound of one read, not of a message; Receive joins as many pieces as the message needs.
constexpr std::size_t kReceivePiece = 65536;
constexpr auto kCloseWait = 2s;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The address split into what the connection needs.
struct Target {
  bool tls = false;
  std::string host;       // without IPv6 brackets
  std::string port;       // decimal
  std::string host_header;
  std::string path;       // path and query, at least "/"
};

Target ParseTarget(const std::string& url) {
  const std::optional<UrlParts> parts = ParseAbsoluteUrl(url);
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss")) {
    throw WebSocketError("The speech service address is not a ws:// or wss:// address.");
  }
  Target target;
  target.tls = parts->scheme == "wss";
  target.host = parts->host;
  // Resolving, the IP address test and the certificate check need the bare address, so "[::1]"
  // becomes "::1" here, while the host header below keeps the brackets.
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  const int port = parts->port.value_or(target.tls ? 443 : 80);
  target.port = std::to_string(port);
  target.host_header = parts->host;
  // The port joins the header only when the URL names one; a defaulted 443 or 80 is left out.
  if (parts->port) target.host_header += ":" + target.port;
  const std::size_t authority = url.find("//");
  const std::size_t slash = url.find_first_of("/?#", authority + 2);
  target.path = slash == std::string::npos ? "/" : url.substr(slash);
  if (const std::size_t hash = target.path.find('#'); hash != std::string::npos) target.path.resize(hash);
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  return target;
}

bool IsIpAddress(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// One pending asynchronous operation that a blocking call waits for.
struct Pending {
  // Held by shared_ptr from both the waiting call and the completion handler, so it lives until
  // the later of the two lets go.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  std::size_t bytes = 0;
  // This and the text flag are written by the read handler before it calls Finish; the lock taken
  // there makes them visible to the waiting thread.
  bool message_done = false;
  bool text = false;

  // Must be a handler's last access to the caller's data: once done is set, the waiting call may
  // return and its locals, captured by reference, are gone.
  void Finish(beast::error_code code, std::size_t n = 0) {
    std::lock_guard lock(mu);
    ec = code;
    bytes = n;
    done = true;
    cv.notify_all();
  }
};

class BeastWebSocket final : public WebSocket {
 public:
  // The thread starts in the body, when the members it uses are built. The work guard keeps run()
  // from returning while no operation is queued.
  explicit BeastWebSocket(WebSocketOptions options)
      : options_(std::move(options)),
        strand_(net::make_strand(ioc_)),
        work_(net::make_work_guard(ioc_)),
        ssl_context_(ssl::context::tls_client),
        piece_(kReceivePiece) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // The order matters: the abort waits for a task on the I/O thread, so it has to come before
  // stop(), and the join must finish before the members are destroyed.
  ~BeastWebSocket() override {
    AbortFromCaller();
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  void Connect(const std::string& url, const CancellationToken& token) override {
    const Target target = ParseTarget(url);
    tcp::resolver resolver(strand_);
    tcp::resolver::results_type endpoints;
    Await(token, [&](const std::shared_ptr<Pending>& p) {
      resolver.async_resolve(target.host, target.port,
                             [p, &endpoints](beast::error_code ec, tcp::resolver::results_type results) {
                               endpoints = std::move(results);
                               p->Finish(ec);
                             });
    }, "The speech service's address could not be resolved.");
    if (!target.tls) {
      // Checks the resolved addresses rather than the name, and requires each one to be loopback
      // because the connect step may use any of them. The same list goes on to Open, so there is
      // no second lookup that could differ.
      for (const auto& entry : endpoints) {
        if (!entry.endpoint().address().is_loopback()) {
          throw WebSocketError("Unencrypted ws:// connections are allowed only to this computer.");
        }
      }
    }
    token.ThrowIfCancelled();
    if (target.tls) {
      // The context is set up before the stream is built, because OpenSSL copies settings such as
      // the verify mode into a connection when it creates it.
      ssl_context_.set_verify_mode(ssl::verify_peer);
      try {
        tls::AddTrustedAuthorities(ssl_context_.native_handle(), options_.extra_ca_file);
      } catch (const std::exception&) {
        throw WebSocketError("The trusted certificate file could not be read.");
      }
      tls_ = std::make_unique<TlsStream>(strand_, ssl_context_);
      Open(*tls_, target, endpoints, token);
    } else {
      plain_ = std::make_unique<PlainStream>(strand_);
      Open(*plain_, target, endpoints, token);
    }
    open_ = true;
  }

  void SendText(std::string_view text, const CancellationToken& token) override { Send(text.data(), text.size(), true, token); }
  void SendBinary(const uint8_t* data, std::size_t size, const CancellationToken& token) override {
    Send(data, size, false, token);
  }

  // Loops over partial reads until Beast reports the end of the message. A message of 150000 bytes
  // takes at least three reads, for example 65536, 65536 and 18928.
  WebSocketMessage Receive(const CancellationToken& token) override {
    if (!open_) throw WebSocketError("The speech connection is not open.");
    WebSocketMessage message;
    for (;;) {
      auto p = Await(token, [&](const std::shared_ptr<Pending>& pending) {
        WithStream([&](auto& ws) {
          ws.async_read_some(net::buffer(piece_.data(), piece_.size()),
                             [pending, &ws](beast::error_code ec, std::size_t n) {
                               pending->message_done = !ec && ws.is_message_done();
                               pending->text = ws.got_text();
                               pending->Finish(ec, n);
                             });
        });
      }, nullptr);
      // Beast reports this error once the closing handshake is done. Fragments gathered so far are
      // dropped, and a later Receive throws because the connection no longer counts as open.
      if (p->ec == websocket::error::closed) {
        close_received_ = true;
        open_ = false;
        message.type = WebSocketMessageType::kClose;
        message.data.clear();
        return message;
      }
      if (p->ec) {
        open_ = false;
        AppLog::Write("WebSocket: receive failed ({})", p->ec.message());
        throw WebSocketError("The speech connection was lost.");
      }
      message.data.append(piece_.data(), p->bytes);
      if (message.data.size() > options_.max_message_bytes) {
        AbortFromCaller();
        throw WebSocketError("The speech service sent a message that is too large.");
      }
      if (p->message_done) {
        message.type = p->text ? WebSocketMessageType::kText : WebSocketMessageType::kBinary;
        return message;
      }
    }
  }

  // Waits at most about kCloseWait for the closing handshake. When that limit passes, Await
  // throws, the catch swallows it, and the socket is dropped below in either case. No close frame
  // is started if the peer's close has already been received.
  void Close(uint16_t code, std::string_view reason) noexcept override {
    try {
      if (open_ && !close_received_) {
        const CancellationToken limit = CancellationToken::None().WithTimeout(kCloseWait);
        const std::string why(reason);
        auto p = Await(limit, [&](const std::shared_ptr<Pending>& pending) {
          WithStream([&](auto& ws) {
            ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), why), [pending](beast::error_code ec) { pending->Finish(ec); });
          });
        }, nullptr);
        (void)p;
      }
    } catch (...) {
    }
    open_ = false;
    AbortFromCaller();
  }

  bool IsOpen() const override { return open_; }
  bool CloseReceived() const override { return close_received_; }

 private:
  // Calls f with whichever stream Connect created. The two stream types differ, so f must be
  // generic. Before a stream exists, f is not called.
  template <typename F>
  void WithStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else if (plain_) {
      f(*plain_);
    }
  }

  // Starts an operation on the strand and waits for it; a cancelled token
  // aborts the socket (the operation then completes with an error).
  // With a failure text, an error completion throws WebSocketError.
  template <typename Start>
  std::shared_ptr<Pending> Await(const CancellationToken& token, Start&& start, const char* failure) {
    // A cancel that came between two steps ends the call here: a step
    // that completes within one poll would otherwise never look, and the
    // next step (a TLS handshake, the upgrade) would start regardless.
    if (token.IsCancelled()) {
      // Not waited for. The destructor posts its own abort to the same strand and waits for that
      // one, so this task has run before the object goes away.
      net::post(strand_, [this] { Abort(); });
      open_ = false;
      throw OperationCanceled(token.Reason());
    }
    auto pending = std::make_shared<Pending>();
    // Capturing start by reference is sound only because this function does not return before the
    // operation has completed.
    net::post(strand_, [&start, pending] { start(pending); });
    bool aborted = false;
    {
      std::unique_lock lock(pending->mu);
      while (!pending->done) {
        // The token is polled, not subscribed to, so a cancel is noticed within roughly 20 ms. A
        // completion wakes the wait at once.
        pending->cv.wait_for(lock, 20ms);
        // After the abort the loop goes on waiting: the handler may still use the caller's buffers
        // and locals, so leaving early would leave it with dangling references.
        if (!pending->done && !aborted && token.IsCancelled()) {
          aborted = true;
          net::post(strand_, [this] { Abort(); });
        }
      }
    }
    // Once an abort was posted, the call counts as cancelled even if the operation succeeded
    // meanwhile. An error seen together with a cancelled token is also reported as the cancel, not
    // as a lost connection.
    if (aborted || (pending->ec && token.IsCancelled())) {
      open_ = false;
      throw OperationCanceled(token.Reason());
    }
    if (failure != nullptr && pending->ec) {
      AppLog::Write("WebSocket: {} ({})", failure, pending->ec.message());
      throw WebSocketError(failure);
    }
    return pending;
  }

  // Brings the stream up in a fixed order: TCP connect, TLS for the secure type only, then the
  // HTTP upgrade. The timeout restarts for each step, so with the default 15 seconds each may take
  // that long.
  template <typename Stream>
  void Open(Stream& ws, const Target& target, const tcp::resolver::results_type& endpoints,
            const CancellationToken& token) {
    auto& lowest = beast::get_lowest_layer(ws);
    Await(token, [&](const std::shared_ptr<Pending>& p) {
      lowest.expires_after(options_.handshake_timeout);
      lowest.async_connect(endpoints, [p](beast::error_code ec, const tcp::endpoint&) { p->Finish(ec); });
    }, "The speech service could not be reached.");
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // SNI carries host names only, so it is skipped for a literal address.
      if (!IsIpAddress(target.host) && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target.host.c_str())) {
        throw WebSocketError("The secure connection could not be prepared.");
      }
      ws.next_layer().set_verify_callback(ssl::host_name_verification(target.host));
      auto secured = Await(token, [&](const std::shared_ptr<Pending>& p) {
        lowest.expires_after(options_.handshake_timeout);
        ws.next_layer().async_handshake(ssl::stream_base::client, [p](beast::error_code ec) { p->Finish(ec); });
      }, nullptr);
      if (secured->ec) {
        AppLog::Write("WebSocket: the secure connection failed ({})", secured->ec.message());
        // The category test comes first because the numeric value is an OpenSSL code only in that
        // category; a timeout or reset has unrelated numbers.
        if (secured->ec.category() == net::error::get_ssl_category() &&
            tls::IsCertificateError(static_cast<unsigned long>(secured->ec.value()))) {
          throw WebSocketError(std::string(tls::CertificateNotTrusted) + secured->ec.message(), std::nullopt, true);
        }
        throw WebSocketError("The secure connection to the speech service failed.");
      }
    }
    // The TLS step's timer would otherwise still be running and cut the connection later. From
    // here the WebSocket layer's own timeouts take over.
    lowest.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.handshake_timeout;
    // Beast pings after half the idle timeout, hence the doubling: a keep_alive of 30 gives a ping
    // at 30 seconds of silence and a drop at 60.
    timeouts.idle_timeout = options_.keep_alive * 2;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(options_.max_message_bytes);
    const auto headers = options_.headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      // set() replaces a field of the same name, so of two entries with equal names the later one
      // is sent.
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    websocket::response_type response;
    auto p = Await(token, [&](const std::shared_ptr<Pending>& pending) {
      ws.async_handshake(response, target.host_header, target.path, [pending](beast::error_code ec) { pending->Finish(ec); });
    }, nullptr);
    if (p->ec) {
      const int status = static_cast<int>(response.result_int());
      // This error means a complete HTTP response other than 101 arrived, so its status, such as
      // 401, is passed on. Other failures carry no status.
      if (p->ec == websocket::error::upgrade_declined && status != 0) {
        throw WebSocketError(fmt::format("The speech service refused the connection (HTTP {}).", status), status);
      }
      AppLog::Write("WebSocket: handshake failed ({})", p->ec.message());
      throw WebSocketError("The speech service did not accept the connection.");
    }
  }

  // The data is not copied; it has to stay valid until this returns, which is after the write has
  // completed. Beast permits one outstanding write, so callers must not send from two threads at
  // once.
  void Send(const void* data, std::size_t size, bool text, const CancellationToken& token) {
    if (!open_) throw WebSocketError("The speech connection is not open.");
    auto p = Await(token, [&](const std::shared_ptr<Pending>& pending) {
      WithStream([&](auto& ws) {
        // Sets the type of the next message, so it runs in the same strand task as the write it
        // applies to.
        ws.text(text);
        ws.async_write(net::buffer(data, size), [pending](beast::error_code ec, std::size_t n) { pending->Finish(ec, n); });
      });
    }, nullptr);
    if (p->ec) {
      open_ = false;
      AppLog::Write("WebSocket: send failed ({})", p->ec.message());
      throw WebSocketError("The speech connection was lost while sending.");
    }
  }

  // On the strand: drops the TCP connection; pending operations complete.
  void Abort() {
    beast::error_code ignored;
    WithStream([&](auto& ws) {
      auto& socket = beast::get_lowest_layer(ws).socket();
      if (socket.is_open()) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      }
    });
  }

  // Runs Abort on the strand and waits for it.
  void AbortFromCaller() {
    auto pending = std::make_shared<Pending>();
    net::post(strand_, [this, pending] {
      Abort();
      pending->Finish({});
    });
    std::unique_lock lock(pending->mu);
    pending->cv.wait(lock, [&] { return pending->done; });
  }

  const WebSocketOptions options_;
  // Declared ahead of the strand, work guard and streams so that it is destroyed after them.
  net::io_context ioc_;
  net::strand<net::io_context::executor_type> strand_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  // Outlives tls_, which refers to it, by being declared first.
  ssl::context ssl_context_;
  std::unique_ptr<PlainStream> plain_;
  std::unique_ptr<TlsStream> tls_;
  std::vector<char> piece_;
  // Atomic because a reader, a writer and Close may use these flags from different threads.
  std::atomic<bool> open_{false};
  std::atomic<bool> close_received_{false};
  std::thread thread_;
};

}  // namespace

// Constructing the object already starts its I/O thread; no connection is made until Connect.
std::unique_ptr<WebSocket> MakeBeastWebSocket(const WebSocketOptions& options) {
  return std::make_unique<BeastWebSocket>(options);
}

WebSocketFactory BeastWebSocketFactory() {
  return [](const WebSocketOptions& options) { return MakeBeastWebSocket(options); };
}

bool IsLoopbackHost(std::string_view host) {
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (text::EqualsIgnoreCase(bare, "localhost")) return true;
  beast::error_code ec;
  const auto address = net::ip::make_address(bare, ec);
  return !ec && address.is_loopback();
}

}  // namespace quelo
