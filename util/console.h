#pragma once
// Diagnostic lines on standard output (optional steps that failed and were
// skipped, backups written): each is flushed at once, so the lines show in
// order in a terminal even when the program ends abruptly. Errors that
// matter to the user go to the app log (AppServices::Log) instead.

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

namespace quelo {

// Writes the format (a text with its own line break) with the arguments
// put in, then flushes.
template <typename... Args>
void ConsoleLine(std::string_view format, const Args&... args) {
  fmt::print(stdout, fmt::runtime(format), args...);
  std::fflush(stdout);
}

}  // namespace quelo
