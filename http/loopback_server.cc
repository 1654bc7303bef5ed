#include "http/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <condition_variable>
#include <deque>
#include <list>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "http/response_writer.h"
#include "services/app_services.h"
#include "util/disk_full.h"
#include "util/unique_fd.h"

namespace quelo::http {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using Time = Clock::MonotonicTime;

namespace {

constexpr std::size_t kReadBufferBytes = 64 * 1024;
// Bytes read from one connection before the others get their turn.
constexpr std::size_t kReadTurnBytes = 256 * 1024;
// Connections accepted in one go before the others get their turn.
constexpr int kAcceptTurn = 64;
// Bytes that arrive while a request's handler runs and are kept; past
// them the connection is no longer watched.
constexpr std::size_t kEarlyInputBytes = 64 * 1024;

// The server's own answer to a failure of the given kind.
Response AnswerFailure(const LoopbackServerOptions& options, FailureKind kind) {
  if (options.failure_answer) {
    try {
      return options.failure_answer(kind);
    } catch (...) {
      // The fixed answer below.
    }
  }
  return ErrorResponse(500, kInternalErrorMessage);
}

UniqueFd Listen(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    const int error = errno;
    fd.Reset();
    errno = error;
  }
  return fd;
}

}  // namespace

// One accepted connection. The I/O thread owns it, except while a worker
// runs its handler (phase kHandling): then that worker owns the request and
// the answer and writes to the socket, and the I/O thread only watches the
// socket for the peer's leaving (reads into early_input, cancels
// `request_cancel`).
struct Loop;

struct Connection {
  enum class Phase { kHead, kBody, kHandling, kWriting, kLingering, kClosed };

  Connection(asio::io_context& io, int fd, const RequestLimits& limits) : socket(io, fd), decoder(limits) {}

  Descriptor socket;
  Loop* loop = nullptr;  // the I/O loop that owns it
  RequestDecoder decoder;
  Phase phase = Phase::kHead;
  // The handler's token: cancelled when the server stops or the peer
  // leaves during the request.
  CancellationSource request_cancel;
  // Bytes the peer sent after its request while the handler ran.
  std::string early_input;
  Time deadline{};
  Time body_started{};
  Time last_input{};  // when the last request bytes arrived
  bool head_only = false;
  bool write_shut = false;  // FIN sent after the whole answer
  // The answer on the wire: head, then body.
  std::string head;
  Response response;
  std::size_t sent = 0;
  std::list<std::shared_ptr<Connection>>::iterator position;

  bool Waiting() const { return phase == Phase::kHead || phase == Phase::kBody; }
  std::size_t WireSize() const { return head.size() + (head_only ? 0 : response.Body.size()); }

