#pragma once
// A small file system for one test: a tmpfs of the given size mounted on a
// folder (which must exist), so writes fail with ENOSPC for real once it
// is full. Mounting needs the right to mount (root, or CAP_SYS_ADMIN);
// where the test has none, mounted() is false and the test skips. The
// destructor unmounts it (lazily, should a file still be open).

#include <sys/mount.h>

#include <cerrno>
#include <string>

namespace quelo::testing {

class SmallFilesystem {
 public:
  SmallFilesystem(std::string folder, std::size_t bytes) : folder_(std::move(folder)) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  // Why it could not be mounted (an errno value), for the skip message.
  int error() const { return error_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  int error_ = 0;
};

}  // namespace quelo::testing
