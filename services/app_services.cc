/*
 * Keeps the process-wide data directory and settings snapshot, and empties the service slots.
 * Settings writers take the writer lock first and the slot lock inside it, the latter just long
 * enough to copy or swap the pointer. Readers of the settings take the slot lock alone, so they do
 * not wait for a slow change or save.
 */
#include "services/app_services.h"

namespace quelo {
namespace {

// Built on the first call, so static initialisers elsewhere can use it in any order.
std::mutex& DirectoryLock() {
  static std::mutex lock;
  return lock;
}

std::string& DirectoryValue() {
  static std::string directory;
  return directory;
}

std::mutex& SettingsSlotLock() {
  static std::mutex lock;
  return lock;
}

// Held for a whole copy-change-publish (and save) sequence.
std::mutex& SettingsWriterLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const AppSettings>& SettingsValue() {
  static std::shared_ptr<const AppSettings> value = std::make_shared<const AppSettings>();
  return value;
}

void PublishSettings(std::shared_ptr<const AppSettings> settings) {
  if (!settings) settings = std::make_shared<const AppSettings>();
  std::lock_guard lock(SettingsSlotLock());
  SettingsValue() = std::move(settings);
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

std::shared_ptr<const AppSettings> AppServices::Settings() {
  std::lock_guard lock(SettingsSlotLock());
  return SettingsValue();
}

void AppServices::SetSettings(std::shared_ptr<const AppSettings> settings) {
  std::lock_guard writer(SettingsWriterLock());
  PublishSettings(std::move(settings));
}

std::shared_ptr<const AppSettings> AppServices::UpdateSettings(const std::function<void(AppSettings&)>& change) {
  std::lock_guard writer(SettingsWriterLock());
  auto next = std::make_shared<AppSettings>(*Settings());
  // Runs with the writer lock held, which is not recursive: the change must not call SetSettings,
  // UpdateSettings or WithPublishedSettings. Calling Settings is fine and gives the old snapshot.
  change(*next);
  PublishSettings(next);
  return next;
}

void AppServices::WithPublishedSettings(const std::function<void(const AppSettings&)>& use) {
  std::lock_guard writer(SettingsWriterLock());
  use(*Settings());
}

void AppServices::ClearServices() {
  capture_.Set(nullptr);
  recall_.Set(nullptr);
  sync_.Set(nullptr);
  scheduler_.Set(nullptr);
  api_.Set(nullptr);
  worker_.Set(nullptr);
}

}  // namespace quelo
