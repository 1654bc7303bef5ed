#pragma once
// SpooledBody: a request body that may be large (an upload). Its first
// kMemoryLimit bytes stay in memory; a body that grows past them moves to
// a private anonymous file, so a large upload does not stay in the
// process's heap. The file has no name (O_TMPFILE in the temporary
// directory, mode 0600), so no other user or program can open it and
// nothing is left behind after a crash; once complete it is mapped
// read-only. The mapping and the file go away with the object. A small
// body (a text note) costs no file, write, map or unmap.
//
// Not thread-safe while being written; Bytes() may be read from any
// thread once Finish() returned.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace quelo::http {

class SpooledBody {
 public:
  // Bodies up to this size are kept in memory.
  static constexpr std::size_t kMemoryLimit = 64 * 1024;

  SpooledBody() = default;
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  // Appends bytes; throws std::system_error when the file cannot be
  // created or written.
  void Append(std::string_view bytes);
  // Maps what was written to the file; throws std::system_error when it
  // cannot.
  void Finish();

  std::size_t size() const { return size_; }
  // Whether the body moved to the file.
  bool InFile() const { return static_cast<bool>(fd_); }
  // The whole body; empty before Finish.
  std::string_view Bytes() const;

 private:
  void WriteToFile(std::string_view bytes);

  std::string memory_;  // the body while it is small
  UniqueFd fd_;
  std::size_t size_ = 0;
  bool finished_ = false;
  void* map_ = nullptr;
};

}  // namespace quelo::http
