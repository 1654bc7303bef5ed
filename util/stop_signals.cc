#include "util/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quelo {
namespace {

// The handler's end of the wake pipe and the process that owns it (one
// StopSignals per process).
volatile sig_atomic_t g_wake_fd = -1;
volatile sig_atomic_t g_owner = 0;

void WakeWaiter(int signal_number) {
  const int saved = errno;
  if (::getpid() != static_cast<pid_t>(g_owner)) {
    // A forked child that has not run exec yet: the signal does to it
    // what it would do without us.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  } else if (g_wake_fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_wake_fd, &byte, 1);
  }
  errno = saved;
}

void Install(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "The stop signals cannot be taken");
  }
  wake_read_.Reset(ends[0]);
  wake_write_.Reset(ends[1]);
  g_owner = static_cast<sig_atomic_t>(::getpid());
  g_wake_fd = ends[1];
  Install(SIGINT, &WakeWaiter);
  Install(SIGTERM, &WakeWaiter);
  // Signals blocked by whoever started us (the launcher holds them while
  // the program's libraries are mapped) are not kept blocked; one that
  // came meanwhile is taken now, by the handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

StopSignals::~StopSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  g_wake_fd = -1;
}

void StopSignals::Wait() const {
  pollfd watch{wake_read_.get(), POLLIN, 0};
  while (!TakeRequest()) {
    if (::poll(&watch, 1, -1) < 0 && errno != EINTR) return;
  }
}

bool StopSignals::TakeRequest() const {
  bool taken = false;
  char bytes[16];
  for (;;) {
    const ssize_t got = ::read(wake_read_.get(), bytes, sizeof bytes);
    if (got > 0) {
      taken = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return taken;
  }
}

}  // namespace quelo
