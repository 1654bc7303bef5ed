/*
 * Filters the page's script messages and hands the accepted texts to the callback. The checks go
 * from the sender to the content (frame, origin, blank body, body type), and the first one that
 * fails ends the handling. Page addresses, bodies and exception texts pass through EscapeForLog on
 * their way to the log, so a line break in them cannot start a log line of its own.
 */
#include "host/host_bridge.h"

#include <fmt/format.h>

#include <exception>

#include "services/app_services.h"
#include "util/text.h"
#include "util/url.h"

namespace quelo {

std::string EscapeForLog(std::string_view text, std::size_t max_units) {
  // The cut comes before the escaping, so max_units bounds the input and the result can be longer:
  // 400 newlines become 800 characters.
  const std::string cut = text::CutUtf16(text::SanitizeUtf8(text), max_units);
  std::string out;
  out.reserve(cut.size());
  for (const char32_t c : text::CodePoints(cut)) {
    switch (c) {
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if ((c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029) {
          out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(c));
        } else {
          text::AppendUtf8(out, c);
        }
    }
  }
  return out;
}

HostBridge::HostBridge(Callback callback, std::function<std::string()> base_url)
    : callback_(std::move(callback)), base_url_(std::move(base_url)) {}

bool HostBridge::IsSameOrigin(const std::string& page_url, const std::string& base_url) {
  const auto page = ParseAbsoluteUrl(page_url);
  const auto base = ParseAbsoluteUrl(base_url);
  // An address that does not parse matches nothing, not even an equally unreadable base.
  if (!page || !base) return false;
  return page->scheme == base->scheme && text::EqualsIgnoreCase(page->host, base->host) && page->port == base->port;
}

void HostBridge::DidReceiveScriptMessage(const ScriptMessage& message) const {
  try {
    if (!message.main_frame) {
      AppServices::Log("Bridge: message of a subframe ignored ({})", EscapeForLog(message.page_url, 200));
      return;
    }
    if (!IsSameOrigin(message.page_url, base_url_())) {
      AppServices::Log("Bridge: message of another page ignored ({})", EscapeForLog(message.page_url, 200));
      return;
    }
    // Tested before the body's type, so a blank body is dropped without a log line whatever its
    // type.
    if (!message.body || text::IsBlank(*message.body)) return;
    if (!message.body_is_string) {
      AppServices::Log("Bridge: message is not a text: {}", EscapeForLog(*message.body, 400));
      return;
    }
    callback_(*message.body);
  } catch (const std::exception& failure) {
    AppServices::Log("Bridge: message failed: {}", EscapeForLog(failure.what(), 400));
  } catch (...) {
    AppServices::Log("Bridge: message failed");
  }
}

}  // namespace quelo
