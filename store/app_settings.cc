#include "store/app_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "services/app_services.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/url.h"

namespace quelo {
namespace {

// ---------------------------------------------------------------------------
// The member table: one row per stored property, in declared order. Saving,
// parsing and the tests all walk it, so the file's member order and names
// have one source.

using TextMember = std::string AppSettings::*;
using FlagMember = bool AppSettings::*;
using NumberMember = int32_t AppSettings::*;

struct Member {
  std::string_view name;
  std::variant<TextMember, FlagMember, NumberMember> field;
};

#define QUELO_SETTING(name) Member{#name, &AppSettings::name}

const std::array<Member, 33> kMembers = {
    QUELO_SETTING(ApiKey),
    QUELO_SETTING(ApiBaseUrl),
    QUELO_SETTING(ChatModel),
    QUELO_SETTING(EmbeddingModel),
    QUELO_SETTING(SpeechBaseUrl),
    QUELO_SETTING(SpeechApiKey),
    QUELO_SETTING(UseHostedService),
    QUELO_SETTING(CustomServerUrl),
    QUELO_SETTING(ServerUrl),
    QUELO_SETTING(AutoSync),
    QUELO_SETTING(SyncIntervalMinutes),
    QUELO_SETTING(VisionBaseUrl),
    QUELO_SETTING(VisionModel),
    QUELO_SETTING(VisionApiKey),
    QUELO_SETTING(RemindersEnabled),
    QUELO_SETTING(PromptExtraEnabled),
    QUELO_SETTING(PeriodicAnalysisEnabled),
    QUELO_SETTING(ReminderIntervalMinutes),
    QUELO_SETTING(ImportFolderPath),
    QUELO_SETTING(ImportFilePattern),
    QUELO_SETTING(ImportFolderFlag),
    QUELO_SETTING(DropFolderPath),
    QUELO_SETTING(DropFolderFlag),
    QUELO_SETTING(ImportIntervalMinutes),
    QUELO_SETTING(ImportFlag),
    QUELO_SETTING(TranscriptionModel),
    QUELO_SETTING(TranscriptionLanguage),
    QUELO_SETTING(ChunkSeconds),
    QUELO_SETTING(SummarySegmentInterval),
    QUELO_SETTING(SampleRate),
    QUELO_SETTING(RecorderReserved),
    QUELO_SETTING(MailApiKey),
    QUELO_SETTING(MailSender),
};

#undef QUELO_SETTING


// Settings members the env file can set, by key.
TextMember EnvTarget(std::string_view key) {
  if (key == AppSettings::EnvTokenKey) return &AppSettings::ApiKey;
  if (key == AppSettings::EnvModelKey) return &AppSettings::ChatModel;
  if (key == AppSettings::EnvBaseUrlKey) return &AppSettings::ApiBaseUrl;
  if (key == AppSettings::EnvMailSenderKey) return &AppSettings::MailSender;
  if (key == AppSettings::EnvMailKeyKey) return &AppSettings::MailApiKey;
  if (key == AppSettings::EnvOpenAiKeyKey) return &AppSettings::ApiKey;
  if (key == AppSettings::EnvReasoningModelKey) return &AppSettings::ChatModel;
  if (key == AppSettings::EnvOpenAiBaseUrlKey) return &AppSettings::ApiBaseUrl;
  if (key == AppSettings::EnvEmbeddingModelKey) return &AppSettings::EmbeddingModel;
  return nullptr;
}

void ApplyEnvLine(AppSettings& settings, std::string_view raw_line) {
  const std::string line = text::Trim(raw_line);
  if (line.empty() || line.front() == '#') return;
  const auto eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return;
  const std::string key = text::Trim(std::string_view(line).substr(0, eq));
  std::string_view value = std::string_view(line).substr(eq + 1);
  std::string trimmed = text::Trim(value);
  std::string_view v = trimmed;
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  if (TextMember target = EnvTarget(key)) settings.*target = std::string(v);
  if (key == AppSettings::EnvHostedServiceKey) {
    const std::string flag = text::ToLower(v);
    if (flag == "false" || flag == "0" || flag == "no" || flag == "off") settings.UseHostedService = false;
    if (flag == "true" || flag == "1" || flag == "yes" || flag == "on") settings.UseHostedService = true;
  }
}

// Reads the env file when it is a regular file of the effective user that
// neither group nor others may write. The checks run on the opened file,
// so the file cannot be swapped between check and read.
std::optional<std::string> ReadTrustedEnvFile(const std::string& path) {
  files::ReadFailure failure;
  int error;
  const UniqueFd fd = files::OpenRegular(path, failure, error);
  if (!fd) {
    if (failure == files::ReadFailure::kNotRegular) {
      AppServices::Log("Settings: env file ignored (not a regular file): {}", path);
    }
    return std::nullopt;
  }
  struct stat st;
  const bool trusted = ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!trusted) {
    AppServices::Log("Settings: env file ignored (not owned by this user, or writable by group or others): {}", path);
    return std::nullopt;
  }
  files::ReadOutcome read = files::ReadFrom(fd.get(), SettingsFile::MaxFileBytes);
  if (!read.bytes) AppServices::Log("Settings: env file ignored: {} {}", path, read.Why());
  return std::move(read.bytes);
}

std::mutex& SaveLock() {
  static std::mutex lock;
  return lock;
}

// What this process last read from, or wrote to, the settings file of a
// data directory: the file's bytes (none: there was no file) and the
// settings they gave. A save compares the file on disk with the bytes to
// see an edit made meanwhile, and the settings with its own value to know
// which members it changed.
struct FileRecord {
  std::optional<std::string> bytes;
  AppSettings value;
};

// Guarded by SaveLock.
std::map<std::string, FileRecord>& Records() {
  static auto* records = new std::map<std::string, FileRecord>();  // lives until exit
  return *records;
}

void FillDefaults(AppSettings& settings) {
  const std::pair<TextMember, std::string_view> checked[] = {
      {&AppSettings::ApiKey, AppSettings::DefaultApiKey},
      {&AppSettings::ApiBaseUrl, AppSettings::DefaultApiBaseUrl},
      {&AppSettings::ChatModel, AppSettings::DefaultChatModel},
      {&AppSettings::EmbeddingModel, AppSettings::DefaultEmbeddingModel},
      {&AppSettings::TranscriptionModel, AppSettings::DefaultTranscriptionModel},
  };
  for (const auto& [field, fallback] : checked) {
    if (text::IsBlank(settings.*field)) settings.*field = std::string(fallback);
  }
}

// The members whose values differ.
std::vector<const Member*> ChangedMembers(const AppSettings& before, const AppSettings& after) {
  std::vector<const Member*> changed;
  for (const Member& m : kMembers) {
    std::visit(
        [&](auto field) {
          if (before.*field != after.*field) changed.push_back(&m);
        },
        m.field);
  }
  return changed;
}

// Writes the bytes and records them; SaveLock held.
void WriteRecorded(const AppSettings& settings, const std::string& data_directory) {
  const std::string bytes = SettingsFile::ToJsonText(settings);
  files::EnsureDirectory(data_directory);
  files::WriteAtomic(SettingsFile::SettingsPath(data_directory), bytes, 0600);
  Records()[data_directory] = FileRecord{bytes, settings};
}

}  // namespace

