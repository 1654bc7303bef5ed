#include "util/app_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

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

}  // namespace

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
    line.append(message);
    line.push_back('\n');
    std::lock_guard lock(WriteLock());
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return;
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
