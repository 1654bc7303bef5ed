#pragma once
// WebFileService: answers every request outside the API prefix from the
// web application's files, which are built into the program and copied
// into an in-memory table once. No token check: the files are public to
// the loopback host. A file answer hands the access token to the page as
// an HttpOnly cookie when the request's query carries it, which is how the
// page's later API calls authenticate.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_request.h"
#include "api/api_response.h"
#include "api/text_map.h"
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
  // logs the table. The token is the API's access token.
  WebFileService(std::string access_token, std::span<const EmbeddedFile> resources);

  // GET and HEAD only (HEAD answers as GET; the server drops the body on
  // the wire). Never throws for any request.
  ApiResponse HandleFileRequest(const ApiRequest& request) const;

  // The content type for the path's extension (lower-cased).
  static std::string ContentTypeFor(std::string_view path);
  // Appends the page's content security policy.
  static ApiResponse AddFileHeaders(ApiResponse response);
  // Appends the token cookie when the query's token equals the access token.
  ApiResponse IssueTokenCookie(const ApiRequest& request, ApiResponse response) const;

 private:
  ApiResponse Answer(const ApiRequest& request, const WebFile& file) const;

  const std::string access_token_;
  FileTable files_;
};

}  // namespace quelo