// ---------------------------------------------------------------------------
// File format

std::string SettingsFile::ToJsonText(const AppSettings& settings) {
  json::OrderedJson out = json::OrderedJson::object();
  for (const Member& m : kMembers) {
    std::visit([&](auto field) { out[std::string(m.name)] = settings.*field; }, m.field);
  }
  return json::Indented(out);
}

AppSettings SettingsFile::ParseJsonText(std::string_view text) {
  json::Json doc;
  try {
    doc = json::Parse(text);
  } catch (const json::Json::exception& e) {
    throw SettingsFormatError(e.what());
  }
  AppSettings settings;
  if (doc.is_null()) return settings;
  if (!doc.is_object()) throw SettingsFormatError("the settings file does not hold a JSON object");
  for (const Member& m : kMembers) {
    const auto it = doc.find(std::string(m.name));
    if (it == doc.end()) continue;
    const json::Json& value = *it;
    const std::string name(m.name);
    if (const auto* text_field = std::get_if<TextMember>(&m.field)) {
      if (value.is_null()) {
        settings.*(*text_field) = *text_field == &AppSettings::ServerUrl ? std::string(AppSettings::DefaultServerUrl) : "";
      } else if (value.is_string()) {
        settings.*(*text_field) = value.get<std::string>();
      } else {
        throw SettingsFormatError(name + " must be a text");
      }
    } else if (const auto* flag_field = std::get_if<FlagMember>(&m.field)) {
      if (!value.is_boolean()) throw SettingsFormatError(name + " must be true or false");
      settings.*(*flag_field) = value.get<bool>();
    } else {
      const auto number_field = std::get<NumberMember>(m.field);
      if (!value.is_number_integer()) throw SettingsFormatError(name + " must be an integer");
      const bool fits = value.is_number_unsigned()
                            ? value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                            : value.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                  value.get<int64_t>() <= std::numeric_limits<int32_t>::max();
      if (!fits) throw SettingsFormatError(name + " is out of range");
      settings.*number_field = static_cast<int32_t>(value.get<int64_t>());
    }
  }
  return settings;
}

// ---------------------------------------------------------------------------
// Load and save

std::string SettingsFile::SettingsPath(const std::string& data_directory) {
  return files::Join(data_directory, AppSettings::SettingsFileName);
}

