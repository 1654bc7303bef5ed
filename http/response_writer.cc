/*
 * Builds the head of an HTTP response as one string, and small JSON error responses.
 * BuildResponseHead takes the phrase from ReasonPhrase and passes the content type and the extra
 * header names and values through AppendHeaderText, which keeps them on their own line. The body
 * is not part of the result; the caller sends response.Body after it, unchanged, or the announced
 * length would be wrong.
 */
#include "http/response_writer.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quelo::http {
namespace {

constexpr std::string_view kDefaultReasonPhrase = "Unknown";
// Closing after the answer matches RequestDecoder, which reads one request and ignores the bytes
// after it.
constexpr std::string_view kFixedHeaderLines = "Cache-Control: no-store\r\nConnection: close\r\n";

void AppendHeaderText(std::string& out, std::string_view value) {
  bool ascii = true;
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative and miss the first test, so the
    // comparison is made unsigned.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u < 0x20 && u != '\t') || u == 0x7F) {
      ascii = false;
      break;
    }
  }
  // Plain text, the usual case, is copied in one go without decoding.
  if (ascii) {
    out.append(value);
    return;
  }
  // Works by code point, not by byte, so a character of several bytes becomes one '?'. CR LF
  // becomes two spaces.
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

// The views refer to string literals and stay valid for the whole run of the program.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return kDefaultReasonPhrase;
  }
}

std::string BuildResponseHead(const Response& response) {
  std::string head;
  // Only a size estimate to save reallocations; a longer head still grows as needed.
  head.reserve(160 + response.ContentType.size());
  fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\nContent-Type: ", response.StatusCode,
                 ReasonPhrase(response.StatusCode));
  AppendHeaderText(head, response.ContentType);
  // size() counts bytes, not characters, as Content-Length requires.
  fmt::format_to(std::back_inserter(head), "\r\nContent-Length: {}\r\n", response.Body.size());
  head.append(kFixedHeaderLines);
  for (const auto& [name, value] : response.Headers) {
    AppendHeaderText(head, name);
    head.append(": ");
    AppendHeaderText(head, value);
    head.append("\r\n");
  }
  // The empty line that ends the head; it is written even when there are no extra headers.
  head.append("\r\n");
  return head;
}

Response ErrorResponse(int status, std::string_view message) {
  Response response;
  response.StatusCode = status;
  // Doubled braces are fmt's escape for literal ones: the message "busy" gives {"error":"busy"}.
  response.Body = fmt::format("{{\"error\":\"{}\"}}", message);
  return response;
}

}  // namespace quelo::http
