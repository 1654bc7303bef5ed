#pragma once
// FolderKeychain: the names of one data folder's entries in the keychain.
// The keychain is shared by every data folder of the user, so each folder
// keeps a random id of its own (the file `keychain-id`, with the folder's
// canonical path beside it) and names its entries "<entry>@<id>": one
// folder never reads, replaces or removes another folder's session token or
// credential key. A folder that was moved or copied (its recorded path is
// not its path) gets a new id, so a copy never takes over the original's
// remembered session; the user signs in again there.
//
// Thread-safety: stateless; one program per data folder writes the file.

#include <string>
#include <string_view>

namespace quelo {

class FolderKeychain {
 public:
  FolderKeychain() = delete;

  static constexpr std::string_view IdFileName = "keychain-id";

  // Where the id that EnsureId gave comes from: the folder's own file, a
  // first file (none was there: a new folder, or one of a version before
  // the ids), or a file written anew (the old one named another folder:
  // moved or copied; or was damaged).
  enum class IdOrigin { kKept, kFirst, kReplaced };

  // The folder's id, 32 lower-case hex digits. Reads the id file, or writes
  // a new one (mode 0600, atomically) when it is missing, damaged or names
  // another folder. Throws when a new file cannot be written.
  static std::string EnsureId(const std::string& data_directory, IdOrigin* origin = nullptr);

  // The keychain account name of the folder's entry.
  static std::string EntryName(std::string_view entry, std::string_view folder_id);
};

}  // namespace quelo
