#include "util/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <iterator>
#include <mutex>

#include "util/text.h"
#include "util/unique_fd.h"
#include "util/utc_time.h"

namespace quelo {
namespace {

std::mutex& PathLock() {
  static std::mutex lock;
  return lock;
}

std::string& PathValue() {
  static std::string path;
  return path;
}

// Serialises whole appends, so lines from different threads never mix.
std::mutex& WriteLock() {
  static std::mutex lock;
  return lock;
}

// The log path last refused as not a regular file (under WriteLock), so
// it is reported once.
std::string& RefusedPath() {
  static std::string path;
  return path;
}

// A character that could end the line, start a new one or disturb how a
// terminal shows it: the control characters (C0, DEL, C1) and the Unicode
// line and paragraph separators.
bool NeedsEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string AppLog::OneLine(std::string_view message) {
  bool plain = true;
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(message);
  std::string out;
  out.reserve(message.size() + 16);
  for (const char32_t c : text::CodePoints(text::SanitizeUtf8(message))) {
    if (!NeedsEscape(c)) {
      text::AppendUtf8(out, c);
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x80) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:04x}}}", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string AppLog::Path() {
  std::lock_guard lock(PathLock());
  return PathValue();
}

void AppLog::SetPath(std::string path) {
  std::lock_guard lock(PathLock());
  PathValue() = std::move(path);
}

void AppLog::Write(std::string_view message) noexcept {
  try {
    const std::string path = Path();
    if (path.empty()) return;
    const CivilTime t = UtcTime::Now().ToLocal();
    std::string line = fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] ", t.year, t.month, t.day, t.hour,
                                   t.minute, t.second, t.microsecond / 1000);
    // Values in the message (a file name, a server's text) come from
    // outside: escaped here, none can end the line or forge another.
    line.append(OneLine(message));
    line.push_back('\n');
    std::lock_guard lock(WriteLock());
    // Without blocking: a FIFO or a device in the log's place (opening one
    // for writing may wait for a reader for good) is refused unwritten,
    // said once on the error output.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    struct stat st;
    const bool regular = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (!regular) {
      struct stat entry;
      if ((fd || (::stat(path.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode))) && RefusedPath() != path) {
        RefusedPath() = path;
        std::fprintf(stderr, "quelo: the log file %s is not a regular file; nothing is logged there.\n",
                     OneLine(path).c_str());
      }
      return;
    }
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // The log must never fail its caller.
  }
}

}  // namespace quelo
