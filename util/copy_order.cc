/*
 * Turns the times of a copy or a deletion into a comparable rank, and folds a copy's texts into a
 * 64-bit digest for the rank's last field.
 */
#include "util/copy_order.h"

#include "util/text.h"

namespace quelo {

CopyRank CopyRank::Copy(UtcTime updated_at, std::optional<UtcTime> edited_at, uint64_t digest) {
  // An edit at 10 under an update at 15 ranks at 10 as automatic; with the edit at 15 or later, it
  // ranks at 15 as a person's copy.
  if (edited_at && *edited_at < updated_at) return CopyRank{*edited_at, Kind::kAutomaticWrite, updated_at, digest};
  return CopyRank{updated_at, Kind::kPersonCopy, updated_at, digest};
}

CopyRank CopyRank::Deletion(UtcTime deleted_at) { return CopyRank{deleted_at, Kind::kDeletion, deleted_at, 0}; }

std::optional<UtcTime> CopyRank::EditedAt() const {
  if (CopyKind == Kind::kAutomaticWrite) return PersonTime;
  return std::nullopt;
}

bool NeedsDigests(const CopyRank& a, const CopyRank& b) {
  // Testing a alone is enough, since the kinds must match too.
  return !a.IsDeletion() && a.PersonTime == b.PersonTime && a.CopyKind == b.CopyKind && a.WrittenAt == b.WrittenAt;
}

void CopyDigest::Byte(unsigned char byte) {
  // FNV-1a, 64 bits.
  value_ ^= byte;
  value_ *= 1099511628211ull;
}

CopyDigest& CopyDigest::Text(std::string_view text) {
  // Length first, so no two lists of texts feed the same bytes.
  uint64_t length = text.size();
  // Lowest byte first, whatever the byte order of the machine.
  for (int i = 0; i < 8; ++i, length >>= 8) Byte(static_cast<unsigned char>(length & 0xff));
  for (const char c : text) Byte(static_cast<unsigned char>(c));
  return *this;
}

CopyDigest& CopyDigest::ListEntry(std::string_view text) {
  if (!text::IsBlank(text)) Text(text);
  return *this;
}

CopyDigest& CopyDigest::EndList() {
  // A lone mark, so moving a tag into the keywords changes the digest.
  Byte(0xff);
  return *this;
}

}  // namespace quelo
