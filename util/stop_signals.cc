#include "util/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>

#include <cerrno>

namespace quelo {
namespace {

// The handler's end of the wake pipe (one StopSignals per process).
volatile sig_atomic_t g_wake_fd = -1;

void WakeWaiter(int) {
  const int saved = errno;
  const char byte = 1;
  if (g_wake_fd >= 0) [[maybe_unused]] ssize_t ignored = ::write(g_wake_fd, &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  pending_.Reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.Reset(ends[0]);
    wake_write_.Reset(ends[1]);
    g_wake_fd = ends[1];
    struct sigaction action {};
    action.sa_handler = &WakeWaiter;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }
}

StopSignals::~StopSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  g_wake_fd = -1;
}

void StopSignals::Wait() const {
  if (!pending_ || !wake_read_) {
    int received = 0;
    sigwait(&set_, &received);
    return;
  }
  pollfd fds[2] = {{pending_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  // Takes a signal still pending, so it does not stay pending (a thread
  // that leaves the signals unblocked may have taken it meanwhile).
  signalfd_siginfo taken;
  [[maybe_unused]] const ssize_t ignored = ::read(pending_.get(), &taken, sizeof taken);
}

}  // namespace quelo
