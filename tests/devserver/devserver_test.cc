// quelo-devserver as a program: started on a free port with its own data
// folder, it refuses JSON nested too deep without falling over, answers
// sync requests uncompressed, and keeps its sessions across a restart.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_wire.h"
#include "sync/sync_wire_names.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

std::string DevServerPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../devserver/quelo-devserver")
      .lexically_normal()
      .string();
}

// One run of the program; its console goes to a file that the test reads.
class DevServer {
 public:
  DevServer(const std::string& data, const std::string& console) : console_(console) {
    std::vector<std::string> args = {DevServerPath(), "--dir", data, "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::string line = WaitFor("listening on http://127.0.0.1:");
    port_ = std::atoi(line.c_str());
  }
  ~DevServer() { Stop(); }

  // Stops the program and waits for it; true when it ended by itself
  // (not by a fault) after the stop signal.
  bool Stop() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status);
  }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  int port() const { return port_; }

  // The rest of the first console line holding the text (at most 10 s).
  std::string WaitFor(const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      const std::string console = files::Read(console_).value_or("");
      if (const auto at = console.find(text); at != std::string::npos) {
        const auto end = console.find('\n', at);
        if (end != std::string::npos) return console.substr(at + text.size(), end - at - text.size());
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no console line with " << text;
    return "";
  }

  httplib::Result Post(const std::string& path, const std::string& body, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(path, headers, body, "application/json");
  }

 private:
  std::string console_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Registers an account; its session token.
std::string Register(DevServer& server) {
  EXPECT_EQ(server.Post(std::string(account_wire::kRequestCodePath), R"({"email":"ann@example.org"})")->status, 200);
  const std::string code = server.WaitFor("Verification code for ann@example.org: ");
  const auto answer = server.Post(
      std::string(account_wire::kRegisterPath),
      R"({"email":"ann@example.org","userName":"ann","password":"Correct-Horse-9","code":")" + code + "\"}");
  EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
  const auto body = json::Json::parse(answer->body, nullptr, false);
  return json::StringMember(body, account_wire::kToken).value_or("");
}

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class DevServerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string data_ = dir_.File("data");
};

TEST_F(DevServerTest, JsonNestedTooDeepIsRefusedEverywhere) {
  DevServer server(data_, dir_.File("console.txt"));
  const std::string token = Register(server);
  ASSERT_FALSE(token.empty());
  const std::string deep = Nested(100000);
  const std::string record = R"({"items":[{"id":"x","title":"deep","extra":)";
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {std::string(sync_wire::kSyncPath), record + deep + "}]}", 400},
      {std::string(sync_wire::kSyncPath), record + Nested(json::kMaxNestingDepth + 1) + "}]}", 400},
      {std::string(sync_wire::kSyncPath), record + Nested(json::kMaxNestingDepth - 3) + "}]}", 200},
      {std::string(account_wire::kRequestCodePath), R"({"email":)" + deep + "}", 400},
      {std::string(account_wire::kSignInPath), R"({"login":)" + deep + "}", 400},
  };
  for (const Case& c : cases) {
    const auto answer = server.Post(c.path, c.body, Bearer(token));
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.path << " " << c.body.size();
  }
  EXPECT_TRUE(server.Running());
}

TEST_F(DevServerTest, SyncAnswersWithMediaAreNotCompressed) {
  DevServer server(data_, dir_.File("console.txt"));
  const std::string token = Register(server);
  const std::string data(300000, 'A');  // Base64 text: what compressors like best
  const std::string push = R"({"items":[{"id":"p","title":"Picture","mediaPath":"p.png"}],)"
                           R"("media":[{"fileName":"p.png","contentType":"image/png","data":")" +
                           data + "\"}]}";
  ASSERT_EQ(server.Post(std::string(sync_wire::kSyncPath), push, Bearer(token))->status, 200);

  httplib::Headers headers = Bearer(token);
  headers.emplace("Accept-Encoding", "gzip, deflate, br");
  const auto answer = server.Post(std::string(sync_wire::kSyncPath), "{}", headers);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Encoding"), "");
  EXPECT_NE(answer->body.find(data), std::string::npos);
}

TEST_F(DevServerTest, SessionsOutliveARestartAndAreStoredHashed) {
  std::string token;
  {
    DevServer server(data_, dir_.File("console-1.txt"));
    token = Register(server);
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(server.Stop());
  }
  const std::string sessions = files::Join(data_, "sessions.json");
  struct stat info {};
  ASSERT_EQ(::stat(sessions.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(files::Read(sessions).value_or("").find(token), std::string::npos);

  DevServer server(data_, dir_.File("console-2.txt"));
  httplib::Client client("127.0.0.1", server.port());
  EXPECT_EQ(client.Get(std::string(account_wire::kSessionPath), Bearer(token))->status, 200);
  EXPECT_EQ(client.Get(std::string(account_wire::kSessionPath), Bearer(token + "0"))->status, 401);
  EXPECT_EQ(server.Post(std::string(sync_wire::kSyncPath), "{}", Bearer(token))->status, 200);

  // Signing out ends the session for good, across the next restart too.
  ASSERT_EQ(server.Post(std::string(account_wire::kSignOutPath), "{}", Bearer(token))->status, 200);
  ASSERT_TRUE(server.Stop());
  DevServer again(data_, dir_.File("console-3.txt"));
  httplib::Client third("127.0.0.1", again.port());
  EXPECT_EQ(third.Get(std::string(account_wire::kSessionPath), Bearer(token))->status, 401);
}

}  // namespace
}  // namespace quelo::testing
