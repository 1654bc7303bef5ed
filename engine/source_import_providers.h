#pragma once
// Import sources: a provider turns one outside source into SourceDocuments.
// FolderSourceProvider reads the text files of a folder (new ones only,
// by their last write time); JsonDropSourceProvider reads the JSON files
// other tools drop into a folder and, once the worker has imported them,
// moves them into a "processed" subfolder or deletes them.
//
// Loads run on the caller's thread. A file that cannot be read or parsed
// is skipped (and stays where it is); a cancelled token ends the load with
// OperationCanceled. Providers are not safe for concurrent loads of one
// folder; the import worker never does that.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/app_settings.h"
#include "store/source_document.h"
#include "util/cancellation.h"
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
  // Called after the documents of a load were imported (inserted or found
  // already held); a provider that consumes its source does it here.
  virtual void AcknowledgeImported(const std::vector<SourceDocument>& documents) { (void)documents; }
};

// Metadata keys of the documents.
struct SourceMetadata {
  static constexpr std::string_view MetaFullPath = "full_path";
  static constexpr std::string_view MetaFileName = "file_name";
  static constexpr std::string_view MetaSizeKb = "size_kb";
  static constexpr std::string_view MetaDropFile = "drop_file";
  static constexpr std::string_view MetaReference = "reference";
};

class FolderSourceProvider : public ISourceProvider {
 public:
  static constexpr std::string_view FolderNamePrefix = "folder:";
  static constexpr std::string_view DefaultSearchPattern = AppSettings::DefaultImportFilePattern;

  // A missing or blank pattern gives DefaultSearchPattern. The folder is
  // not checked here.
  FolderSourceProvider(std::string folder_path, std::optional<std::string> search_pattern, bool include_subfolders);

  const std::string& FolderPath() const { return folder_path_; }
  const std::string& SearchPattern() const { return search_pattern_; }
  bool IncludeSubfolders() const { return include_subfolders_; }

  std::string Name() const override { return std::string(FolderNamePrefix) + folder_path_; }
  SourceKind Kind() const override { return SourceKind::Folder; }
  bool IsAvailableAsync() const override;
  // The matching files (sorted by path) last written after `since`.
  std::vector<SourceDocument> LoadDocumentsAsync(std::optional<UtcTime> since,
                                                 const CancellationToken& token) override;

  // The file length in KiB as a short decimal ("2", "1.5", "0.01").
  static std::string FormatSizeKb(std::uintmax_t bytes);

 private:
  std::string folder_path_;
  std::string search_pattern_;
  bool include_subfolders_;
};

class JsonDropSourceProvider : public ISourceProvider {
 public:
  static constexpr std::string_view DropNamePrefix = "drop:";
  static constexpr std::string_view DropFilePattern = "*.json";
  static constexpr std::string_view ProcessedFolderName = "processed";
  static constexpr std::string_view DropTitlePrefix = "Message from ";
  // Timestamps above this are Unix milliseconds, the others seconds.
  static constexpr int64_t UnixMillisecondsThreshold = 100000000000;

  JsonDropSourceProvider(std::string folder_path, bool delete_after_import);

  const std::string& FolderPath() const { return folder_path_; }
  bool DeleteAfterImport() const { return delete_after_import_; }

  std::string Name() const override { return std::string(DropNamePrefix) + folder_path_; }
  SourceKind Kind() const override { return SourceKind::Drop; }
  bool IsAvailableAsync() const override;
  // Every readable drop file (since is not used); the files stay until
  // AcknowledgeImported.
  std::vector<SourceDocument> LoadDocumentsAsync(std::optional<UtcTime> since,
                                                 const CancellationToken& token) override;
  // Deletes or moves the drop files of the documents. A file that cannot
  // be moved stays and is delivered again (the import skips it as held).
  void AcknowledgeImported(const std::vector<SourceDocument>& documents) override;

 private:
  std::string folder_path_;
  bool delete_after_import_;
};

// Wildcard match of a file name: '*' any run, '?' one code point; other
// characters exactly.
bool MatchesWildcard(std::string_view name, std::string_view pattern);

// A file's text: a UTF-8 or UTF-16 byte-order mark decides, else UTF-8;
// invalid sequences are replaced.
std::string DecodeTextFile(std::string_view bytes);

}  // namespace quelo
