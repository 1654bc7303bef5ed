// The account server address against the running program (a child on a
// data folder of its own) and two logging account servers: a new address
// is checked before it is taken, the old server is told of the sign-out,
// the address can be put right without a session, and a sync held at the
// old server during the change ends with one of sync-now's answers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "accounts/account_texts.h"
#include "accounts/account_wire.h"
#include "api/api_texts.h"
#include "store/app_settings.h"
#include "tests/accounts/account_fakes.h"
#include "tests/host/spawn_program.h"
#include "tests/support/temp_dir.h"
#include "util/json.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

// The program on a data folder, started without a window, and its page's
// port and access token read from its first lines.
class Program {
 public:
  explicit Program(const std::string& data) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {ProgramPath(), "--data-dir", data, "--no-browser"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // No session bus: no Secret Service of the desktop is touched.
    std::vector<std::string> env_text = {"DBUS_SESSION_BUS_ADDRESS=disabled:"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = out[0];
    // "http://127.0.0.1:<port>/index.html#token=<token>\n"
    std::string seen;
    char buffer[1024];
    const std::string marker = "#token=";
    while (pid_ > 0) {
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
      const auto at = seen.find(marker);
      const auto end = at == std::string::npos ? at : seen.find('\n', at);
      if (end == std::string::npos) continue;
      token_ = seen.substr(at + marker.size(), end - at - marker.size());
      const auto port_at = seen.rfind("127.0.0.1:", at);
      port_ = std::atoi(seen.c_str() + port_at + std::strlen("127.0.0.1:"));
      break;
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  bool Ready() const { return port_ > 0 && !token_.empty(); }

  struct Answer {
    int status = 0;
    json::Json body;
  };
  Answer Send(const std::string& method, const std::string& path, const std::string& body = "") const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    const httplib::Headers headers = {{std::string(api::kTokenHeader), token_}};
    const auto result = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body, "application/json");
    if (!result) return {};
    return {result->status, json::Json::parse(result->body, nullptr, false)};
  }
  Answer Post(const std::string& path, const json::Json& body) const { return Send("POST", path, body.dump()); }
  Answer Get(const std::string& path) const { return Send("GET", path); }
  bool SignedIn() const { return Get("/api/account/status").body.value("signedIn", false); }
  Answer SignIn() const {
    return Post("/api/account/sign-in", {{"login", "ann"}, {"password", "password-1"}, {"remember", true}});
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
  std::string token_;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);  // bound, never listening, now closed
  return port;
}

// Waits (at most 10 s) until the server has seen a request to the path.
bool WaitForRequest(const FakeAccountServer& server, std::string_view path, std::size_t count = 1) {
  for (int i = 0; i < 2000 && server.RequestsTo(path).size() < count; ++i) std::this_thread::sleep_for(5ms);
  return server.RequestsTo(path).size() >= count;
}

class ServerChangeTest : public ::testing::Test {
 public:
  ServerChangeTest() {
    old_server_.AddUser("ann", "password-1");
    new_server_.AddUser("ann", "password-1");
    AppSettings settings;
    settings.ServerUrl = old_server_.BaseUrl();
    settings.AutoSync = false;
    settings.SyncIntervalMinutes = 600;
    SettingsFile::Save(settings, Data());
  }
  std::string Data() const { return dir_.File("data"); }
  AppSettings Saved() const { return SettingsFile::Load(Data()); }

