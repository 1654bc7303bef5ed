/*
 * Builds a snapshot in one forward pass over a temp file and holds the byte helpers for it. The
 * constructor writes the padded header, Append streams floats to the file while keeping the items
 * in memory, and Commit adds items and trailer, then renames the file into place. The descriptor
 * doubles as the state: once a failure or Drop empties it, later Append and Commit calls return at
 * once.
 */
#include "vectors/vector_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "services/app_services.h"
#include "util/files.h"

namespace quelo::vectors {

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Times become whole nanoseconds: 2 s and 5 ns give 2000000005.
  return FileStamp{static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                   static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void AppendBinaryString(std::string& out, std::string_view value) {
  AppendRaw(out, static_cast<uint32_t>(value.size()));
  out.append(value);
}

// The record's members to `out`, its floats to `floats` (the same string
// gives the journal's form, floats after the length).
void AppendBinaryRecord(std::string& out, std::string& floats, const std::optional<std::string>& id,
                        int32_t chunk_index, std::string_view text, const float* vector, std::size_t size,
                        const std::optional<std::string>& model, int32_t schema_version) {
  // Bit 0 says that an id follows, bit 1 a model: a record with both starts with 3.
  out.push_back(static_cast<char>((id ? 1 : 0) | (model ? 2 : 0)));
  if (id) AppendBinaryString(out, *id);
  AppendRaw(out, chunk_index);
  AppendBinaryString(out, text);
  if (model) AppendBinaryString(out, *model);
  AppendRaw(out, schema_version);
  // The length must be appended before the floats, since both strings may be the same one. The
  // inverse norm of the snapshot form is not written here.
  AppendRaw(out, static_cast<uint32_t>(size));
  if (size > 0) floats.append(reinterpret_cast<const char*>(vector), size * sizeof(float));
}

SnapshotWriter::SnapshotWriter(std::string path) : path_(std::move(path)), temp_(files::TempPathFor(path_)) {
  // O_EXCL makes the open fail when the temp name is taken, so an existing file is not
  // overwritten.
  fd_ = UniqueFd(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd_) {
    AppServices::Log("Vector index: cannot create the snapshot {}: {}", temp_, std::strerror(errno));
    return;
  }
  std::string header(kSnapshotFloatsBegin, '\0');
  header.replace(0, kSnapshotHeader.size(), kSnapshotHeader);
  Write(header);
}

void SnapshotWriter::Drop() {
  if (!fd_) return;
  fd_ = UniqueFd(-1);
  ::unlink(temp_.c_str());
}

void SnapshotWriter::Append(std::string_view items, std::string_view floats, std::size_t count) {
  if (!fd_) return;
  items_ += count;
  items_bytes_.append(items);
  floats_checksum_.Update(floats);
  floats_bytes_ += floats.size();
  Write(floats);
}

void SnapshotWriter::Commit(const std::string& json_path, std::optional<FileStamp> read) {
  if (!fd_) return;
  const std::optional<FileStamp> stamp = StampOf(json_path);
  // If the JSON file is gone or has changed since it was read, its present stamp would vouch for
  // contents the snapshot does not hold.
  if (!stamp || (read && *stamp != *read)) return Drop();
  PartedChecksum items_checksum;
  items_checksum.Update(items_bytes_);
  Write(items_bytes_);
  std::string trailer;
  AppendRaw(trailer, static_cast<uint64_t>(items_));
  // Offset of the items: 24 bytes of floats put it at 4096 + 24 = 4120.
  AppendRaw(trailer, static_cast<uint64_t>(kSnapshotFloatsBegin + floats_bytes_));
  AppendRaw(trailer, stamp->size);
  AppendRaw(trailer, stamp->modified_ns);
  AppendRaw(trailer, stamp->changed_ns);
  AppendRaw(trailer, stamp->device);
  AppendRaw(trailer, stamp->inode);
  AppendRaw(trailer, floats_checksum_.Finish());
  AppendRaw(trailer, items_checksum.Finish());
  trailer += kSnapshotEnd;
  Write(trailer);
  if (!fd_) return;
  // release() empties fd_, so the destructor's Drop leaves the renamed file alone. A failed close
  // can report a lost write, so it skips the rename.
  if (::close(fd_.release()) != 0 || ::rename(temp_.c_str(), path_.c_str()) != 0) {
    AppServices::Log("Vector index: cannot replace the snapshot {}: {}", path_, std::strerror(errno));
    ::unlink(temp_.c_str());
  }
}

void SnapshotWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = ::write(fd_.get(), bytes.data(), bytes.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      AppServices::Log("Vector index: writing the snapshot {} failed: {}", temp_, std::strerror(errno));
      return Drop();
    }
    bytes.remove_prefix(static_cast<std::size_t>(done));
  }
}

// Writes all bytes at the offset; throws std::system_error.
void WriteAllAt(int fd, std::string_view bytes, uint64_t offset, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t done = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO is reported for it.
    if (done <= 0) throw std::system_error(done < 0 ? errno : EIO, std::generic_category(), "cannot write " + path);
    bytes.remove_prefix(static_cast<std::size_t>(done));
    offset += static_cast<uint64_t>(done);
  }
}

// Reads exactly n bytes at the offset; false when it cannot.
bool ReadAllAt(int fd, char* out, std::size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before n bytes; `out` may then be partly filled.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace quelo::vectors
