#pragma once
// A small, permissive reader of multipart form bodies (the upload route's
// files). It needs only the boundary parameter, the delimiter lines and
// each part's content-disposition line; every other part header is
// ignored. It never fails: an unusable body gives false, a damaged one
// gives true with whatever was read before the damage.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_request.h"
#include "http/text_map.h"

namespace quelo::http {

// The first part of a form that carries a file name.
struct UploadedFile {
  bool Found = false;
  std::optional<std::string> FileName;  // none when not found
  // The bytes as sent, a view into the request's body (which must outlive
  // it); none when not found.
  std::optional<std::string_view> Content;
};

// Splits the request's multipart body into text fields (text decoded as
// UTF-8, invalid bytes replaced) and the first file. Both outputs are
// reset first, so they are defined also when the result is false. A later
// text field replaces an earlier one with the same name (ignoring case).
bool ParseMultipart(const Request& request, TextMap* fields, UploadedFile* file);

// The boundary parameter of a content type (unquoted), or none.
std::optional<std::string> GetBoundary(std::string_view content_type);

// The text trimmed, without one pair of enclosing double quotes.
std::string Unquote(std::string_view text);

// The position after an optional CR and then an optional LF at position.
std::size_t SkipLineBreak(std::string_view bytes, std::size_t position);

// The first position at or after start where pattern occurs, or npos. An
// empty pattern gives start.
std::size_t IndexOfBytes(std::string_view bytes, std::string_view pattern, std::size_t start);

}  // namespace quelo::http
