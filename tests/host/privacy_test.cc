// The user's data and access token against other users of the machine:
// the data directory is private after start-up, and the browser is opened
// without the token on any command line. Where the test runs as root, a
// second account (nobody, through runuser) tries to read them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_service.h"
#include "host/app_lifecycle.h"
#include "host/browser_opener.h"
#include "tests/host/program_fixture.h"
#include "tests/host/spawn_program.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "util/files.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

// Runs the program and gives its exit status (-1 when it cannot run).
int Run(std::vector<std::string> args) {
  const pid_t pid = Spawn(std::move(args));
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another account can run commands here: the test runs as root with
// runuser and the nobody account.
bool CanActAsAnotherUser() { return ::geteuid() == 0 && Run({"runuser", "-u", "nobody", "--", "true"}) == 0; }

// True when the nobody account can read the file.
bool NobodyCanRead(const std::string& path) {
  return Run({"runuser", "-u", "nobody", "--", "cat", path}) == 0;
}

class PrivacyTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    saved_umask_ = ::umask(022);
    // Other users may pass the test's own folder, as they may a home.
    ::chmod(dir_.path().c_str(), 0755);
  }
  void TearDown() override {
    ProgramTest::TearDown();
    ::umask(saved_umask_);
  }
  mode_t saved_umask_ = 022;
};

TEST_F(PrivacyTest, StartUpMakesAnOpenDataDirectoryPrivate) {
  // A directory made beforehand with the usual modes, as a script would.
  const std::string data = dir_.File("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ::chmod(data.c_str(), 0755);
  files::WriteAtomic(data + "/quelo.log", "earlier\n", 0644);
  ::chmod((data + "/quelo.log").c_str(), 0644);
  ASSERT_EQ(::mkdir((data + "/media").c_str(), 0755), 0);
  ::chmod((data + "/media").c_str(), 0755);
  const bool other_user = CanActAsAnotherUser();
  if (other_user) {
    EXPECT_TRUE(NobodyCanRead(data + "/quelo.log"));  // the fault this guards against
  }

  AppLifecycle::Initialize({data, 0});
  ASSERT_TRUE(AppLifecycle::IsReady()) << AppLifecycle::StartupError();
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(ModeOf(data + "/media"), 0700u);
  // Every file, whether it was there or made by the start, is the user's only.
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    const std::string path = entry.path().string();
    if (entry.is_regular_file()) {
      EXPECT_EQ(ModeOf(path), 0600u) << path;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(data + "/quelo.db"));
  const std::string log = files::Read(data + "/quelo.log").value_or("");
  EXPECT_NE(log.find("was open to other users"), std::string::npos) << log;

  if (!other_user) GTEST_SKIP() << "needs root and runuser to try as another user";
  EXPECT_FALSE(NobodyCanRead(data + "/quelo.db"));
  EXPECT_FALSE(NobodyCanRead(data + "/quelo.log"));
}

TEST_F(PrivacyTest, TheBrowserIsOpenedWithoutTheTokenOnItsCommandLine) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  // A stand-in opener records its arguments, the page they name and what
  // every process's command line shows while it runs.
  const std::string bin = dir_.File("bin");
  const std::string runtime = dir_.File("runtime");
  const std::string record = dir_.File("record");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(runtime.c_str(), 0755), 0);
  ::chmod(runtime.c_str(), 0755);
  ASSERT_EQ(::mkdir(record.c_str(), 0777), 0);
  ::chmod(record.c_str(), 0777);
  const bool other_user = CanActAsAnotherUser();
  const std::string script =
      "#!/bin/sh\n"
      "page=${1#file://}\n"
      "printf '%s' \"$1\" > " + record + "/argument\n"
      "cp \"$page\" " + record + "/page\n"
      "stat -c %a \"$page\" > " + record + "/page-mode\n"
      "stat -c %a \"$(dirname \"$page\")\" > " + record + "/folder-mode\n" +
      (other_user ? "runuser -u nobody -- cat \"$page\" > " + record + "/nobody-page 2>/dev/null\n"
                    "runuser -u nobody -- sh -c 'cat /proc/[0-9]*/cmdline' > " + record + "/nobody-cmdlines 2>/dev/null\n"
                  : std::string()) +
      "touch " + record + "/done\n";
  files::WriteAtomic(bin + "/xdg-open", script, 0755);
  ::chmod((bin + "/xdg-open").c_str(), 0755);

  const pid_t pid = Spawn({program, "--no-window", "--data-dir", dir_.File("data")},
                         {"PATH=" + bin + ":" + std::getenv("PATH"), "DISPLAY=:99", "XDG_RUNTIME_DIR=" + runtime});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 300 && !std::filesystem::exists(record + "/done"); ++i) std::this_thread::sleep_for(50ms);
  const auto after_open = std::filesystem::directory_iterator(runtime);
  const bool page_kept = after_open != std::filesystem::directory_iterator();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(std::filesystem::exists(record + "/done"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string argument = files::Read(record + "/argument").value_or("");
  const std::string page = files::Read(record + "/page").value_or("");
  const std::size_t at = page.find("#token=");
  ASSERT_NE(at, std::string::npos) << page;
  const std::string token = page.substr(at + 7, 64);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(argument.rfind("file://" + runtime + "/", 0), 0u) << argument;
  EXPECT_EQ(argument.find(token), std::string::npos);
  EXPECT_EQ(files::Read(record + "/page-mode").value_or(""), "600\n");
  EXPECT_EQ(files::Read(record + "/folder-mode").value_or(""), "700\n");
  // The page stays while the program runs and goes with it, folder and all
  // (other entries of the runtime folder, such as the Live Activity
  // hand-over, are not the opener's).
  EXPECT_TRUE(page_kept);
  const std::string page_path = argument.substr(std::string_view("file://").size());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(page_path).parent_path())) << page_path;

  if (!other_user) GTEST_SKIP() << "needs root and runuser to try as another user";
  EXPECT_EQ(files::Read(record + "/nobody-page").value_or(""), "");
  const std::string cmdlines = files::Read(record + "/nobody-cmdlines").value_or("");
  EXPECT_NE(cmdlines.find("xdg-open"), std::string::npos);  // the other user did see the command lines
  EXPECT_EQ(cmdlines.find(token), std::string::npos);
}

}  // namespace
}  // namespace quelo::testing
