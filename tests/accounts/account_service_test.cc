// The account service end to end: local registration with a mailed code,
// and against the fake account server: registration, sign-in, the session
// check, sign-out, confirmed requests, stale 401s, refusals, answers that
// cannot be used, and a token that stays with its server.

#include <gtest/gtest.h>

#include <atomic>

#include "accounts/account_service.h"
#include "accounts/account_texts.h"
#include "accounts/user_repository.h"
#include "tests/accounts/account_fakes.h"
#include "tests/accounts/accounts_fixture.h"
#include "util/json.h"

namespace quelo::testing {
namespace {

namespace wire = account_wire;

// Accounts kept on this machine: the base fixture leaves the server address empty, so registration
// goes through a code mailed by the service's own mailer to mail_. The counter is atomic because
// the session callback isn't bound to the test's thread.
class LocalAccountsTest : public AccountsTest {
 public:
  // mail_ is a member and so is built before this body runs, which makes its endpoint available to
  // Configure. The subscription comes last, so changes_ starts counting after the set-up and a
  // test can expect exact numbers.
  LocalAccountsTest() {
    AccountService::EnsureDefaultAccount(DataDir());
    AccountService::Configure("mail-key", "", mail_.Endpoint());
    AccountService::SessionChanged().Subscribe([this] { ++changes_; });
  }
  FakeMailService mail_;
  std::atomic<int> changes_{0};
};

// The address is written in three ways (capitals, lower case, padded) between request, check and
// registration, so the test passes only if the code is looked up under one normalised form.
TEST_F(LocalAccountsTest, RegisterWithAMailedCode) {
  EXPECT_TRUE(AccountService::CanSendCodes());
  const auto sent = AccountService::RequestCode("Ann@Example.com");
  ASSERT_TRUE(sent.Ok) << sent.Message;
  const std::string code = mail_.LastCode();
  // A check does not use the code up: the registration below still accepts it, and the same check
  // fails once that has succeeded.
  EXPECT_TRUE(AccountService::CheckCode("ann@example.com", code).Ok);

  const auto result = AccountService::Register(" ANN@example.com ", " ann ", "password1", code, true);
  ASSERT_TRUE(result.Ok) << result.Message;
  EXPECT_EQ(result.Message, texts::kRegistered);
  EXPECT_EQ(result.User->Email, "ann@example.com");
  EXPECT_EQ(AccountService::CurrentUserId(), result.User->Id);
  EXPECT_FALSE(AccountService::IsSignedIn());  // a local registration has no token
  EXPECT_EQ(changes_.load(), 1);
  // A new repository reads the account back from the database, so this covers what was stored and
  // not just the returned object. The password is compared through its hash and salt.
  const auto stored = UserRepository().GetById(result.User->Id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(UserRepository::VerifyPassword("password1", stored->PasswordHash, stored->PasswordSalt));
  // The code is used up by the successful registration.
  EXPECT_FALSE(AccountService::CheckCode("ann@example.com", code).Ok);
}

// Refused registrations must cost the user nothing: the code mailed at the start survives the bad
// fields and one wrong code, and still works for the final valid attempt.
TEST_F(LocalAccountsTest, RegistrationRefusals) {
  ASSERT_TRUE(AccountService::RequestCode("ann@example.com").Ok);
  const std::string code = mail_.LastCode();
  // Codes are not predictable here, so the wrong one is picked to differ: a mailed "000000" gives
  // "000001", anything else gives "000000".
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // Each row spoils one field and keeps the others valid, so the message shows which check refused
  // it. Eight spaces count as too short, although they are eight characters long.
  const struct {
    std::string email, name, password, code;
    std::string_view message;
  } cases[] = {
      {"bad", "ann", "password1", code, texts::kInvalidEmail},
      {"ann@example.com", "a", "password1", code, texts::kInvalidUserName},
      {"ann@example.com", "ann", "        ", code, texts::kPasswordTooShort},
      {"ann@example.com", "ann", std::string(129, 'p'), code, texts::kPasswordTooLong},
      {"ann@example.com", "ann", "password1", "", texts::kCodeMissing},
  };
  for (const auto& c : cases) {
    const auto result = AccountService::Register(c.email, c.name, c.password, c.code, false);
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Message, c.message) << c.email << " " << c.name;
    EXPECT_FALSE(AccountService::RememberSession());  // set before the checks
  }
  // A wrong code leaves the pending one in place; the next line registers with the right code
  // without asking for another mail.
  EXPECT_FALSE(AccountService::Register("ann@example.com", "ann", "password1", wrong, true).Ok);
  ASSERT_TRUE(AccountService::Register("ann@example.com", "ann", "password1", code, true).Ok);

  // Name and e-mail taken.
  mail_.Answer(200, "{}");
  // Another address is used, so the wait between two sends to the same address does not apply and
  // the clock can stand still.
  ASSERT_TRUE(AccountService::RequestCode("bob@example.com").Ok);
  // A taken name is refused without using up Bob's code, which the next call needs for the free
  // name "bob".
  EXPECT_EQ(AccountService::Register("bob@example.com", "ann", "password1", mail_.LastCode(), true).Message,
            texts::kNameTaken);
  EXPECT_EQ(AccountService::Register("bob@example.com", "bob", "password1", mail_.LastCode(), true).Ok, true);
  // Bob's address now has an account, but his code went with that registration, so the answer is
  // about the missing code.
  EXPECT_EQ(AccountService::Register("bob@example.com", "bob2", "password1", mail_.LastCode(), true).Message,
            texts::kNoCodePending);

  // With neither a mail key nor a server there is no way to deliver a code, and registration says
  // so even when six digits are supplied.
  AccountService::Configure("", "");
  EXPECT_FALSE(AccountService::CanSendCodes());
  EXPECT_EQ(AccountService::Register("cy@example.com", "cy", "password1", "123456", true).Message,
            texts::kCodesUnavailable);
}

// Shows the order of the checks: login, then password, then whether a server is set. A blank login
// is refused before the false argument takes hold, so the remember flag is still true there; by
// the end it is false although no sign-in succeeded. Registration differs, as it stores the flag
// before its checks.
TEST_F(LocalAccountsTest, SignInNeedsAServer) {
  EXPECT_EQ(AccountService::SignIn(" ", "x", false).Message, texts::kLoginMissing);
  EXPECT_TRUE(AccountService::RememberSession());
  EXPECT_EQ(AccountService::SignIn("ann", " ", false).Message, texts::kPasswordMissing);
  EXPECT_EQ(AccountService::SignIn("ann", "password1", false).Message, texts::kServerRequired);
  EXPECT_FALSE(AccountService::RememberSession());
}

// Accounts held by the fake server. It numbers its tokens in the order it issues them ("token-1",
// "token-2") and forms ids as "srv-" plus the login, and the tests below rely on both.
class RemoteAccountsTest : public AccountsTest {
 public:
  // The base constructor has already set an empty address, which is replaced here before any
  // account call. Ann has an e-mail address on the server and Bob has none, a difference the
  // e-mail fallback test depends on.
  RemoteAccountsTest() {
    SetServerUrl(server_.BaseUrl() + "/");
    AccountService::EnsureDefaultAccount(DataDir());
    AccountService::SessionChanged().Subscribe([this] { ++changes_; });
    server_.AddUser("ann", "password1", "ann@example.com");
    server_.AddUser("bob", "password2");
  }
  FakeAccountServer server_;
  std::atomic<int> changes_{0};
};

// With a server set, codes are requested from and checked by that server, so no mail key is
// configured. The fake accepts "123456".
TEST_F(RemoteAccountsTest, RegisterWithACodeThenSignOut) {
  EXPECT_TRUE(AccountService::CanSendCodes());
  const auto sent = AccountService::RequestCode("zoe@example.com");
  EXPECT_TRUE(sent.Ok);
  EXPECT_EQ(sent.Message, texts::kCodeSent);
  EXPECT_TRUE(AccountService::CheckCode("zoe@example.com", "123456").Ok);
  EXPECT_FALSE(AccountService::CheckCode("zoe@example.com", "654321").Ok);

  const auto result = AccountService::Register("Zoe@example.com", "zoe", "password3", "123456", true);
  ASSERT_TRUE(result.Ok) << result.Message;
  EXPECT_EQ(result.Message, texts::kRegistered);
  EXPECT_EQ(AccountService::CurrentUserId(), "srv-zoe");
  EXPECT_TRUE(AccountService::IsSignedIn());
  EXPECT_EQ(AccountService::CurrentUser()->Email, "zoe@example.com");
  const auto body = json::Json::parse(server_.RequestsTo(wire::kRegisterPath).back().body);
  EXPECT_EQ(body, json::Json({{"email", "zoe@example.com"}, {"userName", "zoe"}, {"password", "password3"},
                              {"code", "123456"}}));
  // Registering also signs the user in, yet listeners hear of it once.
  EXPECT_EQ(changes_.load(), 1);

  // A plain sign-out drops the token and the user here and sends no notice; SignOutEverywhere is
  // the call that tells the server.
  AccountService::SignOut();
  EXPECT_FALSE(AccountService::CurrentUserId());
  EXPECT_FALSE(AccountService::Token());
  EXPECT_EQ(changes_.load(), 2);
  EXPECT_TRUE(server_.RequestsTo(wire::kSignOutPath).empty());  // local only
}

// Follows one sign-in into each place it leaves a trace: the session in memory, the local user
// table, and the stored copy that a restart reads.
TEST_F(RemoteAccountsTest, SignInInstallsTheSessionAndItSurvivesARestart) {
  const auto result = AccountService::SignIn(" ann ", "password1", true);
  ASSERT_TRUE(result.Ok) << result.Message;
  EXPECT_EQ(result.Message, texts::kSignedIn);
  const auto session = AccountService::CurrentSession();
  EXPECT_EQ(session.user_id, "srv-ann");
  EXPECT_EQ(session.token, "token-1");
  EXPECT_EQ(session.expires_at, UtcTime::FromCivil(2999, 1, 1));
  EXPECT_EQ(session.user->Email, "ann@example.com");
  EXPECT_TRUE(UserRepository().GetById("srv-ann"));
  // The token and the password must stay out of the log, which may be read by more people than the
  // keychain.
  EXPECT_EQ(LogText().find("token-1"), std::string::npos);
  EXPECT_EQ(LogText().find("password1"), std::string::npos);

  AccountService::SetSession({});
  AccountService::RestoreSession();
  EXPECT_EQ(AccountService::Token(), "token-1");
  EXPECT_EQ(AccountService::CurrentUserId(), "srv-ann");
}

TEST_F(RemoteAccountsTest, TheEmailOfASignInReplyFallsBackToAnAddressLogin) {
  ASSERT_TRUE(AccountService::SignIn("bob", "password2", false).Ok);
  EXPECT_FALSE(AccountService::CurrentUser()->Email.has_value());
  server_.AddUser("cy@example.com", "password4");
  ASSERT_TRUE(AccountService::SignIn("cy@example.com", "password4", false).Ok);
  EXPECT_EQ(AccountService::CurrentUser()->Email, "cy@example.com");
  // Not remembered: nothing survives a restart.
  AccountService::SetSession({});
  AccountService::RestoreSession();
  EXPECT_FALSE(AccountService::CurrentUserId());
}

// Ann is signed in while Bob's sign-in is refused in four ways. A refusal with a readable message
// is passed on to the user and is kept apart from an unusable answer.
TEST_F(RemoteAccountsTest, RefusalsLeaveTheSessionAlone) {
  ASSERT_TRUE(AccountService::SignIn("ann", "password1", true).Ok);
  const auto before = AccountService::CurrentSession();
  using Mode = FakeAccountServer::Mode;
  // Success needs both a good status and success:true. The last two rows each supply one without
  // the other, and both are refused.
  const struct {
    Mode mode;
    std::string message;
  } cases[] = {
      {Mode::k401, "Session expired."},
      {Mode::k409, "This e-mail address is taken."},  // the control character is removed
      {Mode::k500, "Server trouble."},                // success:true does not count with 500
      {Mode::kRefused, "Account locked."},            // success:false with 200
  };
  // A 401 here is about Bob's sign-in, not about Ann's token, so unlike the 401 of a session check
  // it must not end her session.
  for (const auto& c : cases) {
    server_.SetMode(c.mode);
    const auto result = AccountService::SignIn("bob", "password2", true);
    EXPECT_FALSE(result.Ok);
    EXPECT_FALSE(result.UnusableAnswer);
    EXPECT_EQ(result.Message, c.message);
    EXPECT_FALSE(result.User);
    EXPECT_EQ(AccountService::CurrentSession().token, before.token);
    EXPECT_EQ(AccountService::CurrentUserId(), "srv-ann");
  }
  EXPECT_EQ(AccountService::CurrentUserId(), "srv-ann");
  // The single change is Ann's own sign-in; the four refusals announce nothing.
  EXPECT_EQ(changes_.load(), 1);
}

// The timeout is cut to 300 ms so that a server holding its answer back does not hold up the test
// run.
TEST_F(RemoteAccountsTest, AServerThatNeverAnswersTimesOut) {
  AccountService::SetRequestTimeoutForTesting(std::chrono::milliseconds(300));
  server_.SetMode(FakeAccountServer::Mode::kHang);
  const auto result = AccountService::SignIn("ann", "password1", true);
  EXPECT_FALSE(result.Ok);
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // message begins with the prefix and leaves the rest of the text open.
  EXPECT_EQ(result.Message.rfind(texts::kRemoteErrorPrefix, 0), 0u) << result.Message;
  EXPECT_FALSE(AccountService::CurrentUserId());
  // Releases the request the fake is still holding before the fixture takes the server down.
  server_.gate().Open();
}

// The check runs in the background, so both halves wait for it before looking at the session;
// without the wait they would race with the answer.
TEST_F(RemoteAccountsTest, SessionCheckUpdatesTheExpiryOrEndsTheSessionOn401) {
  ASSERT_TRUE(AccountService::SignIn("ann", "password1", true).Ok);
  server_.SetExpiresAt("3000-06-01T12:00:00+02:00");
  AccountService::StartSessionCheck();
  AccountService::WaitForBackgroundWork();
  // 12:00 at an offset of +02:00 is 10:00 UTC. The expiry is held in UTC in memory, and the
  // session file below contains the same converted time.
  EXPECT_EQ(AccountService::SessionExpiresAt(), UtcTime::FromCivil(3000, 6, 1, 10));
  EXPECT_EQ(server_.RequestsTo(wire::kSessionPath).back().authorization, "Bearer token-1");
  EXPECT_NE(files::Read(AccountService::SessionFilePath())->find("3000-06-01T10:00:00"), std::string::npos);

  // A 401 for the current token ends the session everywhere it is held: in memory, in the keychain
  // and in the file, which stays in place with a null UserId.
  server_.SetMode(FakeAccountServer::Mode::k401);
  AccountService::StartSessionCheck();
  AccountService::WaitForBackgroundWork();
  EXPECT_FALSE(AccountService::CurrentUserId());
  EXPECT_FALSE(AccountService::Token());
  EXPECT_FALSE(KeychainToken());
  EXPECT_EQ(json::Json::parse(*files::Read(AccountService::SessionFilePath()))["UserId"], nullptr);
  // One change for the sign-in and one for the ended session. The new expiry in between was not
  // announced.
  EXPECT_EQ(changes_.load(), 2);
}

// A request can be answered after the user has signed in again. The handler therefore takes the
// token that the failed request carried: "token-1" no longer matches the current "token-2" and is
// ignored, while "token-2" ends the session.
TEST_F(RemoteAccountsTest, ALate401ForAnOlderTokenLeavesTheNewSessionAlone) {
  ASSERT_TRUE(AccountService::SignIn("ann", "password1", true).Ok);  // token-1
  ASSERT_TRUE(AccountService::SignIn("bob", "password2", true).Ok);  // token-2
  AccountService::HandleUnauthorized("token-1");
  EXPECT_EQ(AccountService::Token(), "token-2");
  EXPECT_EQ(AccountService::CurrentUserId(), "srv-bob");
  AccountService::HandleUnauthorized("token-2");
  EXPECT_FALSE(AccountService::CurrentUserId());
}

// The session and the remembered credentials are gone as soon as the call returns, while the
// notice to the server follows in the background.
TEST_F(RemoteAccountsTest, SignOutEverywhereTellsTheServerAndForgetsCredentials) {
  ASSERT_TRUE(AccountService::SignIn("ann", "password1", true).Ok);
  AccountService::RememberCredentials("ann", "password1");
  EXPECT_TRUE(AccountService::LoadRememberedCredentials().Found);
  AccountService::SignOutEverywhere();
  EXPECT_FALSE(AccountService::CurrentUserId());
  EXPECT_FALSE(AccountService::LoadRememberedCredentials().Found);
  AccountService::WaitForBackgroundWork();
  const auto notices = server_.RequestsTo(wire::kSignOutPath);
  ASSERT_EQ(notices.size(), 1u);
  // The notice still carries the old token although the session has already been cleared, so the
  // token has to be taken before the clearing.
  EXPECT_EQ(notices[0].authorization, "Bearer token-1");

  // Without a token nothing reaches the server, but credentials still go.
  AccountService::RememberCredentials("ann", "password1");
  AccountService::SignOutEverywhere();
  AccountService::WaitForBackgroundWork();
  // The count is still one, from the first sign-out; the second had no token to send.
  EXPECT_EQ(server_.RequestsTo(wire::kSignOutPath).size(), 1u);
  EXPECT_FALSE(AccountService::LoadRememberedCredentials().Found);
}

// Stopping must not wait for a server that holds back its answer, or closing the program would
// hang on the notice.
TEST_F(RemoteAccountsTest, ShutdownDuringASignOutNoticeCancelsItAtOnce) {
  ASSERT_TRUE(AccountService::SignIn("ann", "password1", true).Ok);
  server_.SetMode(FakeAccountServer::Mode::kHang);
  AccountService::SignOutEverywhere();
  // Without this wait the stop could come before the request was under way, and the test would not
  // show that a running request is cancelled.
  server_.gate().WaitForWaiter();  // the notice waits for its answer
  const auto started = std::chrono::steady_clock::now();
  AccountService::StopBackgroundWork();
  // Five seconds is a loose bound that allows for a slow machine; the gate is still shut here, so
  // the stop cannot have ended through an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(AccountService::CurrentUserId());
  EXPECT_NE(LogText().find("the sign-out notice did not reach the server"), std::string::npos);
  server_.gate().Open();
}

// Without a session the request is refused on the spot. Once signed in, the confirmation text is
// judged by the server, whose own message comes back when it is absent.
TEST_F(RemoteAccountsTest, ConfirmedRequest) {
  EXPECT_EQ(AccountService::RemoteRequest("DELETE").Message, texts::kNotSignedIn);
  ASSERT_TRUE(AccountService::SignIn("ann", "password1", true).Ok);
  EXPECT_EQ(AccountService::RemoteRequest(std::nullopt).Message, "Type DELETE to confirm.");
  const auto done = AccountService::RemoteRequest("DELETE");
  EXPECT_TRUE(done.Ok);
  EXPECT_EQ(server_.RequestsTo(wire::kConfirmedRequestPath).back().authorization, "Bearer token-1");
  // This differs from sign-in, where the same 500 with success:true is a refusal. An answer that
  // is not JSON is still unusable in both.
  server_.SetMode(FakeAccountServer::Mode::k500);  // success:true counts here, whatever the status
  EXPECT_TRUE(AccountService::RemoteRequest("x").Ok);
  server_.SetMode(FakeAccountServer::Mode::kNotJson);
  const AccountStatus not_json = AccountService::RemoteRequest("x");
  EXPECT_EQ(not_json.Message, texts::kUnusableAnswer);
  EXPECT_TRUE(not_json.UnusableAnswer);
}

// An empty token or a blank id makes the call do nothing, without an error and without announcing
// a change.
TEST_F(RemoteAccountsTest, ApplyRemoteSessionNeedsTokenAndId) {
  const std::string server = AccountService::ServerUrl();
  AccountService::ApplyRemoteSession(server, "", "srv-1", "x", std::nullopt, std::nullopt);
  AccountService::ApplyRemoteSession(server, "tok", " ", "x", std::nullopt, std::nullopt);
  EXPECT_FALSE(AccountService::CurrentUserId());
  EXPECT_EQ(changes_.load(), 0);
  // The flag is switched off first to show that applying a session turns it on again, which is why
  // the token then reaches the keychain.
  AccountService::SetRememberSession(false);
  AccountService::ApplyRemoteSession(server, "tok", "srv-1", "x", "x@example.com", std::nullopt);
  EXPECT_TRUE(AccountService::IsSignedIn());
  EXPECT_TRUE(AccountService::RememberSession());
  EXPECT_EQ(KeychainToken(), "tok");
  EXPECT_EQ(changes_.load(), 1);
}

// Answers the program cannot use are refused as such (never a session, no
// parser's words for the user) and logged; the session stays as it was.
TEST_F(RemoteAccountsTest, AnswersThatCannotBeUsedAreRefusedAndLogged) {
  ASSERT_TRUE(AccountService::SignIn("ann", "password1", true).Ok);
  const auto before = AccountService::CurrentSession();
  // Builds a reply that is fine except for the members passed in. They are placed before the
  // closing brace and must bring their own leading comma; an empty string gives a reply without an
  // id.
  const auto session = [](const std::string& members) {
    return R"({"success":true,"userName":"eve","token":"token-e")" + members + "}";
  };
  const std::string replies[] = {
      "<html>Bad gateway</html>",
      R"({"success":"yes","userId":"srv-eve","token":"t"})",
      session(""),  // no id
      session(R"(,"userId":"../x")"),
      session(R"(,"userId":"/")"),
      session(R"(,"userId":"a/b")"),
      session(R"(,"userId":"a\\b")"),
      session(R"(,"userId":"..")"),
      session(R"(,"userId":"   ")"),
      session(R"(,"userId":"x\u0000y")"),
      session(R"(,"userId":"local-default")"),
      session(R"(,"userId":")" + std::string(AccountService::MaxAccountIdBytes + 1, 'x') + "\""),
      session(R"(,"userId":42)"),
      R"({"success":true,"userId":"srv-eve","token":"two words"})",
      R"({"success":true,"userId":"srv-eve","token":7})",
  };
  // Sign-in and registration are both given each reply, as either could install a session from it.
  // The code "1" needs no earlier request, since the server is the one to judge it.
  for (const std::string& reply : replies) {
    server_.SetReply(reply);
    for (const AccountResult& result : {AccountService::SignIn("eve", "password5", true),
                                        AccountService::Register("eve@example.com", "eve", "password5", "1", true)}) {
      EXPECT_FALSE(result.Ok) << reply;
      EXPECT_TRUE(result.UnusableAnswer) << reply;
      EXPECT_EQ(result.Message, texts::kUnusableAnswer) << reply;
      EXPECT_FALSE(result.User);
    }
    EXPECT_EQ(AccountService::CurrentSession().token, before.token);
    EXPECT_EQ(AccountService::CurrentUserId(), "srv-ann");
  }
  // The code calls install no session, but they read the server's answers too and must report an
  // unusable one in the same way.
  server_.SetReply("not json");
  for (const AccountStatus& status :
       {AccountService::RequestCode("eve@example.com"), AccountService::CheckCode("eve@example.com", "1")}) {
    EXPECT_FALSE(status.Ok);
    EXPECT_TRUE(status.UnusableAnswer);
    EXPECT_EQ(status.Message, texts::kUnusableAnswer);
  }
  EXPECT_EQ(changes_.load(), 1);
  // The log names the path that was answered badly, while the token inside the refused reply stays
  // out of it.
  EXPECT_NE(LogText().find("refused the account server's answer to /api/auth/login"), std::string::npos);
  EXPECT_EQ(LogText().find("token-e"), std::string::npos);

