#pragma once
// LoginLimits: the development server's guards against guessing, the same
// as the local mode's. A verification code takes at most MaxCodeTries
// wrong tries; then it is void and a new one must be asked for. Wrong
// passwords slow sign-in down, counted per account and per client
// address: from FreeAccountFailures wrong passwords for one account (or
// FreeAddressFailures from one address) on, each further wrong password
// makes the next attempt wait FirstDelay, doubling up to MaxDelay, and an
// attempt during the wait is refused without a look at its password. A
// right password clears its account's count; counts older than
// FailureWindow (since their last wrong password) are forgotten. Asking for
// a verification code (each gives MaxCodeTries fresh guesses) counts the
// same way, per e-mail address and per client address, with allowances of
// its own.
//
// Times come from the clock given. Thread-safe: one mutex guards all.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/utc_time.h"

namespace quelo::devserver {

class LoginLimits {
 public:
  static constexpr int MaxCodeTries = 5;
  static constexpr int FreeAccountFailures = 3;
  static constexpr int FreeAddressFailures = 10;
  static constexpr int FreeCodeRequestsPerEmail = 3;
  static constexpr int FreeCodeRequestsPerAddress = 10;
  static constexpr std::chrono::seconds FirstDelay{1};
  static constexpr std::chrono::seconds MaxDelay{900};
  static constexpr std::chrono::seconds FailureWindow{900};

  // The clock must outlive the limits.
  explicit LoginLimits(const Clock* clock) : clock_(clock) {}

  // A new code for the address: its tries start again.
  void CodeIssued(const std::string& email);
  // Whether the address's code has no tries left.
  bool CodeUsedUp(const std::string& email) const;
  // Counts a wrong code; true when that was the last try.
  bool CodeFailed(const std::string& email);

  // How long a sign-in for this account from this address must still
  // wait; none when it may try now.
  std::optional<std::chrono::seconds> SignInWait(const std::string& account, const std::string& address) const;
  void SignInFailed(const std::string& account, const std::string& address);
  void SignInSucceeded(const std::string& account);

  // How long a code request for this e-mail address from this client
  // address must still wait; none when it may ask now.
  std::optional<std::chrono::seconds> CodeRequestWait(const std::string& email, const std::string& address) const;
  // Counts a code sent.
  void CodeRequested(const std::string& email, const std::string& address);

 private:
  struct Failures {
    int count = 0;
    UtcTime last;
    UtcTime blocked_until;
  };
  // Counts one wrong password in `failures`, with its free allowance.
  void Fail(std::map<std::string, Failures>& failures, const std::string& key, int free, UtcTime now);
  std::optional<std::chrono::microseconds> Remaining(const std::map<std::string, Failures>& failures,
                                                     const std::string& key, UtcTime now) const;
  // The longer wait of the two counts, in whole seconds rounded up.
  std::optional<std::chrono::seconds> Wait(const std::map<std::string, Failures>& by_account,
                                           const std::string& account,
                                           const std::map<std::string, Failures>& by_address,
                                           const std::string& address) const;

  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, int> code_tries_;            // guarded by mu_
  std::map<std::string, Failures> account_failures_;  // guarded by mu_
  std::map<std::string, Failures> address_failures_;  // guarded by mu_
  std::map<std::string, Failures> email_code_requests_;    // guarded by mu_
  std::map<std::string, Failures> address_code_requests_;  // guarded by mu_
};

}  // namespace quelo::devserver
