/*
 * Wraps an exclusive flock in a movable handle: TryAcquire opens the file and polls for the lock,
 * and closing the descriptor releases it. A descriptor of -1 marks a handle that owns nothing. The
 * lock file is left in place, so its presence does not mean a program is running.
 */
#include "host/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "util/files.h"

namespace quelo {

std::string DataFolderLock::CanonicalFolder(const std::string& folder) {
  files::EnsureDirectory(folder, 0700);
  return std::filesystem::canonical(folder).string();
}

std::optional<DataFolderLock> DataFolderLock::TryAcquire(const std::string& folder, std::chrono::milliseconds wait) {
  files::EnsureDirectory(folder, 0700);
  const std::string path = files::Join(folder, std::string(FileName));
  // Close-on-exec: an opened browser or helper never inherits the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DataFolderLock(fd);
    // Saved at once, because the close below may overwrite errno.
    const int error = errno;
    if (error == EINTR) continue;
    // The deadline is checked only after a failed try, so a wait of 0 still tries once; 120 ms
    // gives tries at about 0, 50, 100 and 150 ms.
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      if (error == EWOULDBLOCK) return std::nullopt;
      throw std::system_error(error, std::generic_category(), "cannot lock " + path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quelo
