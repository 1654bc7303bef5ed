#pragma once
// The app log file: one line per call, "[<local time>] <message>", appended
// under one lock. AppServices::Log is the name the rest of the system
// calls; this is the implementation it forwards to, kept in the base
// library so base code (the pool, the scheduler) can log too.

#include <string>
#include <string_view>

namespace quelo {

class AppLog {
 public:
  AppLog() = delete;
  static std::string Path();
  // Empty path: every Write is dropped without touching the file system.
  static void SetPath(std::string path);
  // Never throws; a line that cannot be written is lost.
  static void Write(std::string_view message) noexcept;
};

}  // namespace quelo