AppSettings SettingsFile::Load(const std::string& data_directory) {
  files::EnsureDirectory(data_directory);
  // Temp files of saves that a crash interrupted.
  for (const std::string& name : files::RemoveTempFiles(data_directory, AppSettings::SettingsFileName)) {
    AppServices::Log("Settings: removed {}, left by an interrupted save", name);
  }
  AppSettings settings;
  std::optional<std::string> recorded_bytes;
  const std::string path = SettingsPath(data_directory);
  if (files::Exists(path)) {
    // Never blocks (a FIFO is refused unopened) and never reads more than
    // a settings file can hold.
    files::ReadOutcome content = files::ReadRegular(path, SettingsFile::MaxFileBytes);
    std::string why = content.Why();
    bool read = false;
    if (content.bytes) {
      try {
        settings = ParseJsonText(*content.bytes);
        read = true;
        recorded_bytes = std::move(content.bytes);
      } catch (const SettingsFormatError&) {
        why = "is not a settings object";
      }
    }
    if (!read) {
      // Keep the user's keys: the next Save would otherwise replace them.
      if (const auto aside = files::MoveAside(path)) {
        AppServices::Log("Settings: the settings file {} {}; it was moved to {}", path, why, *aside);
      } else {
        AppServices::Log("Settings: the settings file {} {}, and it could not be moved aside", path, why);
      }
    }
  } else {
    try {
      ApplyEnvFile(settings, data_directory);
    } catch (const std::exception&) {
      // The lines applied so far stay.
    }
  }
  FillDefaults(settings);
  std::lock_guard lock(SaveLock());
  Records()[data_directory] = FileRecord{std::move(recorded_bytes), settings};
  return settings;
}

void SettingsFile::Save(const AppSettings& settings, const std::string& data_directory) {
  std::lock_guard lock(SaveLock());
  WriteRecorded(settings, data_directory);
}

AppSettings SettingsFile::SaveChanges(const AppSettings& settings, const std::string& data_directory) {
  std::lock_guard lock(SaveLock());
  const auto record = Records().find(data_directory);
  if (record == Records().end()) {
    // Never read by this process: the whole value is its own.
    WriteRecorded(settings, data_directory);
    return settings;
  }
  const std::vector<const Member*> changed = ChangedMembers(record->second.value, settings);
  if (changed.empty()) return settings;  // nothing of this process's own to write
  const std::string path = SettingsPath(data_directory);
  const std::optional<std::string> on_disk =
      files::Exists(path) ? files::ReadRegular(path, SettingsFile::MaxFileBytes).bytes : std::nullopt;
  if (on_disk == record->second.bytes || !on_disk) {
    WriteRecorded(settings, data_directory);
    return settings;
  }
  // Edited on disk since it was read: the edit stays, and only the members
  // this process changed are written into it.
  AppSettings merged;
  try {
    merged = ParseJsonText(*on_disk);
  } catch (const SettingsFormatError& e) {
    AppServices::Log("Settings: the settings file was changed on disk and cannot be read ({}); it is kept", e.what());
    throw SettingsFormatError(std::string(ChangedOnDiskText));
  }
  FillDefaults(merged);
  for (const Member* m : changed) {
    std::visit([&](auto field) { merged.*field = settings.*field; }, m->field);
  }
  WriteRecorded(merged, data_directory);
  AppServices::Log("Settings: the settings file was changed on disk; {} changed settings were merged into it",
                   changed.size());
  return merged;
}

void SettingsFile::ApplyEnvFile(AppSettings& settings, const std::string& data_directory) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(data_directory, ec).lexically_normal();
  if (ec) return;
  if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();  // "/a/b/" -> "/a/b"
  for (int i = 0; i < 3; ++i) {
    const std::string candidate = files::Join(dir.string(), AppSettings::EnvFileName);
    if (files::Exists(candidate)) {
      std::optional<std::string> content = ReadTrustedEnvFile(candidate);
      if (!content) return;
      std::string_view rest = *content;
      if (text::StartsWith(rest, "\xEF\xBB\xBF")) rest.remove_prefix(3);
      while (!rest.empty()) {
        const auto end = rest.find_first_of("\r\n");
        ApplyEnvLine(settings, rest.substr(0, end));
        if (end == std::string_view::npos) break;
        // "\r\n" is one line break.
        const std::size_t skip = rest.compare(end, 2, "\r\n") == 0 ? 2 : 1;
        rest.remove_prefix(end + skip);
      }
      return;
    }
    if (dir == dir.root_path() || !dir.has_parent_path()) return;
    dir = dir.parent_path();
  }
}

std::shared_ptr<const AppSettings> SettingsFile::UpdateAndSave(const std::string& data_directory,
                                                               const std::function<void(AppSettings&)>& change) {
  // A failed save throws out of the change, so nothing is published; an
  // edit of the file made meanwhile is published with the change.
  return AppServices::UpdateSettings([&](AppSettings& next) {
    change(next);
    next = SaveChanges(next, data_directory);
  });
}

void SettingsFile::SavePublished(const std::string& data_directory) {
  AppServices::UpdateSettings([&](AppSettings& next) { next = SaveChanges(next, data_directory); });
}

}  // namespace quelo
