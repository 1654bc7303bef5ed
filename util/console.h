#pragma once
// Diagnostic lines on standard output (optional steps that failed and were
// skipped, backups written): each is flushed at once, so the lines show in
// order in a terminal even when the program ends abruptly. Errors that
// matter to the user go to the app log (AppServices::Log) instead.

#include <fmt/format.h>

#include <cstdio>
#include <utility>

namespace quelo {

// Writes the format (a text with its own line break, checked at compile
// time) with the arguments put in, then flushes:
// ConsoleLine("Recall: link expansion failed: {}\n", e.what()).
template <typename... Args>
void ConsoleLine(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, format, std::forward<Args>(args)...);
  std::fflush(stdout);
}

}  // namespace quelo
