/*
 * Turns the embedded resources into a table of files once, at construction, and then answers
 * requests by looking their path up in it. Resource names are rewritten to the form of a request
 * path, so the lookup needs no further conversion. A path that matches nothing gets the start page
 * if it has no dot, and a 404 otherwise. The content type is worked out while loading and stored
 * with the bytes.
 */
#include "api/web_file_service.h"

#include <utility>

#include "api/api_texts.h"
#include "services/app_services.h"
#include "util/text.h"

namespace quelo {

using namespace text;

namespace {

constexpr std::string_view kKeySeparator = ", ";
constexpr std::string_view kOctetStream = "application/octet-stream";

struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

// Compared with a lower-cased extension, so entries need lower case and the leading dot.
// ContentTypeFor also rejects extensions outside 3 to 6 characters, dot included; a longer entry
// would never match unless that range grows too.
constexpr TypeEntry kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", kJsonContentType},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
};

}  // namespace

WebFileService::WebFileService(std::span<const EmbeddedFile> resources) {
  for (const EmbeddedFile& resource : resources) {
    const std::string_view name(resource.name);
    if (!StartsWithIgnoreCase(name, api::kResourcePrefix)) continue;
    std::string rest(name.substr(api::kResourcePrefix.size()));
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    // Leading slashes are dropped and exactly one is put back: a rest of "\js\app.js" becomes
    // "/js/app.js".
    const std::size_t first = rest.find_first_not_of('/');
    rest = first == std::string::npos ? std::string() : rest.substr(first);
    std::string key = "/" + rest;
    WebFile file{std::string(reinterpret_cast<const char*>(resource.data), resource.size), ContentTypeFor(key)};
    // The type above is computed before key is moved from. If two names differ only in case, the
    // later resource's content replaces the earlier one's.
    files_.insert_or_assign(std::move(key), std::move(file));
  }
  std::string keys;
  for (const auto& [key, file] : files_) {
    if (!keys.empty()) keys += kKeySeparator;
    keys += key;
  }
  AppServices::Log("Web files:{} {}", files_.size(), keys);
}

std::string WebFileService::ContentTypeFor(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Only the last segment counts, so the dot in "/v1.2/readme" does not pass for an extension.
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos) return std::string(kOctetStream);
  const std::string_view extension = segment.substr(dot);
  if (extension.size() < 3 || extension.size() > 6) return std::string(kOctetStream);
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const TypeEntry& entry : kTypes) {
    if (entry.extension == lower) return std::string(entry.type);
  }
  return std::string(kOctetStream);
}

ApiResponse WebFileService::AddFileHeaders(ApiResponse response) {
  // Appends without looking for an existing header, so apply it once per response.
  response.Headers.emplace_back(api::kFileHeaderName, api::kFileHeaderValue);
  return response;
}

ApiResponse WebFileService::Answer(const WebFile& file) const {
  return AddFileHeaders(ApiResponse::Bytes(file.Bytes, file.ContentType, 200));
}

ApiResponse WebFileService::HandleFileRequest(const ApiRequest& request) const {
  if (request.Method != api::kMethodGet && request.Method != api::kMethodHead) {
    return ApiResponse::Error(405, api::kMethodMessage);
  }
  // Answered before the lookup, so a file under this key would not be served.
  if (request.Path == api::kNoContentPath) return ApiResponse::NoContent();
  std::string_view path = request.Path;
  if (path.empty() || path == api::kRootPath) path = api::kStartPageKey;
  if (const auto found = files_.find(path); found != files_.end()) return Answer(found->second);
  // A dot anywhere in the path counts: "/settings" falls through to the start page, "/missing.js"
  // gets a 404.
  if (path.find('.') != std::string_view::npos) return ApiResponse::Error(404, api::kFileMessage);
  if (const auto start = files_.find(api::kStartPageKey); start != files_.end()) return Answer(start->second);
  return ApiResponse::Error(404, api::kFileMessage);
}

}  // namespace quelo
