#include "http/response_writer.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quelo::http {
namespace {

constexpr std::string_view kDefaultReasonPhrase = "Unknown";
constexpr std::string_view kFixedHeaderLines = "Cache-Control: no-store\r\nConnection: close\r\n";

void AppendHeaderText(std::string& out, std::string_view value) {
  bool ascii = true;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u < 0x20 && u != '\t') || u == 0x7F) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    out.append(value);
    return;
  }
  for (const char32_t c : text::CodePoints(value)) {
    if (c >= 0x80) {
      out.push_back('?');
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out.push_back(' ');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 507: return "Insufficient Storage";
    default: return kDefaultReasonPhrase;
  }
}

std::string BuildResponseHead(const Response& response) {
  std::string head;
  head.reserve(160 + response.ContentType.size());
  fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\nContent-Type: ", response.StatusCode,
                 ReasonPhrase(response.StatusCode));
  AppendHeaderText(head, response.ContentType);
  fmt::format_to(std::back_inserter(head), "\r\nContent-Length: {}\r\n", response.Body.size());
  head.append(kFixedHeaderLines);
  for (const auto& [name, value] : response.Headers) {
    AppendHeaderText(head, name);
    head.append(": ");
    AppendHeaderText(head, value);
    head.append("\r\n");
  }
  head.append("\r\n");
  return head;
}

Response ErrorResponse(int status, std::string_view message) {
  Response response;
  response.StatusCode = status;
  response.Body = fmt::format("{{\"error\":\"{}\"}}", message);
  return response;
}

}  // namespace quelo::http
