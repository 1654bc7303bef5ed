#pragma once
// DataFolderLock: one program per data folder. An exclusive flock on a
// lock file inside the folder, taken before anything in the folder is
// opened and held until the process ends (the kernel drops it with the
// descriptor, also when the process dies). Two programs on one folder would
// overwrite each other's vector files, settings and activity list.
//
// Thread-safety: an owned handle; not shared.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quelo {

class DataFolderLock {
 public:
  static constexpr std::string_view FileName = ".quelo.lock";

  // The one name of a data folder, whatever spelling reached it: creates
  // the folder (private) when missing and answers its canonical path
  // (absolute, no "." or "..", symbolic links resolved). The lock, the
  // window's instance and start-up all use this name, so every spelling of
  // one folder meets the same running program. Throws std::system_error or
  // std::filesystem::filesystem_error when the folder cannot be made or
  // resolved.
  static std::string CanonicalFolder(const std::string& folder);

  // Creates the folder (private) when missing and takes the lock, trying
  // again until `wait` has passed. None when another process holds it;
  // throws std::system_error when the folder or the file cannot be made.
  static std::optional<DataFolderLock> TryAcquire(const std::string& folder,
                                                  std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  DataFolderLock(DataFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quelo
