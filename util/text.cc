#include "util/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace quelo::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Calls f(code_point, begin, end) for every code point; invalid sequences
// are reported as U+FFFD spanning the bytes ICU skipped.
template <typename F>
void ForEach(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    const bool valid = c >= 0;
    if (!f(valid ? static_cast<char32_t>(c) : kReplacement, valid, static_cast<std::size_t>(begin),
           static_cast<std::size_t>(i))) {
      return;
    }
  }
}

bool IsSpace(char32_t c, bool valid) { return valid && u_isUWhiteSpace(static_cast<UChar32>(c)); }

template <typename Map>
std::string MapCodePoints(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  ForEach(text, [&](char32_t c, bool valid, std::size_t b, std::size_t e) {
    if (valid) {
      AppendUtf8(out, map(c));
    } else {
      out.append(text.substr(b, e - b));  // keep undecodable bytes as they are
    }
    return true;
  });
  return out;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    AppendUtf8(out, kReplacement);
  }
}

bool IsBlank(std::string_view text) {
  bool blank = true;
  ForEach(text, [&](char32_t c, bool valid, std::size_t, std::size_t) {
    if (!IsSpace(c, valid)) blank = false;
    return blank;
  });
  return blank;
}

namespace {

std::string_view TrimStartView(std::string_view text) {
  std::size_t start = text.size();
  ForEach(text, [&](char32_t c, bool valid, std::size_t b, std::size_t) {
    if (IsSpace(c, valid)) return true;
    start = b;
    return false;
  });
  return text.substr(start);
}

std::string_view TrimEndView(std::string_view text) {
  std::size_t end = 0;
  ForEach(text, [&](char32_t c, bool valid, std::size_t, std::size_t e) {
    if (!IsSpace(c, valid)) end = e;
    return true;
  });
  return text.substr(0, end);
}

}  // namespace

std::string TrimStart(std::string_view text) { return std::string(TrimStartView(text)); }

std::string TrimEnd(std::string_view text) { return std::string(TrimEndView(text)); }

std::string_view TrimmedView(std::string_view text) { return TrimEndView(TrimStartView(text)); }

std::string Trim(std::string_view text) { return std::string(TrimmedView(text)); }

std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  ForEach(text, [&](char32_t c, bool, std::size_t, std::size_t) {
    units += c >= 0x10000 ? 2 : 1;
    return true;
  });
  return units;
}

std::string CutUtf16(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t end = 0;
  ForEach(text, [&](char32_t c, bool, std::size_t, std::size_t e) {
    const std::size_t width = c >= 0x10000 ? 2 : 1;
    if (units + width > max_units) return false;
    units += width;
    end = e;
    return true;
  });
  return std::string(text.substr(0, end));
}

namespace {

// Units read past the cut, so the boundary rules see what follows it.
constexpr std::size_t kCutLookAhead = 32;
// A word boundary is near when the text before it keeps this share of the
// room.
constexpr double kNearBoundaryShare = 0.6;
// Punctuation that joins the text to what was cut off; dropped before the
// ellipsis with the white space.
constexpr std::u32string_view kJoiningMarks = U",;:-\u2010\u2013\u2014/\\([{<\"'\u201C\u2018\u00AB\u3001\uFF0C\uFF1B\uFF1A";

// One break iterator of each kind per thread (creating one reads ICU's
// rules; an iterator is not safe to share between threads).
icu::BreakIterator* ThreadIterator(bool words) {
  thread_local std::unique_ptr<icu::BreakIterator> word_iterator, character_iterator;
  std::unique_ptr<icu::BreakIterator>& slot = words ? word_iterator : character_iterator;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(words ? icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status)
                     : icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) slot.reset();
  }
  return slot.get();
}

// The largest boundary at or before `at` (0 when there is none or no
// iterator).
int32_t BoundaryAtOrBefore(icu::BreakIterator* iterator, int32_t at) {
  if (iterator == nullptr) return 0;
  if (iterator->isBoundary(at)) return at;
  const int32_t before = iterator->preceding(at);
  return before == icu::BreakIterator::DONE ? 0 : before;
}

// Full stops, which a cut drops before its ellipsis as it drops the
// joining marks ("roses.…" reads as "roses…").
constexpr std::u32string_view kCutEndMarks = U".\u3002";

// The byte length of the text before a boundary with white space, joining
// marks and full stops at its end dropped.
std::size_t KeptBeforeEllipsis(std::string_view text, std::size_t end) {
  std::size_t kept = 0;
  ForEach(text.substr(0, end), [&](char32_t c, bool valid, std::size_t, std::size_t e) {
    const bool dropped = IsSpace(c, valid) || (valid && kJoiningMarks.find(c) != std::u32string_view::npos) ||
                         (valid && kCutEndMarks.find(c) != std::u32string_view::npos);
    if (!dropped) kept = e;
    return true;
  });
  return kept;
}

}  // namespace

