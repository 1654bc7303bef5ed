/*
 * Decides whether a recall filter restricts anything, prints it for logs, and folds the members
 * that equality compares into one hash, so that equal intents hash alike.
 */
#include "store/query_intent.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quelo {
namespace {

// The shifted seed takes part in each step, so the order of the calls shapes the hash and must
// stay fixed.
void Combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// An absent text takes a fixed number instead of the hash of an empty one, because operator==
// tells the two apart.
std::size_t HashText(const std::optional<std::string>& text) {
  return text ? std::hash<std::string>()(*text) : 0x51ed270b27c3a1f5ULL;
}

std::size_t HashTime(const std::optional<UtcTime>& time) {
  return time ? std::hash<int64_t>()(time->MicrosSinceMin()) : 0x2545f4914f6cdd1dULL;
}

std::string TextOf(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "none"; }
std::string TimeOf(const std::optional<UtcTime>& time) { return time ? time->ToText() : "none"; }

}  // namespace

// Blank is wider than absent: a Kind of two spaces still leaves the intent empty, though it is
// unequal to one without a Kind.
bool QueryIntent::IsEmpty() const {
  return !Start && !End && text::IsBlank(Kind) && text::IsBlank(SourceType) && text::IsBlank(Text) && !Flagged &&
         text::IsBlank(LabelA) && text::IsBlank(LabelB);
}

std::string QueryIntent::ToString() const {
  return fmt::format("QueryIntent {{ Start = {}, End = {}, Kind = {}, SourceType = {}, Text = {}, Flagged = {}, "
                     "LabelA = {}, LabelB = {} }}",
                     TimeOf(Start), TimeOf(End), TextOf(Kind), TextOf(SourceType), TextOf(Text), Flagged,
                     TextOf(LabelA), TextOf(LabelB));
}

std::size_t QueryIntentHash::operator()(const QueryIntent& intent) const {
  std::size_t seed = 0;
  Combine(seed, HashTime(intent.Start));
  Combine(seed, HashTime(intent.End));
  Combine(seed, HashText(intent.Kind));
  Combine(seed, HashText(intent.SourceType));
  Combine(seed, HashText(intent.Text));
  Combine(seed, intent.Flagged ? 1 : 0);
  Combine(seed, HashText(intent.LabelA));
  Combine(seed, HashText(intent.LabelB));
  return seed;
}

}  // namespace quelo
