// One program per data folder: the lock itself, and a second program on a
// folder in use, which must end with an error and leave the folder as it
// was.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/data_folder_lock.h"
#include "tests/host/spawn_program.h"
#include "tests/support/temp_dir.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

TEST(DataFolderLockTest, OneHolderAtATimeAndFreedWithTheHolder) {
  TempDir dir;
  const std::string folder = dir.File("new/data");
  {
    std::optional<DataFolderLock> first = DataFolderLock::TryAcquire(folder);
    ASSERT_TRUE(first);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Another open of the file is another holder, as in another process.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(DataFolderLock::TryAcquire(folder, 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    std::optional<DataFolderLock> moved = std::move(first);
    EXPECT_FALSE(DataFolderLock::TryAcquire(folder));
  }
  EXPECT_TRUE(DataFolderLock::TryAcquire(folder));
}

// A folder given as a link whose folder is gone: the error says so, not
// "not a directory"; a file is still "not a directory".
TEST(DataFolderLockTest, ALinkToAMissingFolderIsNamedAsSuch) {
  TempDir dir;
  const std::string link = dir.File("data");
  std::filesystem::create_symlink(dir.File("gone"), link);
  const std::string file = dir.File("file");
  { std::ofstream(file) << "x"; }
  const auto error_of = [](const std::string& folder) -> std::string {
    try {
      DataFolderLock::CanonicalFolder(folder);
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "no error";
  };
  EXPECT_NE(error_of(link).find(link + " is a link to " + dir.File("gone") + ", which does not exist"),
            std::string::npos)
      << error_of(link);
  EXPECT_NE(error_of(file).find("not a directory"), std::string::npos) << error_of(file);
  EXPECT_FALSE(std::filesystem::exists(dir.File("gone")));
}

TEST(DataFolderLockTest, ASecondProgramOnAFolderInUseEndsWithAnErrorAndChangesNothing) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  TempDir dir;
  const std::string folder = dir.File("data");
  std::optional<DataFolderLock> held = DataFolderLock::TryAcquire(folder);
  ASSERT_TRUE(held);
  for (const char* mode : {"--no-browser", "--no-window"}) {
    SCOPED_TRACE(mode);
    const pid_t pid = Spawn({program, mode, "--data-dir", folder}, {"DISPLAY=", "WAYLAND_DISPLAY="});
    ASSERT_GT(pid, 0);
    // It waits a few seconds for a program that is ending, then gives up.
    int status = 0;
    for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the second program kept running";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{std::string(DataFolderLock::FileName)}));
  }
}

}  // namespace
}  // namespace quelo::testing
