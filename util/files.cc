/*
 * Reads, writes and replaces files through POSIX calls, with descriptors held by UniqueFd so that
 * early returns and exceptions close them. Replacement goes through a uniquely named temp file in
 * the target's directory: bytes are appended, then flushed, closed and renamed, in that order.
 * Names of leftover temp files can be recognised and mapped back to their targets for cleanup.
 * Reading opens without blocking, checks the opened descriptor rather than the path, then reads up
 * to a limit. Write failures throw with the errno; read failures come back as values.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <filesystem>
#include <system_error>

#include "util/app_log.h"
#include "util/crypto.h"
#include "util/unique_fd.h"
#include "util/utc_time.h"

namespace quelo::files {
namespace {

// Call it straight after the failed system call, while errno still belongs to that call.
[[noreturn]] void ThrowErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// "/x/a" gives "/x", "/a" gives "/" and "a" gives ".", so the result can be opened as a directory.
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempSuffixDigits = 12;

std::string TempPathFor(const std::string& path) {
  // Each random byte gives two digits, so 6 bytes are drawn for 12. Staying in the target's
  // directory keeps the later rename within one file system.
  return path + std::string(kTempMarker) + crypto::HexLower(crypto::RandomBytes(kTempSuffixDigits / 2));
}

std::optional<std::string> TempTarget(std::string_view file_name) {
  // At least one character must stand before the marker: 5 + 12 = 17 characters are too few, 18
  // can match.
  if (file_name.size() <= kTempMarker.size() + kTempSuffixDigits) return std::nullopt;
  // Counted from the end, so a target may itself contain the marker. "a.txt.tmp-0123456789ab" has
  // 22 characters: the marker starts at 22 - 12 - 5 = 5, leaving "a.txt".
  const std::size_t marker = file_name.size() - kTempSuffixDigits - kTempMarker.size();
  if (file_name.substr(marker, kTempMarker.size()) != kTempMarker) return std::nullopt;
  for (const char c : file_name.substr(marker + kTempMarker.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(file_name.substr(0, marker));
}

std::vector<std::string> ListTempFiles(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw: a directory that cannot be opened gives an empty list, and
  // a failed step ends the walk with the names found so far.
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (TempTarget(name) && it->is_regular_file(ec)) names.push_back(std::move(name));
  }
  return names;
}

// It cannot tell an abandoned temp file from one still being written, whose rename would then
// fail, so call it when no such write is running.
std::vector<std::string> RemoveTempFiles(const std::string& directory, std::optional<std::string_view> target) {
  std::vector<std::string> removed;
  for (std::string& name : ListTempFiles(directory)) {
    if (target && TempTarget(name) != *target) continue;
    // A file that cannot be removed is left out of the result without an error.
    if (std::remove(Join(directory, name).c_str()) == 0) removed.push_back(std::move(name));
  }
  return removed;
}

void SyncDirectory(const std::string& directory) {
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: a failure to open or flush the directory is not reported to the caller.
  if (dir.get() >= 0) ::fsync(dir.get());
}

std::string RuntimeDirectory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') return runtime;
  std::error_code ignored;
  const std::string temp = std::filesystem::temp_directory_path(ignored).string();
  return temp.empty() ? std::string("/tmp") : temp;
}

std::string CreatePrivateDirectory(const std::string& parent, std::string_view prefix) {
  std::string pattern = Join(parent, std::string(prefix) + "XXXXXX");
  // mkdtemp overwrites the six X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) ThrowErrno("cannot create a folder in " + parent);
  return pattern;
}

namespace {

// A new file (never an existing one) with exactly the given mode.
UniqueFd CreateNew(const std::string& path, mode_t mode) {
  // O_EXCL makes an existing name, even a dangling link, an error instead of opening it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) ThrowErrno("cannot create " + path);
  ::fchmod(fd.get(), mode);  // the umask may have narrowed or widened it
  return fd;
}

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot write " + path);
    }
    // write may take only part of the bytes; the rest goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void WriteNew(const std::string& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd = CreateNew(path, mode);
  // The file is created before the try, so when the name is already taken the existing file is not
  // unlinked.
  try {
    WriteAll(fd.get(), bytes, path);
    if (::fsync(fd.get()) != 0) ThrowErrno("cannot flush " + path);
    // release() comes first, so the descriptor is not closed a second time when close reports an
    // error.
    if (::close(fd.release()) != 0) ThrowErrno("cannot close " + path);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

// Members are set in declaration order: temp_ is built from path_, since path has been moved from
// by then. If creating the file throws, the destructor does not run, and there is nothing to
// remove.
AtomicWriter::AtomicWriter(std::string path, mode_t mode)
    : path_(std::move(path)), temp_(TempPathFor(path_)), fd_(CreateNew(temp_, mode)) {}

AtomicWriter::~AtomicWriter() {
  if (!committed_) ::unlink(temp_.c_str());
}

void AtomicWriter::Append(std::string_view bytes) { WriteAll(fd_.get(), bytes, temp_); }

void AtomicWriter::Commit(bool flush) {
  // The data must be on disk before the rename; otherwise a crash could leave the new name on an
  // incomplete file.
  if (flush && ::fsync(fd_.get()) != 0) ThrowErrno("cannot flush " + temp_);
  // The descriptor is gone from here on, so nothing can be appended after Commit, even a failed
  // one.
  if (::close(fd_.release()) != 0) ThrowErrno("cannot close " + temp_);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) ThrowErrno("cannot replace " + path_);
  // Once renamed, the temp name no longer exists, so the destructor has nothing to unlink.
  committed_ = true;
  if (flush) SyncDirectory(DirectoryOf(path_));
}

void WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  // If Append or Commit throws, leaving the scope removes the temp file.
  AtomicWriter file(path, mode);
  file.Append(bytes);
  file.Commit();
}

void WriteAtomicUnflushed(const std::string& path, std::string_view bytes, mode_t mode) {
  AtomicWriter file(path, mode);
  file.Append(bytes);
  file.Commit(/*flush=*/false);
}

