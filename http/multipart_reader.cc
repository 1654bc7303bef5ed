/*
 * Cuts a multipart body into parts by searching for the boundary's bytes, then turns a named part
 * into a text field or the one kept file. ParseMultipart drives the work: GetBoundary supplies the
 * delimiter, IndexOfBytes finds it, SkipLineBreak steps past the line end after it, and Split and
 * Unquote take the content-disposition line apart. Names and field values are copied out, while
 * the file's content stays a view into the body.
 */
#include "http/multipart_reader.h"

#include <string.h>

#include <vector>

#include "util/text.h"

namespace quelo::http {
namespace {

constexpr std::string_view kMultipartType = "multipart/form-data";
constexpr std::string_view kBoundaryPrefix = "boundary=";
constexpr std::string_view kDispositionPrefix = "Content-Disposition:";
constexpr std::string_view kNamePrefix = "name=";
constexpr std::string_view kFileNamePrefix = "filename=";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

constexpr auto npos = std::string_view::npos;

// The pieces are views into text, so text must outlive them. Empty pieces are kept, and empty text
// gives one empty piece.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t hit = text.find(separator, start);
    if (hit == npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, hit - start));
    start = hit + 1;
  }
}

}  // namespace

std::string Unquote(std::string_view text) {
  std::string trimmed = text::Trim(text);
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
    return trimmed.substr(1, trimmed.size() - 2);
  }
  return trimmed;
}

std::size_t SkipLineBreak(std::string_view bytes, std::size_t position) {
  if (position < bytes.size() && bytes[position] == '\r') ++position;
  if (position < bytes.size() && bytes[position] == '\n') ++position;
  return position;
}

std::size_t IndexOfBytes(std::string_view bytes, std::string_view pattern, std::size_t start) {
  if (pattern.empty()) return start;
  // Without this check the length passed below would wrap around. A start equal to the size is
  // fine and finds nothing.
  if (start > bytes.size()) return npos;
  // glibc's memmem stays linear in the body whatever the pattern looks
  // like; a plain scan is quadratic for a long boundary of one repeated
  // character.
  const void* hit = ::memmem(bytes.data() + start, bytes.size() - start, pattern.data(), pattern.size());
  if (!hit) return npos;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
}

std::optional<std::string> GetBoundary(std::string_view content_type) {
  for (const std::string_view piece : Split(content_type, ';')) {
    const std::string trimmed = text::Trim(piece);
    if (text::StartsWithIgnoreCase(trimmed, kBoundaryPrefix)) {
      return Unquote(std::string_view(trimmed).substr(kBoundaryPrefix.size()));
    }
  }
  return std::nullopt;
}

bool ParseMultipart(const Request& request, TextMap* fields, UploadedFile* file) {
  *fields = TextMap();
  *file = UploadedFile();

  const auto content_type = request.ContentType();
  if (!content_type || !text::ContainsIgnoreCase(*content_type, kMultipartType)) return false;
  const auto boundary = GetBoundary(*content_type);
  if (!boundary) return false;

  // Boundary abc gives --abc. The two dashes mean the pattern is never empty, so each round of the
  // loop moves forward.
  const std::string delimiter = "--" + *boundary;
  const std::string_view body = request.BodyBytes();
  std::size_t position = IndexOfBytes(body, delimiter, 0);
  if (position == npos) return false;

  while (true) {
    position += delimiter.size();
    if (position + 1 < body.size() && body[position] == '-' && body[position + 1] == '-') return true;
    const std::size_t start = SkipLineBreak(body, position);
    const std::size_t next = IndexOfBytes(body, delimiter, start);
    if (next == npos) return true;  // no closing delimiter: the rest is ignored

    // The line break before a delimiter belongs to the delimiter.
    std::size_t end = next;
    // The comparisons with start keep end from falling below it. In "--abc\r\n--abc" both start
    // and next are 7; stepping back to 5 would make end - start wrap around.
    if (end >= start + 2 && body[end - 2] == '\r' && body[end - 1] == '\n') {
      end -= 2;
    } else if (end >= start + 1 && body[end - 1] == '\n') {
      end -= 1;
    }
    const std::string_view part = body.substr(start, end - start);
    // Set before the checks below, so that a part skipped with continue still leads on to the next
    // delimiter.
    position = next;

    const std::size_t split = IndexOfBytes(part, kHeaderEnd, 0);
    if (split == npos) continue;  // no header block
    const std::string headers = text::SanitizeUtf8(part.substr(0, split));
    const std::string_view content = part.substr(split + kHeaderEnd.size());

    std::optional<std::string> name;
    std::optional<std::string> file_name;
    std::size_t line_start = 0;
    // The last line sets line_end to the size and line_start two past it, which ends the loop.
    while (line_start <= headers.size()) {
      std::size_t line_end = headers.find("\r\n", line_start);
      if (line_end == npos) line_end = headers.size();
      const std::string_view line = std::string_view(headers).substr(line_start, line_end - line_start);
      line_start = line_end + 2;
      if (line.empty() || !text::StartsWithIgnoreCase(line, kDispositionPrefix)) continue;
      for (const std::string_view raw_piece : Split(line, ';')) {
        const std::string piece = text::Trim(raw_piece);
        // Prefixes are matched at the start of a piece, so filename= is not mistaken for name=.
        if (text::StartsWithIgnoreCase(piece, kNamePrefix)) {
          name = Unquote(std::string_view(piece).substr(kNamePrefix.size()));
        } else if (text::StartsWithIgnoreCase(piece, kFileNamePrefix)) {
          file_name = Unquote(std::string_view(piece).substr(kFileNamePrefix.size()));
        }
      }
    }

    if (!name) continue;
    // The presence of filename= decides, not its value: filename="" still makes the part a file.
    if (!file_name) {
      fields->insert_or_assign(*name, text::SanitizeUtf8(content));
    } else if (!file->Found) {
      file->Found = true;
      file->FileName = std::move(*file_name);
      file->Content = content;
    }
  }
}

}  // namespace quelo::http
