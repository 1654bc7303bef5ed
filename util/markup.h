#pragma once
// Escaping of text put into markup, one function per place it goes:
// - HtmlText: between HTML tags (the widget's views): & < > escaped.
// - HtmlAttribute: inside a quoted HTML attribute value (the browser
//   opener's redirect page): & < > " ' escaped.
// - NotificationBody: the body of a desktop notification when its server
//   reads markup (the freedesktop subset: a few tags, the XML entities):
//   & < > escaped with named entities only, as some servers (GNOME Shell)
//   know no numeric references.
// The text is taken byte for byte (UTF-8 passes through unchanged).
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace quelo::markup {

std::string HtmlText(std::string_view text);
std::string HtmlAttribute(std::string_view text);
std::string NotificationBody(std::string_view text);

}  // namespace quelo::markup
