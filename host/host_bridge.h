#pragma once
// HostBridge: the receiving end of the page's script messages. It takes a
// message only from the top-level document of the app's own loopback
// address (scheme, host and port of the base address) with a text body;
// messages of subframes or other pages, and bodies that are not text, are
// logged and dropped. An accepted, non-blank text goes to the callback
// (the main view controller's dispatcher); any failure of the callback is
// caught and logged, so nothing reaches the web view.
//
// Thread-safety: main thread only.

#include <functional>
#include <string>

#include "platform/app_window.h"

namespace quelo {

class HostBridge {
 public:
  using Callback = std::function<void(const std::string& text)>;

  // `base_url` gives the app's current base address (empty before start-up
  // set it: then nothing is accepted).
  HostBridge(Callback callback, std::function<std::string()> base_url);

  void DidReceiveScriptMessage(const ScriptMessage& message) const;

  // True when `page_url` has the same scheme, host and port as `base_url`.
  static bool IsSameOrigin(const std::string& page_url, const std::string& base_url);

 private:
  const Callback callback_;
  const std::function<std::string()> base_url_;
};

// The text with every control character written as an escape (\n, \r, \t,
// \xHH, \u{HHHH}) and backslashes doubled, invalid UTF-8 replaced and cut
// to `max_units` UTF-16 units: safe for one log line.
std::string EscapeForLog(std::string_view text, std::size_t max_units = 4000);

}  // namespace quelo
