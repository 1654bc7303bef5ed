/*
 * Makes a directory owner-only, then goes through its direct entries and closes each loose regular
 * file or folder to group and others. The directory comes first: failing to create or read it
 * throws, while an entry that fails is passed over. The returned record tells the caller what
 * changed.
 */
#include "host/private_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "services/app_services.h"
#include "util/files.h"

namespace quelo {
namespace {

constexpr mode_t kOthersBits = 077;

// Clears the group and other bits of one entry; true when it changed.
bool Tighten(const std::string& path, const struct stat& info, mode_t mode) {
  // A mode already closed to others is kept, so 0500 stays 0500. A looser one is replaced, not
  // masked: a file at 0755 becomes 0600.
  if ((info.st_mode & kOthersBits) == 0) return false;
  if (::chmod(path.c_str(), mode) != 0) {
    AppServices::Log("Data directory: cannot make {} private ({})", path, std::generic_category().message(errno));
    return false;
  }
  return true;
}

}  // namespace

DataDirectoryRepair SecureDataDirectory(const std::string& path) {
  DataDirectoryRepair repair;
  files::EnsureDirectory(path, 0700);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  if (Tighten(path, info, 0700)) {
    repair.directory_was_open = true;
    repair.previous_mode = info.st_mode & 07777;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(path.c_str()), &::closedir);
  if (!directory) return repair;
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string entry_path = files::Join(path, name);
    struct stat entry_info {};
    // lstat describes a link itself, which fails both type tests below, so chmod never follows it
    // to its target.
    if (::lstat(entry_path.c_str(), &entry_info) != 0) continue;
    if (S_ISREG(entry_info.st_mode) && Tighten(entry_path, entry_info, 0600)) ++repair.entries_tightened;
    if (S_ISDIR(entry_info.st_mode) && Tighten(entry_path, entry_info, 0700)) ++repair.entries_tightened;
  }
  return repair;
}

}  // namespace quelo
