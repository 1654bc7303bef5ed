/*
 * Issues, mails and checks short-lived codes that prove control of an e-mail address. IssueCode
 * tests the address and the send limits, mails a drawn code and only then records it, so a failed
 * send uses up no quota and leaves an earlier code in force. Verify counts wrong entries and drops
 * a code that is expired or exhausted. A caller can check without consuming and later call Consume
 * to finish. The code map and the send log share one mutex.
 */
#include "accounts/verification_code_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "accounts/account_service.h"
#include "accounts/account_texts.h"
#include "util/crypto.h"
#include "util/text.h"

namespace quelo {

// Ordering by the folded text makes keys that differ only in case one map entry.
bool VerificationCodeStore::FoldedLess::operator()(const std::string& a, const std::string& b) const {
  return text::FoldCase(a) < text::FoldCase(b);
}

VerificationCodeStore::VerificationCodeStore(std::shared_ptr<const VerificationMailer> mailer, const Clock* clock)
    : mailer_(std::move(mailer)), clock_(clock) {}

std::string VerificationCodeStore::NormalizeKey(std::string_view email) { return text::Trim(email); }

std::string VerificationCodeStore::DrawCode() const {
  // Uniform below 1,000,000: reject the top of the 32-bit range.
  constexpr uint32_t kRange = 1000000;
  // 4,294,967,295 / 1,000,000 is 4294, so the limit is 4,294,000,000. Taking the remainder of
  // higher values would favour codes below 967,296. A draw of 4,293,000,042 gives "000042".
  constexpr uint32_t kLimit = (UINT32_MAX / kRange) * kRange;
  for (;;) {
    const std::vector<uint8_t> b = crypto::RandomBytes(4);
    const uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    if (v < kLimit) return fmt::format("{:06}", v % kRange);
  }
}

AccountStatus VerificationCodeStore::IssueCode(const std::string& email, const CancellationToken& cancel) {
  const std::string key = NormalizeKey(email);
  if (!AccountService::IsValidEmail(key)) return {false, std::string(texts::kInvalidEmail)};
  if (!mailer_->IsConfigured()) return {false, std::string(texts::kMailNotConfigured)};
  {
    std::lock_guard lock(mu_);
    const UtcTime now = clock_->Now();
    auto it = codes_.find(key);
    if (it != codes_.end() && now - it->second.SentAt < ResendInterval) {
      return {false, std::string(texts::kWaitBeforeResend)};
    }
    const UtcTime hour_ago = now - std::chrono::hours(1);
    // An entry exactly one hour old still counts towards the limit.
    std::erase_if(send_log_, [&](UtcTime sent) { return sent < hour_ago; });
    if (static_cast<int>(send_log_.size()) >= HourlySendLimit) return {false, std::string(texts::kHourlyLimit)};
  }
  const std::string code = DrawCode();
  // Taken before the send, so the time spent mailing counts against the code's lifetime.
  const UtcTime now = clock_->Now();
  const std::string body = std::string(texts::kMailBodyBefore) + code + std::string(texts::kMailBodyAfter);
  const MailResult sent = mailer_->Send(key, std::string(texts::kMailSubject), body, cancel);
  if (!sent.Sent) {
    return {false, sent.Error.empty() ? std::string(texts::kMailGenericFailure) : sent.Error};
  }
  {
    std::lock_guard lock(mu_);
    send_log_.push_back(now);
    // Replaces any earlier code for the address and starts its attempts at zero.
    codes_[key] = VerificationCode{code, now, now + CodeLifetime, 0};
  }
  return {true, std::string(texts::kCodeSent)};
}

std::pair<int, std::string> VerificationCodeStore::Verify(const std::string& email, const std::string& code,
                                                         bool consume) {
  const std::string key = NormalizeKey(email);
  const std::string entered = text::Trim(code);
  if (entered.empty()) return {kWrong, std::string(texts::kCodeMissing)};
  std::lock_guard lock(mu_);
  auto it = codes_.find(key);
  if (it == codes_.end()) return {kWrong, std::string(texts::kNoCodePending)};
  // The end is exclusive: at exactly five minutes the code is already expired.
  if (clock_->Now() >= it->second.ExpiresAt) {
    codes_.erase(it);
    return {kExpired, std::string(texts::kCodeExpired)};
  }
  if (entered == it->second.Code) {
    if (consume) codes_.erase(it);
    return {kCorrect, std::string(texts::kCodeVerified)};
  }
  // The fourth wrong entry leaves 1 and gets the special text; the fifth reaches MaxAttempts and
  // erases the code, so a new one must be issued.
  const int attempts = ++it->second.Attempts;
  if (attempts >= MaxAttempts) {
    codes_.erase(it);
    return {kTooManyAttempts, std::string(texts::kTooManyAttempts)};
  }
  const int left = MaxAttempts - attempts;
  if (left == 1) return {kWrong, std::string(texts::kOneAttemptLeft)};
  return {kWrong, fmt::format(texts::kAttemptsLeftFormat, left)};
}

// A mismatch here changes nothing and does not count as an attempt.
void VerificationCodeStore::Consume(const std::string& email, const std::string& code) {
  const std::string key = NormalizeKey(email);
  const std::string entered = text::Trim(code);
  std::lock_guard lock(mu_);
  auto it = codes_.find(key);
  if (it != codes_.end() && it->second.Code == entered) codes_.erase(it);
}

void VerificationCodeStore::Remove(const std::string& email) {
  std::lock_guard lock(mu_);
  codes_.erase(NormalizeKey(email));
}

}  // namespace quelo
