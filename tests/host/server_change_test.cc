// The account server address against the running program (a child on a
// data folder of its own) and two logging account servers: a new address
// is checked before it is taken (only the account server's session route
// passes, spellings of the server in use are that server), the old server
// is told of the sign-out, the address can be put right without a session,
// a sync held at the old server during the change ends with one of
// sync-now's answers, a sign-in on its way to the old server installs
// nothing, and a quit cuts every account call without installing a late
// answer.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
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
#include "util/files.h"
#include "util/json.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

// Starts the program with its standard output on a pipe (error output
// discarded) in the environment given. Gives the process id (-1 when it
// cannot start) and sets output to the pipe's read end.
pid_t SpawnWithOutput(std::vector<std::string> args, char** env, int& output) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  output = out[0];
  return pid;
}

// Reads the output until a line holds the marker; that whole line, or
// empty text when the output ends first (the child is gone).
std::string ReadLineWith(int output, std::string_view marker) {
  std::string seen;
  char buffer[1024];
  for (;;) {
    const auto at = seen.find(marker);
    const auto end = at == std::string::npos ? at : seen.find('\n', at);
    if (end != std::string::npos) {
      const auto begin = seen.rfind('\n', at);
      return seen.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
    }
    const ssize_t n = ::read(output, buffer, sizeof buffer);
    if (n <= 0) return {};
    seen.append(buffer, static_cast<std::size_t>(n));
  }
}

// The program on a data folder, started without a window, and its page's
// port and access token read from its first lines.
class Program {
 public:
  explicit Program(const std::string& data) {
    // No session bus: no Secret Service of the desktop is touched.
    std::vector<std::string> env_text = {"DBUS_SESSION_BUS_ADDRESS=disabled:"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    pid_ = SpawnWithOutput({ProgramPath(), "--data-dir", data, "--no-browser"}, env.data(), output_);
    if (pid_ <= 0) return;
    // "http://127.0.0.1:<port>/index.html#token=<token>"
    const std::string line = ReadLineWith(output_, "#token=");
    const auto port_at = line.find("127.0.0.1:");
    if (port_at == std::string::npos) return;
    port_ = std::atoi(line.c_str() + port_at + std::strlen("127.0.0.1:"));
    token_ = line.substr(line.find("#token=") + std::strlen("#token="));
  }
  ~Program() {
    Quit();
    if (output_ >= 0) ::close(output_);
  }
  bool Ready() const { return port_ > 0 && !token_.empty(); }

  // SIGTERM and the wait for the exit (SIGKILL after 30 s): whether it
  // exited with status 0, and how long the quit took.
  struct Exit {
    bool clean = false;
    std::chrono::milliseconds took{0};
  };
  Exit Quit() {
    if (pid_ <= 0) return {};
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool killed = false;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - sent > 30s) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    return {!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)};
  }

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
  Answer Register() const {
    return Post("/api/account/register", {{"email", "ann@example.com"},
                                          {"userName", "ann"},
                                          {"password", "password-1"},
                                          {"code", "123456"}});
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
  std::string token_;
};

