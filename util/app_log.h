#pragma once
// The app log file: one line per call, "[<local time>] <message>", appended
// under one lock. Whatever a message holds stays on its line: its control
// characters are written as escapes (see OneLine), so no value logged (a
// file name, a peer's text) can end the line or forge another.
// AppServices::Log is the name the rest of the system calls; this is the
// implementation it forwards to, kept in the base library so base code
// (the pool, the scheduler) can log too.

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
  // Never throws; a line that cannot be written is lost. Never blocks on
  // what is in the file's place: a FIFO, device or other file that is not
  // a regular file is not written (and said once on the error output).
  static void Write(std::string_view message) noexcept;
  // The message as Write puts it in the file: invalid UTF-8 replaced, and
  // each control character (C0, DEL, C1) and Unicode line or paragraph
  // separator written as an escape: \n, \r, \t, \xHH or \u{HHHH}. A
  // backslash stays as it is, so text escaped before reads the same.
  static std::string OneLine(std::string_view message);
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
