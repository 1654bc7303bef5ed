// The development server's login limits on a fake clock: tries of a code,
// and the growing wait after wrong passwords and code requests per account
// and per address.

#include <gtest/gtest.h>

#include "devserver/login_limits.h"
#include "tests/support/fake_clock.h"

namespace quelo::devserver {
namespace {

using namespace std::chrono_literals;

TEST(DevserverLoginLimits, ACodeTakesFiveWrongTriesThenANewCodeStartsAgain) {
  testing::FakeClock clock;
  LoginLimits limits(&clock);
  limits.CodeIssued("ann@example.com");
  for (int i = 1; i < LoginLimits::MaxCodeTries; ++i) EXPECT_FALSE(limits.CodeFailed("ann@example.com")) << i;
  EXPECT_FALSE(limits.CodeUsedUp("ann@example.com"));
  EXPECT_TRUE(limits.CodeFailed("ann@example.com"));
  EXPECT_TRUE(limits.CodeUsedUp("ann@example.com"));
  EXPECT_FALSE(limits.CodeUsedUp("bob@example.com"));
  limits.CodeIssued("ann@example.com");
  EXPECT_FALSE(limits.CodeUsedUp("ann@example.com"));
}

TEST(DevserverLoginLimits, WrongPasswordsMakeAGrowingWaitPerAccountAndPerAddress) {
  testing::FakeClock clock;
  LoginLimits limits(&clock);
  // Two wrong passwords are free; from the third on, the wait doubles.
  limits.SignInFailed("ann", "10.0.0.1");
  limits.SignInFailed("ann", "10.0.0.1");
  EXPECT_FALSE(limits.SignInWait("ann", "10.0.0.1"));
  const std::vector<std::chrono::seconds> waits = {1s, 2s, 4s, 8s};
  for (const auto wait : waits) {
    limits.SignInFailed("ann", "10.0.0.1");
    EXPECT_EQ(limits.SignInWait("ann", "10.0.0.1"), wait);
    EXPECT_EQ(limits.SignInWait("ann", "10.0.0.2"), wait);  // the account, from anywhere
    EXPECT_FALSE(limits.SignInWait("bob", "10.0.0.2"));
    clock.Advance(wait - 1ms);
    EXPECT_EQ(limits.SignInWait("ann", "10.0.0.1"), 1s);  // rounded up
    clock.Advance(1ms);
    EXPECT_FALSE(limits.SignInWait("ann", "10.0.0.1"));
  }
  // The wait has a ceiling, and a right password clears the account.
  for (int i = 0; i < 30; ++i) limits.SignInFailed("ann", "10.0.0.3");
  EXPECT_EQ(limits.SignInWait("ann", "10.0.0.9"), LoginLimits::MaxDelay);
  limits.SignInSucceeded("ann");
  EXPECT_FALSE(limits.SignInWait("ann", "10.0.0.9"));

  // One address guessing many accounts waits too.
  clock.Advance(LoginLimits::FailureWindow + 1s);
  for (int i = 0; i < LoginLimits::FreeAddressFailures; ++i) {
    limits.SignInFailed("user" + std::to_string(i), "10.0.0.4");
  }
  EXPECT_EQ(limits.SignInWait("someone", "10.0.0.4"), 1s);
  EXPECT_FALSE(limits.SignInWait("someone", "10.0.0.5"));

  // Old failures are forgotten once the window has passed.
  clock.Advance(LoginLimits::FailureWindow + 1s);
  limits.SignInFailed("carl", "10.0.0.6");
  limits.SignInFailed("carl", "10.0.0.6");
  clock.Advance(LoginLimits::FailureWindow + 1s);
  limits.SignInFailed("carl", "10.0.0.6");
  EXPECT_FALSE(limits.SignInWait("carl", "10.0.0.6"));
}

TEST(DevserverLoginLimits, CodeRequestsWaitLikeWrongPasswordsPerEmailAndPerAddress) {
  testing::FakeClock clock;
  LoginLimits limits(&clock);
  for (int i = 1; i < LoginLimits::FreeCodeRequestsPerEmail; ++i) limits.CodeRequested("ann@example.com", "127.0.0.1");
  EXPECT_FALSE(limits.CodeRequestWait("ann@example.com", "127.0.0.1"));
  limits.CodeRequested("ann@example.com", "127.0.0.1");
  EXPECT_EQ(limits.CodeRequestWait("ann@example.com", "127.0.0.1"), 1s);
  EXPECT_FALSE(limits.CodeRequestWait("bob@example.com", "127.0.0.1"));
  clock.Advance(1s);
  limits.CodeRequested("ann@example.com", "127.0.0.1");
  EXPECT_EQ(limits.CodeRequestWait("ann@example.com", "10.0.0.1"), 2s);  // the address, from anywhere
  // Wrong passwords and code requests are counted apart.
  EXPECT_FALSE(limits.SignInWait("ann@example.com", "127.0.0.1"));

  clock.Advance(LoginLimits::FailureWindow + 1s);
  for (int i = 0; i < LoginLimits::FreeCodeRequestsPerAddress; ++i) {
    limits.CodeRequested("user" + std::to_string(i) + "@example.com", "127.0.0.1");
  }
  EXPECT_EQ(limits.CodeRequestWait("new@example.com", "127.0.0.1"), 1s);
  EXPECT_FALSE(limits.CodeRequestWait("new@example.com", "10.0.0.1"));
}

}  // namespace
}  // namespace quelo::devserver
