#pragma once
// Keeps the user's data away from other users of the machine: the data
// directory is made private (0700) and the files and folders directly in
// it are tightened to 0600/0700 when they are looser (a directory made by
// hand or by an older version). Deeper entries need no walk: nobody else
// can pass a 0700 directory, and new files are created 0600 under the
// process's umask of 077.

#include <string>

namespace quelo {

// What SecureDataDirectory changed, for the start-up log.
struct DataDirectoryRepair {
  bool directory_was_open = false;
  unsigned previous_mode = 0;  // of the directory, when it was open
  int entries_tightened = 0;   // files and folders directly inside
};

// Creates the directory (0700, parents too) or tightens it and its direct
// entries. Symbolic links are left as they are; an entry that cannot be
// changed is logged and skipped. Throws std::system_error when the
// directory cannot be made or is not a directory.
DataDirectoryRepair SecureDataDirectory(const std::string& path);

}  // namespace quelo
