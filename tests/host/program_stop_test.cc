// The program without a window stops promptly on SIGTERM, even while the
// desktop's opener it started to show the page is still running.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace quelo::testing
