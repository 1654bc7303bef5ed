#pragma once
// The stop request of a program that serves until interrupted: SIGINT and
// SIGTERM are blocked in the constructing thread, and so in every thread
// it starts afterwards, so that Wait receives them and the program can
// stop its work in order. Construct it before any thread of ours starts.
// Threads that libraries start while they load (WebKit's JavaScript engine
// does) leave the signals unblocked: a signal delivered to one of them
// runs a handler that wakes Wait, instead of ending the process on the
// spot. One per process.

#include <signal.h>

#include "util/unique_fd.h"

namespace quelo {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until SIGINT or SIGTERM arrives.
  void Wait() const;

 private:
  sigset_t set_;
  UniqueFd pending_;     // readable while a blocked stop signal is pending
  UniqueFd wake_read_;   // readable once the handler has run
  UniqueFd wake_write_;  // the handler's end
};

}  // namespace quelo
