/*
 * Start opens the listener and launches the workers; each worker loops in Serve, taking one
 * connection at a time through reading, parsing, the handler and the answer in HandleConnection.
 * Stop reaches them in three ways: stopping_ ends the loops, the cancellation token tells
 * handlers, and stop_event_ wakes waits on a socket. The workers use the listener and the event
 * without a lock, so both must be in place before the first thread exists and stay open until the
 * last is joined.
 */
#include "api/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "api/response_writer.h"
#include "api/socket_stream.h"
#include "services/app_services.h"

namespace quelo {
namespace {

constexpr std::string_view kBaseUrlPrefix = "http://127.0.0.1:";

// Head and body go out as two pieces of one write, so the body isn't copied. For HEAD the head is
// still built from the full response; only the body piece gets length 0.
void WriteResponse(api::SocketStream& stream, const ApiResponse& response, bool head_only) {
  const std::string head = api::BuildResponseHead(response);
  iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                     {const_cast<char*>(response.Body.data()), head_only ? 0 : response.Body.size()}};
  stream.WriteAll(pieces, 2);
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, int preferred_port, LoopbackServerOptions options)
    : handler_(std::move(handler)), preferred_port_(preferred_port), options_(std::move(options)) {}

LoopbackServer::~LoopbackServer() { Stop(); }

std::string LoopbackServer::BaseUrl() const {
  return std::string(kBaseUrlPrefix) + std::to_string(Port()) + "/";
}

UniqueFd LoopbackServer::Listen(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // Lets a restarted server bind its port again while old connections still sit in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    // Closing the descriptor may overwrite errno, which Start needs for its exception.
    const int error = errno;
    fd.Reset();
    errno = error;
  }
  return fd;
}

void LoopbackServer::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (started_) throw std::logic_error("LoopbackServer::Start called twice");

  UniqueFd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_event) throw std::system_error(errno, std::generic_category(), "eventfd");

  // Descriptors stay in locals until nothing below can fail on them: a throw closes them and
  // leaves started_ false.
  UniqueFd listener;
  if (preferred_port_ > 0 && preferred_port_ <= 65535) {
    listener = Listen(preferred_port_);
    if (!listener) {
      AppServices::Log("Loopback server: port {} is not available; using a port chosen by the system.",
                       preferred_port_);
    }
  }
  if (!listener) {
    listener = Listen(0);
    if (!listener) throw std::system_error(errno, std::generic_category(), "binding the loopback server");
  }
  // After Listen(0) only the kernel knows the port, so it is read back from the socket.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "getsockname");
  }

  listener_ = std::move(listener);
  stop_event_ = std::move(stop_event);
  port_ = ntohs(bound.sin_port);
  // Set before the threads are made: if creating one throws, Stop still joins those already
  // running.
  started_ = true;
  const int workers = options_.max_connections < 1 ? 1 : options_.max_connections;
  workers_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Serve(); });
  AppServices::Log("Loopback server listening on {}", BaseUrl());
}

void LoopbackServer::Stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (!started_ || stopped_) {
    stopped_ = true;
    return;
  }
  stopped_ = true;
  // Must precede the wake-ups below, or a woken worker could find the flag unset and treat the
  // stop as an ordinary failure.
  stopping_ = true;
  cancellation_.Cancel();
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_event_.get(), &one, sizeof one);
  // Shutting a listening socket down wakes every thread blocked in accept.
  ::shutdown(listener_.get(), SHUT_RDWR);
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  // Closed only after the joins; earlier, the descriptor number could be reused while a worker
  // still passes it to accept4.
  listener_.Reset();
}

void LoopbackServer::Serve() {
  while (!stopping_) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      HandleConnection(UniqueFd(fd));
      continue;
    }
    if (stopping_) return;
    switch (errno) {
      case EINVAL:
      case EBADF:
      case ENOTSOCK:
        return;  // the listener is gone
      // The wait is on the stop event, so Stop cuts the 50 ms short.
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        // Out of descriptors or memory: back off instead of spinning.
        pollfd stop = {stop_event_.get(), POLLIN, 0};
        ::poll(&stop, 1, 50);
        break;
      }
      default:
        break;  // one failed accept; the next one may work
    }
  }
}

void LoopbackServer::HandleConnection(UniqueFd client) {
  const int one = 1;
  ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  api::SocketStream stream(client.get(), stop_event_.get(), options_.read_timeout, options_.send_timeout);
  bool head_only = false;
  bool failed = false;
  std::string failure;
  try {
    // A fixed point in time, so a peer that sends single bytes can't extend it. It is lifted
    // before the body, where just the timeout of each read applies.
    stream.SetReadDeadline(api::SocketStream::Clock::now() + options_.header_deadline);
    api::RequestReader reader(stream, options_.limits);
    const auto block = reader.ReadHeaderBlock();
    if (!block) return;  // dropped: closed without an answer
    auto request = api::ParseHeaderBlock(*block);
    if (!request) return;
    stream.SetReadDeadline(std::nullopt);
    if (!reader.ReadBody(*request)) return;
    // Set before the handler runs, so that a 500 after a throwing HEAD handler also goes without a
    // body.
    head_only = request->Method == "HEAD";
    const ApiResponse response = handler_(*request, cancellation_.Token());
    WriteResponse(stream, response, head_only);
  } catch (const OperationCanceled& e) {
    if (stopping_) return;  // the server stops: no answer
    failed = true;          // a handler's own time limit
    failure = e.what();
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "unknown error";
  }
  if (failed) {
    AppServices::Log("Loopback server connection failed: {}", failure);
    // A 500 after part of an answer would be appended to the half-written
    // one; then the connection is only closed.
    if (stopping_ || stream.bytes_written() > 0) return;
    try {
      WriteResponse(stream, ApiResponse::Error(500, kInternalErrorMessage), head_only);
    } catch (...) {
      return;
    }
  }
  // Closing a socket with unread input can make TCP send a reset, which may destroy the answer
  // before the peer has read it.
  stream.Linger(options_.linger_timeout);
}

}  // namespace quelo
