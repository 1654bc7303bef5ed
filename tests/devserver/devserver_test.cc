// quelo-devserver as a program: started on a free port with its own data
// folder, it refuses JSON nested too deep without falling over, answers
// sync requests uncompressed, keeps its sessions across a restart, holds
// against slow clients and contradicting headers, refuses what no mail
// address can be, limits code requests like wrong passwords, and stops at
// start on a damaged data file.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_wire.h"
#include "sync/sync_wire_names.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_timing.h"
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

// Starts the program on a free port; its console and error output go to
// the files given.
pid_t Spawn(const std::string& data, const std::string& console, const std::string& errors) {
  std::vector<std::string> args = {DevServerPath(), "--dir", data, "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for a program that should end at once; after a minute it counts
// as hung and is killed. Its wait status, or none when it hung.
std::optional<int> WaitEnded(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// One run of the program; its console goes to a file that the test reads.
class DevServer {
 public:
  DevServer(const std::string& data, const std::string& console)
      : console_(console), pid_(Spawn(data, console, "/dev/null")) {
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

  // A connected socket to the server (-1 on failure).
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Sends the bytes as one request and gives the answer's status line.
  std::string RawStatusLine(const std::string& request) const {
    const int fd = Connect();
    if (fd < 0) return "";
    // An answer that does not come is no answer (the test fails, not hangs).
    const timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[512];
    while (answer.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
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
      {std::string(account_wire::kRequestCodePath), R"({"email":)" + Nested(json::kMaxNestingDepth + 1) + "}", 400},
      {std::string(account_wire::kSignInPath), R"({"login":)" + Nested(json::kMaxNestingDepth + 1) + "}", 400},
      // Over the 64 KiB of an account request: refused before it is read.
      {std::string(account_wire::kSignInPath), R"({"login":)" + deep + "}", 413},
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

// Clients that send their request one byte at a time hold no thread: the
// server keeps answering others while they last.
TEST_F(DevServerTest, SlowClientsDoNotStopItAnswering) {
  DevServer server(data_, dir_.File("console.txt"));
  std::atomic<bool> stop{false};
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    const int fd = server.Connect();
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::thread dripper([&] {
    const std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (std::size_t at = 0; !stop; ++at) {
      for (const int fd : slow) (void)::send(fd, head.data() + at % head.size(), 1, MSG_NOSIGNAL);
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // every slow client is well under way
  for (int i = 0; i < 3; ++i) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(Scaled(2s));
    client.set_read_timeout(Scaled(2s));
    const auto start = std::chrono::steady_clock::now();
    const auto answer = client.Get("/api/health");
    ASSERT_TRUE(answer) << "no answer while slow clients wait";
    EXPECT_EQ(answer->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(1s));
  }
  stop = true;
  dripper.join();
  for (const int fd : slow) ::close(fd);
  EXPECT_TRUE(server.Running());
}

TEST_F(DevServerTest, ContradictingLengthsAndOversizedAccountBodiesAreRefused) {
  DevServer server(data_, dir_.File("console.txt"));
  const std::string head = "POST " + std::string(account_wire::kSignInPath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string body = R"({"login":"ann","password":"x"})";
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {head + "Content-Length: 30\r\nContent-Length: 5\r\n\r\n" + body, "400"},
      {head + "Content-Length: 30\r\nTransfer-Encoding: chunked\r\n\r\n" + body, "400"},
      // Account requests state their length and carry at most 64 KiB.
      {head + "Transfer-Encoding: chunked\r\n\r\n1e\r\n" + body + "\r\n0\r\n\r\n", "411"},
      {head + "Content-Length: 94371840\r\n\r\n{", "413"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server.RawStatusLine(c.request).substr(9, 3), c.status) << c.request.substr(0, 120);
  }
  EXPECT_TRUE(server.Running());
}

TEST_F(DevServerTest, ASyncBodyWithoutALiveSessionIsRefusedBeforeItIsRead) {
  DevServer server(data_, dir_.File("console.txt"));
  const std::string token = Register(server);
  // 90 MiB announced, one byte sent: only an answer from the headers comes.
  const std::string head = "POST " + std::string(sync_wire::kSyncPath) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 94371840\r\n";
  for (const std::string& authorization : {std::string(), "Authorization: Bearer " + std::string(64, 'f') + "\r\n",
                                           std::string("Authorization: Basic abc\r\n")}) {
    EXPECT_EQ(server.RawStatusLine(head + authorization + "\r\n{").substr(9, 3), "401") << authorization;
  }
  // A live session's body is still read and answered.
  const auto answer = server.Post(std::string(sync_wire::kSyncPath), "{}", Bearer(token));
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->status, 401);
  EXPECT_TRUE(server.Running());
}

TEST_F(DevServerTest, WhatNoMailAddressCanBeIsRefusedAndNeitherPrintedNorKept) {
  DevServer server(data_, dir_.File("console.txt"));
  const std::string long_address = std::string(250, 'a') + "@example.org";  // 262 characters
  for (const std::string& path :
       {std::string(account_wire::kRequestCodePath), std::string(account_wire::kVerifyCodePath)}) {
    const auto answer = server.Post(path, R"({"email":")" + long_address + R"(","code":"123456"})");
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 400) << path;
  }
  const auto long_login =
      server.Post(std::string(account_wire::kSignInPath), R"({"login":")" + long_address + R"(","password":"x"})");
  ASSERT_TRUE(long_login);
  EXPECT_EQ(long_login->status, 400);
  // The longest a mail address may be still gets its code.
  const std::string longest = std::string(242, 'b') + "@example.org";
  ASSERT_EQ(server.Post(std::string(account_wire::kRequestCodePath), R"({"email":")" + longest + "\"}")->status, 200);
  EXPECT_FALSE(server.WaitFor("Verification code for " + longest + ": ").empty());
  EXPECT_EQ(files::Read(dir_.File("console.txt")).value_or("").find(long_address), std::string::npos);
}

// Asking for codes is limited per e-mail address and per client address
// like wrong passwords, and every 429 says when to come back.
TEST_F(DevServerTest, CodeRequestsAndWrongPasswordsAreLimitedWithRetryAfter) {
  DevServer server(data_, dir_.File("console.txt"));
  const auto ask = [&server](const std::string& email) {
    return server.Post(std::string(account_wire::kRequestCodePath), R"({"email":")" + email + "\"}");
  };
  int sent = 0;
  int status = 0;
  std::string retry_after;
  for (int i = 0; i < 50 && status != 429; ++i) {
    const auto answer = ask("ann@example.org");
    ASSERT_TRUE(answer);
    status = answer->status;
    if (status == 200) ++sent;
    retry_after = answer->get_header_value("Retry-After");
  }
  EXPECT_EQ(status, 429);
  EXPECT_GE(std::atoi(retry_after.c_str()), 1);
  EXPECT_LE(sent, 5);  // a few codes, not fifty

  // Many addresses from one client are limited too.
  int other_sent = 0;
  for (int i = 0; i < 50; ++i) {
    const auto answer = ask("user" + std::to_string(i) + "@example.org");
    ASSERT_TRUE(answer);
    if (answer->status == 429) break;
    ++other_sent;
  }
  EXPECT_LT(other_sent, 15);

  status = 0;
  for (int i = 0; i < 10 && status != 429; ++i) {
    const auto wrong =
        server.Post(std::string(account_wire::kSignInPath), R"({"login":"ann","password":"wrong-password"})");
    ASSERT_TRUE(wrong);
    status = wrong->status;
    retry_after = wrong->get_header_value("Retry-After");
  }
  EXPECT_EQ(status, 429);
  EXPECT_GE(std::atoi(retry_after.c_str()), 1);
}

// A damaged data file stops the program at start, naming the file, and is
// left as it was.
TEST_F(DevServerTest, ADamagedDataFileStopsItAtStartAndIsKept) {
  const struct {
    const char* file;
    std::string content;
    const char* says;  // after the file's name
  } cases[] = {
      {"accounts.json", R"({"users":[{"id":5,"userName":"ann","email":"a@b.cd","salt":"s","hash":"h"}]})", "damaged"},
      {"accounts.json", R"({"users":{"id":"x"}})", "damaged"},
      {"accounts.json", "{not json", "damaged"},
      {"sessions.json", R"({"sessions":[{"tokenHash":"h","userId":"u","expiresAt":42}]})", "damaged"},
      {"sync.db", std::string(8192, 'q'), ": file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const std::string data = dir.File("data");
    files::EnsureDirectory(data);
    const std::string path = files::Join(data, c.file);
    files::WriteAtomic(path, c.content, 0600);
    const pid_t pid = Spawn(data, dir.File("console.txt"), dir.File("errors.txt"));
    ASSERT_GT(pid, 0);
    const std::optional<int> status = WaitEnded(pid);
    ASSERT_TRUE(status.has_value()) << "it hung at start";
    ASSERT_TRUE(WIFEXITED(*status)) << c.content;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << c.content;
    const std::string errors = files::Read(dir.File("errors.txt")).value_or("");
    const std::size_t named = errors.find(path);
    ASSERT_NE(named, std::string::npos) << errors;
    EXPECT_NE(errors.find(c.says, named), std::string::npos) << errors;
    EXPECT_EQ(files::Read(path), c.content);
  }
}

// A FIFO where a data file belongs is refused unopened, with a message
// naming it: the start neither hangs on it nor replaces it.
TEST_F(DevServerTest, AFifoInPlaceOfADataFileStopsItAtStart) {
  for (const char* name : {"accounts.json", "sessions.json", "sync.db"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string data = dir.File("data");
    files::EnsureDirectory(data);
    const std::string path = files::Join(data, name);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const pid_t pid = Spawn(data, dir.File("console.txt"), dir.File("errors.txt"));
    ASSERT_GT(pid, 0);
    // A hang would wait for good.
    const std::optional<int> status = WaitEnded(pid);
    ASSERT_TRUE(status.has_value()) << "it hung at start";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string errors = files::Read(dir.File("errors.txt")).value_or("");
    EXPECT_NE(errors.find(path + " is not a regular file"), std::string::npos) << errors;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

}  // namespace
}  // namespace quelo::testing
