#pragma once
// ApiResponse: one answer of the local API as a handler gives it to the
// loopback server, which writes the status line, the content type, the
// length and the extra header lines itself. The factories make the answers
// every route shares; JSON bodies follow the writer rules of api_json.h.

#include <string>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_json.h"
#include "http/http_response.h"
#include "util/json.h"

namespace quelo {

// The content type of JSON answers (also the file service's type for .json).
inline constexpr std::string_view kJsonContentType = http::kJsonContentType;
// The one property of every error object.
inline constexpr std::string_view kErrorProperty = "error";
// The message of every 500 answer the server or the pipeline makes itself.
inline constexpr std::string_view kInternalErrorMessage = http::kInternalErrorMessage;

// The loopback server's answer (status, content type, body, extra header
// lines) with the API's factories.
struct ApiResponse : http::Response {

  // Any value that converts to JSON (a to_json overload, a JSON value).
  template <typename T>
  static ApiResponse Json(const T& value, int status = 200) {
    if constexpr (std::is_same_v<T, json::Json> || std::is_same_v<T, json::OrderedJson>) {
      return Text(api::WriteJson(value), status);
    } else {
      return Text(api::WriteJson(json::OrderedJson(value)), status);
    }
  }
  // The text as UTF-8, under the JSON content type.
  static ApiResponse Text(std::string text, int status = 200);
  static ApiResponse Bytes(std::string bytes, std::string content_type, int status = 200);
  // A JSON object with the one error property holding the message.
  static ApiResponse Error(int status, std::string_view message);
  static ApiResponse NoContent();
  // The object {"ok":true} of the actions that answer nothing else.
  static ApiResponse Ok();
};

}  // namespace quelo
