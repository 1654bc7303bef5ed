#pragma once
// Response: one answer as a handler gives it to the loopback server, which
// writes the status line, the content type, the length and the extra
// header lines itself. The API's ApiResponse adds its factories on top.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelo::http {

// The content type of JSON answers.
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// The message of every 500 answer the server makes itself.
inline constexpr std::string_view kInternalErrorMessage = "An unexpected error occurred.";
// The message of the 400 answer to a request whose headers contradict
// themselves (a repeated Host, Origin, Referer or Content-Length, or a
// length together with a transfer coding).
inline constexpr std::string_view kAmbiguousHeadersMessage = "The request has repeated or conflicting headers.";
// The message of the 413 answer to a body over the size limit.
inline constexpr std::string_view kBodyTooLargeMessage = "The request is too large.";
// The message of the 431 answer to a header block over the size limit.
inline constexpr std::string_view kHeadersTooLargeMessage = "The request's headers are too large.";

struct Response {
  int StatusCode = 200;
  std::string ContentType{kJsonContentType};
  std::string Body;
  // Extra header lines, in order; one name may occur more than once.
  std::vector<std::pair<std::string, std::string>> Headers;
};

// A JSON error object {"error": message} under the JSON content type. The
// message is plain ASCII without quotes or backslashes.
Response ErrorResponse(int status, std::string_view message);

}  // namespace quelo::http
