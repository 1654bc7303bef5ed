/*
 * Guards one process-wide data directory string with a mutex and hands out copies, so a reader
 * keeps its value when another thread sets a new one.
 */
#include "host/app_services.h"

namespace quelo {
namespace {

std::mutex& DirectoryLock() {
  static std::mutex lock;
  return lock;
}

std::string& DirectoryValue() {
  static std::string directory;
  return directory;
}

}  // namespace

std::string AppServices::DataDirectory() {
  std::lock_guard lock(DirectoryLock());
  return DirectoryValue();
}

void AppServices::SetDataDirectory(std::string directory) {
  std::lock_guard lock(DirectoryLock());
  DirectoryValue() = std::move(directory);
}

}  // namespace quelo
