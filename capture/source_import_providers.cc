/*
 * Reads text files from a watched folder, and JSON records from a drop folder, into
 * SourceDocuments. Each pass lists the regular files, asks the FileWatchList whether a file has
 * stopped changing, reads it through a checked descriptor and builds a document. The caller hands
 * imported documents back through AcknowledgeImported: the folder provider then marks the path as
 * delivered, while the drop provider deletes the file or moves it away. Until that happens a
 * settled file is offered again by later passes. Both providers keep a pointer to the clock, so it
 * must outlive them.
 */
#include "capture/source_import_providers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "capture/capture_service.h"
#include "services/app_services.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace quelo {
namespace fs = std::filesystem;

namespace {

// The two limits are defined apart; the build stops if only one of them is changed.
static_assert(MaxSourceFileBytes == CaptureService::MaxUploadBytes, "a source file has the capture limit");

// Why a file is left out (the log line's reason).
constexpr std::string_view kLinkReason = "a link";
constexpr std::string_view kNotRegularReason = "not a regular file";
constexpr std::string_view kOutsideReason = "outside the folder";
// The size is spelled out by hand, so this text has to change together with MaxSourceFileBytes.
constexpr std::string_view kTooLargeReason = "larger than 12 MiB";

// The error-code overload keeps a missing or unreadable folder from throwing; it simply reads as
// no directory.
bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// The set outlives a single pass, so a path is logged once and not on every poll. The key is the
// path alone: a later skip for another reason stays silent.
void ReportSkipped(std::set<std::string>& reported, const std::string& path, std::string_view reason) {
  if (reported.insert(path).second) AppServices::Log("Import skipped {}: {}", path, reason);
}

UtcTime ModifiedTime(const FileWatchList::Look& look) { return UtcTime::FromUnixMicros(look.modified_ns / 1000); }

// The inode is part of the look so that a file replaced by a rename is noticed even when size and
// time are equal. The time is in nanoseconds: 2 s and 5 ns become 2000000005.
FileWatchList::Look LookOf(const struct stat& st) {
  return {static_cast<std::uintmax_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<uint64_t>(st.st_ino)};
}

// The real path of an open file.
std::string OpenFilePath(int fd) {
  // The kernel names the file behind the descriptor, so the answer holds for what was really
  // opened, whatever the path points to by now. An error gives an empty string, which
  // ReadSourceFile treats as outside the folder.
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : target.string();
}

// Moves `from` to `to` unless `to` exists (false, errno EEXIST, when it does).
bool MoveNoReplace(const std::string& from, const std::string& to) {
  // The check and the rename are one step in the kernel, so a file that another process creates in
  // between is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Other failures, EEXIST among them, go back with errno untouched, because AcknowledgeImported
  // decides by it whether to try another name.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that rename: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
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
  const json::Json root = json::Parse(text);
  if (!root.is_object()) throw std::runtime_error("a drop file must hold one JSON object");
  DropRecord record;
  const auto read_text = [](const json::Json& value) -> std::optional<std::string> {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();  // throws for another type
  };
  // Unknown members are ignored. If two names differ only in case, the one visited later wins,
  // except that a null timestamp leaves an earlier value alone.
  for (const auto& [key, value] : root.items()) {
    if (text::EqualsIgnoreCase(key, "author")) {
      record.Author = read_text(value);
    } else if (text::EqualsIgnoreCase(key, "content")) {
      record.Content = read_text(value);
    } else if (text::EqualsIgnoreCase(key, "reference")) {
      record.Reference = read_text(value);
    } else if (text::EqualsIgnoreCase(key, "timestamp")) {
      // An absent or null timestamp stays 0, which DropTime turns into the start of 1970.
      if (value.is_null()) continue;
      if (!value.is_number_integer()) throw std::runtime_error("the timestamp is not a whole number");
      // Checked while still unsigned: converting a larger value to int64_t would wrap it to a
      // negative number that could pass for a valid early time.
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
    // Dividing the input avoids the overflow that multiplying the limit could risk.
    // 253402300799999 ms divides to exactly kMaxSeconds and is accepted; one millisecond more is
    // refused.
    if (timestamp / 1000 > kMaxSeconds) throw std::out_of_range("the timestamp is out of range");
    return UtcTime::FromUnixMillis(timestamp);
  }
  if (timestamp < kMinSeconds) throw std::out_of_range("the timestamp is out of range");
  return UtcTime::FromUnixSeconds(timestamp);
}

}  // namespace

// Matches the whole name, with case, by code points, so '?' stands for one character and not one
// byte. On a mismatch it goes back to the latest '*' and lets it take one character more. With
// "a.txt.json" and "*.json" the first '.' matches but 't' fails against 'j'; the star then grows
// until it covers "a.txt" and the rest fits.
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
      // Going back to the latest star is enough: what an earlier star took can stay as it is,
      // since the later one can absorb any further characters.
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// The byte order mark picks the encoding and is dropped from the result; without one the bytes are
// taken as UTF-8.
std::string DecodeTextFile(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::SanitizeUtf8(bytes.substr(3));
  const bool le = bytes.starts_with("\xFF\xFE");
  const bool be = bytes.starts_with("\xFE\xFF");
  if (le || be) {
    icu::UnicodeString decoded;
    // Starts after the two mark bytes; an odd byte at the end is ignored. FF FE 41 00 gives lo
    // 0x41 and hi 0x00, the letter A, and FE FF 00 41 gives the same with the bytes swapped.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      const auto lo = static_cast<unsigned char>(bytes[le ? i : i + 1]);
      const auto hi = static_cast<unsigned char>(bytes[le ? i + 1 : i]);
      decoded.append(static_cast<char16_t>(lo | (hi << 8)));
    }
    std::string out;
    decoded.toUTF8String(out);  // unpaired surrogates become U+FFFD
    return out;
  }
  return text::SanitizeUtf8(bytes);
}


