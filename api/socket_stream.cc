/*
 * Gives blocking-style reads and writes over a non-blocking socket: each operation tries the
 * system call first and polls only once the kernel says it would block. Wait polls the socket
 * together with the stop descriptor, so a stop ends a wait as OperationCanceled, while a time-out
 * in Read or WriteAll becomes a system_error with ETIMEDOUT. Both fix their deadline on entry, so
 * retries and partial progress do not extend it. Linger shuts down the sending side, so it has to
 * come after the last WriteAll.
 */
#include "api/socket_stream.h"

#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "util/cancellation.h"

namespace quelo::api {
namespace {

// Reads errno itself, so call it directly after the failed call, before anything else can change
// errno.
[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

[[noreturn]] void ThrowTimeout(const char* what) {
  throw std::system_error(ETIMEDOUT, std::generic_category(), what);
}

}  // namespace

SocketStream::SocketStream(int fd, int stop_fd, Clock::duration read_timeout, Clock::duration send_timeout)
    : fd_(fd), stop_fd_(stop_fd), read_timeout_(read_timeout), send_timeout_(send_timeout) {}

bool SocketStream::Wait(short events, Clock::time_point deadline) {
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop spin
    // until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    // Capped at an hour so the value fits poll's int; for a longer wait the loop simply polls
    // again.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60 * 60 * 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("poll");
    }
    // Checked before the socket, so a stop wins when both are ready.
    if (fds[1].revents != 0) throw OperationCanceled(CancelReason::kCancelled);
    // Errors and hang-ups count as ready: the next call reports them.
    if (fds[0].revents != 0) return true;
  }
}

std::size_t SocketStream::Read(char* buffer, std::size_t max) {
  auto deadline = Clock::now() + read_timeout_;
  if (read_deadline_ && *read_deadline_ < deadline) deadline = *read_deadline_;
  while (true) {
    const ssize_t n = ::recv(fd_, buffer, max, 0);
    // Zero is passed on as the end of the peer's data.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowErrno("reading the request");
    if (!Wait(POLLIN, deadline)) ThrowTimeout("reading the request timed out");
  }
}

void SocketStream::WriteAll(const iovec* pieces, int count) {
  // A copy, because a partial send moves the pieces' start and length.
  std::vector<iovec> left(pieces, pieces + count);
  std::erase_if(left, [](const iovec& v) { return v.iov_len == 0; });
  const auto deadline = Clock::now() + send_timeout_;
  std::size_t first = 0;
  while (first < left.size()) {
    msghdr message{};
    message.msg_iov = left.data() + first;
    message.msg_iovlen = left.size() - first;
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowErrno("writing the response");
      if (!Wait(POLLOUT, deadline)) ThrowTimeout("writing the response timed out");
      continue;
    }
    bytes_written_ += static_cast<std::size_t>(n);
    auto sent = static_cast<std::size_t>(n);
    // With pieces of 100 and 50 bytes and 120 sent, the first is skipped and the second goes on
    // from byte 20 with 30 left.
    while (first < left.size() && sent >= left[first].iov_len) {
      sent -= left[first].iov_len;
      ++first;
    }
    if (first < left.size()) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + sent;
      left[first].iov_len -= sent;
    }
  }
}

void SocketStream::Linger(Clock::duration limit) {
  if (::shutdown(fd_, SHUT_WR) != 0) return;
  const auto deadline = Clock::now() + limit;
  char scratch[4096];
  try {
    while (true) {
      // Discard what the peer sent; its close ends the wait.
      while (true) {
        const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
        if (n == 0) return;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        break;
      }
      // Once the peer has acknowledged every byte of the answer, a reset
      // can no longer take any of it away.
      int unacknowledged = 0;
      if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) return;
      // An acknowledgement does not wake a poll for input, so the wait is cut into 5 ms slices and
      // the queue is asked again after each.
      if (!Wait(POLLIN, std::min(deadline, Clock::now() + std::chrono::milliseconds(5))) &&
          Clock::now() >= deadline) {
        return;
      }
    }
  } catch (const OperationCanceled&) {
    // The server is stopping: close now.
  }
}

}  // namespace quelo::api
