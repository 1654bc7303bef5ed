#pragma once
// ImportLedger: what the source import has taken in, per account. For each
// source reference (one provider's file) it keeps the item made from it,
// the digest of the content that item was made from, and whether the user
// deleted that item. A deleted entry is a tombstone: the same content is
// not imported again; a changed content is.
//
// Each call opens its own connection; the object holds only its owner and
// is safe to use from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "util/sqlite.h"

namespace quelo {

class ImportLedger {
 public:
  struct Entry {
    std::string item_id;
    std::string digest;  // empty: deleted before its content was recorded
    bool deleted = false;
  };

  // Creates the table when it is missing (a start-up step of the database).
  static void CreateTable(sql::Database& db);

  // owner: the account the entries belong to (none: nobody signed in).
  explicit ImportLedger(const std::optional<std::string>& owner) : owner_(owner.value_or(std::string())) {}

  std::optional<Entry> Find(std::string_view source_ref) const;
  // The entry of the reference now holds this item and content.
  void Record(std::string_view source_ref, std::string_view item_id, std::string_view digest, bool deleted);
  // Turns the entry of a deleted item into a tombstone. An imported item
  // without an entry (imported before the ledger existed) gets one with an
  // empty digest, which the next import of its reference completes.
  void RecordDeletion(std::string_view item_id, std::string_view source_ref);

 private:
  std::string owner_;
};

}  // namespace quelo
