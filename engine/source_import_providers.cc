/*
 * Loads documents from two kinds of folder: text files chosen by a wildcard, and JSON drop files
 * that each hold one record. Both loaders list the matching files first, then read them one at a
 * time, so a file that fails is skipped without losing the rest. The text loader filters by write
 * time against since, while the drop loader ignores it: a drop file is offered again until
 * AcknowledgeImported moves or deletes it. That call therefore belongs after a successful import,
 * with the documents the loader returned.
 */
#include "engine/source_import_providers.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "services/app_services.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace quelo {
namespace fs = std::filesystem;

namespace {

bool IsDirectory(const std::string& path) {
  // With an error code, a path that cannot be examined reads as no directory instead of throwing.
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

UtcTime LastWriteTime(const fs::path& path) {
  // Throws if the time cannot be read, which the caller turns into skipping the file. The file
  // clock may start at another epoch, hence the conversion to system time before Unix microseconds
  // are taken.
  const auto written = fs::last_write_time(path);
  const auto system = std::chrono::file_clock::to_sys(written);
  return UtcTime::FromUnixMicros(std::chrono::duration_cast<std::chrono::microseconds>(system.time_since_epoch()).count());
}

// Regular files of the folder whose names match, sorted by path.
std::vector<fs::path> ListFiles(const std::string& folder, std::string_view pattern, bool recursive) {
  // The whole list is built before any file is handled, and sorted because directory iteration has
  // no defined order.
  std::vector<fs::path> files;
  const auto take = [&](const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.is_regular_file(ec) && MatchesWildcard(entry.path().filename().string(), pattern)) {
      files.push_back(entry.path());
    }
  };
  // Folders without permission are passed over; other iteration errors throw and fail the whole
  // load.
  const auto options = fs::directory_options::skip_permission_denied;
  if (recursive) {
    for (const auto& entry : fs::recursive_directory_iterator(folder, options)) take(entry);
  } else {
    for (const auto& entry : fs::directory_iterator(folder, options)) take(entry);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The drop record; absent members keep their defaults.
struct DropRecord {
  std::optional<std::string> Author;
  std::optional<std::string> Content;
  int64_t Timestamp = 0;
  std::optional<std::string> Reference;
};

// Member names without regard to case; a member of the wrong type fails
// the file. Null members read as absent.
DropRecord ParseDropRecord(const std::string& text) {
  const json::Json root = json::Json::parse(text);
  if (!root.is_object()) throw std::runtime_error("a drop file must hold one JSON object");
  DropRecord record;
  const auto read_text = [](const json::Json& value) -> std::optional<std::string> {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();  // throws for another type
  };
  // Unknown members are ignored. If two names differ only in case, the one visited last wins.
  for (const auto& [key, value] : root.items()) {
    if (text::EqualsIgnoreCase(key, "author")) {
      record.Author = read_text(value);
    } else if (text::EqualsIgnoreCase(key, "content")) {
      record.Content = read_text(value);
    } else if (text::EqualsIgnoreCase(key, "reference")) {
      record.Reference = read_text(value);
    } else if (text::EqualsIgnoreCase(key, "timestamp")) {
      if (value.is_null()) continue;
      if (!value.is_number_integer()) throw std::runtime_error("the timestamp is not a whole number");
      // An unsigned value above INT64_MAX would turn negative in the conversion below.
      if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        throw std::runtime_error("the timestamp is out of range");
      }
      record.Timestamp = value.get<int64_t>();
    }
  }
  return record;
}

// Unix seconds or milliseconds as an instant; out of range throws.
UtcTime DropTime(int64_t timestamp) {
  // 0001-01-01 .. 9999-12-31T23:59:59 in Unix seconds.
  constexpr int64_t kMinSeconds = -62135596800;
  constexpr int64_t kMaxSeconds = 253402300799;
  if (timestamp > JsonDropSourceProvider::UnixMillisecondsThreshold) {
    // Division drops the milliseconds, so 253402300799999, the last millisecond of year 9999,
    // still passes.
    if (timestamp / 1000 > kMaxSeconds) throw std::out_of_range("the timestamp is out of range");
    return UtcTime::FromUnixMillis(timestamp);
  }
  if (timestamp < kMinSeconds) throw std::out_of_range("the timestamp is out of range");
  return UtcTime::FromUnixSeconds(timestamp);
}

}  // namespace

// Compares code points, so ? stands for one character even when it takes several bytes; case
// matters. star and mark remember the last * and where the name resumes after what it covers,
// which avoids recursion.
bool MatchesWildcard(std::string_view name, std::string_view pattern) {
  const std::vector<char32_t> n = text::CodePoints(name);
  const std::vector<char32_t> p = text::CodePoints(pattern);
  std::size_t ni = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
      ++ni;
      ++pi;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      // On a mismatch the last * takes one more character and the rest is tried again. For
      // "a.b.txt" and "*.txt", the first dot matches but b is not t; the * then grows until it
      // covers "a.b".
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // A leftover that is not a star means the name was too short: "a" matches "a*" but not "a?".
  return pi == p.size();
}

std::string DecodeTextFile(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::SanitizeUtf8(bytes.substr(3));
  const bool le = bytes.starts_with("\xFF\xFE");
  const bool be = bytes.starts_with("\xFE\xFF");
  if (le || be) {
    icu::UnicodeString decoded;
    // Starts after the two-byte mark; an odd last byte is dropped.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      // unsigned char keeps bytes from 0x80 up from turning negative. Little-endian 41 00 and
      // big-endian 00 41 both give 0x0041, the letter A.
      const auto lo = static_cast<unsigned char>(bytes[le ? i : i + 1]);
      const auto hi = static_cast<unsigned char>(bytes[le ? i + 1 : i]);
      decoded.append(static_cast<char16_t>(lo | (hi << 8)));
    }
    std::string out;
    decoded.toUTF8String(out);  // unpaired surrogates become U+FFFD
    return out;
  }
  // Without a byte order mark the bytes are taken as UTF-8.
  return text::SanitizeUtf8(bytes);
}

