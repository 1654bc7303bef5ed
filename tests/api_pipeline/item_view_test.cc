// The item view: member order and names, escaping, the label test, local
// display times, defaults and the media address.

#include <gtest/gtest.h>

#include "api/api_json.h"
#include "api/item_view.h"
#include "tests/support/temp_dir.h"

namespace quelo::testing {
namespace {

// Members not set here keep their defaults, and the JSON test pins what those become, such as null
// for the label and "pending" for the status. The title carries <, > and & so that escaping is
// visible.
MemoryItem SampleItem() {
  MemoryItem item;
  item.Id = "id-1";
  item.Title = "Title <b>&";
  item.Content = "Content";
  item.Summary = "";
  item.Tags = {"a", "b"};
  item.Keywords = {"k"};
  // Late in the day on purpose: eight hours later is 07:30 on March 2, so the local time test also
  // sees the date change.
  item.CreatedAt = UtcTime::FromCivil(2026, 3, 1, 23, 30);
  item.UpdatedAt = UtcTime::FromCivil(2026, 3, 2, 1, 5);
  return item;
}

TEST(ItemView, MembersInOrderCamelCaseAndEscaped) {
  // Without a fixed zone the expected times would depend on the machine that runs the test.
  ScopedTimeZone zone("UTC");
  const std::string text = api::WriteJson(json::OrderedJson(api::ToItemView(SampleItem())));
  // Comparing the whole text pins names, order and escaping together, and shows that members
  // without a value are written as null, not left out.
  EXPECT_EQ(text,
            "{\"id\":\"id-1\",\"itemId\":\"id-1\",\"title\":\"Title \\u003Cb\\u003E\\u0026\",\"content\":\"Content\","
            "\"summary\":\"\",\"tags\":[\"a\",\"b\"],\"keywords\":[\"k\"],\"label\":null,\"followUp\":null,"
            "\"extraText\":null,\"mediaPath\":null,\"contentType\":null,\"storedKind\":\"active\",\"kind\":\"text\","
            "\"sourceLabel\":\"manual\",\"status\":\"pending\",\"statusTime\":null,\"statusDetail\":null,"
            "\"createdAt\":\"2026-03-01 23:30\",\"updatedAt\":\"2026-03-02 01:05\",\"source\":null,"
            "\"sourceRef\":null,\"mediaUrl\":null}");
}

TEST(ItemView, TimesAreShownInLocalTime) {
  ScopedTimeZone zone("Asia/Shanghai");  // eight hours ahead
  const ItemView view = api::ToItemView(SampleItem());
  EXPECT_EQ(view.CreatedAt, "2026-03-02 07:30");
  EXPECT_EQ(view.UpdatedAt, "2026-03-02 09:05");
}

TEST(ItemView, LabelPassesTheSafeTextTestOrIsDropped) {
  // The limit is 80 UTF-16 units, with 80 kept and 81 dropped. A label of blanks alone passes even
  // with a line break in it, while a break between words does not.
  struct {
    std::string label;
    bool kept;
  } cases[] = {
      {std::string(80, 'x'), true},
      {std::string(81, 'x'), false},
      {"two\nlines", false},
      {"a<b", false},
      {"\"quoted\"", false},
      {"it's", false},
      {"tab\there", false},
      {"c1 \xC2\x85 control", false},
      {" \n ", true},
      {"Tuesday morning", true},
      {std::string(40, 'x') + "\xF0\x9F\x98\x80", true},  // 42 UTF-16 units
  };
  for (const auto& c : cases) {
    MemoryItem item = SampleItem();
    item.TimeHint = c.label;
    const ItemView view = api::ToItemView(item);
    EXPECT_EQ(view.Label.has_value(), c.kept) << c.label;
    if (c.kept) {
      // A kept label comes back untrimmed, blanks included.
      EXPECT_EQ(*view.Label, c.label);
    }
  }
}

TEST(ItemView, MappedFieldsDefaultsAndMediaAddress) {
  ScopedTimeZone zone("UTC");
  MemoryItem item = SampleItem();
  // The space and the slash must both be encoded; a bare slash would split the id into two path
  // segments.
  item.Id = "a b/c";
  item.FileName = "photo.png";
  item.MediaPath = "media/photo.png";
  item.ContentType = "image/png";
  // Status feeds StoredKind, while the view's own Status comes from IndexStatus, where blanks fall
  // back to "pending".
  item.Status = "imported";
  item.IndexStatus = "  ";
  item.IndexedAt = UtcTime::FromCivil(2026, 3, 3, 4, 5);
  item.IndexError = "no vectors";
  item.Source = "Voice memo";
  const ItemView view = api::ToItemView(item);
  EXPECT_EQ(view.Id, view.ItemId);
  EXPECT_EQ(view.ExtraText, "photo.png");
  EXPECT_EQ(view.StoredKind, "imported");
  EXPECT_EQ(view.Kind, "image");
  EXPECT_EQ(view.SourceLabel, "voice");
  EXPECT_EQ(view.Status, "pending");
  EXPECT_EQ(view.StatusTime, "2026-03-03 04:05");
  EXPECT_EQ(view.StatusDetail, "no vectors");
  EXPECT_EQ(view.MediaUrl, "/api/items/a%20b%2Fc/media");

  // An empty path counts as no media, so the view gives no address.
  item.MediaPath = "";
  EXPECT_EQ(api::ToItemView(item).MediaUrl, std::nullopt);

  const ItemView fresh;
  EXPECT_EQ(fresh.StoredKind, MemoryItem().Status);
  EXPECT_EQ(fresh.Status, MemoryItem().IndexStatus);
}

}  // namespace
}  // namespace quelo::testing
