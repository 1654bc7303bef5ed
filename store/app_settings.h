#pragma once
// SettingsFile: reading and writing the settings value (services/
// app_settings.h) in the data directory. Load reads the JSON settings file
// of the data directory, or, while there is none, an env file of KEY=VALUE
// lines; Save writes the file atomically with mode 0600, because it holds
// keys.
//
// Thread-safety: saves of the process are serialised; UpdateAndSave and
// SavePublished run under the settings writer lock of AppServices.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "services/app_settings.h"

namespace quelo {

// The settings file could not be read as a settings object.
class SettingsFormatError : public std::runtime_error {
 public:
  explicit SettingsFormatError(const std::string& message) : std::runtime_error(message) {}
};

class SettingsFile {
 public:
  SettingsFile() = delete;

  // The settings file of a data directory.
  static std::string SettingsPath(const std::string& data_directory);
  // The most a settings or env file may hold (a real one holds a few KiB):
  // a larger one is not read.
  static constexpr std::size_t MaxFileBytes = std::size_t{4} << 20;

  // Creates the directory when missing; reads the settings file, or while
  // there is none the env file; fills blank key, address and model texts
  // with their defaults. Never writes the settings file. A settings file
  // that cannot be read or parsed (not a regular file, larger than
  // MaxFileBytes, not a settings object) is moved aside (and logged, with
  // why) so that the next Save cannot destroy what it held; the defaults
  // are used. Nothing is opened in a way that can block.
  // Throws only when the directory cannot be created.
  static AppSettings Load(const std::string& data_directory);

  // Writes the value atomically (mode 0600) to the settings file, creating
  // the directory when missing. Saves of the process are serialised.
  // Throws std::system_error on failure.
  static void Save(const AppSettings& settings, const std::string& data_directory);

  // The save of the running program. Writes nothing unless the value
  // differs from what the program last read or wrote; never writes over a
  // file edited on disk since then: it reads the file again and writes
  // into it only the members the program changed. Returns the settings
  // now standing (the merged value after such an edit). A file edited on
  // disk that cannot be read is kept (logged) and SettingsFormatError
  // with ChangedOnDiskText is thrown.
  static AppSettings SaveChanges(const AppSettings& settings, const std::string& data_directory);
  static constexpr std::string_view ChangedOnDiskText =
      "The settings file was changed outside Quelo and cannot be read; it was left as it is.";

  // Applies the first env file found in the data directory, its parent or
  // its grandparent. A file that does not belong to the user running the
  // program, or that group or others may write, is ignored (and logged).
  static void ApplyEnvFile(AppSettings& settings, const std::string& data_directory);

  // The settings file format: indented JSON, members as declared.
  static std::string ToJsonText(const AppSettings& settings);
  // Strict reading of the settings file format. A JSON null document gives
  // the defaults. Throws SettingsFormatError on anything else that is not a
  // settings object.
  static AppSettings ParseJsonText(std::string_view text);

  // Copies the published settings, applies the change, saves the result to
  // the data directory (SaveChanges) and publishes it, all under the
  // settings writer lock, so two edits can neither lose each other nor reach the file in
  // the wrong order. When the save fails nothing is published and the
  // error reaches the caller.
  static std::shared_ptr<const AppSettings> UpdateAndSave(const std::string& data_directory,
                                                          const std::function<void(AppSettings&)>& change);

  // SaveChanges of the published snapshot under the same writer lock (the
  // host's save when the app leaves the foreground), so it can never write
  // an older value over a newer edit's file; the standing value is
  // published.
  static void SavePublished(const std::string& data_directory);
};

}  // namespace quelo
