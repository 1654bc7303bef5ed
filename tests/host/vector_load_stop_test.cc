// The program as a child with a vector data file that is not in its own
// byte form: white space between the tokens whose text ends in a long run
// of zero bytes (a sparse file, as a cut copy or a damaged disk leaves it),
// or zero bytes only. The load reads it a window at a time and refuses it
// where it cannot be a collection, so SIGTERM during the start ends the
// program promptly instead of after a parse of the whole file.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/spawn_program.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"
#include "vectors/vector_index_store.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

// Far more than a stop takes (well under a second), far less than a
// parse of the whole file took (several seconds per GiB): only a stop
// that waits for such a parse passes it.
constexpr auto kStopBound = 5s;
// How long the start may take before the program counts as hung.
constexpr auto kHung = 60s;
// The file's size: zero bytes after the text, never written (sparse).
constexpr off_t kFileBytes = off_t{2} << 30;

pid_t Start(const std::string& data, const std::string& out) {
  std::vector<std::string> args = {ProgramPath(), "--no-browser", "--data-dir", data};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The data file: `text`, then zero bytes up to kFileBytes.
void WriteDataFile(const std::string& data, const std::string& text) {
  const std::string dir = files::Join(data, VectorIndexStore::IndexDirectoryName);
  files::EnsureDirectory(dir);
  const std::string path = files::Join(dir, "local-default" + std::string(VectorIndexStore::DataFileSuffix));
  files::WriteNew(path, text, 0600);
  ASSERT_EQ(::truncate(path.c_str(), kFileBytes), 0);
}

TEST(VectorLoadStopTest, SigtermDuringTheLoadOfADataFileInAnotherFormEndsPromptly) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  // Items as the program writes them, then spaced out.
  VectorCollection collection;
  for (int i = 0; i < 2000; ++i) {
    collection.Items[fmt::format("item-{}", i)] = {
        VectorRecord{fmt::format("item-{}:0", i), 0, fmt::format("Text {}.", i), std::vector<float>(32, 0.25f), "m", 1}};
  }
  const std::string spaced = json::Json::parse(VectorIndexStore::Serialize(collection)).dump(1);
  const struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"spaced items, then zero bytes", spaced.substr(0, spaced.size() - 8)},
      {"zero bytes only", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = dir.File("data");
    WriteDataFile(data, c.text);
    const std::string out = dir.File("out.txt");
    const pid_t pid = Start(data, out);
    ASSERT_GT(pid, 0);
    // The load starts with the start-up; the stop comes once the program
    // answers.
    bool running = false;
    for (const auto until = std::chrono::steady_clock::now() + kHung;
         !running && std::chrono::steady_clock::now() < until;) {
      running = files::Read(out).value_or("").find("Quelo is running") != std::string::npos;
      if (!running) std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGTERM);
    const auto sent = std::chrono::steady_clock::now();
    int status = 0;
    bool ended = false;
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() - sent < kStopBound) {
      std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(running) << files::Read(out).value_or("");
    ASSERT_TRUE(ended) << "the stop waited for the load";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
}  // namespace quelo::testing