UniqueFd OpenRegular(const std::string& path, ReadFailure& failure, int& error) {
  failure = ReadFailure::kNone;
  error = 0;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer, and a device may wait for anything.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    error = errno;
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist and
    // counts as missing.
    failure = error == ENOENT || error == ENOTDIR ? ReadFailure::kMissing
              : error == ENXIO                   ? ReadFailure::kNotRegular  // a socket
                                                 : ReadFailure::kUnreadable;
    return UniqueFd(-1);
  }
  struct stat st;
  // Asks about the descriptor, so the answer holds for what was opened even if the path is
  // replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    error = errno;
    failure = ReadFailure::kUnreadable;
    return UniqueFd(-1);
  }
  if (!S_ISREG(st.st_mode)) {
    failure = ReadFailure::kNotRegular;
    return UniqueFd(-1);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string WhyUnreadable(const std::string& path) {
  ReadOutcome outcome;
  const UniqueFd fd = OpenRegular(path, outcome.failure, outcome.error);
  // Opens the file anew, so it describes the file as it is now, not at the time of the earlier
  // failure.
  return fd ? "opens but cannot be mapped" : outcome.Why();
}

ReadOutcome ReadFrom(int fd, std::size_t limit) {
  ReadOutcome outcome;
  std::string out;
  struct stat st;
  // The size is only a hint for an early refusal and for reserving memory. A file reporting 0, or
  // one that grows, is still measured by the loop.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > limit) {
      outcome.failure = ReadFailure::kTooLarge;
      return outcome;
    }
    out.reserve(static_cast<std::size_t>(size));
  }
  char buffer[65536];
  while (true) {
    // Asks for up to one byte more than the limit allows: with a limit of 10 and 10 bytes read,
    // room is 1, and getting that byte proves the file too large. Room is thus at least 1, so a
    // read of 0 means the end.
    const std::size_t room = std::min<std::size_t>(sizeof buffer, limit - out.size() + 1);
    const ssize_t n = ::read(fd, buffer, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome.failure = ReadFailure::kUnreadable;
      outcome.error = errno;
      return outcome;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      outcome.failure = ReadFailure::kTooLarge;
      return outcome;
    }
  }
  // Set only after the end was reached; a failure part way returns no partial bytes.
  outcome.bytes = std::move(out);
  return outcome;
}

