// Verification codes with an injected clock, and the mailer against a fake
// mail service on 127.0.0.1.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts/account_texts.h"
#include "accounts/verification_code_store.h"
#include "accounts/verification_mailer.h"
#include "tests/accounts/account_fakes.h"
#include "tests/accounts/accounts_fixture.h"

namespace quelo::testing {
namespace {

// Records mails instead of sending them; can be told to fail.
class RecordingMailer : public VerificationMailer {
 public:
  // The key makes the mailer count as configured; with none, the store refuses to issue a code.
  RecordingMailer() : VerificationMailer("key", std::nullopt) {}
  MailResult Send(const std::string& to, const std::string&, const std::string& body,
                  const CancellationToken&) const override {
    std::lock_guard lock(mu_);
    // The failure carries no text, which leads the store to answer with its generic message.
    // Nothing is recorded, so Count covers successful sends.
    if (fail_) return {false, ""};
    sent_.emplace_back(to, body);
    return {true, {}};
  }
  std::string LastCode() const {
    std::lock_guard lock(mu_);
    const std::string& body = sent_.back().second;
    // Takes six characters from the first digit on, so the mail text must hold no digit before the
    // code. At least one mail must have been sent.
    return body.substr(body.find_first_of("0123456789"), 6);
  }
  int Count() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(sent_.size());
  }
  void Fail() { fail_ = true; }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, std::string>> sent_;
  std::atomic<bool> fail_{false};
};

// Runs the code store on the fixture's clock, so minutes and hours pass by calling Advance.
// mailer_ is declared before store_ because the store's constructor uses it.
class CodesTest : public AccountsTest {
 public:
  CodesTest() : store_(mailer_, &clock_) {}
  void Advance(std::chrono::seconds s) { clock_.Advance(s); }

  std::shared_ptr<RecordingMailer> mailer_ = std::make_shared<RecordingMailer>();
  VerificationCodeStore store_;
};

// Tests the boundary from both sides. The refusal at 59 seconds does not restart the wait: one
// second later, 60 after the first send, a new code is issued and replaces the old one.
TEST_F(CodesTest, ResendIsRefusedAt59SecondsAndAcceptedAt60) {
  ASSERT_TRUE(store_.IssueCode("ann@example.com").Ok);
  const std::string first = mailer_->LastCode();
  Advance(std::chrono::seconds(59));
  const auto refused = store_.IssueCode("ANN@example.com ");  // same address, other case
  EXPECT_FALSE(refused.Ok);
  EXPECT_EQ(refused.Message, texts::kWaitBeforeResend);
  Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store_.IssueCode("ann@example.com").Ok);
  const std::string second = mailer_->LastCode();
  // Two codes can happen to be equal, and then the first would rightly be accepted, so the check
  // is skipped in that case.
  if (second != first) {
    EXPECT_EQ(store_.Verify("ann@example.com", first, false).first, VerificationCodeStore::kWrong);
  }
  EXPECT_EQ(store_.Verify(" Ann@Example.com ", second, true).first, VerificationCodeStore::kCorrect);
  EXPECT_EQ(store_.Verify("ann@example.com", second, true).first, VerificationCodeStore::kWrong);  // used up
}

// A different address each time keeps the per-address wait out of play, leaving the hourly limit
// across addresses as the one that refuses. The mail count shows that the refusal comes before
// sending.
TEST_F(CodesTest, TheTwentyFirstSendInAnHourIsRefusedBeforeMailing) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store_.IssueCode(fmt::format("u{}@example.com", i)).Ok) << i;
    Advance(std::chrono::seconds(1));
  }
  const auto refused = store_.IssueCode("late@example.com");
  EXPECT_FALSE(refused.Ok);
  EXPECT_EQ(refused.Message, texts::kHourlyLimit);
  EXPECT_EQ(mailer_->Count(), 20);
  // The sends were made at seconds 0 to 19 and the clock stands at 20. Adding 3581 brings it to
  // 3601, so the first send drops out of the hour and frees one place.
  Advance(std::chrono::seconds(3600 - 20 + 1));  // the first send is now over an hour old
  EXPECT_TRUE(store_.IssueCode("late@example.com").Ok);
}

