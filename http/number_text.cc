/*
 * Turns trimmed text into integers or booleans and reports unreadable input as an empty optional.
 * Both integer parsers accumulate in a 64-bit variable and check the range after each digit, so a
 * long run of digits ends early and cannot overflow it. HexDigitValue also serves the
 * percent-decoding in the request parser.
 */
#include "http/number_text.h"

#include "util/text.h"

namespace quelo::http {
namespace {

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimAscii(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<int32_t> TryParseInt32(std::string_view text) {
  text = TrimAscii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Reached for blank text and for a sign with nothing after it.
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // One above INT32_MAX is let through so that "-2147483648" survives until the sign is applied;
    // the same digits without a minus are refused below.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<int32_t> TryParseHexInt32(std::string_view text) {
  text = TrimAscii(text);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(digit);
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

std::optional<bool> TryParseBool(std::string_view text) {
  text = TrimAscii(text);
  if (text::EqualsIgnoreCase(text, "true")) return true;
  if (text::EqualsIgnoreCase(text, "false")) return false;
  return std::nullopt;
}

}  // namespace quelo::http
