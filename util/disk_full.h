#pragma once
// Tells a failure caused by a full disk (or an exhausted quota) from other
// failures: SQLite's full error, an SQLite I/O error whose system cause was
// ENOSPC or EDQUOT, and a file operation that failed with one of those.
// Callers answer it with their own "disk full" message. Any thread.

#include <cerrno>
#include <exception>
#include <system_error>

#include "util/sqlite.h"

namespace quelo {

inline bool IsNoSpaceErrno(int error) { return error == ENOSPC || error == EDQUOT; }

inline bool IsDiskFull(const std::exception& failure) {
  if (const auto* sql_error = dynamic_cast<const sql::Error*>(&failure)) {
    const int primary = sql_error->code() & 0xFF;
    return primary == SQLITE_FULL || (primary == SQLITE_IOERR && IsNoSpaceErrno(sql_error->system_errno()));
  }
  if (const auto* system_error = dynamic_cast<const std::system_error*>(&failure)) {
    const std::error_code& code = system_error->code();
    return (code.category() == std::generic_category() || code.category() == std::system_category()) &&
           IsNoSpaceErrno(code.value());
  }
  return false;
}

}  // namespace quelo
