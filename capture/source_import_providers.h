#pragma once
// Import sources: a provider turns one outside source into SourceDocuments.
// FolderSourceProvider reads the text files of a folder; JsonDropSourceProvider
// reads the JSON files other tools drop into a folder and, once the worker
// has imported them, moves them into a "processed" subfolder (under a name
// no other file there has) or deletes them.
//
// Both read only regular files whose real path is inside their folder,
// opened without following links and without waiting on FIFOs or devices;
// links and other entries are skipped (and logged once). A file is read only
// once its size, modification time and inode looked the same on two looks
// at least StableDelay apart (a file still being written waits), and again
// whenever they change. Files over MaxFileBytes are skipped with a log line.
//
// Loads run on the caller's thread. A file that cannot be read or parsed
// is skipped (and stays where it is); a cancelled token ends the load with
// OperationCanceled. A provider keeps what it has seen between loads; it is
// not safe for concurrent use (the import worker runs one pass at a time).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/app_settings.h"
#include "store/source_document.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/utc_time.h"

namespace quelo {

class ISourceProvider {
 public:
  virtual ~ISourceProvider() = default;
  // Identifies the provider in the worker's last-run map; each document's
  // SourceName.
  virtual std::string Name() const = 0;
  virtual SourceKind Kind() const = 0;
  // Whether the source can be read now.
  virtual bool IsAvailableAsync() const = 0;
  // The source's documents (new ones only, where the provider can tell).
  virtual std::vector<SourceDocument> LoadDocumentsAsync(std::optional<UtcTime> since,
                                                         const CancellationToken& token) = 0;
  // Called with the documents of a load that were imported (inserted,
  // updated or found already held); a provider that consumes its source
  // does it here. Documents whose import failed are not given back.
  virtual void AcknowledgeImported(const std::vector<SourceDocument>& documents) { (void)documents; }
  // Whether the last load saw files it waits to see settled.
  virtual bool HasPendingFiles() const { return false; }
  // The import now works for another account: what was taken in for the
  // last one is delivered again.
  virtual void ForgetDelivered() {}
};

// What a provider remembers of the files of its folder between loads.
// Not thread-safe: owned by one provider.
class FileWatchList {
 public:
  // What identifies one state of a file without reading it.
  struct Look {
    std::uintmax_t size = 0;
    int64_t modified_ns = 0;
    uint64_t inode = 0;
    bool operator==(const Look&) const = default;
  };
  enum class Verdict { Pending, Ready, Done };

  // Pending: first seen in this state, or not for StableDelay yet; Ready:
  // settled and not delivered in this state; Done: delivered as it is.
  Verdict Check(const std::string& path, const Look& look, UtcTime now);
  void MarkDelivered(const std::string& path);
  void ForgetDelivered();
  // Forgets the files not in `present`.
  void Retain(const std::set<std::string>& present);

 private:
  struct Seen {
    Look look;
    UtcTime since;
    bool delivered = false;
  };
  std::map<std::string, Seen> seen_;
};

// The files a provider may read: the regular, matching files of a folder
// (with its subfolders when asked), sorted by path, each with its look.
// Links and other entries are skipped and reported once through the log.
struct ListedFile {
  std::string path;
  FileWatchList::Look look;
};

// Metadata keys of the documents.
struct SourceMetadata {
  static constexpr std::string_view MetaFullPath = "full_path";
  static constexpr std::string_view MetaFileName = "file_name";
  static constexpr std::string_view MetaSizeKb = "size_kb";
  static constexpr std::string_view MetaDropFile = "drop_file";
  static constexpr std::string_view MetaReference = "reference";
};

// The largest file a provider reads (the capture limit, 12 MiB).
inline constexpr std::uintmax_t MaxSourceFileBytes = 12582912;
// How long a file must keep its look before it is read.
inline constexpr std::chrono::seconds SourceStableDelay{3};

class FolderSourceProvider : public ISourceProvider {
 public:
  static constexpr std::string_view FolderNamePrefix = "folder:";
  static constexpr std::string_view DefaultSearchPattern = AppSettings::DefaultImportFilePattern;

  // A missing or blank pattern gives DefaultSearchPattern. The folder is
  // not checked here.
  // The clock times the settling of files; it must outlive the provider.
  FolderSourceProvider(std::string folder_path, std::optional<std::string> search_pattern, bool include_subfolders,
                       const Clock& clock = Clock::System());

