#pragma once
// WebSocket: one client connection (RFC 6455) to a ws:// or wss:// address.
// The Beast implementation verifies the server's certificate chain and host
// name (SNI sent for names), sends the caller's extra request headers,
// answers pings and sends its own keep-alive pings, and assembles
// fragmented messages. Plain ws:// is accepted only to a loopback address.
//
// Every blocking call takes a CancellationToken and ends when it is
// cancelled or its deadline passes (OperationCanceled); a cancelled
// operation tears the connection down. Failures are WebSocketError (with
// the handshake status when the server refused the upgrade).
//
// Thread-safety: one reader (Receive) and one writer (Send*) may run at the
// same time on different threads; Close may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancellation.h"

namespace quelo {

class WebSocketError : public std::runtime_error {
 public:
  explicit WebSocketError(const std::string& message, std::optional<int> handshake_status = std::nullopt,
                          bool certificate_refused = false)
      : std::runtime_error(message), handshake_status_(handshake_status), certificate_refused_(certificate_refused) {}
  // The HTTP status of a refused upgrade (401, 403, 500...), else none.
  std::optional<int> handshake_status() const { return handshake_status_; }
  // The server's certificate was not trusted (a configuration matter).
  bool certificate_refused() const { return certificate_refused_; }

 private:
  std::optional<int> handshake_status_;
  bool certificate_refused_;
};

struct WebSocketOptions {
  // Extra request headers of the upgrade request, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // A ping goes out after this long without traffic; the connection is
  // dropped after twice as long without anything received.
  std::chrono::seconds keep_alive{30};
  // The limit of the opening handshake (TCP, TLS and upgrade).
  std::chrono::seconds handshake_timeout{15};
  // A PEM file of extra trust anchors besides the system's (tests).
  std::string extra_ca_file;
  // Larger incoming messages end the connection.
  std::size_t max_message_bytes = 16u << 20;
};

enum class WebSocketMessageType { kText, kBinary, kClose };

struct WebSocketMessage {
  WebSocketMessageType type = WebSocketMessageType::kText;
  std::string data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Opens the connection. Throws WebSocketError (handshake_status set when
  // the server answered the upgrade with another status) or
  // OperationCanceled.
  virtual void Connect(const std::string& url, const CancellationToken& token) = 0;
  // Sends one whole message.
  virtual void SendText(std::string_view text, const CancellationToken& token) = 0;
  virtual void SendBinary(const uint8_t* data, std::size_t size, const CancellationToken& token) = 0;
  // The next whole message (fragments assembled, read in pieces of at most
  // 64 KiB); kClose when the peer closed the connection.
  virtual WebSocketMessage Receive(const CancellationToken& token) = 0;
  // Sends a close frame with the code and reason (a short bounded wait)
  // and drops the connection; never throws.
  virtual void Close(uint16_t code, std::string_view reason) noexcept = 0;

  virtual bool IsOpen() const = 0;
  virtual bool CloseReceived() const = 0;
};

using WebSocketFactory = std::function<std::unique_ptr<WebSocket>(const WebSocketOptions&)>;

// The Boost.Beast client.
std::unique_ptr<WebSocket> MakeBeastWebSocket(const WebSocketOptions& options);
WebSocketFactory BeastWebSocketFactory();

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace quelo
