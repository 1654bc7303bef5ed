/*
 * Ties a random id to a folder's path and builds keychain entry names from it. EnsureId comes
 * first, and its result is the folder_id that EntryName takes. The id file is the only state: a
 * recorded id is kept when its folder text equals the current FolderName and IsId accepts it, and
 * otherwise a new one is written over it.
 */
#include "accounts/folder_keychain.h"

#include <filesystem>

#include "services/app_services.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo {
namespace {

constexpr const char* kIdMember = "Id";
constexpr const char* kFolderMember = "Folder";
constexpr std::size_t kIdBytes = 16;

bool IsId(const std::string& text) {
  if (text.size() != kIdBytes * 2) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Resolves links and dot segments, so /data/./app and /data/app give one text and the same folder
// is not taken for a moved one.
std::string FolderName(const std::string& data_directory) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(data_directory, ec);
  return ec ? data_directory : canonical.string();
}

}  // namespace

std::string FolderKeychain::EnsureId(const std::string& data_directory, IdOrigin* origin) {
  const std::string path = files::Join(data_directory, IdFileName);
  const std::string folder = FolderName(data_directory);
  bool existed = false;
  if (origin != nullptr) *origin = IdOrigin::kFirst;
  if (const auto content = files::ReadDataFile(path).bytes) {
    existed = true;
    // Set before parsing, so a file that throws below still reports kReplaced.
    if (origin != nullptr) *origin = IdOrigin::kReplaced;
    try {
      const json::Json record = json::Parse(*content);
      if (record.is_object() && record.value(kFolderMember, std::string()) == folder) {
        const std::string id = record.value(kIdMember, std::string());
        if (IsId(id)) {
          if (origin != nullptr) *origin = IdOrigin::kKept;
          return id;
        }
      }
    } catch (...) {
      // A damaged file: a new id below.
    }
  }
  const std::string id = crypto::HexLower(crypto::RandomBytes(kIdBytes));
  json::OrderedJson record;
  record[kIdMember] = id;
  record[kFolderMember] = folder;
  // Written before the id is returned: entries named with an unsaved id could not be found at the
  // next start.
  files::WriteAtomic(path, json::Indented(record), 0600);
  if (existed) {
    AppServices::Log("Accounts: this data folder was moved, copied or its keychain id damaged; "
                     "its keychain entries start anew (sign in again).");
  }
  return id;
}

std::string FolderKeychain::EntryName(std::string_view entry, std::string_view folder_id) {
  std::string name(entry);
  name += '@';
  name += folder_id;
  return name;
}

}  // namespace quelo