// A file is Ready once its look has stayed the same for SourceStableDelay, which keeps a
// half-written file from being imported. It needs at least two calls, since the first sight is
// Pending. Ready is no delivery: the verdict repeats until MarkDelivered is called.
FileWatchList::Verdict FileWatchList::Check(const std::string& path, const Look& look, UtcTime now) {
  const auto found = seen_.find(path);
  if (found == seen_.end() || !(found->second.look == look)) {
    // A changed look restarts the wait and clears the delivered flag, so an edited file is
    // imported again.
    seen_.insert_or_assign(path, Seen{look, now, false});
    return Verdict::Pending;
  }
  if (found->second.delivered) return Verdict::Done;
  return now - found->second.since >= SourceStableDelay ? Verdict::Ready : Verdict::Pending;
}

void FileWatchList::MarkDelivered(const std::string& path) {
  const auto found = seen_.find(path);
  // The stored look is left alone, so a change made between reading and acknowledging still shows
  // up as a difference at the next Check.
  if (found != seen_.end()) found->second.delivered = true;
}

void FileWatchList::ForgetDelivered() {
  // Look and waiting time are kept, so files that have already settled are Ready at the next Check
  // without a new wait.
  for (auto& [path, seen] : seen_) seen.delivered = false;
}

void FileWatchList::Retain(const std::set<std::string>& present) {
  // Without this the map would grow with every file that ever passed through. A file that
  // disappears and comes back starts over as new.
  std::erase_if(seen_, [&](const auto& entry) { return present.count(entry.first) == 0; });
}

