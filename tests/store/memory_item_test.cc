/*
 * Checks the item record by itself, with no repository involved: its defaults, the values it
 * computes from its fields, and the text form of its string lists. ContentKind and SourceLabel
 * prefer a stored value and otherwise derive one from other fields, so the case tables set every
 * field concerned for each case. FormatStringList and ParseStringList are a pair: what the first
 * writes the second must read back.
 */
#include "store/memory_item.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quelo {
namespace {

TEST(MemoryItemTest, NewItemDefaults) {
  const MemoryItem item;
  EXPECT_EQ(item.Status, "active");
  EXPECT_EQ(item.IndexStatus, "pending");
  EXPECT_TRUE(item.Id.empty() && item.Title.empty() && item.Content.empty() && item.Summary.empty());
  EXPECT_TRUE(item.Tags.empty() && item.Keywords.empty());
  // An unset time is the minimum value and not the current time.
  EXPECT_TRUE(item.CreatedAt.IsMin() && item.UpdatedAt.IsMin());
  EXPECT_FALSE(item.OwnerId || item.Kind || item.SourceType || item.IndexedAt || item.MediaPath);
  // Kind itself is unset here; the method computes "text" as its last resort.
  EXPECT_EQ(item.ContentKind(), "text");
  EXPECT_EQ(item.SourceLabel(), MemoryItem::SourceLabelNone);
}

TEST(MemoryItemTest, ContentKindRules) {
  struct Case {
    std::optional<std::string> kind, content_type, media_path;
    std::string expected;
  };
  // The rules apply in order: a non-blank stored kind, then an image or audio type, then any media
  // path as "file", else "text". A PDF type without a media path therefore ends as "text".
  const Case cases[] = {
      {"  ", "IMAGE/PNG", std::nullopt, "image"},      // blank kind ignored, prefix ignores case
      {std::nullopt, "Audio/mpeg", "a.m4a", "audio"},
      {std::nullopt, std::nullopt, "a.bin", "file"},
      {std::nullopt, "application/pdf", std::nullopt, "text"},
      {std::nullopt, std::nullopt, std::nullopt, "text"},
      {"audio", "image/png", "x.png", "audio"},        // a stored kind wins over the type
  };
  MemoryItem item;  // every case sets all three members
  for (const auto& c : cases) {
    item.Kind = c.kind;
    item.ContentType = c.content_type;
    item.MediaPath = c.media_path;
    EXPECT_EQ(item.ContentKind(), c.expected) << c.content_type.value_or("-") << " " << c.media_path.value_or("-");
  }
}

TEST(MemoryItemTest, SourceLabelRules) {
  struct Case {
    std::optional<std::string> source_type, source;
    std::string_view expected;
  };
  // A non-blank stored type wins, except that "import" gives way when the source is "merge".
  // Source texts are matched inside longer ones and without regard to case; an unmatched text
  // gives the "other" label and a blank one the "none" label.
  const Case cases[] = {
      {"mine", "Voice memo", "mine"},
      {" ", "My VOICE memo", MemoryItem::SourceLabelA},
      {std::nullopt, "Apple Watch", MemoryItem::SourceLabelB},
      {std::nullopt, "folder: notes", MemoryItem::SourceLabelOther},
      // A merge and a weekly summary, also where an earlier version stored "import".
      {"import", "merge", MemoryItem::SourceLabelMerged},
      {std::nullopt, "digest", MemoryItem::SourceLabelDigest},
      {std::nullopt, "   ", MemoryItem::SourceLabelNone},
      {std::nullopt, std::nullopt, MemoryItem::SourceLabelNone},
  };
  MemoryItem item;
  for (const auto& c : cases) {
    item.SourceType = c.source_type;
    item.Source = c.source;
    EXPECT_EQ(item.SourceLabel(), c.expected) << c.source.value_or("-");
  }
}

TEST(MemoryItemTest, HasMedia) {
  MemoryItem item;
  EXPECT_FALSE(item.HasMedia());
  item.MediaPath = "";
  EXPECT_FALSE(item.HasMedia());
  // The path is not trimmed, so a single space counts as media; only a missing or empty path does
  // not.
  item.MediaPath = " ";
  EXPECT_TRUE(item.HasMedia());
}

TEST(MemoryItemTest, SearchTextRepeatsTitleAndSkipsBlanks) {
  MemoryItem item;
  item.Title = "T";
  item.Content = "C";
  item.Summary = "  ";
  // The title stands twice, so its words occur twice in the text, and the blank summary leaves no
  // empty line behind.
  EXPECT_EQ(item.SearchText(), "T\nT\nC");
  item.Tags = {"a", "b"};
  item.FollowUp = "call back";
  item.Summary = "S";
  // The order is title twice, summary, content, tags joined by spaces, follow-up.
  EXPECT_EQ(item.SearchText(), "T\nT\nS\nC\na b\ncall back");
  EXPECT_EQ(MemoryItem().SearchText(), "");
}

TEST(MemoryItemTest, CreatedLocalFollowsTimeZone) {
  // Tokyo is nine hours ahead of UTC, so 20:30 on 31 January becomes 05:30 on 1 February, and day,
  // month and hour all change. The zone has to be set before CreatedLocal is called.
  testing::ScopedTimeZone zone("Asia/Tokyo");
  MemoryItem item;
  item.CreatedAt = UtcTime::FromCivil(2024, 1, 31, 20, 30);
  const CivilTime local = item.CreatedLocal();
  EXPECT_EQ(local.day, 1);
  EXPECT_EQ(local.month, 2);
  EXPECT_EQ(local.hour, 5);
}

TEST(MemoryItemTest, ParseStringList) {
  // Blank text and a JSON null mean an empty list and are not errors.
  for (const char* empty : {"", "   ", "null", " null "}) EXPECT_TRUE(MemoryItem::ParseStringList(empty).empty()) << empty;
  EXPECT_TRUE(MemoryItem::ParseStringList(std::optional<std::string>()).empty());
  EXPECT_EQ(MemoryItem::ParseStringList("[\"x\"]"), std::vector<std::string>{"x"});
  EXPECT_EQ(MemoryItem::ParseStringList("[ \"\\u5de5\\u4f5c\", \"日本\" ]"), (std::vector<std::string>{"工作", "日本"}));
  // Anything but an array of strings throws: a cut-off array, a bare word, an object, an array
  // holding a number, a lone string.
  for (const char* bad : {"[\"a\"", "work", "{\"a\":1}", "[1]", "\"a\""}) {
    EXPECT_THROW(MemoryItem::ParseStringList(bad), MalformedListError) << bad;
  }
}

TEST(MemoryItemTest, FormatStringListDropsBlanksOnly) {
  // Outer spaces and duplicates are kept; only blank entries go.
  EXPECT_EQ(MemoryItem::FormatStringList({" a ", "", "b", "b"}), "[\" a \",\"b\",\"b\"]");
  EXPECT_EQ(MemoryItem::FormatStringList({}), "[]");
  // The full-width space U+3000 counts as blank too.
  EXPECT_EQ(MemoryItem::FormatStringList({" ", "\u3000"}), "[]");
  // Non-ASCII text stays readable; invalid bytes never reach the text.
  EXPECT_EQ(MemoryItem::FormatStringList({"工作"}), "[\"工作\"]");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, written as the bytes EF BF
  // BD.
  EXPECT_EQ(MemoryItem::FormatStringList({"a\xff"}), "[\"a\xef\xbf\xbd\"]");
  const std::vector<std::string> round = {"q\"uote", "back\\slash", "line\nbreak"};
  EXPECT_EQ(MemoryItem::ParseStringList(MemoryItem::FormatStringList(round)), round);
}

}  // namespace
}  // namespace quelo
