/*
 * Builds answers by filling in a default response; Error and Ok go through the Json template and
 * so end in Text, which leaves the default content type in place.
 */
#include "api/api_response.h"

namespace quelo {

ApiResponse ApiResponse::Text(std::string text, int status) {
  ApiResponse response;
  response.StatusCode = status;
  response.Body = std::move(text);
  return response;
}

ApiResponse ApiResponse::Bytes(std::string bytes, std::string content_type, int status) {
  ApiResponse response;
  response.StatusCode = status;
  response.ContentType = std::move(content_type);
  response.Body = std::move(bytes);
  return response;
}

ApiResponse ApiResponse::Error(int status, std::string_view message) {
  json::OrderedJson body = json::OrderedJson::object();
  body[std::string(kErrorProperty)] = std::string(message);
  return Json(body, status);
}

// The inner braces form a pair starting with a string, which nlohmann reads as an object member.
ApiResponse ApiResponse::Ok() { return Json(json::OrderedJson{{"ok", true}}); }

ApiResponse ApiResponse::NoContent() {
  ApiResponse response;
  response.StatusCode = 204;
  return response;
}

}  // namespace quelo