std::string OneLineMessage(std::string_view text, std::size_t max_units) {
  // A UTF-16 unit takes at most 3 bytes (a pair 4): this start holds more
  // than max_units whenever the text was cut here, so a sequence split at
  // its end is cut away below.
  const std::size_t head_bytes = max_units * 3 + 8;
  std::string line = SanitizeForDisplay(text.substr(0, std::min(text.size(), head_bytes)));
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  line = Trim(line);
  if (text.size() > head_bytes && Utf16Length(line) <= max_units) {
    // Only white space or control characters were dropped: still a cut.
    line = CutUtf16(line, max_units > Utf16Length(Ellipsis) ? max_units - Utf16Length(Ellipsis) : 0) +
           std::string(Ellipsis);
  }
  return CutAtWord(line, max_units);
}

std::string CutAtWord(std::string_view text, std::size_t max_units) {
  if (Utf16Length(text) <= max_units) return std::string(text);
  if (max_units == 0) return std::string();
  const std::size_t room = max_units - Utf16Length(Ellipsis);

  // The start of the text as UTF-16 (an invalid sequence as one U+FFFD, as
  // Utf16Length counts it), with the byte offset after each unit.
  icu::UnicodeString head;
  std::vector<std::size_t> byte_end{0};
  ForEach(text, [&](char32_t c, bool, std::size_t, std::size_t e) {
    head.append(static_cast<UChar32>(c));
    while (byte_end.size() < static_cast<std::size_t>(head.length()) + 1) byte_end.push_back(e);
    return static_cast<std::size_t>(head.length()) < room + kCutLookAhead;
  });
  const auto room_units = static_cast<int32_t>(room);
  // A boundary inside a surrogate pair cannot happen (ICU never gives one),
  // but the offset table is by unit: such an index maps to the pair's end.
  const auto bytes_at = [&](int32_t unit) { return byte_end[static_cast<std::size_t>(unit)]; };

  std::size_t kept = 0;
  if (icu::BreakIterator* words = ThreadIterator(true)) {
    words->setText(head);
    for (int32_t b = BoundaryAtOrBefore(words, room_units); b > 0; b = words->preceding(b)) {
      if (static_cast<double>(b) < room * kNearBoundaryShare) break;
      kept = KeptBeforeEllipsis(text, bytes_at(b));
      if (kept > 0) break;
    }
  }
  if (kept == 0) {
    // One long word: the last whole character that fits.
    icu::BreakIterator* characters = ThreadIterator(false);
    int32_t b = 0;
    if (characters != nullptr) {
      characters->setText(head);
      b = BoundaryAtOrBefore(characters, room_units);
    }
    kept = b > 0 ? TrimEnd(text.substr(0, bytes_at(b))).size() : CutUtf16(text, room).size();
  }
  std::string out(text.substr(0, kept));
  out += Ellipsis;
  return out;
}

std::string FoldCase(std::string_view text) {
  return MapCodePoints(text, [](char32_t c) {
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  });
}

std::string ToLower(std::string_view text) {
  return MapCodePoints(text, [](char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); });
}

std::string ToUpper(std::string_view text) {
  return MapCodePoints(text, [](char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return StartsWith(FoldCase(text), FoldCase(prefix));
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return EndsWith(FoldCase(text), FoldCase(suffix));
}

bool ContainsIgnoreCase(std::string_view text, std::string_view needle) {
  return FoldCase(text).find(FoldCase(needle)) != std::string::npos;
}

bool IsValidUtf8(std::string_view text) {
  bool ok = true;
  ForEach(text, [&](char32_t, bool valid, std::size_t, std::size_t) {
    ok = valid;
    return ok;
  });
  return ok;
}

std::string SanitizeUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  ForEach(text, [&](char32_t c, bool, std::size_t, std::size_t) {
    AppendUtf8(out, c);
    return true;
  });
  return out;
}

std::string SanitizeForDisplay(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEach(text, [&](char32_t c, bool, std::size_t, std::size_t) {
    const bool control = u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR;
    if (!control || c == '\t' || c == '\n' || c == '\r') AppendUtf8(out, c);
    return true;
  });
  return out;
}

std::vector<char32_t> CodePoints(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  ForEach(text, [&](char32_t c, bool, std::size_t, std::size_t) {
    out.push_back(c);
    return true;
  });
  return out;
}

std::vector<std::string> SplitOnWhiteSpace(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = std::string_view::npos;
  ForEach(text, [&](char32_t c, bool valid, std::size_t b, std::size_t) {
    if (IsSpace(c, valid)) {
      if (start != std::string_view::npos) out.emplace_back(text.substr(start, b - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = b;
    }
    return true;
  });
  if (start != std::string_view::npos) out.emplace_back(text.substr(start));
  return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace quelo::text
