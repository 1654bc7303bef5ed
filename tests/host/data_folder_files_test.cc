// The program as a child with something other than a regular file (a
// FIFO) where a file of its data folder belongs: nothing opens it in a way
// that can block, so the start ends (refusing the database, setting the
// others aside) and SIGTERM is obeyed; a file of the data folder larger
// than any real one is set aside unread.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/data_folder_lock.h"
#include "tests/host/spawn_program.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

// How long a start or a stop may take before the program counts as hung
// (they take well under a second; this only ends a test that would hang).
constexpr auto kHung = 60s;

// The program without a window on the data folder, its output to files.
pid_t Start(const std::string& data, const std::string& out, const std::string& err) {
  std::vector<std::string> args = {ProgramPath(), "--no-browser", "--data-dir", data};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the process to end (at most kHung; then it is killed). Its
// wait status, or none when it had to be killed.
std::optional<int> WaitEnd(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kHung;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// Waits until the file holds the text or the process ended (at most kHung).
bool WaitForText(pid_t pid, const std::string& file, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + kHung;
  while (std::chrono::steady_clock::now() < until) {
    if (files::Read(file).value_or("").find(text) != std::string::npos) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
      return false;  // ended (left for WaitEnd to reap)
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void MakeFifo(const std::string& path) {
  files::EnsureDirectory(std::filesystem::path(path).parent_path().string());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

TEST(DataFolderFilesTest, AFifoInTheDataFolderHoldsNeitherTheStartNorTheStop) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  const struct Case {
    const char* file;
    bool starts;              // else the start is refused
    const char* error_says;   // on the error output, when given
  } cases[] = {
      {"settings.json", true, nullptr},
      {"quelo.log", true, "is not a regular file"},
      {"vector_index/local-default.vectors.json", true, nullptr},
      {"vector_index/local-default.vectors.snapshot", true, nullptr},
      {"quelo.db", false, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const std::string data = dir.File("data");
    const std::string fifo = files::Join(data, c.file);
    MakeFifo(fifo);
    const std::string out = dir.File("out.txt"), err = dir.File("err.txt");
    const pid_t pid = Start(data, out, err);
    ASSERT_GT(pid, 0);
    if (c.starts) {
      EXPECT_TRUE(WaitForText(pid, out, "Quelo is running")) << files::Read(err).value_or("");
      ::kill(pid, SIGTERM);
    }
    const std::optional<int> status = WaitEnd(pid);
    ASSERT_TRUE(status.has_value()) << "the program hung and was killed";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.starts ? 0 : 1);
    const std::string errors = files::Read(err).value_or("");
    if (c.error_says != nullptr) {
      EXPECT_NE(errors.find(fifo), std::string::npos) << errors;
      EXPECT_NE(errors.find(c.error_says), std::string::npos) << errors;
    }
  }
}

// A settings file past any real size is set aside unread, with a log line
// saying why; the start goes on with the defaults.
TEST(DataFolderFilesTest, ASettingsFileLargerThanAnyRealOneIsSetAsideUnread) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  TempDir dir;
  const std::string data = dir.File("data");
  files::EnsureDirectory(data);
  const std::string settings = files::Join(data, "settings.json");
  {
    // Sparse: 1 GiB of zeros costs no disk.
    const int fd = ::open(settings.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  const std::string out = dir.File("out.txt"), err = dir.File("err.txt");
  const pid_t pid = Start(data, out, err);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitForText(pid, out, "Quelo is running")) << files::Read(err).value_or("");
  ::kill(pid, SIGTERM);
  const std::optional<int> status = WaitEnd(pid);
  ASSERT_TRUE(status.has_value()) << "the program hung and was killed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string log = files::Read(files::Join(data, "quelo.log")).value_or("");
  EXPECT_NE(log.find("settings.json is too large; it was moved to"), std::string::npos) << log;
}

// A small record of the data folder grown to 1 GiB (sparse, so it costs
// no disk): the start prints its address without reading it, the log
// names it and says why it was moved aside, SIGTERM ends the program at
// once, and at no time does the program hold the file in memory.
TEST(DataFolderFilesTest, ARecordLargerThanAnyRealOneIsSetAsideUnreadAndNamed) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  // Far above a start's and a stop's time on a busy machine, far below
  // what reading 1 GiB takes there.
  constexpr auto kPrompt = 20s;
  constexpr long kPeakKiB = 400 * 1024;  // the program alone peaks near a tenth of it
  for (const char* file : {"voice-recording.json", "vector_index/local-default.written.json", "keychain-id",
                           "session.json"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    const std::string data = dir.File("data");
    const std::string path = files::Join(data, file);
    files::EnsureDirectory(std::filesystem::path(path).parent_path().string());
    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
      ::close(fd);
    }
    const std::string out = dir.File("out.txt"), err = dir.File("err.txt");
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = Start(data, out, err);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitForText(pid, out, "Quelo is running")) << files::Read(err).value_or("");
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt) << "the start took too long";
    const std::string log_path = files::Join(data, "quelo.log");
    const std::string said = path + " is too large";
    // The file is read by the start or by work it starts (at most kHung).
    const auto until = std::chrono::steady_clock::now() + kHung;
    while (files::Read(log_path).value_or("").find(said) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    const auto stop = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    struct rusage usage {};
    pid_t ended = 0;
    while ((ended = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() - stop < kHung) {
      std::this_thread::sleep_for(20ms);
    }
    if (ended != pid) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the program hung after SIGTERM and was killed";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stop, kPrompt) << "the stop took too long";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(usage.ru_maxrss, kPeakKiB) << "the program read the file";
    const std::string log = files::Read(log_path).value_or("");
    const std::size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("; it was moved to " + path + ".damaged-", at), std::string::npos) << log;
    // What stands there now (a new keychain id, a session saved at the
    // stop) is the program's own, small one.
    std::error_code ignored;
    EXPECT_LT(std::filesystem::file_size(path, ignored) + 1, std::uintmax_t{1} << 20);
  }
}

// A database file that is not one stops the start with a message naming
// it; the file is kept as it was.
TEST(DataFolderFilesTest, ADatabaseFileThatIsNotOneIsNamedAndKept) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  TempDir dir;
  const std::string data = dir.File("data");
  files::EnsureDirectory(data);
  const std::string database = files::Join(data, "quelo.db");
  const std::string bytes(8192, 'q');
  files::WriteNew(database, bytes);
  const std::string out = dir.File("out.txt"), err = dir.File("err.txt");
  const pid_t pid = Start(data, out, err);
  ASSERT_GT(pid, 0);
  const std::optional<int> status = WaitEnd(pid);
  ASSERT_TRUE(status.has_value()) << "the program hung and was killed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string errors = files::Read(err).value_or("");
  EXPECT_NE(errors.find(database + ": file is not a database"), std::string::npos) << errors;
  EXPECT_EQ(files::Read(database), bytes);
}

// SIGTERM while the start waits for its data folder (another program holds
// it): the program takes the stop from its first moment, so the start ends
// with its own line and status 0, not by the signal.
TEST(DataFolderFilesTest, AStopWhileTheStartWaitsForTheFolderEndsItCleanly) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  TempDir dir;
  const std::string data = dir.File("data");
  std::optional<DataFolderLock> held = DataFolderLock::TryAcquire(data);
  ASSERT_TRUE(held.has_value());
  const std::string out = dir.File("out.txt"), err = dir.File("err.txt");
  const pid_t pid = Start(data, out, err);
  ASSERT_GT(pid, 0);
  // Until it takes SIGTERM itself (or ends; at most kHung).
  const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
  const auto until = std::chrono::steady_clock::now() + kHung;
  bool catches = false;
  while (!catches && std::chrono::steady_clock::now() < until) {
    const std::string text = files::Read(status_file).value_or("");
    const std::size_t at = text.find("SigCgt:");
    if (at == std::string::npos) break;  // gone
    catches = (std::stoull(text.substr(at + 7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    if (!catches) std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGTERM);
  const std::optional<int> status = WaitEnd(pid);
  ASSERT_TRUE(status.has_value()) << "the program hung and was killed";
  EXPECT_TRUE(catches) << "the program never took SIGTERM while it waited";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(files::Read(out).value_or(""), "Stopped during start-up.\n");
}

}  // namespace
}  // namespace quelo::testing