// Five wrong attempts are allowed for. The first four name the tries left, 4 down to 1; the fifth
// removes the code, after which even the right one is answered as if none had been issued.
TEST_F(CodesTest, WrongAttemptsCountDownThenTheCodeIsGone) {
  ASSERT_TRUE(store_.IssueCode("ann@example.com").Ok);
  const std::string code = mailer_->LastCode();
  const std::string wrong = code == "000000" ? "000001" : "000000";
  for (int left = 4; left >= 1; --left) {
    const auto [result, message] = store_.Verify("ann@example.com", wrong, false);
    EXPECT_EQ(result, VerificationCodeStore::kWrong);
    EXPECT_NE(message.find(std::to_string(left)), std::string::npos) << message;
  }
  EXPECT_EQ(store_.Verify("ann@example.com", wrong, false).first, VerificationCodeStore::kTooManyAttempts);
  EXPECT_EQ(store_.Verify("ann@example.com", code, false),
            std::make_pair(VerificationCodeStore::kWrong, std::string(texts::kNoCodePending)));
}

// At exactly five minutes the code has already expired. The first late check says so and removes
// it, so the next one just finds no match.
TEST_F(CodesTest, ExpiryAfterFiveMinutesAndOtherRefusals) {
  ASSERT_TRUE(store_.IssueCode("ann@example.com").Ok);
  const std::string code = mailer_->LastCode();
  EXPECT_EQ(code.size(), 6u);
  // Spaces around a typed code are ignored, and the false argument leaves the code in place for
  // the later checks.
  EXPECT_TRUE(store_.IsValid("ann@example.com", " " + code + " ", false));
  Advance(std::chrono::minutes(5));
  EXPECT_EQ(store_.Verify("ann@example.com", code, false).first, VerificationCodeStore::kExpired);
  EXPECT_EQ(store_.Verify("ann@example.com", code, false).first, VerificationCodeStore::kWrong);  // removed

  EXPECT_EQ(store_.Verify("ann@example.com", "  ", false).second, texts::kCodeMissing);
  EXPECT_EQ(store_.IssueCode("not-an-address").Message, texts::kInvalidEmail);
  mailer_->Fail();
  Advance(std::chrono::minutes(1));
  const auto failed = store_.IssueCode("bob@example.com");
  EXPECT_FALSE(failed.Ok);
  EXPECT_EQ(failed.Message, texts::kMailGenericFailure);
  VerificationCodeStore unconfigured(std::make_shared<VerificationMailer>(std::nullopt, std::nullopt));
  EXPECT_EQ(unconfigured.IssueCode("ann@example.com").Message, texts::kMailNotConfigured);
}

// Consume takes the code away only when it matches, while Remove needs just the address. The
// minute in between satisfies the wait before a second send to the same address.
TEST_F(CodesTest, ConsumeAndRemove) {
  ASSERT_TRUE(store_.IssueCode("ann@example.com").Ok);
  const std::string code = mailer_->LastCode();
  store_.Consume("ann@example.com", code == "999999" ? "999998" : "999999");  // another code: kept
  EXPECT_TRUE(store_.IsValid("ann@example.com", code, false));
  store_.Consume("ANN@example.com", code);
  EXPECT_FALSE(store_.IsValid("ann@example.com", code, false));
  Advance(std::chrono::minutes(1));
  ASSERT_TRUE(store_.IssueCode("ann@example.com").Ok);
  store_.Remove("ann@example.com");
  EXPECT_FALSE(store_.IsValid("ann@example.com", mailer_->LastCode(), false));
}

class MailerTest : public AccountsTest {
 public:
  FakeMailService mail_;
};

TEST_F(MailerTest, SendsTheRequestAndTrimsKeyAndSender) {
  // A sender of blanks counts as none and gives the default, and the key loses its spaces before
  // it goes into the authorization header.
  VerificationMailer mailer("  key-1 ", "  ", mail_.Endpoint());
  EXPECT_EQ(mailer.Sender(), VerificationMailer::DefaultSender);
  EXPECT_EQ(mailer.ApiKey(), "key-1");
  const MailResult result = mailer.Send(" ann@example.com ", "Subject", "Body 123456");
  EXPECT_TRUE(result.Sent) << result.Error;
  const auto mails = mail_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].authorization, "Bearer key-1");
  EXPECT_EQ(mails[0].body.dump(),
            nlohmann::json({{"from", VerificationMailer::DefaultSender},
                            {"to", {"ann@example.com"}},
                            {"subject", "Subject"},
                            {"text", "Body 123456"}})
                .dump());
  EXPECT_EQ(VerificationMailer(std::nullopt, " me@x.org ").Sender(), "me@x.org");
  // A blank key also counts as none: the send fails although the endpoint would answer.
  EXPECT_FALSE(VerificationMailer(" ", std::nullopt, mail_.Endpoint()).Send("a@b.cd", "s", "b").Sent);
}

