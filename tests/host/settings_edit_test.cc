// The settings file against the running program: an edit made while it
// runs is still there after it stops (the program writes the file only for
// its own changes, and then merges them into the edit).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "store/app_settings.h"
#include "tests/host/spawn_program.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

TEST(SettingsEditTest, AnEditOfTheSettingsFileWhileTheProgramRunsSurvivesItsStop) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  TempDir dir;
  const std::string data = dir.File("data");
  AppSettings before;
  before.ChatModel = "before-model";
  SettingsFile::Save(before, data);

  const pid_t pid = Spawn({program, "--data-dir", data, "--no-browser"});
  ASSERT_GT(pid, 0);
  const std::string log = files::Join(data, "quelo.log");
  for (int i = 0; i < 600 && files::Read(log).value_or("").find("Start-up complete.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(files::Read(log).value_or("").find("Start-up complete."), std::string::npos);

  // The user names an AI service of their own, then stops the program.
  AppSettings edited = before;
  edited.UseHostedService = false;
  edited.ApiKey = "my-key";
  edited.ApiBaseUrl = "http://127.0.0.1:8080/v1";
  const std::string edit = SettingsFile::ToJsonText(edited);
  files::WriteAtomic(SettingsFile::SettingsPath(data), edit, 0600);
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(files::Read(SettingsFile::SettingsPath(data)).value_or(""), edit);
}

}  // namespace
}  // namespace quelo::testing
