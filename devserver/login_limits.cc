/*
 * Keeps counts of wrong codes, failed sign-ins and code requests in memory, and turns the last two
 * into waits. The public methods take the mutex and then call Fail, Wait and Remaining, which rely
 * on it being held and must not lock it again, as std::mutex is not recursive. Asking for a wait
 * changes no count; a count rises only when the caller reports the event.
 */
#include "devserver/login_limits.h"

#include <algorithm>

namespace quelo::devserver {

void LoginLimits::CodeIssued(const std::string& email) {
  std::lock_guard lock(mu_);
  code_tries_.erase(email);
}

bool LoginLimits::CodeUsedUp(const std::string& email) const {
  std::lock_guard lock(mu_);
  const auto found = code_tries_.find(email);
  // An address with no entry has no wrong tries yet, so it is not used up.
  return found != code_tries_.end() && found->second >= MaxCodeTries;
}

bool LoginLimits::CodeFailed(const std::string& email) {
  std::lock_guard lock(mu_);
  // A missing entry starts at 0, so the first wrong code makes it 1 and the fifth returns true.
  return ++code_tries_[email] >= MaxCodeTries;
}

void LoginLimits::Fail(std::map<std::string, Failures>& failures, const std::string& key, int free, UtcTime now) {
  Failures& entry = failures[key];
  // This must precede the increment, so that a failure after the window counts as the first. The
  // reset also clears blocked_until.
  if (entry.count > 0 && now - entry.last > FailureWindow) entry = Failures();
  ++entry.count;
  entry.last = now;
  if (entry.count < free) return;
  // 1 s at the allowance, doubling with every further wrong password.
  const int doublings = std::min(entry.count - free, 20);
  // With 3 free, the 3rd failure waits 1 s, the 12th 512 s, and the 13th 900 s instead of 1024 s.
  // Capping the doublings at 20 keeps the shift and the product in range however high the count
  // goes.
  const auto delay = std::min<std::chrono::microseconds>(FirstDelay * (int64_t{1} << doublings), MaxDelay);
  entry.blocked_until = now + delay;
}

std::optional<std::chrono::microseconds> LoginLimits::Remaining(const std::map<std::string, Failures>& failures,
                                                                const std::string& key, UtcTime now) const {
  const auto found = failures.find(key);
  // The block is over at the very instant blocked_until, not just after it.
  if (found == failures.end() || found->second.count == 0 || !(now < found->second.blocked_until)) {
    return std::nullopt;
  }
  return found->second.blocked_until - now;
}

std::optional<std::chrono::seconds> LoginLimits::Wait(const std::map<std::string, Failures>& by_account_map,
                                                      const std::string& account,
                                                      const std::map<std::string, Failures>& by_address_map,
                                                      const std::string& address) const {
  const UtcTime now = clock_->Now();
  const auto by_account = Remaining(by_account_map, account, now);
  const auto by_address = Remaining(by_address_map, address, now);
  if (!by_account && !by_address) return std::nullopt;
  const auto longest = std::max(by_account.value_or(std::chrono::microseconds(0)),
                                by_address.value_or(std::chrono::microseconds(0)));
  // Whole seconds, rounded up: never "0 s" while a wait is left.
  return std::chrono::ceil<std::chrono::seconds>(longest);
}

std::optional<std::chrono::seconds> LoginLimits::SignInWait(const std::string& account,
                                                            const std::string& address) const {
  std::lock_guard lock(mu_);
  return Wait(account_failures_, account, address_failures_, address);
}

std::optional<std::chrono::seconds> LoginLimits::CodeRequestWait(const std::string& email,
                                                                 const std::string& address) const {
  std::lock_guard lock(mu_);
  return Wait(email_code_requests_, email, address_code_requests_, address);
}

void LoginLimits::CodeRequested(const std::string& email, const std::string& address) {
  std::lock_guard lock(mu_);
  const UtcTime now = clock_->Now();
  Fail(email_code_requests_, email, FreeCodeRequestsPerEmail, now);
  Fail(address_code_requests_, address, FreeCodeRequestsPerAddress, now);
}

void LoginLimits::SignInFailed(const std::string& account, const std::string& address) {
  std::lock_guard lock(mu_);
  const UtcTime now = clock_->Now();
  Fail(account_failures_, account, FreeAccountFailures, now);
  Fail(address_failures_, address, FreeAddressFailures, now);
}

void LoginLimits::SignInSucceeded(const std::string& account) {
  std::lock_guard lock(mu_);
  // The address keeps its count, so signing in to one account does not renew the allowance for
  // guessing at others.
  account_failures_.erase(account);
}

}  // namespace quelo::devserver