  // Sends what the socket takes now; false on a failure.
  bool SendSome() {
    while (sent < WireSize()) {
      iovec pieces[2];
      int count = 0;
      if (sent < head.size()) {
        pieces[count++] = {const_cast<char*>(head.data()) + sent, head.size() - sent};
        if (!head_only && !response.Body.empty()) {
          pieces[count++] = {response.Body.data(), response.Body.size()};
        }
      } else {
        const std::size_t offset = sent - head.size();
        pieces[count++] = {response.Body.data() + offset, response.Body.size() - offset};
      }
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
};

// What the loops share with the workers.
struct Shared {
  Shared(const LoopbackServerOptions& options_in, Clock& clock_in) : options(options_in), clock(clock_in) {}

  const LoopbackServerOptions options;
  Clock& clock;
  // Cancelled when the server stops; every request's token is linked to it.
  CancellationSource cancellation;
  std::atomic<int> open_count{0};
  // Complete requests waiting for a worker.
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<std::shared_ptr<Connection>> queue;
  bool quitting = false;

  void Enqueue(std::shared_ptr<Connection> connection) {
    {
      std::lock_guard lock(queue_mu);
      queue.push_back(std::move(connection));
    }
    queue_cv.notify_one();
  }
};

// One I/O thread with its own share of the connections; every loop
// accepts from the same listening socket. Everything here runs on the
// loop's thread.
struct Loop {
  Loop(Shared& shared_in, int max_open_in)
      : shared(shared_in),
        options(shared_in.options),
        clock(shared_in.clock),
        max_open(max_open_in),
        work(asio::make_work_guard(io)),
        sweep(io),
        accept_pause(io),
        read_buffer(std::make_unique_for_overwrite<char[]>(kReadBufferBytes)) {}

  Shared& shared;
  const LoopbackServerOptions& options;
  Clock& clock;
  const int max_open;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<Descriptor> listener;
  asio::steady_timer sweep;
  asio::steady_timer accept_pause;
  std::unique_ptr<char[]> read_buffer;
  // Every open connection of this loop, oldest first.
  std::list<std::shared_ptr<Connection>> open;
  bool stopping = false;
  std::thread thread;

  void AwaitAccept() {
    if (stopping) return;
    listener->async_wait(Descriptor::wait_read, [this](const boost::system::error_code& error) {
      if (error || stopping) return;
      Accept();
    });
  }

  void Accept() {
    for (int i = 0; i < kAcceptTurn; ++i) {
      const int fd = ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Adopt(fd);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: free the longest waiting
        // connection, or back off briefly instead of spinning.
        if (EvictOldestWaiting()) continue;
        accept_pause.expires_after(std::chrono::milliseconds(50));
        accept_pause.async_wait([this](const boost::system::error_code& error) {
          if (!error) AwaitAccept();
        });
        return;
      }
      break;  // EAGAIN, or one failed accept: wait for the next one
    }
    AwaitAccept();
  }

  void Adopt(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<Connection>(io, fd, options.limits);
    connection->loop = this;
    connection->last_input = clock.MonotonicNow();
    connection->deadline = connection->last_input + options.header_deadline;
    open.push_back(connection);
    connection->position = std::prev(open.end());
    // The bound counts every loop's connections; a loop frees room among
    // its own.
    if (shared.open_count.fetch_add(1, std::memory_order_relaxed) + 1 > max_open) {
      if (!EvictOldestWaiting()) {
        Close(connection);
        return;
      }
    }
    ReadSome(connection);
  }

  // Closes the connection still sending its request that has been idle
  // longest (the earliest accepted among equals); false when none is
  // sending.
  bool EvictOldestWaiting() {
    std::shared_ptr<Connection> idlest;
    for (const auto& connection : open) {
      if (connection->Waiting() && (!idlest || connection->last_input < idlest->last_input)) idlest = connection;
    }
    if (!idlest) return false;
    Close(idlest);
    return true;
  }

  void Close(const std::shared_ptr<Connection>& connection) {
    if (connection->phase == Connection::Phase::kClosed) return;
    connection->phase = Connection::Phase::kClosed;
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    open.erase(connection->position);
    shared.open_count.fetch_sub(1, std::memory_order_relaxed);
  }

  void AwaitReadable(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_wait(Descriptor::wait_read,
                                  [this, connection](const boost::system::error_code& error) {
                                    if (error || connection->phase == Connection::Phase::kClosed) return;
                                    if (connection->phase == Connection::Phase::kLingering) {
                                      Linger(connection);
                                    } else {
                                      ReadSome(connection);
                                    }
                                  });
  }

  void ReadSome(const std::shared_ptr<Connection>& connection) {
    std::size_t taken = 0;
    while (connection->Waiting()) {
      if (taken >= kReadTurnBytes) {
        asio::post(io, [this, connection] {
          if (connection->Waiting()) ReadSome(connection);
        });
        return;
      }
      const ssize_t n = ::recv(connection->socket.native_handle(), read_buffer.get(), kReadBufferBytes, 0);
      if (n == 0) return Close(connection);  // ended before the request was whole
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return AwaitReadable(connection);
        return Close(connection);
      }
      taken += static_cast<std::size_t>(n);
      connection->last_input = clock.MonotonicNow();
      try {
        Advance(connection, connection->decoder.Feed(std::string_view(read_buffer.get(), static_cast<std::size_t>(n))));
      } catch (const std::exception& failure) {
        // Storing the body failed (a full disk, most likely): the answer
        // says so, and the rest of the body is discarded after it.
        AppServices::Log("Loopback server: reading a request failed ({})", failure.what());
        Answer(connection, AnswerFailure(options, ClassifyFailure(failure)));
      }
    }
  }