  // An id that names nothing but itself is taken.
  server_.SetReply(session(R"(,"userId":"Ève.42_x")"));
  ASSERT_TRUE(AccountService::SignIn("eve", "password5", true).Ok);
  // Dots, digits, underscores and letters beyond ASCII are accepted, and the id is kept exactly as
  // received.
  EXPECT_EQ(AccountService::CurrentUserId(), "Ève.42_x");
}

// A token goes back only to the server that issued it: after the address
// changes, nothing carries it, the user is signed out of the gate and signs
// in at the new server; a remembered session of another server is not
// restored.
TEST_F(RemoteAccountsTest, ATokenGoesOnlyToTheServerThatIssuedIt) {
  // The second server knows the same login and password, so just the token prefix and the recorded
  // requests tell which of the two was used.
  FakeAccountServer other("other-token-");
  other.AddUser("ann", "password1", "ann@example.com");
  ASSERT_TRUE(AccountService::SignIn("ann", "password1", true).Ok);  // token-1 of server_
  const std::string first = AccountService::ServerUrl();
  EXPECT_EQ(AccountService::TokenFor(first), "token-1");

  // The settings are copied and replaced as a whole. ServerUrl still names the first server; the
  // custom address takes precedence over it.
  auto moved = std::make_shared<AppSettings>(*AppServices::Settings());
  moved->CustomServerUrl = other.BaseUrl();
  AppServices::SetSettings(moved);
  EXPECT_EQ(AccountService::ServerUrl(), other.BaseUrl());
  // The session is still in memory and TokenFor still yields the token for the first server. What
  // has changed is that the session no longer counts as signed in for the address now in use.
  EXPECT_FALSE(AccountService::IsSignedIn());
  EXPECT_FALSE(AccountService::TokenFor(other.BaseUrl()));
  EXPECT_EQ(AccountService::TokenFor(first), "token-1");
  // Both ways of sending a token are tried. Waiting before the check below matters, as a request
  // still on its way would otherwise be missed.
  AccountService::StartSessionCheck();
  EXPECT_EQ(AccountService::RemoteRequest("DELETE").Message, texts::kNotSignedIn);
  AccountService::WaitForBackgroundWork();
  EXPECT_TRUE(other.Requests().empty());

  // Restarted with the new address: the old server's session stays behind.
  AccountService::SetSession({});
  AccountService::RestoreSession();
  EXPECT_FALSE(AccountService::CurrentUserId());

  // Signing in again goes to the new server, whose token is sent there.
  ASSERT_TRUE(AccountService::SignIn("ann", "password1", true).Ok);
  EXPECT_EQ(other.RequestsTo(wire::kSignInPath).size(), 1u);
  EXPECT_EQ(server_.RequestsTo(wire::kSignInPath).size(), 1u);
  EXPECT_TRUE(AccountService::IsSignedIn());
  AccountService::StartSessionCheck();
  AccountService::WaitForBackgroundWork();
  EXPECT_EQ(other.RequestsTo(wire::kSessionPath).back().authorization, "Bearer other-token-1");
  EXPECT_EQ(AccountService::CurrentSession().server, other.BaseUrl());
  AccountService::SetSession({});
  AccountService::RestoreSession();
  EXPECT_EQ(AccountService::TokenFor(other.BaseUrl()), "other-token-1");
  // Across the whole test the first server saw no session check, so the second server's token did
  // not go there.
  for (const auto& seen : server_.Requests()) EXPECT_NE(seen.path, wire::kSessionPath);

  // A session file from before the issuing server was kept belongs to the
  // settings' ServerUrl.
  const std::string path = AccountService::SessionFilePath();
  // Rewrites the stored session in the older form by taking out its Server member, with the file
  // mode set to owner-only access.
  json::Json file = json::Json::parse(*files::Read(path));
  file.erase("Server");
  files::WriteAtomic(path, file.dump(), 0600);
  AccountService::SetSession({});
  AccountService::RestoreSession();
  EXPECT_FALSE(AccountService::CurrentUserId());  // the custom address is in use
  // This replaces the settings, so the custom address is gone and ServerUrl names the second
  // server; the file's assumed owner now matches, with or without the trailing slash. The refused
  // restore before it must have left the stored token in place for this one to succeed.
  SetServerUrl(other.BaseUrl() + "/");
  AccountService::RestoreSession();
  EXPECT_EQ(AccountService::TokenFor(other.BaseUrl()), "other-token-1");
}

// A number is not taken for a timestamp, and a missing member is treated like null: both give no
// date instead of an error.
TEST(ReadDateTest, OnlyStringsHoldingADate) {
  const json::Json reply = {{"a", "2030-01-02T03:04:05Z"}, {"b", 12345}, {"c", "soon"}, {"d", nullptr}};
  EXPECT_EQ(AccountService::ReadDate(reply, "a"), UtcTime::FromCivil(2030, 1, 2, 3, 4, 5));
  for (const char* name : {"b", "c", "d", "missing"}) EXPECT_FALSE(AccountService::ReadDate(reply, name)) << name;
}

// One thread switches between signed in and signed out while another keeps taking snapshots, to
// show that a session is replaced as one unit.
TEST_F(RemoteAccountsTest, ReadersNeverSeeAMixedSession) {
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // The fields are compared within one snapshot. Separate calls for the id and the token could
      // fall on either side of a change and differ with nothing wrong.
      const auto s = AccountService::CurrentSession();
      // A user must belong to the id beside it, and a token must not appear without an id. Either
      // mismatch would mean that parts of two sessions were read together.
      if (s.user_id && s.user && s.user->Id != *s.user_id) ++mixed;
      if (s.token && !s.user_id) ++mixed;
    }
  });
  // Even rounds sign in Bob and odd rounds Ann, so neighbouring sessions differ in user and id and
  // a mixture would show.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(AccountService::SignIn(i % 2 ? "ann" : "bob", i % 2 ? "password1" : "password2", false).Ok);
    AccountService::SignOut();
  }
  // The reader loops until this is set, so it has to come before the join.
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace quelo::testing
