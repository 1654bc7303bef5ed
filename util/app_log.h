#pragma once
// The app log file: one line per call, "[<local time>] <message>", appended
// under one lock. AppServices::Log is the name the rest of the system
// calls; this is the implementation it forwards to, kept in the base
// library so base code (the pool, the scheduler) can log too.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace quelo {

class AppLog {
 public:
  AppLog() = delete;
  static std::string Path();
  // Empty path: every Write is dropped without touching the file system.
  static void SetPath(std::string path);
  // Never throws; a line that cannot be written is lost.
  static void Write(std::string_view message) noexcept;
  // Formats the line at the call site's checked format string, then writes
  // it: AppLog::Write("Pipeline {}: analysis dropped", id).
  template <typename Arg, typename... Args>
  static void Write(fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args) noexcept {
    try {
      Write(std::string_view(fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...)));
    } catch (...) {
      // A line that cannot be formatted is lost, like one that cannot be written.
    }
  }
};

}  // namespace quelo
