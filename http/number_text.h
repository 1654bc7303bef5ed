#pragma once
// Lenient parsing of numbers and truth words from request text: header
// values, chunk sizes, query parameters and JSON strings. Surrounding ASCII
// white space is allowed everywhere.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelo::http {

// A decimal 32-bit signed integer with an optional leading sign.
std::optional<int32_t> TryParseInt32(std::string_view text);

// A hexadecimal 32-bit integer without prefix or sign. Eight digits with
// the top bit set give the negative value of those 32 bits.
std::optional<int32_t> TryParseHexInt32(std::string_view text);

// The value of one hexadecimal digit (either letter case), or -1.
int HexDigitValue(char c);

// "true" or "false" in any letter case.
std::optional<bool> TryParseBool(std::string_view text);

}  // namespace quelo::http