// The development account server run as a child on a data folder of its
// own, on a free port.
class DevServer {
 public:
  explicit DevServer(const std::string& data) {
    const std::string program =
        (std::filesystem::path(ProgramPath()).parent_path() / "../devserver/quelo-devserver").lexically_normal();
    if (!std::filesystem::exists(program)) return;
    pid_ = SpawnWithOutput({program, "--dir", data, "--port", "0"}, environ, output_);
    if (pid_ <= 0) return;
    // "... listening on http://127.0.0.1:<port>"
    const std::string line = ReadLineWith(output_, "listening on ");
    if (!line.empty()) base_url_ = line.substr(line.find("listening on ") + std::strlen("listening on "));
    while (!base_url_.empty() && std::isspace(static_cast<unsigned char>(base_url_.back()))) base_url_.pop_back();
  }
  ~DevServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  // "http://127.0.0.1:<port>", empty when it did not start.
  const std::string& BaseUrl() const { return base_url_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string base_url_;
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

// A data folder in dir whose settings name the account server, without
// automatic sync.
std::string DataFolderUsing(const TempDir& dir, const std::string& server) {
  AppSettings settings;
  settings.ServerUrl = server;
  settings.AutoSync = false;
  settings.SyncIntervalMinutes = 600;
  const std::string data = dir.File("data");
  SettingsFile::Save(settings, data);
  return data;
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
    data_ = DataFolderUsing(dir_, old_server_.BaseUrl());
  }
  const std::string& Data() const { return data_; }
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
  std::string data_;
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

// Only the account server's session route takes an address: a mistyped
// path of the real development server, a query or fragment, a server that
// answers every path in JSON are refused and change nothing; any spelling
// of the server in use is that server (no sign-out) and is kept in its
// normal form; the development server, however spelled, is taken in it.
TEST_F(ServerChangeTest, AnAddressIsTakenOnlyWhereTheAccountServersSessionRouteAnswers) {
  if (!std::filesystem::exists(ProgramPath())) GTEST_SKIP() << ProgramPath() << " is not built";
  DevServer dev(dir_.File("dev"));
  ASSERT_FALSE(dev.BaseUrl().empty()) << "the development server did not start";
  // Answers every path with JSON that has a boolean success member.
  FakeHttpServer json_404;
  json_404.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"success":false,"message":"Not found."})", "application/json");
  });
  json_404.Start();
  FakeHttpServer json_200;
  json_200.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":false})", "application/json");
  });
  json_200.Start();
  Program program(Data());
  ASSERT_TRUE(program.Ready());
  SignInAtTheOldServer(program);

  const std::string dev_base = dev.BaseUrl();
  const struct {
    std::string address;
    std::string_view message;
  } refused[] = {
      {dev_base + "/acount", texts::kNotAnAccountServer},
      {dev_base + "/x", texts::kNotAnAccountServer},
      {dev_base + "/#", api::kServerUrlQueryMessage},
      {dev_base + "#x", api::kServerUrlQueryMessage},
      {dev_base + "/?x=1", api::kServerUrlQueryMessage},
      {json_404.BaseUrl(), texts::kNotAnAccountServer},
      {json_200.BaseUrl(), texts::kNotAnAccountServer},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.address);
    const auto answer = program.Post("/api/settings", {{"serverUrl", c.address}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body.value("error", ""), c.message);
    EXPECT_TRUE(program.SignedIn());
    EXPECT_EQ(Saved().CustomServerUrl, "");
  }

  const std::string old_base = old_server_.BaseUrl();  // http://127.0.0.1:<port>
  const std::string old_rest = old_base.substr(std::strlen("http://"));
  for (const std::string& same : {"HTTP://" + old_rest, "Http://" + old_rest + "/./", old_base + "/x/..",
                                  old_base + "//", old_base + "/api/"}) {
    SCOPED_TRACE(same);
    const auto answer = program.Post("/api/settings", {{"serverUrl", same}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.body.value("signedOut", true));
    EXPECT_TRUE(program.SignedIn());
    EXPECT_EQ(Saved().CustomServerUrl, old_base);
    EXPECT_EQ(answer.body["settings"].value("serverAddress", ""), old_base);
  }
  EXPECT_TRUE(old_server_.RequestsTo(account_wire::kSignOutPath).empty());

  const auto answer = program.Post("/api/settings", {{"serverUrl", "HTTP://" + dev_base.substr(7) + "/./"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.value("signedOut", false));
  EXPECT_EQ(Saved().CustomServerUrl, dev_base);
  // Its account routes answer: a code can be asked for.
  EXPECT_EQ(program.Post("/api/account/request-code", {{"email", "ann@example.com"}}).status, 200);
}

// A sign-in or registration on its way to the old server when the address
// changes answers that the server changed and installs nothing: no
// session, no user id, nothing in the session file. Signing in again at
// the new server works.
TEST(ServerChangeDuringSignInTest, ASessionOfTheOldServerIsNotInstalledAfterTheChange) {
  if (!std::filesystem::exists(ProgramPath())) GTEST_SKIP() << ProgramPath() << " is not built";
  const struct {
    std::string_view name;
    std::string_view path;
    Program::Answer (Program::*call)() const;
  } cases[] = {
      {"sign-in", account_wire::kSignInPath, &Program::SignIn},
      {"register", account_wire::kRegisterPath, &Program::Register},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeAccountServer old_server("old-token-");
    FakeAccountServer new_server("new-token-");
    old_server.AddUser("ann", "password-1");
    new_server.AddUser("ann", "password-1");
    const std::string data = DataFolderUsing(dir, old_server.BaseUrl());
    Program program(data);
    ASSERT_TRUE(program.Ready());

    old_server.HoldSessions();
    auto call = std::async(std::launch::async, [&] { return (program.*c.call)(); });
    ASSERT_TRUE(WaitForRequest(old_server, c.path));
    old_server.gate().WaitForWaiter();
    const auto changed = program.Post("/api/settings", {{"serverUrl", new_server.BaseUrl()}});
    ASSERT_EQ(changed.status, 200);
    old_server.gate().Open();
    const auto answer = call.get();
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body.value("error", ""), texts::kServerChangedSignInAgain);
    EXPECT_TRUE(answer.body["state"].is_null());

    const auto state = program.Get("/api/account/status").body;
    EXPECT_FALSE(state.value("signedIn", true));
    EXPECT_TRUE(state["userId"].is_null()) << state.dump();
    const auto session = json::ParseOrDiscarded(files::Read(files::Join(data, "session.json")).value_or("{}"));
    EXPECT_FALSE(session.is_object() && session.contains("UserId") && !session["UserId"].is_null())
        << session.dump();
    EXPECT_EQ(program.SignIn().status, 200);
    EXPECT_TRUE(program.SignedIn());
  }
}

// A quit during an account call: the call ends with the quit, and an
// answer that comes after "Shutting down." installs nothing. The account
// server reads each request and answers only when the test lets it: never
// (silent) or once the quit has begun (late).
TEST(QuitDuringAccountCallTest, TheQuitCutsTheCallAndALateAnswerIsNotInstalled) {
  if (!std::filesystem::exists(ProgramPath())) GTEST_SKIP() << ProgramPath() << " is not built";
  const struct {
    std::string_view route;
    json::Json body;
    bool late;
  } cases[] = {
      {"sign-in", {{"login", "late"}, {"password", "password-1"}}, false},
      {"register", {{"email", "late@example.com"}, {"userName", "late"}, {"password", "password-1"}, {"code", "1"}},
       false},
      {"check-code", {{"email", "late@example.com"}, {"code", "123456"}}, false},
      {"sign-in", {{"login", "late"}, {"password", "password-1"}}, true},
      {"register", {{"email", "late@example.com"}, {"userName", "late"}, {"password", "password-1"}, {"code", "1"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + (c.late ? " (late answer)" : " (silent server)"));
    TempDir dir;
    Gate gate;
    std::atomic<int> asked{0};
    FakeHttpServer accounts;
    accounts.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      ++asked;
      gate.Wait();
      res.set_content(R"({"success":true,"userId":"u-late","userName":"late","token":"token-late"})",
                      "application/json");
    });
    accounts.Start();
    const std::string data = DataFolderUsing(dir, accounts.BaseUrl());
    Program program(data);
    ASSERT_TRUE(program.Ready());
    auto call = std::async(std::launch::async,
                           [&] { return program.Post("/api/account/" + std::string(c.route), c.body); });
    for (int i = 0; i < 2000 && asked == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(asked.load(), 0) << "the call never reached the account server";

    const std::string log_path = files::Join(data, "quelo.log");
    std::thread answer_late;
    if (c.late) {
      answer_late = std::thread([&] {
        for (int i = 0; i < 2000; ++i) {
          if (files::Read(log_path).value_or("").find("Shutting down.") != std::string::npos) break;
          std::this_thread::sleep_for(5ms);
        }
        gate.Open();
      });
    }
    const Program::Exit exit = program.Quit();
    if (answer_late.joinable()) answer_late.join();
    gate.Open();
    EXPECT_TRUE(exit.clean);
    // The account calls' own limit is 15 s: a quit that waits for it is cut by nothing.
    EXPECT_LT(exit.took, 5s) << "the quit took " << exit.took.count() << " ms";
    EXPECT_NE(call.get().status, 200);
    accounts.Stop();

    const std::string log = files::Read(log_path).value_or("");
    const auto shutting_down = log.find("Shutting down.");
    ASSERT_NE(shutting_down, std::string::npos) << log;
    EXPECT_EQ(log.find("Session changed", shutting_down), std::string::npos) << log.substr(shutting_down);
    EXPECT_EQ(log.find("Sync worker started", shutting_down), std::string::npos) << log.substr(shutting_down);
    const std::string session = files::Read(files::Join(data, "session.json")).value_or("");
    EXPECT_EQ(session.find("u-late"), std::string::npos) << session;
  }
}

}  // namespace
}  // namespace quelo::testing
