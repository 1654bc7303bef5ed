#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/crypto.h"
#include "util/unique_fd.h"
#include "util/utc_time.h"

namespace quelo::files {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

AtomicWriter::AtomicWriter(std::string path, mode_t mode)
    : path_(std::move(path)), temp_(path_ + ".tmp-" + crypto::HexLower(crypto::RandomBytes(6))) {
  fd_ = UniqueFd(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd_.get() < 0) ThrowErrno("cannot create " + temp_);
  ::fchmod(fd_.get(), mode);  // the umask may have narrowed or widened it
}

AtomicWriter::~AtomicWriter() {
  if (!committed_) ::unlink(temp_.c_str());
}

void AtomicWriter::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot write " + temp_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicWriter::Commit() {
  if (::fsync(fd_.get()) != 0) ThrowErrno("cannot flush " + temp_);
  if (::close(fd_.release()) != 0) ThrowErrno("cannot close " + temp_);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) ThrowErrno("cannot replace " + path_);
  committed_ = true;
  UniqueFd dir(::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

void WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  AtomicWriter file(path, mode);
  file.Append(bytes);
  file.Commit();
}

std::optional<std::string> Read(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void EnsureDirectory(const std::string& path, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) ThrowErrno("cannot create " + partial);
  }
  if (!std::filesystem::is_directory(path, ec)) {
    throw std::system_error(ENOTDIR, std::generic_category(), "not a directory: " + path);
  }
}

std::optional<std::string> MoveAside(const std::string& path) {
  std::string stamp = UtcTime::Now().ToText();
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  const std::string target = path + ".damaged-" + stamp;
  if (::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
  return target;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out.append(name);
  return out;
}

}  // namespace quelo::files