  // Acts on the decoder's state after new bytes.
  void Advance(const std::shared_ptr<Connection>& connection, RequestDecoder::State state) {
    using State = RequestDecoder::State;
    switch (state) {
      case State::kNeedMore:
        if (connection->phase == Connection::Phase::kBody) {
          const auto allowed = std::chrono::duration<double>(static_cast<double>(connection->decoder.body_bytes()) /
                                                             static_cast<double>(std::max<std::size_t>(1, options.min_body_rate)));
          connection->deadline = connection->body_started + options.body_grace +
                                 std::chrono::duration_cast<std::chrono::microseconds>(allowed);
        }
        return;
      case State::kHeadReady: {
        BodyPlan plan;
        if (options.head_check) plan = options.head_check(connection->decoder.request());
        if (plan.answer) {
          connection->head_only = connection->decoder.request().Method == "HEAD";
          return Answer(connection, std::move(*plan.answer));
        }
        connection->phase = Connection::Phase::kBody;
        connection->body_started = clock.MonotonicNow();
        connection->deadline = connection->body_started + options.body_grace;
        return Advance(connection, connection->decoder.BeginBody(plan.target));
      }
      case State::kComplete:
        connection->phase = Connection::Phase::kHandling;
        connection->head_only = connection->decoder.request().Method == "HEAD";
        connection->request_cancel = CancellationSource(shared.cancellation.Token());
        shared.Enqueue(connection);
        WatchDeparture(connection);
        return;
      case State::kBadRequest:
        return Answer(connection, ErrorResponse(400, kAmbiguousHeadersMessage));
      // Over a limit: the answer comes before the close, so the page can
      // tell "too large" from a broken connection.
      case State::kTooLarge:
        return Answer(connection, ErrorResponse(413, kBodyTooLargeMessage));
      case State::kHeadersTooLarge:
        return Answer(connection, ErrorResponse(431, kHeadersTooLargeMessage));
      case State::kDrop:
        return Close(connection);
    }
  }

