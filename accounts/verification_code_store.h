#pragma once
// VerificationCodeStore: pending e-mail verification codes (local mode).
// A code is a random number below 1,000,000 written with six digits,
// mailed through the VerificationMailer, valid for 5 minutes and for 5
// attempts. At most one code per address (addresses compare ignoring
// case), one send per address per 60 s, 20 sends per trailing hour over
// all addresses. Codes live only in memory. Thread-safe.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/account_results.h"
#include "accounts/verification_mailer.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/utc_time.h"

namespace quelo {

struct VerificationCode {
  std::string Code;
  UtcTime SentAt;
  UtcTime ExpiresAt;
  int32_t Attempts = 0;
};

class VerificationCodeStore {
 public:
  static constexpr std::chrono::minutes CodeLifetime{5};
  static constexpr std::chrono::seconds ResendInterval{60};
  static constexpr int HourlySendLimit = 20;
  static constexpr int MaxAttempts = 5;

  // Result numbers of Verify.
  static constexpr int kCorrect = 0;
  static constexpr int kWrong = 1;  // missing, not pending or wrong
  static constexpr int kExpired = 2;
  static constexpr int kTooManyAttempts = 3;

  explicit VerificationCodeStore(std::shared_ptr<const VerificationMailer> mailer,
                                 const Clock* clock = &Clock::System());

  bool CanSend() const { return mailer_->IsConfigured(); }
  // Checks the address and the limits, mails a new code (outside the lock)
  // and records it. Blocks for the mail service; a failure thrown while
  // sending reaches the caller.
  AccountStatus IssueCode(const std::string& email, const CancellationToken& cancel = {});
  // (result number, message).
  std::pair<int, std::string> Verify(const std::string& email, const std::string& code, bool consume);
  bool IsValid(const std::string& email, const std::string& code, bool consume) {
    return Verify(email, code, consume).first == kCorrect;
  }
  // Removes the address's code when it equals the given one (no expiry check).
  void Consume(const std::string& email, const std::string& code);
  void Remove(const std::string& email);

  static std::string NormalizeKey(std::string_view email);

 private:
  struct FoldedLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };

  std::string DrawCode() const;

  const std::shared_ptr<const VerificationMailer> mailer_;
  const Clock* clock_;
  std::mutex mu_;
  std::vector<UtcTime> send_log_;
  std::map<std::string, VerificationCode, FoldedLess> codes_;
};

}  // namespace quelo
