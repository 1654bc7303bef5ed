/*
 * Collects a body in memory_ and moves it to an unnamed file once it would pass kMemoryLimit. A
 * set fd_ marks that move, and from then on all bytes go to the file, while size_ counts them in
 * either place. The order is Append as often as needed, then Finish, then Bytes.
 */
#include "http/spooled_body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quelo::http {
namespace {

[[noreturn]] void ThrowErrno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// An unnamed file in the temporary directory; where the file system has
// no unnamed files, a named one in a new private folder, unlinked at once.
UniqueFd CreateAnonymousFile() {
  std::error_code ignored;
  const std::string directory = std::filesystem::temp_directory_path(ignored).string();
  const std::string base = directory.empty() ? std::string("/tmp") : directory;
  UniqueFd fd(::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string folder = base + "/quelo-body-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) ThrowErrno(errno, "cannot create the body folder");
  const std::string path = folder + "/body";
  fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Saved first, because unlink and rmdir may overwrite errno. The open descriptor keeps the file
  // usable after its name is gone.
  const int error = errno;
  ::unlink(path.c_str());
  ::rmdir(folder.c_str());
  if (!fd) ThrowErrno(error, "cannot create the body file");
  return fd;
}

}  // namespace

SpooledBody::~SpooledBody() {
  if (map_ != nullptr) ::munmap(map_, size_);
}

void SpooledBody::Append(std::string_view bytes) {
  if (!fd_ && size_ + bytes.size() <= kMemoryLimit) {
    memory_.append(bytes);
    size_ += bytes.size();
    return;
  }
  if (!fd_) {
    // Past the limit: what was kept moves to the file first.
    fd_ = CreateAnonymousFile();
    const std::string kept = std::move(memory_);
    memory_ = std::string();
    // WriteToFile counts the kept bytes again. With 60000 kept and 10000 new, size_ goes from 0 to
    // 60000 and then to 70000.
    size_ = 0;
    WriteToFile(kept);
  }
  WriteToFile(bytes);
}

void SpooledBody::WriteToFile(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ThrowErrno(n < 0 ? errno : EIO, "cannot write the body file");
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::size_t>(n);
  }
}

void SpooledBody::Finish() {
  if (finished_) return;
  if (fd_ && size_ > 0) {
    // Nothing may be appended after this, since Bytes and the destructor use size_ as the length
    // of the mapping.
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (map == MAP_FAILED) ThrowErrno(errno, "cannot map the body file");
    map_ = map;
  }
  finished_ = true;
}

std::string_view SpooledBody::Bytes() const {
  if (!finished_) return {};
  if (!fd_) return memory_;
  return {static_cast<const char*>(map_), map_ ? size_ : 0};
}

}  // namespace quelo::http
