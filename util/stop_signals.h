#pragma once
// The stop request of a program that serves until interrupted: SIGINT and
// SIGTERM run a handler that wakes Wait and makes Fd readable, whichever
// thread they reach. Nothing is blocked: a blocked signal mask is
// inherited by every process the program or its libraries start (helpers
// spawned from any thread, with fork or posix_spawn), and such a process
// could then be stopped only with SIGKILL. A child gets the default
// actions: exec resets the handler, and a forked child that has not run
// exec yet takes the signal's default action itself. Interrupted system
// calls are restarted where the kernel allows it.
//
// Thread-safety: one per process; construct it before the first thread
// starts. Wait, Fd and TakeRequest from any thread.

#include "util/unique_fd.h"

namespace quelo {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until SIGINT or SIGTERM arrives (returns at once when one came
  // since the last Wait or TakeRequest).
  void Wait() const;
  // Readable while a stop request is waiting, for an event loop's watch.
  int Fd() const { return wake_read_.get(); }
  // Takes the waiting stop requests without blocking; true when there was one.
  bool TakeRequest() const;

 private:
  UniqueFd wake_read_;   // readable once the handler has run
  UniqueFd wake_write_;  // the handler's end
};

}  // namespace quelo
