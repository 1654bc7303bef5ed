#include "util/stop_signals.h"

#include <pthread.h>

namespace quelo {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void StopSignals::Wait() const {
  int received = 0;
  sigwait(&set_, &received);
}

}  // namespace quelo
