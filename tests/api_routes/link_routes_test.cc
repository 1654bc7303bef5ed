// Context and link routes: neighbours, links in both directions, a link
// to a deleted item left out, label checks before anything is stored,
// deleting links and the label counts.

#include <gtest/gtest.h>

#include "routes_fixture.h"
#include "store/memory_link_repository.h"

namespace quelo::testing {
namespace {

using json::Json;

// Drives the link, context and label-count routes through the in-process server and compares the
// JSON answers with items the fixture stored directly. A typical test stores items, posts links
// through AddLink and then reads the context of one end. LiveLinks goes past the API and asks a
// link repository of its own, scoped to the signed-in user, so a test can tell a link that was not
// stored from one the context route leaves out.
class LinkRoutesTest : public RoutesTest {
 protected:
  std::vector<MemoryLink> LiveLinks(const std::string& id) {
    MemoryLinkRepository links;
    links.SetScope(std::string(kUser));
    return links.ListForItem(id);
  }
  ApiResponse AddLink(const std::string& from, const Json& body) { return Post("/api/items/" + from + "/links", body); }
};

TEST_F(LinkRoutesTest, ContextShowsNeighboursAndLinksBothWays) {
  const UtcTime t0 = UtcTime::FromCivil(2024, 5, 1, 12);
  std::vector<MemoryItem> row;
  // Hourly steps give a fixed order: n0 is at 12:00, n4 (a) at 16:00 and n8 (b) at 20:00. Four
  // items lie on each side of a, one more than the three neighbours expected below.
  for (int i = 0; i < 9; ++i) row.push_back(Store("n" + std::to_string(i), "c", t0 + std::chrono::hours(i)));
  const MemoryItem& a = row[4];
  const MemoryItem& b = row[8];

  const ApiResponse added = AddLink(a.Id, {{"toId", b.Id}, {"linkType", "supports"}, {"labelA", "why"}});
  ASSERT_EQ(added.StatusCode, 200) << added.Body;
  const Json link = BodyJson(added);
  EXPECT_EQ(link["linkType"], "supports");
  EXPECT_EQ(link["labelA"], "why");
  // labelB was not sent and comes back as null, not as an empty text.
  EXPECT_EQ(link["labelB"], nullptr);
  EXPECT_EQ(link["target"]["id"], b.Id);

  const Json context = BodyJson(Get("/api/items/" + a.Id + "/context"));
  EXPECT_EQ(context["item"]["id"], a.Id);
  // The three nearest of the four earlier items, with n0 dropped.
  ASSERT_EQ(context["before"].size(), 3u);
  EXPECT_EQ(context["before"][0]["id"], row[1].Id);  // oldest first
  EXPECT_EQ(context["before"][2]["id"], row[3].Id);
  // Three of the four later items, starting with the nearest, n5.
  ASSERT_EQ(context["after"].size(), 3u);
  EXPECT_EQ(context["after"][0]["id"], row[5].Id);
  ASSERT_EQ(context["links"].size(), 1u);
  EXPECT_EQ(context["links"][0]["direction"], api::kDirectionOutgoing);
  EXPECT_EQ(context["links"][0]["item"]["id"], b.Id);
  // The context reports the link under the id the create answer gave, which is also the id a
  // delete needs.
  EXPECT_EQ(context["links"][0]["id"], link["id"]);

  const Json other = BodyJson(Get("/api/item/" + b.Id + "/context"));
  ASSERT_EQ(other["links"].size(), 1u);
  EXPECT_EQ(other["links"][0]["direction"], api::kDirectionIncoming);
  EXPECT_EQ(other["links"][0]["item"]["id"], a.Id);
  EXPECT_EQ(other["after"].size(), 0u);
}

TEST_F(LinkRoutesTest, TwoLinksToOneItemAndALinkToADeletedItem) {
  const MemoryItem a = Store("a");
  const MemoryItem b = Store("b");
  const MemoryItem gone = Store("gone");
  ASSERT_EQ(AddLink(a.Id, {{"toId", b.Id}, {"linkType", "related"}}).StatusCode, 200);
  // Same pair, opposite way: the reverse link is accepted as a link of its own and not treated as
  // a duplicate.
  ASSERT_EQ(AddLink(b.Id, {{"toId", a.Id}, {"linkType", "follows"}}).StatusCode, 200);
  ASSERT_EQ(AddLink(a.Id, {{"toId", gone.Id}, {"linkType", "related"}}).StatusCode, 200);
  items_->Delete(gone.Id);  // the link row stays

  const Json links = BodyJson(Get("/api/items/" + a.Id + "/context"))["links"];
  // Three links touch a, and the one to the deleted item is skipped, which leaves two.
  ASSERT_EQ(links.size(), 2u);
  // A set, so the check does not depend on the order in which the two entries are listed.
  std::set<std::string> directions;
  for (const Json& entry : links) {
    EXPECT_EQ(entry["item"]["id"], b.Id);
    directions.insert(entry["direction"].get<std::string>());
  }
  EXPECT_EQ(directions, (std::set<std::string>{"outgoing", "incoming"}));
}

TEST_F(LinkRoutesTest, BadLinksAreRefusedBeforeAnythingIsStored) {
  const MemoryItem a = Store("a");
  const MemoryItem b = Store("b");
  // 81 characters is one over the label limit, and "<" or a line break is refused even in a short
  // label. The link type is matched with its case, so Related fails where related passes. A blank
  // or absent toId is an invalid link, while a link to the item itself or to an unknown id is well
  // formed and gets the message for a link that could not be created.
  struct {
    Json body;
    std::string_view message;
  } cases[] = {
      {{{"toId", b.Id}, {"linkType", "related"}, {"labelA", std::string(81, 'x')}}, api::kUnsafeLinkLabelMessage},
      {{{"toId", b.Id}, {"linkType", "related"}, {"labelB", "a<b"}}, api::kUnsafeLinkLabelMessage},
      {{{"toId", b.Id}, {"linkType", "related"}, {"labelB", "line\nbreak"}}, api::kUnsafeLinkLabelMessage},
      {{{"toId", b.Id}, {"linkType", "Related"}}, api::kInvalidLinkMessage},
      {{{"toId", b.Id}, {"linkType", "likes"}}, api::kInvalidLinkMessage},
      {{{"toId", " "}, {"linkType", "related"}}, api::kInvalidLinkMessage},
      {{{"linkType", "related"}}, api::kInvalidLinkMessage},
      {{{"toId", a.Id}, {"linkType", "related"}}, api::kLinkNotCreatedMessage},
      {{{"toId", "missing"}, {"linkType", "related"}}, api::kLinkNotCreatedMessage},
  };
  for (const auto& c : cases) {
    const ApiResponse response = AddLink(a.Id, c.body);
    EXPECT_EQ(response.StatusCode, 400) << c.body.dump();
    EXPECT_EQ(ErrorOf(response), c.message) << c.body.dump();
  }
  // An unparsable body has its own message, apart from those for a readable body with bad members.
  EXPECT_EQ(ErrorOf(Send(Request("POST", "/api/items/" + a.Id + "/links", "{"))), api::kInvalidBodyMessage);
  // Must stay ahead of the 80-character link below, which does store a row.
  EXPECT_TRUE(LiveLinks(a.Id).empty());
  // An 80-unit label is fine.
  EXPECT_EQ(AddLink(a.Id, {{"toId", b.Id}, {"linkType", "related"}, {"labelA", std::string(80, 'x')}}).StatusCode, 200);
  // An unknown item in the path is 404, unlike the unknown toId above, which is 400.
  EXPECT_EQ(AddLink("missing", {{"toId", b.Id}, {"linkType", "related"}}).StatusCode, 404);
  EXPECT_EQ(Get("/api/items/missing/context").StatusCode, 404);
}

TEST_F(LinkRoutesTest, DeleteLinkAndLabelCounts) {
  const MemoryItem a = Store("a");
  const MemoryItem b = Store("b");
  const MemoryItem c = Store("c");
  // Keeps the id of the one link that has a labelB, so that deleting it later empties that list.
  const std::string first =
      BodyJson(AddLink(a.Id, {{"toId", b.Id}, {"linkType", "related"}, {"labelA", "work"}, {"labelB", "x"}}))["id"];
  ASSERT_EQ(AddLink(a.Id, {{"toId", c.Id}, {"linkType", "related"}, {"labelA", "work"}}).StatusCode, 200);
  ASSERT_EQ(AddLink(b.Id, {{"toId", c.Id}, {"linkType", "related"}, {"labelA", "home"}}).StatusCode, 200);

  const Json counts = BodyJson(Get("/api/links/labels"));
  // Compared as a whole array, so order counts: work, on two links, comes before home, on one.
  EXPECT_EQ(counts["labelA"], Json::parse(R"([{"key":"work","count":2},{"key":"home","count":1}])"));
  EXPECT_EQ(counts["labelB"], Json::parse(R"([{"key":"x","count":1}])"));

  // These methods are 405 although the link still exists at this point, which is why they come
  // before the delete.
  EXPECT_EQ(Get("/api/links/" + first).StatusCode, 405);
  EXPECT_EQ(Send(Request("POST", "/api/links/" + first)).StatusCode, 405);
  EXPECT_EQ(ErrorOf(Send(Request("DELETE", "/api/links/nope"))), api::kLinkNotFoundMessage);
  const ApiResponse deleted = Send(Request("DELETE", "/api/links/" + first));
  EXPECT_EQ(deleted.StatusCode, 200);
  EXPECT_EQ(BodyJson(deleted), Json({{"ok", true}}));
  EXPECT_EQ(BodyJson(Get("/api/items/" + b.Id + "/context"))["links"].size(), 1u);  // only b -> c
  // With its only labelB gone the list is an empty array, not null.
  EXPECT_EQ(BodyJson(Get("/api/links/labels"))["labelB"], Json::array());
}

}  // namespace
}  // namespace quelo::testing