std::string ReadOutcome::Why() const {
  switch (failure) {
    case ReadFailure::kNone: return "was read";
    case ReadFailure::kMissing: return "is missing";
    case ReadFailure::kNotRegular: return "is not a regular file";
    case ReadFailure::kTooLarge: return "is too large";
    case ReadFailure::kUnreadable: break;
  }
  return "cannot be read (" + std::string(std::strerror(error)) + ")";
}

ReadOutcome ReadRegular(const std::string& path, std::size_t limit) {
  ReadOutcome outcome;
  UniqueFd fd = OpenRegular(path, outcome.failure, outcome.error);
  if (fd.get() < 0) return outcome;
  return ReadFrom(fd.get(), limit);
}

ReadOutcome ReadDataFile(const std::string& path, std::size_t limit) {
  ReadOutcome outcome = ReadRegular(path, limit);
  // Other failures leave the file where it is; only an oversized one is moved.
  if (outcome.failure != ReadFailure::kTooLarge) return outcome;
  if (const auto aside = MoveAside(path)) {
    AppLog::Write("{} {} (over {} bytes); it was moved to {}", path, outcome.Why(), limit, *aside);
  } else {
    AppLog::Write("{} {} (over {} bytes), and it could not be moved aside", path, outcome.Why(), limit);
  }
  return outcome;
}

std::optional<std::string> Read(const std::string& path) {
  ReadFailure failure;
  int error;
  UniqueFd fd = OpenRegular(path, failure, error);
  if (fd.get() < 0) return std::nullopt;
  // One below the maximum, because ReadFrom adds 1 to the limit: the maximum itself would wrap to
  // 0 and make every file look empty.
  return ReadFrom(fd.get(), std::numeric_limits<std::size_t>::max() - 1).bytes;
}

bool IsOutOfSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return false;
  // Root may also take the blocks kept back for it.
  const uint64_t blocks = ::geteuid() == 0 ? st.f_bfree : st.f_bavail;
  // With 4096-byte blocks, 255 free ones count as full and 256, exactly 1 MiB, do not.
  return blocks * st.f_frsize < (uint64_t{1} << 20);
}

void EnsureDirectory(const std::string& path, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b" when no further
    // slash is found.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST is passed over even if the entry is a file; the next mkdir below it fails, or the
    // check after the loop catches it.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) ThrowErrno("cannot create " + partial);
  }
  if (!std::filesystem::is_directory(path, ec)) {
    // A link whose folder is missing is not "not a directory": say where it points.
    struct stat st;
    // lstat looks at the link itself while Exists follows it, so both together pick out a dangling
    // link.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !Exists(path)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(path, link_ec).string();
      throw std::system_error(ENOENT, std::generic_category(),
                              path + " is a link to " + (link_ec ? std::string("a folder") : target) +
                                  ", which does not exist");
    }
    throw std::system_error(ENOTDIR, std::generic_category(), "not a directory: " + path);
  }
}

// The new name stays in the same directory, so the rename needs no copying. The colons of the time
// become dashes.
std::optional<std::string> MoveAside(const std::string& path, std::string_view reason) {
  std::string stamp = UtcTime::Now().ToText();
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  const std::string target = path + "." + std::string(reason) + "-" + stamp;
  if (::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
  return target;
}

// Follows links, so a dangling one gives false, as does a path that stat may not reach.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Leading slashes of the name are dropped, so it stays below dir: "/a/" and "/b" give "/a/b". An
// empty dir adds no slash, so "" and "/b" give the relative "b".
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out.append(name);
  return out;
}

}  // namespace quelo::files
