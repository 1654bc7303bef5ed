// The program run as a child stops within 3 s on SIGTERM while its start-up
// pass waits for an AI service that accepted the call and never answers,
// and the item that pass was finishing is still stored afterwards.
//
// (A recording cannot be driven in the child: it starts only from the
// window's page through the script bridge and records from the ALSA
// device; the recording's own stop and close paths are covered in the
// voice tests.)

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "capture/capture_service.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "tests/host/spawn_program.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_timing.h"
#include "util/files.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

// Starts the program on the data folder, waits until it has called the AI
// service, sends SIGTERM; gives how long the exit took (or none when the AI
// service was never called) and the exit status.
struct StopResult {
  bool called = false;
  std::chrono::steady_clock::duration took{};
  int status = 0;
};

StopResult StopWhileTheAiServiceHangs(const std::string& program, const std::string& data) {
  // An AI service that takes every call and answers none until released.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};
  FakeHttpServer ai;
  const auto hang = [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    res.status = 503;
  };
  ai.server().Post(".*", hang);
  ai.server().Get(".*", hang);
  ai.Start();
  files::WriteAtomic(files::Join(data, ".env"),
                     "USE_HOSTED_SERVICE=false\nTOKEN=test-key\nBASE_URL=" + ai.BaseUrl() + "/v1\n", 0600);
  StopResult result;
  const pid_t pid = Spawn({program, "--no-browser", "--data-dir", data}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  if (pid > 0) {
    for (int i = 0; i < 1200 && calls == 0; ++i) std::this_thread::sleep_for(25ms);
    result.called = calls > 0;
    ::kill(pid, SIGTERM);
    const auto sent = std::chrono::steady_clock::now();
    while (::waitpid(pid, &result.status, WNOHANG) == 0 && std::chrono::steady_clock::now() - sent < 30s) {
      std::this_thread::sleep_for(10ms);
    }
    result.took = std::chrono::steady_clock::now() - sent;
    if (::waitpid(pid, &result.status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &result.status, 0);
    }
  }
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ai.Stop();
  return result;
}

TEST(ProgramStopTest, SigtermIsPromptWhileTheAiServiceHangsAndTheItemStaysStored) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  // Items a fault left unfinished, which the child's start-up pass takes
  // up: one still waiting for its analysis (a chat call), one analysed but
  // not indexed (an embeddings call).
  struct Case {
    std::string name;
    std::string title;
  };
  for (const Case& c : {Case{"analysis", std::string(CaptureService::NewItemTitle)}, Case{"embeddings", "Shopping"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = dir.File("data");
    files::EnsureDirectory(data);
    LocalDatabase::Initialize(data);
    {
      MemoryItemRepository items;
      MemoryItem item;
      item.Id = "unfinished-1";
      item.Title = c.title;
      item.Content = "Milk, bread and apples for the weekend.";
      item.CreatedAt = item.UpdatedAt = UtcTime::Now();
      items.Save(item);
      ASSERT_EQ(items.ListUnfinished(10).size(), 1u);
    }
    LocalDatabase::CloseIdleConnections();

    const StopResult stop = StopWhileTheAiServiceHangs(program, data);
    ASSERT_TRUE(stop.called) << "the program never called the AI service";
    EXPECT_LT(stop.took, Scaled(3s)) << std::chrono::duration_cast<std::chrono::milliseconds>(stop.took).count()
                             << " ms; the log:\n"
                             << files::Read(files::Join(data, "quelo.log")).value_or("(none)");
    EXPECT_TRUE(WIFEXITED(stop.status) && WEXITSTATUS(stop.status) == 0) << stop.status;
    // Nothing was lost: the item is there as it was.
    LocalDatabase::Initialize(data);
    {
      MemoryItemRepository items;
      const std::optional<MemoryItem> kept = items.GetById("unfinished-1");
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(kept->Content, "Milk, bread and apples for the weekend.");
    }
    LocalDatabase::CloseIdleConnections();
  }
}

}  // namespace
}  // namespace quelo::testing
