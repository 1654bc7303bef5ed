/*
 * Reads URLs through curl's parser and copies the pieces out, so curl's handles and strings do not
 * outlive a call. ParseAbsoluteUrl does the splitting and answers a refused text with no value.
 * NormalHttpAddress rebuilds an address from those pieces.
 */
#include "util/url.h"

#include <curl/curl.h>

#include <memory>

namespace quelo {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> Part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // Flags 0 ask for no URL decoding, and for a port only when the URL names one. A missing part is
  // an error code in curl and becomes nullopt here.
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, TextDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

std::optional<UrlParts> ParseAbsoluteUrl(std::string_view text) {
  for (const unsigned char c : text) {
    // As unsigned char, UTF-8 bytes (0x80 and up) do not compare as negative and pass. Byte 0 must
    // be refused here, because c_str() below would show curl only the text before it.
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string copy(text);
  // No default scheme is asked for, so a text without a scheme fails.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  auto scheme = Part(url.get(), CURLUPART_SCHEME);
  auto host = Part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = std::move(*scheme);
  for (char& c : parts.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  parts.host = std::move(*host);
  if (auto port = Part(url.get(), CURLUPART_PORT)) {
    try {
      parts.port = std::stoi(*port);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  parts.path = Part(url.get(), CURLUPART_PATH).value_or("/");
  if (auto user = Part(url.get(), CURLUPART_USER)) {
    parts.user_info = std::move(*user);
    if (auto password = Part(url.get(), CURLUPART_PASSWORD)) *parts.user_info += ":" + *password;
  }
  return parts;
}

std::optional<std::string> NormalHttpAddress(std::string_view text) {
  // Tested on the raw text, since UrlParts has no field that would show a query or fragment.
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const std::optional<UrlParts> parts = ParseAbsoluteUrl(text);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return std::nullopt;
  const int default_port = parts->scheme == "http" ? 80 : 443;
  std::string out = parts->scheme + "://";
  if (parts->user_info) out += *parts->user_info + "@";
  for (const char c : parts->host) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (parts->port && *parts->port != default_port) out += ":" + std::to_string(*parts->port);
  // The root path "/" becomes empty and "/a//" becomes "/a".
  std::string_view path = parts->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out += path;
  return out;
}

}  // namespace quelo
