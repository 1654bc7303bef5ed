// quelo: the program's first instant. The program maps some 180 shared
// libraries before its main runs (a tenth of a second, more on a busy
// machine), and a SIGINT or SIGTERM then would end it by the signal's
// default action. This small static launcher blocks both and executes the
// program (libexec/quelo beside it, the same process): a stop that comes
// meanwhile stays pending, and the program takes it as its main begins
// (StopSignals unblocks them once its handler is in place), so a stop in
// the first instant ends the start like any stop during start-up.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  (void)argc;
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);

  static constexpr char kProgram[] = "/libexec/quelo";
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - sizeof kProgram);
  char* slash = length > 0 ? static_cast<char*>(::memrchr(path, '/', static_cast<std::size_t>(length))) : nullptr;
  if (slash == nullptr) {
    std::fprintf(stderr, "quelo: cannot find the program: %s\n", std::strerror(errno));
    return 1;
  }
  std::memcpy(slash, kProgram, sizeof kProgram);
  execv(path, argv);
  std::fprintf(stderr, "quelo: cannot start %s: %s\n", path, std::strerror(errno));
  return 1;
}