std::vector<ListedFile> ListSourceFiles(const std::string& folder, std::string_view pattern, bool recursive,
                                        std::set<std::string>& reported) {
  std::vector<ListedFile> files;
  const auto take = [&](const fs::directory_entry& entry) {
    const std::string path = entry.path().string();
    // The pattern is tested on the file name alone and before the type checks, so links and
    // devices that do not match it are never logged.
    if (!MatchesWildcard(entry.path().filename().string(), pattern)) return;
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and hide that it is one.
    if (::lstat(path.c_str(), &st) != 0) return;  // gone since the listing
    if (S_ISDIR(st.st_mode)) return;
    if (S_ISLNK(st.st_mode)) return ReportSkipped(reported, path, kLinkReason);
    if (!S_ISREG(st.st_mode)) return ReportSkipped(reported, path, kNotRegularReason);
    files.push_back({path, LookOf(st)});
  };
  // Links to folders are not followed.
  const auto options = fs::directory_options::skip_permission_denied;
  if (recursive) {
    for (const auto& entry : fs::recursive_directory_iterator(folder, options)) take(entry);
  } else {
    for (const auto& entry : fs::directory_iterator(folder, options)) take(entry);
  }
  // Directory iteration has no defined order; sorting by path makes each pass import in the same
  // order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

std::optional<std::string> ReadSourceFile(const std::string& folder, const std::string& path,
                                          std::set<std::string>& reported) {
  // No link is followed, and a FIFO or device does not block the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  // ELOOP is what O_NOFOLLOW yields when the last part of the path is a link. Other failures stay
  // silent, as the file may just have gone.
  if (!fd) {
    if (errno == ELOOP) ReportSkipped(reported, path, kLinkReason);
    return std::nullopt;
  }
  struct stat st {};
  // The checks of the listing are repeated on the descriptor, because the path may name another
  // file by now.
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    ReportSkipped(reported, path, kNotRegularReason);
    return std::nullopt;
  }
  std::error_code ec;
  // O_NOFOLLOW guards only the last part of the path. A parent folder swapped for a link is caught
  // here, by comparing real paths.
  const std::string root = fs::canonical(folder, ec).string();
  const std::string real = OpenFilePath(fd.get());
  // The character after the root must be a slash: with the root "/data/in", the path
  // "/data/inbox/a.txt" shares the first eight characters but has 'b' next and is refused.
  if (ec || real.size() <= root.size() + 1 || real.compare(0, root.size(), root) != 0 || real[root.size()] != '/') {
    ReportSkipped(reported, path, kOutsideReason);
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > MaxSourceFileBytes) {
    ReportSkipped(reported, path, kTooLargeReason);
    return std::nullopt;
  }
  // At most one byte over the limit is read: a file that grew is refused.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t total = 0;
  for (;;) {
    // The buffer starts one byte larger than the size seen, so a full buffer means the file has
    // grown. It then doubles, from 101 to 202 bytes for instance, but never beyond the limit plus
    // one, where the loop ends and the file is refused below.
    if (total == bytes.size()) {
      if (bytes.size() > MaxSourceFileBytes) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, MaxSourceFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > MaxSourceFileBytes) {
    ReportSkipped(reported, path, kTooLargeReason);
    return std::nullopt;
  }
  // Cuts off the spare byte, and more if the file shrank after its size was taken.
  bytes.resize(total);
  return bytes;
}

// ---- Folder ----

FolderSourceProvider::FolderSourceProvider(std::string folder_path, std::optional<std::string> search_pattern,
                                           bool include_subfolders, const Clock& clock)
    : folder_path_(std::move(folder_path)),
      search_pattern_(text::IsBlank(search_pattern) ? std::string(DefaultSearchPattern) : *search_pattern),
      include_subfolders_(include_subfolders),
      clock_(&clock) {}

bool FolderSourceProvider::IsAvailableAsync() const { return IsDirectory(folder_path_); }

std::string FolderSourceProvider::FormatSizeKb(std::uintmax_t bytes) {
  // Two decimals guarantee a '.', so the loop cannot eat zeros of the whole part: 102400 bytes
  // give "100.00" and then "100", 1536 bytes give "1.50" and then "1.5".
  std::string out = fmt::format("{:.2f}", static_cast<double>(bytes) / 1024.0);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// The since argument is ignored: the watch list alone decides what is new. pending_ is set again
// on each pass and tells that some file has not settled yet.
std::vector<SourceDocument> FolderSourceProvider::LoadDocumentsAsync(std::optional<UtcTime> /*since*/,
                                                                     const CancellationToken& token) {
  std::vector<SourceDocument> documents;
  pending_ = false;
  // Returns before Retain, so a folder that is away for a while does not lose its delivered marks
  // and get imported again as a whole.
  if (!IsDirectory(folder_path_)) return documents;
  const UtcTime now = clock_->Now();
  std::set<std::string> present;
  for (const ListedFile& file : ListSourceFiles(folder_path_, search_pattern_, include_subfolders_, reported_)) {
    // Outside the try block, so a cancellation ends the pass and is not swallowed as the failure
    // of one file.
    token.ThrowIfCancelled();
    present.insert(file.path);
    const auto verdict = watch_.Check(file.path, file.look, now);
    if (verdict == FileWatchList::Verdict::Pending) pending_ = true;
    if (verdict != FileWatchList::Verdict::Ready) continue;
    try {
      const auto bytes = ReadSourceFile(folder_path_, file.path, reported_);
      // The file is not marked as delivered, so the next pass tries it again.
      if (!bytes) continue;
      const fs::path path(file.path);
      SourceDocument document;
      document.Kind = SourceKind::Folder;
      document.SourceName = Name();
      document.SourcePath = file.path;
      document.Title = path.stem().string();
      document.Content = DecodeTextFile(*bytes);
      document.Timestamp = ModifiedTime(file.look);
      document.Metadata = {{std::string(SourceMetadata::MetaFullPath), file.path},
                           {std::string(SourceMetadata::MetaFileName), path.filename().string()},
                           {std::string(SourceMetadata::MetaSizeKb), FormatSizeKb(bytes->size())}};
      documents.push_back(std::move(document));
    } catch (const std::exception&) {
      // This file only is skipped.
    }
  }
  // Reached only after the full listing was walked; with a partial set, files not yet visited
  // would be forgotten.
  watch_.Retain(present);
  return documents;
}

void FolderSourceProvider::AcknowledgeImported(const std::vector<SourceDocument>& documents) {
  for (const auto& document : documents) {
    // The path stored here by LoadDocumentsAsync is the same string that Check used as its key, so
    // the two must stay equal.
    const auto found = document.Metadata.find(std::string(SourceMetadata::MetaFullPath));
    if (found != document.Metadata.end()) watch_.MarkDelivered(found->second);
  }
}

// ---- Drop folder ----

JsonDropSourceProvider::JsonDropSourceProvider(std::string folder_path, bool delete_after_import, const Clock& clock)
    : folder_path_(std::move(folder_path)), delete_after_import_(delete_after_import), clock_(&clock) {}

bool JsonDropSourceProvider::IsAvailableAsync() const { return IsDirectory(folder_path_); }

std::vector<SourceDocument> JsonDropSourceProvider::LoadDocumentsAsync(std::optional<UtcTime> /*since*/,
                                                                       const CancellationToken& token) {
  std::vector<SourceDocument> documents;
  pending_ = false;
  if (!IsDirectory(folder_path_)) return documents;
  // The listing is not recursive, so records already moved to the processed subfolder are not
  // picked up again.
  const std::vector<ListedFile> listed = ListSourceFiles(folder_path_, DropFilePattern, false, reported_);
  if (!delete_after_import_) files::EnsureDirectory(files::Join(folder_path_, ProcessedFolderName));
  const UtcTime now = clock_->Now();
  std::set<std::string> present;
  for (const ListedFile& file : listed) {
    token.ThrowIfCancelled();
    present.insert(file.path);
    // A settled file that is still here (unparsable, or its import failed)
    // is read again by every pass.
    if (watch_.Check(file.path, file.look, now) == FileWatchList::Verdict::Pending) {
      pending_ = true;
      continue;
    }
    try {
      const auto bytes = ReadSourceFile(folder_path_, file.path, reported_);
      if (!bytes) continue;
      const DropRecord record = ParseDropRecord(DecodeTextFile(*bytes));
      // Author and content are both required. An incomplete record is passed over without a log
      // line and its file stays where it is.
      if (!record.Author || record.Author->empty() || !record.Content || record.Content->empty()) continue;
      const fs::path path(file.path);
      SourceDocument document;
      document.Kind = SourceKind::Drop;
      document.SourceName = Name();
      // The name and the digest of the bytes: a second file of one name
      // with another content is another record.
      document.SourcePath = path.stem().string() + "@" + crypto::Sha256Hex(*bytes).substr(0, 16);
      document.Author = record.Author;
      document.Title = std::string(DropTitlePrefix) + *record.Author;
      document.Content = *record.Content;
      // A time out of range throws, and the catch below then leaves out this file only.
      document.Timestamp = DropTime(record.Timestamp);
      // AcknowledgeImported finds the file to move or delete through this entry.
      document.Metadata = {{std::string(SourceMetadata::MetaDropFile), file.path}};
      if (record.Reference && !record.Reference->empty()) {
        document.Metadata.emplace(std::string(SourceMetadata::MetaReference), *record.Reference);
      }
      documents.push_back(std::move(document));
    } catch (const std::exception&) {
      // The file stays in the drop folder and is tried again next pass.
    }
  }
  watch_.Retain(present);
  return documents;
}

void JsonDropSourceProvider::AcknowledgeImported(const std::vector<SourceDocument>& documents) {
  const fs::path processed = fs::path(folder_path_) / ProcessedFolderName;
  for (const auto& document : documents) {
    const auto found = document.Metadata.find(std::string(SourceMetadata::MetaDropFile));
    if (found == document.Metadata.end()) continue;
    const fs::path file = found->second;
    std::error_code ec;
    if (delete_after_import_) {
      // A file that is already gone sets no error here, so nothing is logged for it.
      fs::remove(file, ec);
    } else {
      // Created again because the folder may have been removed since the load.
      fs::create_directories(processed, ec);
      // Never over an earlier file: tools write the same name again and again.
      const std::string stem = file.stem().string(), extension = file.extension().string();
      bool moved = false;
      // The first try keeps the name; after that "note.json" becomes "note-2.json", "note-3.json"
      // and so on.
      for (int n = 1; !ec && !moved && n <= 100000; ++n) {
        const std::string name = n == 1 ? file.filename().string() : fmt::format("{}-{}{}", stem, n, extension);
        moved = MoveNoReplace(file.string(), (processed / name).string());
        // Only a taken name leads to another try; any other error would repeat for every number,
        // so it ends the loop.
        if (!moved && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
      }
      // Every number was taken; without an error set here the file would stay behind with no log
      // line.
      if (!moved && !ec) ec = std::make_error_code(std::errc::file_exists);
    }
    if (ec) {
      AppServices::Log("A drop file could not be moved or deleted: {}: {}", file.filename().string(), ec.message());
    }
  }
}

}  // namespace quelo