  // Signed in at the old server, its first sync (after the sign-in) done.
  void SignInAtTheOldServer(const Program& program) {
    const std::size_t syncs = old_server_.RequestsTo("/api/sync").size();
    ASSERT_EQ(program.SignIn().status, 200);
    ASSERT_TRUE(program.SignedIn());
    ASSERT_TRUE(WaitForRequest(old_server_, "/api/sync", syncs + 1));
    // That pass has ended (the server refused it), so nothing holds the
    // sync client when a test asks for a sync of its own.
    for (int i = 0; i < 2000 && program.Get("/api/sync/status").body.value("syncing", true); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(program.Get("/api/sync/status").body.value("syncing", true));
  }

  TempDir dir_;
  FakeAccountServer old_server_{"old-token-"};
  FakeAccountServer new_server_{"new-token-"};
};

TEST_F(ServerChangeTest, AnAddressWhereNoAccountServerAnswersIsRefusedAndTheSessionStays) {
  if (!std::filesystem::exists(ProgramPath())) GTEST_SKIP() << ProgramPath() << " is not built";
  Program program(Data());
  ASSERT_TRUE(program.Ready());
  SignInAtTheOldServer(program);
  const struct {
    std::string address;
    int status;
    std::string_view message;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(ClosedPort()), 502, texts::kServerUnreachable},
      // A web server that is not an account server: the program's own page.
      {"http://127.0.0.1:" + std::to_string(program.port()), 400, texts::kNotAnAccountServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto answer = program.Post("/api/settings", {{"serverUrl", c.address}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body.value("error", ""), c.message);
    EXPECT_TRUE(program.SignedIn());
    EXPECT_EQ(Saved().CustomServerUrl, "");
    EXPECT_EQ(program.Get("/api/settings").status, 200);
  }
  EXPECT_TRUE(old_server_.RequestsTo(account_wire::kSignOutPath).empty());
}

TEST_F(ServerChangeTest, ANewServerSignsOutAtTheOldOneAndTheAddressCanBePutBackWithoutASession) {
  if (!std::filesystem::exists(ProgramPath())) GTEST_SKIP() << ProgramPath() << " is not built";
  Program program(Data());
  ASSERT_TRUE(program.Ready());
  SignInAtTheOldServer(program);

  auto answer = program.Post("/api/settings", {{"serverUrl", new_server_.BaseUrl()}, {"remindersEnabled", true}});
  ASSERT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.value("signedOut", false));
  EXPECT_EQ(answer.body.value("message", ""), api::kSignedOutForServerMessage);
  EXPECT_FALSE(program.SignedIn());
  EXPECT_EQ(Saved().CustomServerUrl, new_server_.BaseUrl());
  // The old server was told, with the old session's token.
  ASSERT_TRUE(WaitForRequest(old_server_, account_wire::kSignOutPath));
  EXPECT_EQ(old_server_.RequestsTo(account_wire::kSignOutPath)[0].authorization, "Bearer old-token-1");
  EXPECT_FALSE(new_server_.RequestsTo(account_wire::kSessionPath).empty());  // the check

  // Without a session: the address in use and the default can be read,
  // only the address can change, and a wrong one is still refused.
  answer = program.Get("/api/settings");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.value("serverAddress", ""), new_server_.BaseUrl());
  EXPECT_EQ(answer.body.value("defaultServerAddress", ""), old_server_.BaseUrl());
  EXPECT_FALSE(answer.body.contains("itemCount"));
  EXPECT_EQ(program.Post("/api/settings", {{"remindersEnabled", false}}).status, 401);
  EXPECT_EQ(program.Post("/api/settings", {{"serverUrl", "http://127.0.0.1:" + std::to_string(ClosedPort())}}).status,
            502);
  EXPECT_EQ(Saved().CustomServerUrl, new_server_.BaseUrl());
  // Back to the default, which is taken as it is.
  answer = program.Post("/api/settings", {{"serverUrl", ""}});
  ASSERT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.body.value("signedOut", true));
  EXPECT_EQ(answer.body["settings"].value("serverAddress", ""), old_server_.BaseUrl());
  EXPECT_EQ(Saved().CustomServerUrl, "");
  EXPECT_EQ(program.SignIn().status, 200);
}

TEST_F(ServerChangeTest, ASyncHeldAtTheOldServerDuringTheChangeEndsWithADocumentedAnswer) {
  if (!std::filesystem::exists(ProgramPath())) GTEST_SKIP() << ProgramPath() << " is not built";
  Program program(Data());
  ASSERT_TRUE(program.Ready());
  SignInAtTheOldServer(program);
  const std::size_t syncs = old_server_.RequestsTo("/api/sync").size();
  old_server_.HoldSync();
  auto sync_now = std::async(std::launch::async, [&] { return program.Post("/api/sync/now", json::Json::object()); });
  ASSERT_TRUE(WaitForRequest(old_server_, "/api/sync", syncs + 1));
  old_server_.gate().WaitForWaiter();

  const auto changed = program.Post("/api/settings", {{"serverUrl", new_server_.BaseUrl()}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_TRUE(changed.body.value("signedOut", false));
  const auto answer = sync_now.get();
  old_server_.gate().Open();
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body.value("error", ""), api::kSyncInterruptedMessage);
  EXPECT_TRUE(new_server_.RequestsTo("/api/sync").empty());
}

}  // namespace
}  // namespace quelo::testing
