/*
 * Escapes text in one pass, with an entity function choosing the replacement for each character.
 */
#include "util/markup.h"

namespace quelo::markup {
namespace {

// Replaces each character listed in the set by its entity.
template <typename Entity>
std::string Escape(std::string_view text, Entity entity) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // An empty replacement means the character is copied as it is. Inserted entities are not
    // scanned again, but escaping a text twice does escape their ampersands.
    if (const std::string_view replacement = entity(c); !replacement.empty()) {
      out += replacement;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view TagEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return {};
  }
}

std::string_view AttributeEntity(char c) {
  switch (c) {
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      // Attribute values need the tag escapes too, so the two sets cannot drift apart.
      return TagEntity(c);
  }
}

}  // namespace

std::string HtmlText(std::string_view text) { return Escape(text, TagEntity); }

std::string HtmlAttribute(std::string_view text) { return Escape(text, AttributeEntity); }

std::string NotificationBody(std::string_view text) { return Escape(text, TagEntity); }

}  // namespace quelo::markup
