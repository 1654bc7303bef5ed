#pragma once
// The stop request of a program that serves until interrupted: SIGINT and
// SIGTERM are blocked in the constructing thread, and so in every thread
// it starts afterwards, so that only Wait receives them and the program can
// stop its work in order. Construct it before any thread starts.

#include <signal.h>

namespace quelo {

class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until SIGINT or SIGTERM arrives.
  void Wait() const;

 private:
  sigset_t set_;
};

}  // namespace quelo
