#pragma once
// SocketStream: one accepted connection as the server reads and writes it.
// The socket is non-blocking and every wait is a poll that also watches
// the server's stop event, so a connection never outlives Stop and a peer
// that stops reading or writing cannot hold a thread for longer than the
// time limits. Writes never raise SIGPIPE.

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <optional>

#include "api/request_parser.h"

namespace quelo::api {

class SocketStream : public ByteSource {
 public:
  using Clock = std::chrono::steady_clock;

  // fd and stop_fd stay owned by the caller. Each read may wait up to
  // read_timeout; a whole write may take up to send_timeout.
  SocketStream(int fd, int stop_fd, Clock::duration read_timeout, Clock::duration send_timeout);

  // Throws std::system_error on a failure or time-out, OperationCanceled
  // when the server stops.
  std::size_t Read(char* buffer, std::size_t max) override;

  // An overall deadline for reads on top of the per-read limit; none
  // removes it.
  void SetReadDeadline(std::optional<Clock::time_point> deadline) { read_deadline_ = deadline; }

  // Sends every byte of the pieces, or throws like Read.
  void WriteAll(const iovec* pieces, int count);

  // Bytes that have left through WriteAll so far.
  std::size_t bytes_written() const { return bytes_written_; }

  // Ends the connection gracefully: sends FIN, then discards what the peer
  // still sends until it closes, it has acknowledged the whole answer, or
  // the time is up. Closing with unread input sends a reset, and a reset
  // drops the part of the answer still in flight.
  void Linger(Clock::duration limit);

 private:
  // Waits until fd is ready for events or the deadline passes; false on
  // time-out. Throws OperationCanceled when the stop event fires.
  bool Wait(short events, Clock::time_point deadline);

  const int fd_;
  const int stop_fd_;
  const Clock::duration read_timeout_;
  const Clock::duration send_timeout_;
  std::optional<Clock::time_point> read_deadline_;
  std::size_t bytes_written_ = 0;
};

}  // namespace quelo::api
