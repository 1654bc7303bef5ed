// The program with its window, started without a session bus under the
// virtual display: the processes it starts (the web view's, and whatever
// the desktop libraries launch) can be stopped with SIGINT and SIGTERM,
// and none is left once the program has ended. This test process is the
// subreaper of everything the program starts, so a process that leaves
// the program's tree (a daemon that forks away) still shows here.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/host/process_tree.h"
#include "tests/host/spawn_program.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

// Reaps the ended processes that were handed to this process.
void ReapOrphans() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The descendants of this process, leaving out those in `earlier` (the
// web view processes of this test process's own windows).
std::vector<ProcessInfo> StartedSince(const std::vector<ProcessInfo>& earlier) {
  std::vector<ProcessInfo> found = DescendantsOf(::getpid());
  std::erase_if(found, [&](const ProcessInfo& process) {
    return std::any_of(earlier.begin(), earlier.end(), [&](const ProcessInfo& e) { return e.pid == process.pid; });
  });
  return found;
}

TEST(ProgramProcessesTest, WithoutASessionBusNothingItStartsOutlivesItOrIgnoresStops) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run under xvfb-run)";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::vector<ProcessInfo> earlier = DescendantsOf(::getpid());
  TempDir dir;
  const std::string log = dir.File("data/quelo.log");
  const pid_t pid = Spawn({program, "--data-dir", dir.File("data")},
                          {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + dir.path(), "NO_AT_BRIDGE", "GTK_A11Y"});
  ASSERT_GT(pid, 0);
  bool started = false;
  for (int i = 0; i < 1200 && !started; ++i) {
    started = files::Read(log).value_or("").find("page: started at /index.html") != std::string::npos;
    if (!started) std::this_thread::sleep_for(50ms);
  }
  // Everything started so far, the web view's processes among them; those
  // that keep SIGINT or SIGTERM blocked or ignored (a process that forks
  // blocks every signal for a moment: it is read again).
  const std::vector<ProcessInfo> running = StartedSince(earlier);
  std::vector<ProcessInfo> deaf;
  for (const auto& process : running) {
    std::optional<ProcessInfo> now = process;
    for (int i = 0; i < 20 && now && now->state != 'Z' && now->DeafToStops(); ++i) {
      std::this_thread::sleep_for(10ms);
      now = ReadProcess(process.pid);
    }
    if (now && now->state != 'Z' && now->DeafToStops()) deaf.push_back(*now);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::vector<ProcessInfo> left;
  for (int i = 0; i < 200; ++i) {  // the web view's processes end once they see the program gone
    ReapOrphans();
    left = StartedSince(earlier);
    if (left.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  for (const auto& process : left) ::kill(process.pid, SIGKILL);
  for (int i = 0; i < 100 && !StartedSince(earlier).empty(); ++i) {
    ReapOrphans();
    std::this_thread::sleep_for(20ms);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  ASSERT_TRUE(started) << "the page did not report from the window";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(running.size(), 1u) << "the web view runs in processes of its own";
  for (const auto& process : deaf) ADD_FAILURE() << "deaf to SIGINT or SIGTERM: " << process.Describe();
  for (const auto& process : left) ADD_FAILURE() << "left behind: " << process.Describe();
}

}  // namespace
}  // namespace quelo::testing
