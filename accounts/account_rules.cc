// The input rules of the accounts layer: e-mail addresses, user names,
// passwords and the account ids of the account server. Lengths count UTF-16 code units; "letter or digit" means any
// script (Unicode letters and decimal digits).

#include <unicode/uchar.h>

#include "accounts/account_service.h"
#include "accounts/account_texts.h"
#include "util/text.h"

namespace quelo {
namespace {

bool IsNameChar(char32_t c) {
  return u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c)) || c == U'-' || c == U'.' ||
         c == U'_';
}

// Empty text passes, so callers check the length before they come here.
bool AllNameChars(std::string_view text) {
  for (char32_t c : text::CodePoints(text)) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// Domains may not hold this sequence.
constexpr std::string_view kForbiddenDomainSequence = "..";

}  // namespace

bool AccountService::IsUsableAccountId(std::string_view text) {
  // The limit counts bytes, not characters. Validity is tested before the loop below reads code
  // points.
  if (text.empty() || text.size() > MaxAccountIdBytes || !text::IsValidUtf8(text) || text::IsBlank(text)) return false;
  // Names made of dots alone, such as "." and "..", are refused, while "a.." passes. The local
  // default account's id is reserved, so a server account cannot take it.
  if (text.find_first_not_of('.') == std::string_view::npos || text == DefaultAccountId) return false;
  for (char32_t c : text::CodePoints(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U'\\') return false;
  }
  return true;
}

bool AccountService::IsUsableToken(std::string_view token) {
  if (token.empty() || token.size() > MaxTokenBytes) return false;
  // Leaves the bytes 0x21 to 0x7E: no space, control character or non-ASCII byte.
  for (const unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

bool AccountService::IsValidEmail(std::string_view input) {
  if (text::IsBlank(input)) return false;
  const std::string email = text::Trim(input);
  const std::size_t length = text::Utf16Length(email);
  if (length < 6 || length > 254) return false;
  for (char32_t c : text::CodePoints(email)) {
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) return false;
  }
  const std::size_t at = email.find('@');
  // Exactly one '@', and not in first place.
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) return false;
  const std::string_view domain = std::string_view(email).substr(at + 1);
  if (text::Utf16Length(domain) < 3) return false;
  // The length check above guarantees that front() and back() have a character to read.
  if (domain.front() == '.' || domain.back() == '.') return false;
  if (domain.find('.') == std::string_view::npos) return false;
  if (domain.find(kForbiddenDomainSequence) != std::string_view::npos) return false;
  return AllNameChars(domain);
}

bool AccountService::IsValidUserName(std::string_view input) {
  if (text::IsBlank(input)) return false;
  const std::string name = text::Trim(input);
  const std::size_t length = text::Utf16Length(name);
  // The length is taken after trimming: "  ab " counts 2 and passes.
  if (length < 2 || length > 32) return false;
  return AllNameChars(name);
}

// Nothing returned means accepted; otherwise the text is the refusal for the user. Passwords are
// not trimmed, but eight spaces are refused as blank. Four characters outside the basic plane
// count 8 units and meet the minimum.
std::optional<std::string> AccountService::CheckPassword(std::string_view password) {
  if (text::IsBlank(password) || text::Utf16Length(password) < 8) return std::string(texts::kPasswordTooShort);
  if (text::Utf16Length(password) > 128) return std::string(texts::kPasswordTooLong);
  return std::nullopt;
}

}  // namespace quelo