// ---- Folder ----

FolderSourceProvider::FolderSourceProvider(std::string folder_path, std::optional<std::string> search_pattern,
                                           bool include_subfolders)
    : folder_path_(std::move(folder_path)),
      search_pattern_(text::IsBlank(search_pattern) ? std::string(DefaultSearchPattern) : *search_pattern),
      include_subfolders_(include_subfolders) {}

bool FolderSourceProvider::IsAvailableAsync() const { return IsDirectory(folder_path_); }

std::string FolderSourceProvider::FormatSizeKb(std::uintmax_t bytes) {
  // Two decimals guarantee a point, where the zero trimming stops at the latest: 2048 bytes go
  // from "2.00" to "2", 1536 from "1.50" to "1.5".
  std::string out = fmt::format("{:.2f}", static_cast<double>(bytes) / 1024.0);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

std::vector<SourceDocument> FolderSourceProvider::LoadDocumentsAsync(std::optional<UtcTime> since,
                                                                     const CancellationToken& token) {
  std::vector<SourceDocument> documents;
  if (!IsDirectory(folder_path_)) return documents;
  for (const fs::path& path : ListFiles(folder_path_, search_pattern_, include_subfolders_)) {
    // Outside the try block, so that a cancel is not swallowed as a bad file.
    token.ThrowIfCancelled();
    try {
      const UtcTime written = LastWriteTime(path);
      // A file written exactly at since counts as seen.
      if (since && written <= *since) continue;
      const auto bytes = files::Read(path.string());
      if (!bytes) continue;
      SourceDocument document;
      document.Kind = SourceKind::Folder;
      document.SourceName = Name();
      document.SourcePath = path.string();
      document.Title = path.stem().string();
      document.Content = DecodeTextFile(*bytes);
      document.Timestamp = written;
      document.Metadata = {{std::string(SourceMetadata::MetaFullPath), path.string()},
                           {std::string(SourceMetadata::MetaFileName), path.filename().string()},
                           {std::string(SourceMetadata::MetaSizeKb), FormatSizeKb(bytes->size())}};
      documents.push_back(std::move(document));
    } catch (const std::exception&) {
      // This file only is skipped.
    }
  }
  return documents;
}

// ---- Drop folder ----

JsonDropSourceProvider::JsonDropSourceProvider(std::string folder_path, bool delete_after_import)
    : folder_path_(std::move(folder_path)), delete_after_import_(delete_after_import) {}

bool JsonDropSourceProvider::IsAvailableAsync() const { return IsDirectory(folder_path_); }

std::vector<SourceDocument> JsonDropSourceProvider::LoadDocumentsAsync(std::optional<UtcTime> /*since*/,
                                                                       const CancellationToken& token) {
  std::vector<SourceDocument> documents;
  if (!IsDirectory(folder_path_)) return documents;
  // Subfolders are left out, so files already moved to the processed folder are not read again.
  const std::vector<fs::path> paths = ListFiles(folder_path_, DropFilePattern, false);
  if (!delete_after_import_) files::EnsureDirectory(files::Join(folder_path_, ProcessedFolderName));
  for (const fs::path& path : paths) {
    token.ThrowIfCancelled();
    try {
      const auto bytes = files::Read(path.string());
      if (!bytes) continue;
      const DropRecord record = ParseDropRecord(DecodeTextFile(*bytes));
      // Such a file yields no document, so it is not acknowledged and stays in place.
      if (!record.Author || record.Author->empty() || !record.Content || record.Content->empty()) continue;
      SourceDocument document;
      document.Kind = SourceKind::Drop;
      document.SourceName = Name();
      document.SourcePath = path.stem().string();
      document.Author = record.Author;
      document.Title = std::string(DropTitlePrefix) + *record.Author;
      document.Content = *record.Content;
      // An absent timestamp is 0 and becomes the Unix epoch.
      document.Timestamp = DropTime(record.Timestamp);
      // AcknowledgeImported finds the file through this entry; SourcePath holds just the stem.
      document.Metadata = {{std::string(SourceMetadata::MetaDropFile), path.string()}};
      if (record.Reference && !record.Reference->empty()) {
        document.Metadata.emplace(std::string(SourceMetadata::MetaReference), *record.Reference);
      }
      documents.push_back(std::move(document));
    } catch (const std::exception&) {
      // The file stays in the drop folder and is tried again next pass.
    }
  }
  return documents;
}

void JsonDropSourceProvider::AcknowledgeImported(const std::vector<SourceDocument>& documents) {
  const fs::path processed = fs::path(folder_path_) / ProcessedFolderName;
  for (const auto& document : documents) {
    const auto found = document.Metadata.find(std::string(SourceMetadata::MetaDropFile));
    if (found == document.Metadata.end()) continue;
    const fs::path file = found->second;
    // Error codes instead of exceptions let the remaining files be handled when one fails; a file
    // already gone is no error for remove.
    std::error_code ec;
    if (delete_after_import_) {
      fs::remove(file, ec);
    } else {
      fs::create_directories(processed, ec);
      fs::rename(file, processed / file.filename(), ec);  // replaces a file of that name
    }
    if (ec) {
      AppServices::Log("A drop file could not be moved or deleted: {}: {}", file.filename().string(), ec.message());
    }
  }
}

}  // namespace quelo
