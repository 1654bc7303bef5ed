#pragma once
// File helpers: atomic replacement (temp file, fsync, rename, directory
// fsync), whole-file reads, and moving a damaged file aside.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.h"

namespace quelo::files {

// A file replaced atomically from pieces: a temp file beside the target,
// created exclusively with the mode, gets the appended bytes; Commit fsyncs
// it, renames it over the target and fsyncs the directory. Without a
// completed Commit the temp file is removed and the target stays as it
// was. Failures throw std::system_error. Not thread-safe.
class AtomicWriter {
 public:
  explicit AtomicWriter(std::string path, mode_t mode = 0600);
  ~AtomicWriter();
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;

  void Append(std::string_view bytes);
  // With `flush` false, nothing is fsynced: readers still see the old or
  // the new file, but after a crash of the machine it may hold either.
  void Commit(bool flush = true);

 private:
  std::string path_;
  std::string temp_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Writes the bytes to a new temp file beside path (created exclusively with
// the mode), fsyncs it, renames it over path and fsyncs the directory.
// Readers see the old or the new file, never a torn one. Throws
// std::system_error on failure and leaves no temp file behind.
void WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0600);
// The same without the fsyncs, for files rebuilt at start (hand-overs to
// other programs): never torn, but not durable.
void WriteAtomicUnflushed(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Creates the file exclusively with the mode, writes the bytes and fsyncs
// it (no rename: the caller names it later). Throws std::system_error and
// leaves no file behind on failure.
void WriteNew(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// A new temp name beside path, as WriteAtomic uses: path + ".tmp-" + 12
// random hex digits.
std::string TempPathFor(const std::string& path);
// For a file name of that form, the name it stands for; else none.
std::optional<std::string> TempTarget(std::string_view file_name);
// The names of the temp files (TempTarget gives a name) directly in the
// directory; none when it cannot be read.
std::vector<std::string> ListTempFiles(const std::string& directory);
// Removes those temp files (only those whose TempTarget is `target`, when
// given): what an interrupted write left. The names removed.
std::vector<std::string> RemoveTempFiles(const std::string& directory,
                                         std::optional<std::string_view> target = std::nullopt);

// fsyncs the directory, so a rename or unlink in it is on disk.
void SyncDirectory(const std::string& directory);

// The user's private runtime directory ($XDG_RUNTIME_DIR when it is an
// absolute path), else the temporary directory.
std::string RuntimeDirectory();
// A new directory under parent, mode 0700, named prefix + six random
// characters that no existing entry has (mkdtemp). Its path; throws
// std::system_error.
std::string CreatePrivateDirectory(const std::string& parent, std::string_view prefix);

// The whole file, or none when it cannot be opened or read, or is not a
// regular file (nothing here can block on a FIFO or a device).
std::optional<std::string> Read(const std::string& path);

// Why a file was not read.
enum class ReadFailure { kNone, kMissing, kNotRegular, kTooLarge, kUnreadable };

struct ReadOutcome {
  std::optional<std::string> bytes;  // set when read
  ReadFailure failure = ReadFailure::kNone;
  int error = 0;  // the errno of kUnreadable
  // Why it was not read, as the end of a sentence naming the file: "is
  // not a regular file", "is too large", "cannot be read (...)".
  std::string Why() const;
};

// Opens a file for reading without ever blocking on it (O_NONBLOCK, taken
// off again once it is known to be a regular file); a FIFO, device,
// socket or directory is refused with kNotRegular and opened by no one.
// The descriptor, or -1 and the failure.
UniqueFd OpenRegular(const std::string& path, ReadFailure& failure, int& error);

// Why the file cannot be opened for reading, as the end of a sentence
// naming it ("is not a regular file", "cannot be read (...)"); "opens
// but cannot be mapped" when it opens (only a mapping of it can fail).
std::string WhyUnreadable(const std::string& path);

// The rest of an open file, at most `limit` bytes (kTooLarge past them).
ReadOutcome ReadFrom(int fd, std::size_t limit);

// A file of the data folder read whole: a regular file of at most `limit`
// bytes (a limit no real file of its kind reaches), opened with
// OpenRegular.
ReadOutcome ReadRegular(const std::string& path, std::size_t limit);

// The most a small record of the data folder (a session, a mark, an id, a
// journal: a few fields) can hold; no real one comes near it.
inline constexpr std::size_t kSmallRecordLimit = std::size_t{1} << 20;

// A file of the data folder read whole, as ReadRegular reads it. A regular
// file past the limit is moved aside unread, with one log line naming it,
// why and where it went, so the next start does not meet it again.
ReadOutcome ReadDataFile(const std::string& path, std::size_t limit = kSmallRecordLimit);

// True when the file system holding the path has no room left for this
// user (under 1 MiB); false when it cannot be asked.
bool IsOutOfSpace(const std::string& path);

// Creates the directory and its parents (mode for new ones); throws on failure.
void EnsureDirectory(const std::string& path, mode_t mode = 0700);

// Renames path to "<path>.<reason>-<UTC stamp>" and returns the new name,
// or none when the rename failed.
std::optional<std::string> MoveAside(const std::string& path, std::string_view reason = "damaged");

bool Exists(const std::string& path);

// path + "/" + name without doubling the separator.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace quelo::files