// A message in the body takes priority over the status. The 130 characters are cut to 120 plus an
// ellipsis, and the unverified domain gets a text of its own. Without a readable message the
// status picks the text, with the bare number as the last resort.
TEST_F(MailerTest, ErrorAnswersBecomeShortTexts) {
  VerificationMailer mailer("key", std::nullopt, mail_.Endpoint());
  const std::string long_message(130, 'x');
  const struct {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {422, R"({"message":")" + long_message + R"("})",
       std::string(texts::kMailErrorPrefix) + std::string(120, 'x') + std::string(texts::kEllipsis)},
      {429, "{}", std::string(texts::kMailRateLimited)},
      {403, "", std::string(texts::kMailKeyRejected)},
      {422, "not json", std::string(texts::kMailInvalidRequest)},
      {500, "{}", "The mail service answered with status 500."},
      {403, R"({"statusCode":403,"message":"The example.com domain is not verified."})",
       std::string(texts::kMailDomainUnverified)},
      {400, R"({"error":"Say \"hi\"\nnow"})", std::string(texts::kMailErrorPrefix) + "Say \"hi\"\nnow"},
  };
  for (const auto& c : cases) {
    mail_.Answer(c.status, c.body);
    const MailResult result = mailer.Send("ann@example.com", "s", "b");
    EXPECT_FALSE(result.Sent);
    EXPECT_EQ(result.Error, c.expected) << c.status << " " << c.body;
  }
}

// The limit of 120 counts code points. After 119 letters one check mark still fits; it takes three
// bytes in UTF-8, so a cut at 120 bytes would have split it.
TEST_F(MailerTest, CutsOnCodePointsAndExtractsStrings) {
  VerificationMailer mailer("key", std::nullopt, mail_.Endpoint());
  mail_.Answer(400, R"({"message":")" + std::string(119, 'x') + "✓✓✓" + R"("})");
  EXPECT_EQ(mailer.Send("a@b.cd", "s", "b").Error,
            std::string(texts::kMailErrorPrefix) + std::string(119, 'x') + "✓" + std::string(texts::kEllipsis));
  EXPECT_EQ(VerificationMailer::ExtractJsonString(R"({"m":"a\u0041\/b\)", "m"), "au0041/b\\");
  EXPECT_EQ(VerificationMailer::ExtractJsonString(R"({"m": "spaced"})", "m"), std::nullopt);
  EXPECT_EQ(VerificationMailer::ExtractJsonString("", "m"), std::nullopt);
  EXPECT_EQ(VerificationMailer::DescribeError("Too Many Requests"), std::string(texts::kMailLimit));
  // Having no value means that the message is not a known one, which leaves the caller free to
  // show the service's own words.
  EXPECT_EQ(VerificationMailer::DescribeError("something else"), std::nullopt);
}

// A refused connection and a missing answer get different texts. The first relies on nothing
// listening on port 1 of the local machine; the second ends through the token's 200 ms deadline,
// without Cancel being called.
TEST_F(MailerTest, NetworkFailuresAndTimeouts) {
  VerificationMailer unreachable("key", std::nullopt, "http://127.0.0.1:1/emails");
  const MailResult result = unreachable.Send("a@b.cd", "s", "b");
  EXPECT_FALSE(result.Sent);
  EXPECT_EQ(result.Error.rfind(texts::kMailUnreachablePrefix, 0), 0u) << result.Error;

  mail_.Hang();
  VerificationMailer mailer("key", std::nullopt, mail_.Endpoint());
  CancellationSource cancel;
  const auto token = cancel.Token().WithTimeout(std::chrono::milliseconds(200));
  EXPECT_EQ(mailer.Send("a@b.cd", "s", "b", token).Error, texts::kMailTimeout);
}

}  // namespace
}  // namespace quelo::testing
