// The account routes and the account proxy against the fake account
// server of the accounts tests.

#include <gtest/gtest.h>

#include "accounts/account_texts.h"
#include "accounts/credential_store.h"
#include "api_fixture.h"
#include "services/app_services.h"
#include "tests/support/fake_secret_storage.h"
#include "platform/keychain_store.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "tests/accounts/account_fakes.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo::testing {
namespace {

class AccountRoutesTest : public ApiFixture {
 protected:
  // The secret storage is replaced before the account services are reset and the default account
  // is made, so that whatever these keep goes to the fake. The base SetUp comes last: it clears
  // the session, and every test starts signed out even though a default account exists.
  void SetUp() override {
    AppServices::SetLogPath(dir_.File("app.log"));
    LocalDatabase::Initialize(dir_.File("data"));
    KeychainStore::UseStorageForTesting(secrets_);
    CredentialStore::ResetForTesting();
    AccountService::ResetForTesting();
    AccountService::EnsureDefaultAccount(dir_.File("data"));
    // The fake is shared by the suite, so a mode set by an earlier test has to be put back.
    server_.SetMode(FakeAccountServer::Mode::kNormal);
    UseServer(server_.BaseUrl() + "/");
    ApiFixture::SetUp();
  }
  // Settings, log path, accounts and secret storage are static and outlive the test object. They
  // are put back here, or the next suite in the same process would run with this one's server
  // address and log file.
  void TearDown() override {
    ApiFixture::TearDown();
    AccountService::ResetForTesting();
    CredentialStore::ResetForTesting();
    KeychainStore::UseStorageForTesting(nullptr);
    AppServices::SetSettings(std::make_shared<AppSettings>());
    AppServices::SetLogPath("");
  }
  // Installs a whole new settings object, so every setting but the address returns to its default.
  static void UseServer(const std::string& url) {
    auto settings = std::make_shared<AppSettings>();
    settings->ServerUrl = url;
    AppServices::SetSettings(settings);
  }
  // The part after /api/account/ may have several segments: "server/login" reaches the proxy,
  // "sign-in" the program's own route.
  ApiResponse Post(const std::string& sub, const json::Json& body) {
    ApiRequest request = Request("POST", "/api/account/" + sub);
    request.Body = body.dump();
    return Send(request);
  }
  ApiResponse Get(const std::string& sub) { return Send(Request("GET", "/api/account/" + sub)); }