  // While the handler runs: the peer's end of the connection (it closed or
  // reset it) cancels the request's token, so long waits of the handler
  // end at once. Bytes that arrive meanwhile are not a leaving: they are
  // kept (up to kEarlyInputBytes, then the watch ends), and go the way of
  // any input after the request once the answer is out.
  void WatchDeparture(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_wait(Descriptor::wait_read, [this, connection](const boost::system::error_code& error) {
      if (error || connection->phase != Connection::Phase::kHandling) return;
      while (connection->early_input.size() < kEarlyInputBytes) {
        const std::size_t room = std::min(kReadBufferBytes, kEarlyInputBytes - connection->early_input.size());
        const ssize_t n = ::recv(connection->socket.native_handle(), read_buffer.get(), room, 0);
        if (n > 0) {
          connection->early_input.append(read_buffer.get(), static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WatchDeparture(connection);
        // The end of the peer's input, or a reset.
        connection->request_cancel.Cancel();
        return;
      }
    });
  }

  // Writes an answer made on the I/O thread (the body stays unread).
  void Answer(const std::shared_ptr<Connection>& connection, Response response) {
    connection->response = std::move(response);
    connection->head = BuildResponseHead(connection->response);
    connection->sent = 0;
    Write(connection);
  }

  void Write(const std::shared_ptr<Connection>& connection) {
    if (connection->phase != Connection::Phase::kWriting) {
      connection->phase = Connection::Phase::kWriting;
      connection->deadline = clock.MonotonicNow() + options.send_timeout;
    }
    if (!connection->SendSome()) return Close(connection);
    if (connection->sent < connection->WireSize()) {
      connection->socket.async_wait(Descriptor::wait_write,
                                    [this, connection](const boost::system::error_code& error) {
                                      if (error || connection->phase != Connection::Phase::kWriting) return;
                                      Write(connection);
                                    });
      return;
    }
    StartLinger(connection);
  }

  // Ends the connection gracefully: sends FIN, then discards what the peer
  // still sends until it closes, it has acknowledged the whole answer, or
  // the time is up. Closing with unread input sends a reset, and a reset
  // drops the part of the answer still in flight.
  void StartLinger(const std::shared_ptr<Connection>& connection) {
    connection->response = Response();
    connection->head = std::string();
    connection->early_input = std::string();
    if (!connection->write_shut && ::shutdown(connection->socket.native_handle(), SHUT_WR) != 0) {
      return Close(connection);
    }
    connection->phase = Connection::Phase::kLingering;
    connection->deadline = clock.MonotonicNow() + options.linger_timeout;
    Linger(connection);
  }

  void Linger(const std::shared_ptr<Connection>& connection) {
    while (true) {
      const ssize_t n = ::recv(connection->socket.native_handle(), read_buffer.get(), kReadBufferBytes, 0);
      if (n == 0) return Close(connection);
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Close(connection);
      break;
    }
    if (Acknowledged(*connection)) return Close(connection);
    AwaitReadable(connection);
  }

  // Once the peer has acknowledged every byte of the answer, a reset can
  // no longer take any of it away.
  static bool Acknowledged(Connection& connection) {
    int unacknowledged = 0;
    return ::ioctl(connection.socket.native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0;
  }

  void ScheduleSweep() {
    sweep.expires_after(options.sweep_interval);
    sweep.async_wait([this](const boost::system::error_code& error) {
      if (error || stopping) return;
      Sweep();
      ScheduleSweep();
    });
  }

  // Closes every connection past its deadline, and lingering ones whose
  // answer has arrived.
  void Sweep() {
    const Time now = clock.MonotonicNow();
    for (auto it = open.begin(); it != open.end();) {
      const std::shared_ptr<Connection> connection = *it++;
      if (connection->phase == Connection::Phase::kHandling) continue;
      if (now >= connection->deadline ||
          (connection->phase == Connection::Phase::kLingering && Acknowledged(*connection))) {
        Close(connection);
      }
    }
  }

  // A worker's answer arrives on the I/O thread.
  void Handled(const std::shared_ptr<Connection>& connection, bool failed) {
    if (stopping || failed) return Close(connection);
    // Ends the departure watch.
    boost::system::error_code ignored;
    connection->socket.cancel(ignored);
    connection->phase = Connection::Phase::kWriting;
    connection->deadline = clock.MonotonicNow() + options.send_timeout;
    Write(connection);
  }

  void BeginStop() {
    stopping = true;
    boost::system::error_code ignored;
    sweep.cancel();
    accept_pause.cancel();
    if (listener) listener->close(ignored);
    for (auto it = open.begin(); it != open.end();) {
      const std::shared_ptr<Connection> connection = *it++;
      if (connection->phase != Connection::Phase::kHandling) Close(connection);
    }
  }

  void FinishStop() {
    while (!open.empty()) Close(std::shared_ptr<Connection>(open.front()));
    work.reset();
    io.stop();
  }
};

struct LoopbackServer::Impl : Shared {
  Impl(Handler handler_in, const LoopbackServerOptions& options_in, Clock& clock_in)
      : Shared(options_in, clock_in), handler(std::move(handler_in)) {
    const int count = std::max(1, options.io_threads);
    for (int i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>(*this, std::max(1, options.max_connections)));
  }

  const Handler handler;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> workers;

  void RunWorker() {
    while (true) {
      std::shared_ptr<Connection> connection;
      {
        std::unique_lock lock(queue_mu);
        queue_cv.wait(lock, [this] { return quitting || !queue.empty(); });
        if (quitting) return;
        connection = std::move(queue.front());
        queue.pop_front();
      }
      Serve(connection);
    }
  }

  void Serve(const std::shared_ptr<Connection>& connection) {
    Response response;
    std::optional<FailureKind> failed_with;
    const CancellationToken token = connection->request_cancel.Token();
    try {
      response = handler(connection->decoder.request(), token);
    } catch (const OperationCanceled& failure) {
      // Not a failure when the server stops or the peer has left.
      if (!token.IsCancelled()) {
        AppServices::Log("Loopback server connection failed: {}", failure.what());
      }
      failed_with = FailureKind::kOther;
    } catch (const std::exception& failure) {
      AppServices::Log("Loopback server connection failed: {}", failure.what());
      failed_with = ClassifyFailure(failure);
    } catch (...) {
      AppServices::Log("Loopback server connection failed: {}", "unknown error");
      failed_with = FailureKind::kOther;
    }
    const bool stopped = cancellation.Token().IsCancelled();
    if (failed_with) response = AnswerFailure(options, *failed_with);
    // The request (and a spooled body) is no longer needed.
    connection->decoder.request() = Request();
    connection->response = std::move(response);
    connection->head = BuildResponseHead(connection->response);
    connection->sent = 0;
    // Most answers fit the socket's buffer: send from here, and the end of
    // the answer at once, and leave only the rest and the closing to the
    // I/O thread.
    const bool failed = stopped || !connection->SendSome();
    if (!failed && connection->sent == connection->WireSize()) {
      connection->write_shut = ::shutdown(connection->socket.native_handle(), SHUT_WR) == 0;
    }
    Loop* loop = connection->loop;
    asio::post(loop->io, [loop, connection, failed] { loop->Handled(connection, failed); });
  }
};

FailureKind ClassifyFailure(const std::exception& failure) {
  return IsDiskFull(failure) ? FailureKind::kNoSpace : FailureKind::kOther;
}

LoopbackServer::LoopbackServer(Handler handler, int preferred_port, LoopbackServerOptions options, Clock& clock)
    : preferred_port_(preferred_port), impl_(std::make_unique<Impl>(std::move(handler), options, clock)) {}

LoopbackServer::~LoopbackServer() { Stop(); }

std::string LoopbackServer::BaseUrl() const { return fmt::format("http://127.0.0.1:{}/", Port()); }

int LoopbackServer::OpenConnections() const { return impl_->open_count.load(std::memory_order_relaxed); }

void LoopbackServer::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (started_) throw std::logic_error("LoopbackServer::Start called twice");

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
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "getsockname");
  }

