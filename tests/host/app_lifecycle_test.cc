// Start-up: the services it publishes, the page address with its token,
// the fallback port, a failure that ends in StartupError, and shutdown.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "accounts/account_service.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "host/app_lifecycle.h"
#include "recall/recall_engine.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "tests/host/program_fixture.h"
#include "tests/http/http_test_client.h"
#include "util/files.h"

namespace quelo::testing {
namespace {

using AppLifecycleTest = ProgramTest;

// A listening socket on an ephemeral loopback port, held by the test.
UniqueFd ListenOnSomePort(int* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zero-initialised, so sin_port stays 0 and bind lets the kernel pick a free port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::listen(fd.get(), 1);
  // In and out: getsockname takes the buffer's capacity from it and overwrites address with the
  // bound one, the only place the chosen port can be read.
  socklen_t size = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  // Ownership moves to the caller, and the port stays taken only as long as the returned
  // descriptor lives.
  return fd;
}

// One start carries all the checks, in order: the later steps use the running server, its token
// and its log, and Shutdown has to come last.
TEST_F(AppLifecycleTest, StartsServesThePageAndStops) {
  int taken = 0;
  // Has to outlive Initialize; were the socket closed earlier, the server could get the port it
  // asked for and the fallback would go untested.
  const UniqueFd holder = ListenOnSomePort(&taken);
  const std::string data = dir_.File("data");
  AppLifecycle::Initialize({data, taken});
  ASSERT_TRUE(AppLifecycle::IsReady()) << AppLifecycle::StartupError();
  EXPECT_EQ(AppLifecycle::StartupError(), "");
  EXPECT_EQ(AppServices::DataDirectory(), data);
  EXPECT_TRUE(std::filesystem::exists(data + "/quelo.db"));
  EXPECT_TRUE(std::filesystem::exists(data + "/quelo.log"));

  // The preferred port was taken: the server chose another one.
  const std::string base = AppLifecycle::BaseUrl();
  // rfind from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u);
  const int port = std::stoi(base.substr(17));
  EXPECT_NE(port, taken);
  EXPECT_NE(AppServices::Recall(), nullptr);
  EXPECT_NE(AppServices::Capture(), nullptr);
  const auto api = AppServices::Api();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->BaseUrl(), base);
  // The token travels in the fragment, which the browser keeps to itself.
  EXPECT_EQ(AppLifecycle::StartUrl(), base + "index.html#token=" + api->AccessToken());

  // Ends its own header line, so the page request needs just one more "\r\n" for the blank line
  // that closes the headers.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string page = Exchange(port, "GET /index.html HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(page.find("Set-Cookie"), std::string::npos);
  const std::string info =
      Exchange(port, "GET /api/info HTTP/1.1\r\n" + host + "X-Quelo-Token: " + api->AccessToken() + "\r\n\r\n");
  EXPECT_EQ(info.rfind("HTTP/1.1 200", 0), 0u) << info;

  // The token never reaches the log.
  std::ifstream log(data + "/quelo.log");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string log_text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // Also shows that the log was really read; with an empty text the token check below would pass
  // for nothing.
  EXPECT_NE(log_text.find("Start-up complete."), std::string::npos);
  EXPECT_EQ(log_text.find(api->AccessToken()), std::string::npos);

  // A session change re-scopes the capture service's stores.
  AccountService::ApplyRemoteSession(AccountService::ServerUrl(),
                                     "token-9", "user-9", "nine", std::nullopt, std::nullopt);
  // The scope is the session's user id, not its token or its name "nine".
  EXPECT_EQ(AppServices::Capture()->Repository().Scope(), "user-9");
  EXPECT_EQ(AppServices::Capture()->SyncState().Scope(), "user-9");

  // A second call after success changes nothing.
  AppLifecycle::Initialize({dir_.File("other"), 0});
  EXPECT_EQ(AppLifecycle::BaseUrl(), base);

  AppLifecycle::Shutdown();
  EXPECT_FALSE(AppLifecycle::IsReady());
  EXPECT_EQ(AppServices::Capture(), nullptr);
  EXPECT_THROW(ConnectLoopback(port), std::runtime_error);
}

TEST_F(AppLifecycleTest, FailureEndsInStartupError) {
  // A data directory that is a file cannot be created.
  const std::string blocked = dir_.File("blocked");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // start runs.
  std::ofstream(blocked) << "x";
  AppLifecycle::Initialize({blocked + "/data", 0});
  EXPECT_FALSE(AppLifecycle::IsReady());
  EXPECT_NE(AppLifecycle::StartupError(), "");
  EXPECT_EQ(AppServices::Api(), nullptr);
  EXPECT_EQ(AppServices::Recall(), nullptr);
}

// A watch connection that fails with something other than a standard
// exception.
class ThrowingWatchSession final : public WatchSession {
 public:
  // An int is not derived from std::exception, so only a catch-all handler can stop it.
  bool IsSupported() const override { throw 42; }
  void Activate(WatchSessionDelegate*) override {}
  bool IsPaired() const override { return false; }
  bool IsWatchAppInstalled() const override { return false; }
  bool IsReachable() const override { return false; }
  void SendMessage(const WatchPayload&, std::function<void(const std::string&)>) override {}
  void UpdateApplicationContext(const WatchPayload&) override {}
};

TEST_F(AppLifecycleTest, AFailureThatIsNoStandardExceptionIsStoredAndLogged) {
  const std::string data = dir_.File("data");
  StartupOptions options;
  options.data_directory = data;
  options.port = 0;
  options.watch_session = std::make_shared<ThrowingWatchSession>();
  AppLifecycle::Initialize(options);
  EXPECT_FALSE(AppLifecycle::IsReady());
  EXPECT_EQ(AppLifecycle::StartupError(), "unknown failure");
  const std::string log = files::Read(files::Join(data, AppLifecycle::LogFileName)).value_or("");
  EXPECT_NE(log.find("Start-up failed: unknown failure"), std::string::npos) << log;
}

TEST_F(AppLifecycleTest, DefaultDataDirectoryFollowsXdg) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards old only tells
  // whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/srv/xdg", 1);
  EXPECT_EQ(AppLifecycle::DefaultDataDirectory(), "/srv/xdg/quelo");
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  // Only the tail is compared, since the home directory in front of it differs between machines.
  EXPECT_NE(AppLifecycle::DefaultDataDirectory().find("/.local/share/quelo"), std::string::npos);
  // The environment is shared by the whole process, so later tests would see the change. A
  // variable that was unset is removed again, not set to an empty string.
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace quelo::testing