  const std::string& FolderPath() const { return folder_path_; }
  const std::string& SearchPattern() const { return search_pattern_; }
  bool IncludeSubfolders() const { return include_subfolders_; }

  std::string Name() const override { return std::string(FolderNamePrefix) + folder_path_; }
  SourceKind Kind() const override { return SourceKind::Folder; }
  bool IsAvailableAsync() const override;
  // The settled matching files (sorted by path) not delivered in their
  // present state since this provider was made. `since` is not used: a
  // file moved in with an old modification time is new all the same (the
  // import skips what it already holds).
  std::vector<SourceDocument> LoadDocumentsAsync(std::optional<UtcTime> since,
                                                 const CancellationToken& token) override;
  void AcknowledgeImported(const std::vector<SourceDocument>& documents) override;
  bool HasPendingFiles() const override { return pending_; }
  void ForgetDelivered() override { watch_.ForgetDelivered(); }

  // The file length in KiB as a short decimal ("2", "1.5", "0.01").
  static std::string FormatSizeKb(std::uintmax_t bytes);

 private:
  std::string folder_path_;
  std::string search_pattern_;
  bool include_subfolders_;
  const Clock* clock_;
  FileWatchList watch_;
  std::set<std::string> reported_;  // files skipped and logged once
  bool pending_ = false;
};

class JsonDropSourceProvider : public ISourceProvider {
 public:
  static constexpr std::string_view DropNamePrefix = "drop:";
  static constexpr std::string_view DropFilePattern = "*.json";
  static constexpr std::string_view ProcessedFolderName = "processed";
  static constexpr std::string_view DropTitlePrefix = "Message from ";
  // Timestamps above this are Unix milliseconds, the others seconds.
  static constexpr int64_t UnixMillisecondsThreshold = 100000000000;

  JsonDropSourceProvider(std::string folder_path, bool delete_after_import, const Clock& clock = Clock::System());

  const std::string& FolderPath() const { return folder_path_; }
  bool DeleteAfterImport() const { return delete_after_import_; }

  std::string Name() const override { return std::string(DropNamePrefix) + folder_path_; }
  SourceKind Kind() const override { return SourceKind::Drop; }
  bool IsAvailableAsync() const override;
  // Every settled, readable drop file (since is not used); the files stay
  // until AcknowledgeImported. A record is known by its file name and the
  // digest of its bytes (its SourcePath), so a second file of the same
  // name with another content is another record.
  std::vector<SourceDocument> LoadDocumentsAsync(std::optional<UtcTime> since,
                                                 const CancellationToken& token) override;
  // Deletes the drop files of the documents, or moves each into the
  // processed folder under its own name, or with "-2", "-3", ... before
  // the extension when that name is taken (nothing there is replaced). A
  // file that cannot be moved stays and is delivered again (the import
  // skips it as held).
  void AcknowledgeImported(const std::vector<SourceDocument>& documents) override;
  bool HasPendingFiles() const override { return pending_; }

 private:
  std::string folder_path_;
  bool delete_after_import_;
  const Clock* clock_;
  FileWatchList watch_;
  std::set<std::string> reported_;
  bool pending_ = false;
};

// Wildcard match of a file name: '*' any run, '?' one code point; other
// characters exactly.
bool MatchesWildcard(std::string_view name, std::string_view pattern);

// The regular files of `folder` whose names match `pattern` (sorted); links
// and other entries are logged once (through `reported`) and left out.
std::vector<ListedFile> ListSourceFiles(const std::string& folder, std::string_view pattern, bool recursive,
                                        std::set<std::string>& reported);

// The bytes of a regular file inside `folder`: opened without following a
// link or blocking, checked to be a regular file whose real path lies in
// the folder's, read up to MaxSourceFileBytes. None (with a log line,
// once per file through `reported`) for anything else or anything larger.
std::optional<std::string> ReadSourceFile(const std::string& folder, const std::string& path,
                                          std::set<std::string>& reported);

// A file's text: a UTF-8 or UTF-16 byte-order mark decides, else UTF-8;
// invalid sequences are replaced.
std::string DecodeTextFile(std::string_view bytes);

}  // namespace quelo