  Impl& impl = *impl_;
  // Each loop waits on its own descriptor of the one listening socket.
  for (std::size_t i = 0; i < impl.loops.size(); ++i) {
    const int fd = i + 1 == impl.loops.size() ? listener.release() : ::fcntl(listener.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
    impl.loops[i]->listener = std::make_unique<Descriptor>(impl.loops[i]->io, fd);
  }
  port_ = ntohs(bound.sin_port);
  started_ = true;
  for (auto& loop : impl.loops) {
    Loop& each = *loop;
    each.AwaitAccept();
    each.ScheduleSweep();
    each.thread = std::thread([&each] { each.io.run(); });
  }
  const int workers = std::max(1, impl.options.max_handlers);
  impl.workers.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) impl.workers.emplace_back([&impl] { impl.RunWorker(); });
  AppServices::Log("Loopback server listening on {}", BaseUrl());
}

void LoopbackServer::Stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (!started_ || stopped_) {
    stopped_ = true;
    return;
  }
  stopped_ = true;
  Impl& impl = *impl_;
  impl.cancellation.Cancel();
  for (auto& loop : impl.loops) asio::post(loop->io, [&each = *loop] { each.BeginStop(); });
  {
    std::lock_guard queue_lock(impl.queue_mu);
    impl.quitting = true;
  }
  impl.queue_cv.notify_all();
  // Running handlers finish (their token is cancelled); their answers
  // reach the I/O thread, which closes the connections.
  for (auto& worker : impl.workers) worker.join();
  impl.workers.clear();
  for (auto& loop : impl.loops) {
    asio::post(loop->io, [&each = *loop] { each.FinishStop(); });
    loop->thread.join();
  }
  {
    std::lock_guard queue_lock(impl.queue_mu);
    impl.queue.clear();
  }
}

}  // namespace quelo::http
