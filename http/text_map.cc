#include "http/text_map.h"

#include "util/text.h"

namespace quelo {
namespace {

char AsciiLower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

}  // namespace

bool IgnoreCaseLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (ca >= 0x80 || cb >= 0x80) {
      // Folding can map non-ASCII to ASCII (KELVIN SIGN to 'k'), so the
      // rest is compared in folded form. The equal prefix stays out of it.
      return text::FoldCase(a.substr(i)) < text::FoldCase(b.substr(i));
    }
    const char la = AsciiLower(ca);
    const char lb = AsciiLower(cb);
    if (la != lb) return static_cast<unsigned char>(la) < static_cast<unsigned char>(lb);
  }
  // One is a prefix of the other; a non-empty rest never folds to nothing.
  return a.size() < b.size();
}

}  // namespace quelo
