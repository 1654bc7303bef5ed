#include "services/app_services.h"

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

void AppServices::ResetServicesForTesting() {
  capture_.Set(nullptr);
  recall_.Set(nullptr);
  recall_cache_.Set(nullptr);
  sync_.Set(nullptr);
  sync_requests_.Set(nullptr);
  scheduler_.Set(nullptr);
  scheduler_requests_.Set(nullptr);
  api_.Set(nullptr);
  worker_.Set(nullptr);
}

}  // namespace quelo
