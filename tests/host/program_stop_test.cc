// The program without a window stops promptly on SIGTERM, even while the
// desktop's opener it started to show the page is still running; the
// processes it starts get the default signal state.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/host/process_tree.h"
#include "tests/host/spawn_program.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

TEST(ProgramStopTest, SigtermIsTakenWhileASlowOpenerRuns) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  TempDir dir;
  const std::string bin = dir.File("bin");
  files::EnsureDirectory(bin);
  const std::string opener_pid = dir.File("opener.pid");
  // An opener that takes a minute.
  files::WriteNew(files::Join(bin, "xdg-open"), "#!/bin/sh\necho $$ > '" + opener_pid + "'\nexec sleep 60\n", 0700);
  const std::string data = dir.File("data");
  const char* path = std::getenv("PATH");
  const pid_t pid = Spawn({program, "--no-window", "--data-dir", data},
                          {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), "DISPLAY=:97", "WAYLAND_DISPLAY="});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 1200 && !files::Read(opener_pid); ++i) std::this_thread::sleep_for(25ms);
  const bool opener_started = files::Read(opener_pid).has_value();
  ::kill(pid, SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() - sent < 30s) {
    std::this_thread::sleep_for(20ms);
  }
  const auto took = std::chrono::steady_clock::now() - sent;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (const auto opener = files::Read(opener_pid)) ::kill(std::stoi(*opener), SIGKILL);
  ASSERT_TRUE(opener_started) << "the program never started the opener";
  // The opener still has most of its minute to go.
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A process the program starts can be stopped with SIGINT or SIGTERM: the
// program's way of taking the stop signals is not inherited.
TEST(ProgramStopTest, AProcessItStartsTakesStopSignals) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  TempDir dir;
  const std::string bin = dir.File("bin");
  files::EnsureDirectory(bin);
  const std::string opener_status = dir.File("opener.status");
  // The opener becomes a reader of its own status (a shell's status is
  // read mid-fork, with every signal blocked for a moment).
  files::WriteNew(files::Join(bin, "xdg-open"), "#!/bin/sh\nexec cat /proc/self/status > '" + opener_status + "'\n",
                  0700);
  const char* path = std::getenv("PATH");
  const pid_t pid = Spawn({program, "--no-window", "--data-dir", dir.File("data")},
                          {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), "DISPLAY=:97", "WAYLAND_DISPLAY",
                           "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + dir.path()});
  ASSERT_GT(pid, 0);
  const auto written = [&] { return files::Read(opener_status).value_or("").find("SigCgt:") != std::string::npos; };
  for (int i = 0; i < 1200 && !written(); ++i) std::this_thread::sleep_for(25ms);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto text = files::Read(opener_status);
  ASSERT_TRUE(text) << "the program never started the opener";
  const ProcessInfo opener = ParseProcessStatus(0, *text);
  EXPECT_FALSE(opener.DeafToStops()) << opener.Describe();
}

}  // namespace
}  // namespace quelo::testing
