#include "util/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quelo {
namespace {

// In a child process: a thread that left the stop signals unblocked (as
// threads that libraries start while loading do) must not let SIGTERM end
// the process; Wait returns and the program stops in order.
TEST(StopSignalsTest, ASignalTakenByAThreadThatDoesNotBlockItStillEndsWait) {
  for (const bool unblocked_thread : {false, true}) {
    SCOPED_TRACE(unblocked_thread ? "a thread leaves it unblocked" : "all threads block it");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<bool> ready{false}, stop{false};
      std::thread library;
      const StopSignals signals;
      if (unblocked_thread) {
        library = std::thread([&] {
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
          ready = true;
          while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!ready) std::this_thread::yield();
      }
      ::kill(::getpid(), SIGTERM);
      signals.Wait();
      stop = true;
      if (library.joinable()) library.join();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// The thread sanitizer's runtime takes over signal delivery, also in a
// forked child; there only the signal mask is checked.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChecksDelivery = false;
#else
constexpr bool kChecksDelivery = true;
#endif

// A process started from any thread gets SIGINT and SIGTERM unblocked,
// and a forked child that has not run exec yet is ended by SIGTERM as
// without StopSignals, without waking the parent's Wait.
TEST(StopSignalsTest, ForkedChildrenKeepTheDefaultStopSignals) {
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    const StopSignals signals;
    int child_status = 0;
    std::thread worker([&] {
      const pid_t child = ::fork();
      if (child == 0) {
        sigset_t blocked;
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        if (sigismember(&blocked, SIGINT) || sigismember(&blocked, SIGTERM)) ::_exit(3);
        if (!kChecksDelivery) ::_exit(0);
        ::kill(::getpid(), SIGTERM);
        ::_exit(4);
      }
      ::waitpid(child, &child_status, 0);
    });
    worker.join();
    if (!kChecksDelivery) ::_exit(WIFEXITED(child_status) ? WEXITSTATUS(child_status) : 5);
    if (!WIFSIGNALED(child_status) || WTERMSIG(child_status) != SIGTERM) {
      ::_exit(WIFEXITED(child_status) ? WEXITSTATUS(child_status) : 5);
    }
    ::_exit(signals.TakeRequest() ? 6 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quelo
