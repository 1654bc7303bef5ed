#pragma once
// SpooledBody: a request body written to a private anonymous file instead
// of memory, so a large upload does not stay in the process's heap. The
// file has no name (O_TMPFILE in the temporary directory, mode 0600), so
// no other user or program can open it and nothing is left behind after a
// crash. Once complete it is mapped read-only; the mapping and the file
// go away with the object.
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
  // Creates the file; throws std::system_error when it cannot.
  SpooledBody();
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  // Appends bytes; throws std::system_error on a write failure.
  void Append(std::string_view bytes);
  // Maps what was written; throws std::system_error when it cannot.
  void Finish();

  std::size_t size() const { return size_; }
  // The whole body; empty before Finish.
  std::string_view Bytes() const { return {static_cast<const char*>(map_), map_ ? size_ : 0}; }

 private:
  UniqueFd fd_;
  std::size_t size_ = 0;
  void* map_ = nullptr;
};

}  // namespace quelo::http
