/*
 * Turns a JSON tree into compact text made of printable ASCII only. Both WriteJson overloads start
 * the recursive Write, which appends to one shared output string and sends string values and
 * object keys alike through AppendJsonString. Members come out in the container's own iteration
 * order, so an ordered object keeps the order in which it was built.
 */
#include "api/api_json.h"

#include <cmath>

#include <fmt/format.h>

#include "util/text.h"

namespace quelo::api {
namespace {

// Printable ASCII that still gets a \u escape: the quote and the
// characters that matter to HTML and script contexts.
bool NeedsEscape(unsigned char c) {
  // The backslash is missing here because AppendJsonString handles it first. The default also
  // catches control characters and DEL (0x7F).
  switch (c) {
    case '"':
    case '&':
    case '\'':
    case '<':
    case '>':
    case '+':
    case '`':
      return true;
    default:
      return c < 0x20 || c > 0x7E;
  }
}

// Writes exactly four hex digits, so the unit must fit in 16 bits; higher bits would be lost. For
// '<' (0x3C) the digits are 003C.
void AppendEscape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.append("\\u");
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

template <typename J>
void Write(const J& value, std::string& out) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      out.append("null");
      break;
    case value_t::boolean:
      out.append(value.template get<bool>() ? "true" : "false");
      break;
    case value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.template get<std::int64_t>());
      break;
    case value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.template get<std::uint64_t>());
      break;
    case value_t::number_float: {
      const double d = value.template get<double>();
      if (std::isfinite(d)) {
        out.append(value.dump());  // shortest text that reads back the same
      } else {
        out.append("null");
      }
      break;
    }
    case value_t::string:
      AppendJsonString(out, value.template get_ref<const std::string&>());
      break;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        Write(element, out);
      }
      out.push_back(']');
      break;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, it.key());
        out.push_back(':');
        Write(it.value(), out);
      }
      out.push_back('}');
      break;
    }
    // JSON has no binary type, so the bytes become an array of numbers: 0x01 0xFF gives [1,255].
    case value_t::binary: {
      out.push_back('[');
      bool first = true;
      for (const auto byte : value.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(byte));
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Without its own escape a backslash would join with the next character and change the
      // meaning of the text.
      if (c == '\\') {
        out.append("\\\\");
      } else if (NeedsEscape(c)) {
        AppendEscape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // A run of non-ASCII bytes: decode it (invalid sequences become U+FFFD)
    // and escape each code point, astral ones as a surrogate pair.
    std::size_t end = i;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
    // The whole run is decoded at once, so no multi-byte sequence is split.
    for (const char32_t cp : text::CodePoints(text.substr(i, end - i))) {
      if (cp >= 0x10000) {
        // U+1F600 leaves v = 0xF600: the upper bits give 0xD800 + 0x3D = 0xD83D, the lower ten
        // give 0xDC00 + 0x200 = 0xDE00.
        const unsigned v = static_cast<unsigned>(cp) - 0x10000;
        AppendEscape(out, 0xD800 + (v >> 10));
        AppendEscape(out, 0xDC00 + (v & 0x3FF));
      } else {
        AppendEscape(out, static_cast<unsigned>(cp));
      }
    }
    i = end;
  }
  out.push_back('"');
}

std::string WriteJson(const json::Json& value) {
  std::string out;
  Write(value, out);
  return out;
}

std::string WriteJson(const json::OrderedJson& value) {
  std::string out;
  Write(value, out);
  return out;
}

// Only a leading ASCII capital changes, so "URL" gives "uRL"; an empty name stays empty.
std::string ToCamelCase(std::string_view member_name) {
  std::string out(member_name);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace quelo::api
