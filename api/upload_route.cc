// The upload route: a note, a file, or both, as a multipart form. The file
// goes to the capture service through a temporary copy that lives in a
// private folder of its own (mode 0700), is created exclusively (mode
// 0600) under a cleaned name, and is removed on every path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "http/multipart_reader.h"
#include "services/app_services.h"
#include "store/activity_events.h"
#include "util/files.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace quelo {

using namespace text;

namespace {

// The last path element of a name the browser sent (either separator),
// without control characters, cut to a length the file system takes; the
// default name when nothing usable is left.
std::string CleanUploadName(std::string_view sent) {
  const std::string valid = SanitizeUtf8(sent);
  const std::size_t cut = valid.find_last_of("/\\");
  const std::string leaf = cut == std::string::npos ? valid : valid.substr(cut + 1);
  std::string cleaned;
  for (const char32_t c : CodePoints(leaf)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    AppendUtf8(cleaned, c);
  }
  cleaned = CutUtf16(Trim(cleaned), static_cast<std::size_t>(api::kUploadNameLimit));
  if (IsBlank(cleaned) || cleaned == "." || cleaned == "..") return std::string(api::kDefaultUploadName);
  return cleaned;
}

// Where upload copies go: the data directory's upload folder (private,
// and emptied at start-up, so a crash leaves nothing behind for long), or
// the system's temporary directory when there is no data directory.
std::filesystem::path UploadParent() {
  const std::string data_directory = AppServices::DataDirectory();
  if (data_directory.empty()) return std::filesystem::temp_directory_path();
  const std::string folder = files::Join(data_directory, api::kUploadFolderName);
  files::EnsureDirectory(folder);
  return folder;
}

// One upload's temporary copy: a new private folder holding one file. The
// destructor removes both.
class UploadTempFile {
 public:
  UploadTempFile(std::string_view file_name, std::string_view bytes) {
    std::string pattern = (UploadParent() / std::string(api::kUploadDirPattern)).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot create the upload folder");
    }
    directory_ = pattern;
    path_ = (std::filesystem::path(directory_) / CaptureService::UploadTempFileName(file_name)).string();
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      const int error = errno;
      Remove();
      throw std::system_error(error, std::generic_category(), "cannot create the upload file");
    }
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        const int error = errno;
        fd.Reset();
        Remove();
        throw std::system_error(error, std::generic_category(), "cannot write the upload file");
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  ~UploadTempFile() { Remove(); }
  UploadTempFile(const UploadTempFile&) = delete;
  UploadTempFile& operator=(const UploadTempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  void Remove() noexcept {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
    if (!directory_.empty()) std::filesystem::remove(directory_, ignored);
  }

  std::string directory_;
  std::string path_;
};

}  // namespace

ApiResponse LocalApiServer::HandleUpload(const ApiRequest& request, const std::string&, const CancellationToken&) {
  TextMap fields;
  http::UploadedFile file;
  if (!http::ParseMultipart(request, &fields, &file)) return ApiResponse::Error(400, api::kInvalidUploadMessage);
  const auto field = fields.find(api::kUploadContentField);
  const std::string text = field == fields.end() ? std::string() : field->second;
  if (IsBlank(text) && !file.Found) return ApiResponse::Error(400, api::kNothingToUploadMessage);

  CaptureService& capture = CaptureOrThrow();
  std::optional<UploadTempFile> temp;
  if (file.Found) temp.emplace(CleanUploadName(file.FileName.value_or("")), file.Content.value_or(""));

  std::optional<std::string> error;
  ImportFailure failure = ImportFailure::kNone;
  // The activity starts before the analysis can finish (and end it).
  const std::optional<MemoryItem> item =
      capture.ImportFile(text, temp ? std::optional<std::string>(temp->path()) : std::nullopt, error, &failure,
                         [](const MemoryItem& stored) { ActivityEvents::RaiseCaptureStarted(stored.Title, stored.Id); });
  temp.reset();  // the import has its own copy (or refused)

  if (!item) {
    if (failure == ImportFailure::kDiskFull) return ApiResponse::Error(507, api::kDiskFullMessage);
    const int status = failure == ImportFailure::kTooLarge     ? 413
                       : failure == ImportFailure::kUnsupported ? 415
                                                                : 400;
    return ApiResponse::Error(status, error && !error->empty() ? *error : std::string(api::kUploadFailedMessage));
  }
  json::OrderedJson accepted = json::OrderedJson::object();
  accepted["id"] = item->Id;
  accepted["kind"] = item->Status;
  accepted["status"] = api::kAcceptedStatus;
  return ApiResponse::Json(accepted, 202);
}

}  // namespace quelo
