#include <gtest/gtest.h>

#include "util/markup.h"

namespace quelo::markup {
namespace {

TEST(MarkupTest, EachPlaceEscapesWhatItsParserReads) {
  struct Case {
    std::string in;
    std::string text;
    std::string attribute;
    std::string notification;
  } cases[] = {
      {"", "", "", ""},
      {"plain 记 \xF0\x9F\x98\x80", "plain 记 \xF0\x9F\x98\x80", "plain 记 \xF0\x9F\x98\x80",
       "plain 记 \xF0\x9F\x98\x80"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;", "&lt;img src=x onerror=alert(1)&gt;",
       "&lt;img src=x onerror=alert(1)&gt;"},
      // An entity in the text stays text: its & is escaped again.
      {"a &amp; b", "a &amp;amp; b", "a &amp;amp; b", "a &amp;amp; b"},
      // Quotes end an attribute value; between tags and in a notification
      // body they are plain text (no numeric reference, which some
      // notification servers show as written).
      {"say \"hi\" it's", "say \"hi\" it's", "say &quot;hi&quot; it&#39;s", "say \"hi\" it's"},
      {"</b>\n<i>", "&lt;/b&gt;\n&lt;i&gt;", "&lt;/b&gt;\n&lt;i&gt;", "&lt;/b&gt;\n&lt;i&gt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HtmlText(c.in), c.text) << c.in;
    EXPECT_EQ(HtmlAttribute(c.in), c.attribute) << c.in;
    EXPECT_EQ(NotificationBody(c.in), c.notification) << c.in;
  }
}

}  // namespace
}  // namespace quelo::markup
