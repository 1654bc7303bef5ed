#pragma once
// WebFileService: answers every request outside the API prefix from the
// web application's files, which are built into the program and copied
// into an in-memory table once. No token check: the files are public to
// the loopback host and hold no secret. The page gets the access token in
// the fragment of its start address, which never reaches a server, and
// sends it with every API call in the token header.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_request.h"
#include "api/api_response.h"
#include "http/text_map.h"
#include "web/web_resources.h"

namespace quelo {

struct WebFile {
  std::string Bytes;
  std::string ContentType;
};

class WebFileService {
 public:
  // Keys are compared ignoring case.
  using FileTable = std::map<std::string, WebFile, IgnoreCaseLess>;

  // Loads every resource whose name starts with the resource prefix and
  // logs the table.
  explicit WebFileService(std::span<const EmbeddedFile> resources);

  // GET and HEAD only (HEAD answers as GET; the server drops the body on
  // the wire). Never throws for any request.
  ApiResponse HandleFileRequest(const ApiRequest& request) const;

  // The content type for the path's extension (lower-cased).
  static std::string ContentTypeFor(std::string_view path);
  // Appends the page's content security policy.
  static ApiResponse AddFileHeaders(ApiResponse response);

 private:
  ApiResponse Answer(const WebFile& file) const;

  FileTable files_;
};

}  // namespace quelo