  TempDir dir_;
  std::shared_ptr<FakeSecretStorage> secrets_ = std::make_shared<FakeSecretStorage>();
  // One fake for the whole suite: stopping it waits out the clients'
  // kept-alive connections, once instead of after every test.
  static void SetUpTestSuite() { shared_server_ = new FakeAccountServer(); }
  static void TearDownTestSuite() {
    delete shared_server_;
    shared_server_ = nullptr;
  }
  inline static FakeAccountServer* shared_server_ = nullptr;
  // Googletest runs SetUpTestSuite before it constructs the first test object, so the pointer is
  // set by the time this reference binds to it.
  FakeAccountServer& server_ = *shared_server_;
};

TEST_F(AccountRoutesTest, SignedOutStateAndUnknownRoutes) {
  const json::Json state = BodyJson(Get("status"));
  EXPECT_EQ(state["signedIn"], false);
  EXPECT_TRUE(state["userName"].is_null());
  EXPECT_TRUE(state["email"].is_null());
  EXPECT_EQ(state["isDefaultAccount"], false);
  // rfind with position 0 tests for a prefix. The raw text is used because parsed JSON would not
  // show that signedIn comes first.
  EXPECT_EQ(Get("status").Body.rfind("{\"signedIn\":false,", 0), 0u);

  // The account routes are reachable without a session, so an unknown one answers 404 here, where
  // an unknown path elsewhere answers 401.
  EXPECT_EQ(Get("request-code").StatusCode, 404);  // known sub-path, other method
  EXPECT_EQ(Get("nothing").StatusCode, 404);
  EXPECT_EQ(Post("reset-password", json::Json::object()).StatusCode, 400);
  EXPECT_EQ(Post("users", json::Json::object()).StatusCode, 403);
  // An e-mail of blanks counts as missing. The next three requests leave out the code, leave out
  // the password and send an empty password.
  EXPECT_EQ(Post("request-code", {{"email", "  "}}).StatusCode, 400);
  EXPECT_EQ(Post("check-code", {{"email", "a@b.example"}}).StatusCode, 400);
  EXPECT_EQ(Post("register", {{"email", "a@b.example"}, {"userName", "ada"}, {"code", "1"}}).StatusCode, 400);
  EXPECT_EQ(Post("sign-in", {{"login", "ada"}, {"password", ""}}).StatusCode, 400);
  // A text member that is neither a string nor null is refused by name.
  const ApiResponse failed = Post("sign-in", {{"login", 5}, {"password", "x"}});
  EXPECT_EQ(failed.StatusCode, 400);
  EXPECT_EQ(BodyJson(failed), json::Json({{"error", "The member login has the wrong type."}}));
}

TEST_F(AccountRoutesTest, RegisterSignOutAndSignInWithTheServer) {
  const json::Json code = BodyJson(Post("request-code", {{"email", "ada@example.org"}}));
  EXPECT_EQ(code["ok"], true);
  // The fake accepts 123456. A wrong code is a 400, yet the body still carries valid, so a caller
  // can read the same member in both cases.
  const ApiResponse wrong = Post("check-code", {{"email", "ada@example.org"}, {"code", "000000"}});
  EXPECT_EQ(wrong.StatusCode, 400);
  EXPECT_EQ(BodyJson(wrong)["valid"], false);
  EXPECT_EQ(BodyJson(Post("check-code", {{"email", "ada@example.org"}, {"code", "123456"}}))["valid"], true);

  // Something must be remembered beforehand, or the check that registration forgets it would pass
  // without proving anything.
  AccountService::RememberCredentials("old", "old-secret");
  const ApiResponse registered = Post("register", {{"email", "ada@example.org"},
                                                   {"userName", "ada"},
                                                   {"password", "correct horse"},
                                                   {"code", "123456"}});
  ASSERT_EQ(registered.StatusCode, 200) << registered.Body;
  const json::Json result = BodyJson(registered);
  // The member error holds text on success as well, so ok is what tells the outcome.
  EXPECT_EQ(result["ok"], true);
  EXPECT_TRUE(result["error"].is_string());  // the service's success message
  EXPECT_EQ(result["state"]["signedIn"], true);
  EXPECT_EQ(result["state"]["userName"], "ada");
  // savePassword omitted: earlier remembered credentials are forgotten.
  EXPECT_FALSE(AccountService::LoadRememberedCredentials().Found);

  // Signed in: other routes pass the gate now.
  EXPECT_EQ(Send(Request("GET", "/api/info")).StatusCode, 200);
  EXPECT_EQ(Send(Request("GET", "/api/nothing")).StatusCode, 404);

  EXPECT_EQ(BodyJson(Post("sign-out", json::Json::object())), json::Json({{"ok", true}}));
  EXPECT_EQ(BodyJson(Get("status"))["signedIn"], false);
  // The same path gave 404 while signed in. The session is checked before the route is looked up,
  // so a signed-out caller does not learn which routes exist.
  EXPECT_EQ(Send(Request("GET", "/api/nothing")).StatusCode, 401);

  // A refused sign-in has an error text and a null state, where a successful registration above
  // brought the new state along.
  const ApiResponse refused = Post("sign-in", {{"login", "ada"}, {"password", "wrong"}});
  EXPECT_EQ(refused.StatusCode, 400);
  EXPECT_FALSE(BodyJson(refused)["error"].get<std::string>().empty());
  EXPECT_TRUE(BodyJson(refused)["state"].is_null());

  // The text "FALSE" is taken as false whatever its case. remember and savePassword are
  // independent: the session is not to be remembered here, but the credentials are.
  const ApiResponse signed_in = Post(
      "sign-in", {{"login", "ada"}, {"password", "correct horse"}, {"remember", "FALSE"}, {"savePassword", true}});
  ASSERT_EQ(signed_in.StatusCode, 200) << signed_in.Body;
  EXPECT_FALSE(AccountService::RememberSession());
  const json::Json remembered = BodyJson(Get("remembered"));
  // The whole answer is compared: it gives the login and that something was found, and leaves the
  // password out.
  EXPECT_EQ(remembered, json::Json({{"login", "ada"}, {"found", true}}));
  EXPECT_EQ(Get("remembered").Body.find("correct horse"), std::string::npos);

  Post("sign-out", json::Json::object());
  // The number 0 is read as false too.
  Post("sign-in", {{"login", "ada"}, {"password", "correct horse"}, {"remember", 0}});
  EXPECT_FALSE(AccountService::RememberSession());
  Post("sign-out", json::Json::object());
  // With remember left out the session is remembered, so the default is the opposite of
  // savePassword's.
  Post("sign-in", {{"login", "ada"}, {"password", "correct horse"}});
  EXPECT_TRUE(AccountService::RememberSession());
}

// Counterpart of the registration above: savePassword is left out here too, but the wrong code
// makes the call fail, and only a success may drop what was remembered.
TEST_F(AccountRoutesTest, FailedRegistrationKeepsRememberedCredentials) {
  AccountService::RememberCredentials("old", "old-secret");
  const ApiResponse failed = Post("register", {{"email", "ada@example.org"},
                                               {"userName", "ada"},
                                               {"password", "correct horse"},
                                               {"code", "999999"}});
  EXPECT_EQ(failed.StatusCode, 400);
  EXPECT_TRUE(AccountService::LoadRememberedCredentials().Found);
}

TEST_F(AccountRoutesTest, ProxyPassesAnswersThroughAndAdoptsSessions) {
  server_.AddUser("grace", "hopper-pass", "grace@example.org");
  const ApiResponse login = Post("server/login", {{"login", "grace"}, {"password", "hopper-pass"}});
  ASSERT_EQ(login.StatusCode, 200) << login.Body;
  EXPECT_EQ(BodyJson(login)["userName"], "grace");
  // A login through the proxy does more than hand back the answer: it installs the session, under
  // the id the server gave.
  EXPECT_EQ(AccountService::CurrentUserId(), "srv-grace");
  EXPECT_TRUE(AccountService::IsSignedIn());
  // No authorisation goes to the account server through the proxy.
  EXPECT_EQ(server_.RequestsTo("/api/auth/login").back().authorization, "");

  server_.SetMode(FakeAccountServer::Mode::k409);
  const ApiResponse conflict = Post("server/signup", {{"email", "x@example.org"}});
  EXPECT_EQ(conflict.StatusCode, 409);
  EXPECT_EQ(conflict.Body, R"({"success":false,"message":"This e-mail address is taken.\u0007"})");

  server_.SetMode(FakeAccountServer::Mode::kNotJson);
  // An answer that is not JSON is not passed on, unlike the 409 above.
  EXPECT_EQ(Post("server/login", {{"login", "grace"}}).StatusCode, 502);
  EXPECT_EQ(Post("server/signup", {{"login", "grace"}}).StatusCode, 502);
}

TEST_F(AccountRoutesTest, ProxyWithoutServerIs502AndJoinsWithoutDoubleSlash) {
  UseServer("");
  const ApiResponse none = Get("server/info");
  EXPECT_EQ(none.StatusCode, 502);
  // Only the start of the text is fixed; what follows the colon is left open.
  EXPECT_EQ(BodyJson(none)["error"].get<std::string>().rfind("Account server unreachable: ", 0), 0u);
  // Three slashes at the end must be cut before the path is joined on. With one too many the
  // request would arrive under another path and the count for /api/auth/login would not rise.
  UseServer(server_.BaseUrl() + "///");
  // The fake is shared and may hold logins from earlier tests, so the count is compared with the
  // one before.
  const std::size_t before = server_.RequestsTo("/api/auth/login").size();
  Post("server/login", {{"login", "nobody"}, {"password", "x"}});
  EXPECT_EQ(server_.RequestsTo("/api/auth/login").size(), before + 1);
}

// An account server's answer that cannot be used is refused with 502 in
// this program's words, never a 500, and installs no session, through the
// account routes and through the proxy alike.
TEST_F(AccountRoutesTest, AnswersThatCannotBeUsedAre502AndNoSession) {
  // The first four claim success and are well-formed JSON. Three fail on the userId; the fourth
  // has a plain one and fails on the space in its token. The last is not JSON at all.
  const std::string replies[] = {
      R"({"success":true,"userId":"../x","userName":"eve","token":"t-1"})",
      R"({"success":true,"userId":"/","userName":"eve","token":"t-1"})",
      R"({"success":true,"userId":"local-default","userName":"eve","token":"t-1"})",
      R"({"success":true,"userId":"srv-eve","userName":"eve","token":"t 1"})",
      "<html>Bad gateway</html>",
  };
  for (const std::string& reply : replies) {
    server_.SetReply(reply);
    // The braced list is built before the loop body runs, so all four posts are made, in this
    // order, before the first check. The session check after the loop therefore covers the four
    // together.
    for (const ApiResponse& answer :
         {Post("sign-in", {{"login", "eve"}, {"password", "password5"}}),
          Post("register",
               {{"email", "eve@example.org"}, {"userName", "eve"}, {"password", "password5"}, {"code", "1"}}),
          Post("server/login", {{"login", "eve"}, {"password", "password5"}}),
          Post("server/signup", {{"email", "eve@example.org"}})}) {
      EXPECT_EQ(answer.StatusCode, 502) << reply << " " << answer.Body;
      EXPECT_EQ(BodyJson(answer)["error"], texts::kUnusableAnswer) << reply;
    }
    EXPECT_FALSE(AccountService::CurrentUserId()) << reply;
  }
  server_.SetReply("not json");
  // These two calls install no session, but an unreadable answer gets the same status.
  EXPECT_EQ(Post("request-code", {{"email", "eve@example.org"}}).StatusCode, 502);
  EXPECT_EQ(Post("check-code", {{"email", "eve@example.org"}, {"code", "1"}}).StatusCode, 502);
  // A log that cannot be read becomes an empty string, so the two searches below fail as ordinary
  // checks.
  const std::string log = files::Read(dir_.File("app.log")).value_or("");
  EXPECT_NE(log.find("refused the account server's answer"), std::string::npos);
  EXPECT_NE(log.find("Account proxy: refused"), std::string::npos);
}

// The account calls go to the server address in use, and a token to no
// other server than the one that issued it.
TEST_F(AccountRoutesTest, TheScreensServerAddressIsTheOneForAccountsAndThePassthrough) {
  // The prefix tells which server issued a token. This fake belongs to the test alone, so its
  // requests can be counted from zero.
  FakeAccountServer other("other-token-");
  other.AddUser("ann", "password1");
  server_.AddUser("ann", "password1");
  ASSERT_EQ(Post("sign-in", {{"login", "ann"}, {"password", "password1"}}).StatusCode, 200);
  // Copied now, since the session is replaced by the second sign-in and this value is needed at
  // the end.
  const std::string first_token = *AccountService::Token();

  // The settings in use are copied and replaced as a whole. ServerUrl still names the first
  // server, so the checks below also show that CustomServerUrl wins over it.
  auto moved = std::make_shared<AppSettings>(*AppServices::Settings());
  // The address may end in /api/: the login below still arrives at /api/auth/login, not under a
  // doubled /api.
  moved->CustomServerUrl = other.BaseUrl() + "/api/";
  AppServices::SetSettings(moved);
  // Nobody signed out. The session belongs to the first server, so it stops counting as soon as
  // the address changes, for the status, the passthrough and the deletion alike.
  EXPECT_EQ(BodyJson(Get("status"))["signedIn"], false);
  EXPECT_EQ(Send(Request("GET", "/api/server/things")).StatusCode, 401);
  EXPECT_EQ(Post("delete-account", {{"confirmation", "DELETE"}}).StatusCode, 400);

  ASSERT_EQ(Post("sign-in", {{"login", "ann"}, {"password", "password1"}}).StatusCode, 200);
  EXPECT_EQ(other.RequestsTo("/api/auth/login").size(), 1u);
  EXPECT_EQ(AccountService::Token(), "other-token-1");
  Send(Request("GET", "/api/server/things"));
  ASSERT_EQ(other.RequestsTo("/api/server/things").size(), 1u);
  // Unlike the account proxy, which sends no authorisation, this passthrough sends the session's
  // token.
  EXPECT_EQ(other.RequestsTo("/api/server/things")[0].authorization, "Bearer other-token-1");
  // Checked in both directions: the first token did not reach the second server, nor the second
  // server's token the first.
  for (const auto& seen : other.Requests()) EXPECT_NE(seen.authorization, "Bearer " + first_token);
  for (const auto& seen : server_.Requests()) EXPECT_EQ(seen.authorization.find("other-token"), std::string::npos);
}

}  // namespace
}  // namespace quelo::testing
