#pragma once
// The one order of the copies of an item and of its deletion: every device
// and the sync server keep, of two copies (or a copy and a deletion), the
// one that ranks higher, and rank them the same way, so whatever order
// writes arrive in, every place ends with the same copy.
//
// A copy ranks by, in turn:
//   1. its person time: the time of the last change a person made to it
//      (a copy's editedAt when an automatic write stamped it later, else
//      its update time); a deletion's time is its deletion time;
//   2. its kind: a copy as a person left it < an automatic write (an
//      analysis) on that person version < a deletion made at that time;
//   3. its write time (update time; a deletion's is its deletion time);
//   4. a digest of its texts, so two different copies never tie.
// So a person's change outranks any automatic write made from an older
// version, a later person change outranks an earlier deletion and a
// later deletion outranks every copy whose person change came before it,
// and an analysis of the newest person version beats that version
// unanalysed. A record of an older device carries no editedAt: it counts
// as a person's copy of its update time.
//
// Plain values and pure functions; thread-safe.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/utc_time.h"

namespace quelo {

struct CopyRank {
  enum class Kind : int { kPersonCopy = 0, kAutomaticWrite = 1, kDeletion = 2 };

  UtcTime PersonTime;
  Kind CopyKind = Kind::kPersonCopy;
  UtcTime WrittenAt;
  // The digest of the copy's texts (CopyDigest); 0 for a deletion, and
  // while it is not read yet (see NeedsDigests).
  uint64_t Digest = 0;

  // A copy stamped updated_at; edited_at: the person time an automatic
  // write carried (ignored unless before updated_at).
  static CopyRank Copy(UtcTime updated_at, std::optional<UtcTime> edited_at, uint64_t digest = 0);
  static CopyRank Deletion(UtcTime deleted_at);

  bool IsDeletion() const { return CopyKind == Kind::kDeletion; }
  // The editedAt a copy of this rank carries on the wire: none for a
  // person's copy.
  std::optional<UtcTime> EditedAt() const;

  auto operator<=>(const CopyRank&) const = default;
};

// Whether the two ranks are equal but for their digests and both are
// copies: only then do the digests decide, so a caller reads a copy's
// texts for its digest only in that case.
bool NeedsDigests(const CopyRank& a, const CopyRank& b);

// Builds the digest of a copy's texts, fed in a fixed order: title,
// content, summary, the tags, the end of a list, the keywords, the end of
// a list, follow-up and media name (an absent text as an empty one). The
// server and the devices feed the same values, so the digest of one copy
// is the same everywhere.
class CopyDigest {
 public:
  CopyDigest& Text(std::string_view text);
  // An entry of a list (tags, keywords): a blank one is left out, as a
  // device stores none.
  CopyDigest& ListEntry(std::string_view text);
  CopyDigest& EndList();
  uint64_t Value() const { return value_; }

 private:
  void Byte(unsigned char byte);
  uint64_t value_ = 14695981039346656037ull;
};

}  // namespace quelo
