// The program run as a child: a request that the quit cuts stores nothing.
// The weekly summary waits on a chat service that never answers; SIGTERM
// ends the program, the client sees its connection closed, and no weekly
// summary (the local one that a failed AI call would give) is stored.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "api/api_texts.h"
#include "capture/capture_service.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "tests/host/spawn_program.h"
#include "tests/http/http_test_client.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_timing.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

// Both the id the fake account server returns at sign-in and the scope the note is saved and
// looked up under; the two must agree, or the closing checks would look at another user's items.
constexpr const char* kUser = "user-7";
// Matched against the chat request's body to tell the summary's call from other chat calls. If the
// prompt's wording changes, the count stays 0 and the test fails at the `asked` check.
constexpr std::string_view kSummaryMarker = "summary (3 to 5 sentences) of the user's week";

// The program with its standard output on a pipe, its output read until
// the line with its address.
struct Child {
  // Above 0 only while there is a child to stop; the destructor goes by this.
  pid_t pid = -1;
  int output = -1;
  int port = 0;
  std::string token;

  // Blocks until the whole address line has come or the output ends; there is no time limit here.
  // When the output ends first, pid stays set, so the destructor still stops and reaps the child.
  bool Start(const std::string& program, const std::string& data) {
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Owns the characters argv points into, so it must stay unchanged until the spawn call has
    // returned.
    std::vector<std::string> args = {program, "--no-browser", "--data-dir", data};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output = out[0];
    // posix_spawn gives an error number and leaves pid unspecified on failure, hence the reset:
    // the destructor must not signal a stray id.
    if (spawned != 0) {
      pid = -1;
      return false;
    }
    // "http://127.0.0.1:PORT/index.html#token=HEX"
    std::string seen;
    char buffer[4096];
    for (;;) {
      const std::size_t at = seen.find("http://127.0.0.1:");
      // The newline is required too, because a read can end mid-line and leave a port or token cut
      // short.
      if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        const std::string line = seen.substr(at, seen.find('\n', at) - at);
        port = std::atoi(line.c_str() + 17);
        token = line.substr(line.find("token=") + 6);
        return port > 0 && !token.empty();
      }
      const ssize_t n = ::read(output, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // SIGTERM; the exit status, or -1 after 30 s (then SIGKILL).
  int Stop() {
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto sent = std::chrono::steady_clock::now();
    // With WNOHANG, 0 means still running; the call that returns the pid also reaps the child and
    // fills in status.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - sent > 30s) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // As a wait status, -1 does not satisfy WIFEXITED, so a child that had to be killed fails
        // the caller's check.
        status = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The reaped id may be reused by the system, so the destructor must not signal it again.
    pid = -1;
    ::close(output);
    return status;
  }

  // A failed ASSERT returns from the test early; the child is then still ended here.
  ~Child() {
    if (pid > 0) Stop();
  }
};

TEST(ProgramQuitTest, AWeeklySummaryCutByTheQuitIsNotStored) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  TempDir dir;
  const std::string data = dir.File("data");
  files::EnsureDirectory(data);
  LocalDatabase::Initialize(data);
  {
    MemoryItemRepository items;
    items.SetScope(std::string(kUser));
    MemoryItem item;
    item.Id = "note-1";
    item.Title = "Kayak trip";
    item.Content = "Kayak trip on the lake with Ana, bring the dry bag.";
    item.Summary = item.Content;
    item.IndexStatus = std::string(CaptureService::IndexStatusOk);
    item.CreatedAt = item.UpdatedAt = UtcTime::Now() - 1h;
    items.Save(item);
  }
  LocalDatabase::CloseIdleConnections();

  // The account server: every sign-in succeeds for one account.
  FakeHttpServer accounts;
  accounts.server().Post(".*", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/auth/login") {
      res.set_content(std::string(R"({"success":true,"userId":")") + kUser + R"(","token":"token-7","userName":"seven"})",
                      "application/json");
    } else {
      res.set_content(R"({"success":true})", "application/json");
    }
  });
  accounts.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true})", "application/json");
  });
  accounts.Start();

  // Chat calls hang until released; embeddings are not offered.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. The handler captures these locals by reference, so they are declared before the
  // server and outlive it.
  bool released = false;
  std::atomic<int> summary_calls{0};
  FakeHttpServer ai;
  ai.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // Answered at once, so an embeddings call cannot be what the program is waiting on.
    if (req.path.ends_with("/embeddings")) {
      res.status = 404;
      return;
    }
    // Counted before the wait: a count above 0 means a summary call is being held at this moment.
    if (req.body.find(kSummaryMarker) != std::string::npos) ++summary_calls;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    res.status = 503;
  });
  ai.Start();
  const json::Json settings = {{"ServerUrl", accounts.BaseUrl()}, {"UseHostedService", false},
                                {"ApiKey", "test-key"},            {"ApiBaseUrl", ai.BaseUrl() + "/v1"},
                                {"AutoSync", false},               {"RemindersEnabled", false},
                                {"ImportFlag", false},             {"PeriodicAnalysisEnabled", false}};
  files::WriteAtomic(files::Join(data, "settings.json"), settings.dump(), 0600);

  Child child;
  ASSERT_TRUE(child.Start(program, data)) << "the program did not start";
  auto post = [&](std::string_view path, const std::string& body) {
    const std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(child.port) + "\r\n" + std::string(api::kTokenHeader) + ": " +
                             child.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return Exchange(child.port, head, false);
  };
  const std::string signed_in = post("/api/account/sign-in", R"({"login":"seven@example.com","password":"pw-1234567"})");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(signed_in.rfind("HTTP/1.1 200", 0), 0u) << signed_in;
  std::string answer;
  // The call blocks until the program answers or drops the connection, so it needs its own thread;
  // answer may be read only after the join.
  std::thread request([&] { answer = post(api::kDigestSummaryPath, "{}"); });
  // At most 1200 waits of 25 ms, about 30 s.
  for (int i = 0; i < 1200 && summary_calls == 0; ++i) std::this_thread::sleep_for(25ms);
  // Kept for later instead of asserted here: an ASSERT would return with the request thread still
  // joinable, which terminates the test process.
  const bool asked = summary_calls > 0;
  const int status = child.Stop();
  request.join();
  {
    std::lock_guard lock(mu);
    // Released only once the child is gone, so the 503 cannot reach it and set off the local
    // summary; the held handlers must return before the server can finish stopping.
    released = true;
  }
  cv.notify_all();
  ai.Stop();
  accounts.Stop();

  ASSERT_TRUE(asked) << "the summary never reached the AI service";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // An empty answer or an error status both pass; only a success would mean the cut request was
  // reported as done.
  EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  const std::string log = files::Read(files::Join(data, "quelo.log")).value_or("");
  EXPECT_EQ(log.find("Weekly summary stored"), std::string::npos) << log;
  LocalDatabase::Initialize(data);
  {
    MemoryItemRepository items;
    items.SetScope(std::string(kUser));
    // Finding note-1 below shows that the scope and the data folder are the right ones, so the
    // empty list here is not the result of looking in the wrong place.
    EXPECT_TRUE(items.ListBySource(api::kDigestSource, 10).empty());
    EXPECT_TRUE(items.GetById("note-1").has_value());
  }
  LocalDatabase::CloseIdleConnections();
}

}  // namespace
}  // namespace quelo::testing
