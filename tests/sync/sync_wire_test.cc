/*
 * Pins the JSON form of sync records from both sides: the exact text written, the byte size
 * counted for it, and what reading that text gives back. Most tests build a record with a few
 * members set, write it, and compare the result with a literal, with the text of the JSON tree or
 * with the record read again. The last test covers the step between wire records and stored items
 * and links, where absent values get their defaults. No server or database takes part, and fixed
 * times keep the expected texts constant.
 */
#include <gtest/gtest.h>

#include "sync/sync_wire.h"
#include "util/json.h"

namespace quelo {
namespace {

using json::Json;

// The microseconds are all significant, so a writer or reader that cut them to milliseconds would
// fail. kEarlier has none and must still be written with six zeros. Tests that tell a record's own
// time from the time of receipt rely on kEarlier being the older one.
const UtcTime kNow = UtcTime::FromCivil(2026, 3, 4, 5, 6, 7, 890123);
const UtcTime kEarlier = UtcTime::FromCivil(2026, 1, 2, 3, 4, 5);

// Relies on OrderedJson iterating in the order of insertion; a plain Json object would list its
// keys sorted.
std::vector<std::string> Keys(const json::OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Written forms: every member, in the record's order, absent values as null.
TEST(SyncWireTest, WritesEveryMemberInOrderWithNulls) {
  struct Case {
    const char* name;
    json::OrderedJson written;
    std::string expected;
  };
  // Only four members are set, so the expected text shows the rest as null, apart from isDeleted,
  // which is a plain false. The time of a last edit is not in the text at all, since it is written
  // only when set.
  SyncItemDto item;
  item.Id = "i1";
  item.Title = "T";
  item.Tags = std::vector<std::string>{"a"};
  item.UpdatedAt = kNow;
  // The link type is left alone: the expected text shows that it defaults to related.
  SyncLinkDto link;
  link.Id = "l1";
  link.FromItemId = "a";
  link.ToItemId = "b";
  SyncProfileDto profile;
  profile.Email = "ann@example.com";
  // An empty request writes its cursors as 0 and its lists as [], while the missing profile is
  // null. A deletion repeats its one time as createdAt, updatedAt and deletedAt, and all its
  // content is null.
  const Case cases[] = {
      {"empty request", SyncWire::ToJson(SyncRequest{}),
       R"({"itemsCursor":0,"entriesCursor":0,"mediaCursor":0,"profileCursor":0,"linksCursor":0,"items":[],)"
       R"("entries":[],"media":[],"profile":null,"links":[]})"},
      {"item", SyncWire::ToJson(item),
       R"({"id":"i1","title":"T","content":null,"summary":null,"tags":["a"],"keywords":null,"label":null,)"
       R"("followUp":null,"extraText":null,"mediaPath":null,"contentType":null,"kind":null,"source":null,)"
       R"("sourceRef":null,"createdAt":null,"updatedAt":"2026-03-04T05:06:07.890123Z","isDeleted":false,)"
       R"("deletedAt":null})"},
      {"deletion", SyncWire::ToJson(SyncWire::DeletionDto("gone", kEarlier)),
       R"({"id":"gone","title":null,"content":null,"summary":null,"tags":null,"keywords":null,"label":null,)"
       R"("followUp":null,"extraText":null,"mediaPath":null,"contentType":null,"kind":null,"source":null,)"
       R"("sourceRef":null,"createdAt":"2026-01-02T03:04:05.000000Z","updatedAt":"2026-01-02T03:04:05.000000Z",)"
       R"("isDeleted":true,"deletedAt":"2026-01-02T03:04:05.000000Z"})"},
      {"entry", SyncWire::ToJson(SyncEntryDto{"e1", "chat", "hello", std::nullopt}),
       R"({"id":"e1","kind":"chat","content":"hello","updatedAt":null})"},
      {"media", SyncWire::ToJson(SyncMediaDto{"a.png", "image/png", "AAAA", std::nullopt}),
       R"({"fileName":"a.png","contentType":"image/png","data":"AAAA","updatedAt":null})"},
      {"profile", SyncWire::ToJson(profile),
       R"({"reserved1":null,"email":"ann@example.com","detail":null,"reserved2":null,"reserved3":null,)"
       R"("updatedAt":null})"},
      {"link", SyncWire::ToJson(link),
       R"({"id":"l1","fromItemId":"a","toItemId":"b","linkType":"related","labelA":null,"labelB":null,)"
       R"("createdAt":null,"updatedAt":null,"isDeleted":false,"deletedAt":null})"},
  };
  // Comparing text rather than trees makes the order of the members count.
  for (const Case& c : cases) EXPECT_EQ(json::Compact(c.written), c.expected) << c.name;

  // Only the names and their order are checked here. Unlike an empty request, an empty answer does
  // write mediaWanted.
  const auto answer = Keys(SyncWire::ToJson(SyncResponse{}));
  EXPECT_EQ(answer, (std::vector<std::string>{"itemsCursor", "entriesCursor", "mediaCursor", "profileCursor",
                                              "linksCursor", "items", "entries", "media", "profile", "links",
                                              "hasMore", "mediaWanted"}));
}

// The written size of a record, counted without writing it, is the length
// of its compact JSON text: escapes, non-ASCII text, lists and nulls.
TEST(SyncWireTest, WrittenSizesMatchTheJsonText) {
  SyncItemDto item = SyncWire::ToItemDto([] {
    MemoryItem m;
    m.Id = "item-1";
    m.Title = "Quote \" and backslash \\";
    m.Content = std::string("tab\tnew line\ncontrol \x01\x1f end ") + "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82";
    m.Tags = {"a", "b\"c"};
    m.Keywords = {};
    m.MediaPath = "item-1.png";
    m.CreatedAt = kEarlier;
    m.UpdatedAt = kNow;
    return m;
  }());
  SyncLinkDto link = SyncWire::ToLinkDto([] {
    MemoryLink l;
    l.Id = "l1";
    l.FromItemId = "a";
    l.ToItemId = "b";
    l.LabelA = "label \b";
    l.CreatedAt = kEarlier;
    l.UpdatedAt = kNow;
    // Makes the record a deletion, which changes two lengths: true is one byte shorter than false,
    // and deletedAt grows from the 4 bytes of null to 29, a time of 27 characters in quotes.
    l.DeletedAt = kNow;
    return l;
  }());
  // \x7f is a control character that JSON does not require to be escaped, so the count has to
  // follow what the writer does with it.
  const SyncEntryDto entry{"e1", "chat", "line\r\n\x7f", std::nullopt};
  EXPECT_EQ(SyncWire::WrittenSize(item), json::Compact(SyncWire::ToJson(item)).size());
  // With nothing set, the size is made up of names, punctuation and defaults, so a null counted
  // wrongly shows here.
  EXPECT_EQ(SyncWire::WrittenSize(SyncItemDto{}), json::Compact(SyncWire::ToJson(SyncItemDto{})).size());
  const SyncItemDto deletion = SyncWire::DeletionDto("gone", kNow);
  EXPECT_EQ(SyncWire::WrittenSize(deletion), json::Compact(SyncWire::ToJson(deletion)).size());
  // A copy with the optional edit time set: the count must then include the member's name as well
  // as its value.
  SyncItemDto analysed = item;
  analysed.EditedAt = kEarlier;
  EXPECT_EQ(SyncWire::WrittenSize(analysed), json::Compact(SyncWire::ToJson(analysed)).size());
  EXPECT_EQ(SyncWire::WrittenSize(link), json::Compact(SyncWire::ToJson(link)).size());
  EXPECT_EQ(SyncWire::WrittenSize(SyncLinkDto{}), json::Compact(SyncWire::ToJson(SyncLinkDto{})).size());
  EXPECT_EQ(SyncWire::WrittenSize(entry), json::Compact(SyncWire::ToJson(entry)).size());
}

// A request is written without a JSON tree; its text is the tree's, for
// every kind of record and every escape, and reading an answer from a
// string it takes gives the same records as reading it from a view.
TEST(SyncWireTest, RequestTextIsTheTreesAndAnswersReadAlikeFromATakenString) {
  SyncRequest request;
  // Five different values, so that two cursors written in each other's place would show. The last
  // is the largest a cursor can hold, with 19 digits.
  request.Cursors = {1, 2, 3, 4, INT64_MAX};
  request.Items.push_back(SyncWire::ToItemDto([] {
    MemoryItem m;
    m.Id = "item-1";
    // JSON allows a slash to be written with or without a backslash; the direct writer must choose
    // as the tree does.
    m.Title = "Quote \" and backslash \\ and / slash";
    m.Content = std::string("tab\tnew line\ncontrol \x01\x1f\x7f end ") + "\xe6\x97\xa5 \xf0\x9f\x99\x82";
    m.Tags = {"a", "b\"c", ""};
    m.MediaPath = "item-1.png";
    m.CreatedAt = kEarlier;
    m.UpdatedAt = kNow;
    return m;
  }()));
  request.Items.push_back(SyncWire::DeletionDto("gone", kNow));
  request.Entries.push_back(SyncEntryDto{"e1", "chat", "line\r\n\b\f", kNow});
  request.Media.push_back(SyncMediaDto{"item-1.png", "image/png", "AAAA", kEarlier});
  request.Profile = SyncProfileDto{};
  request.Profile->Email = "ann@example.com";
  request.Links.push_back(SyncLinkDto{"l1", "a", "b", "related", "x", std::nullopt, kEarlier, kNow, true, kNow});
  // The empty request checks the brackets and commas when there is nothing to list, the filled one
  // when there is.
  for (const SyncRequest& r : {request, SyncRequest{}}) {
    EXPECT_EQ(SyncWire::WriteRequest(r), json::Compact(SyncWire::ToJson(r)));
  }

  // Text that is not UTF-8 is replaced, and the size counted is the size
  // written.
  SyncItemDto broken;
  broken.Id = "bad";
  // \xff and \xfe occur nowhere in UTF-8, and \xe6\x97 is a three-byte sequence without its last
  // byte. Both the stray bytes and the cut sequence need replacing.
  broken.Content = std::string("ok \xff\xfe and \xe6\x97 cut");
  SyncRequest with_broken;
  with_broken.Items.push_back(broken);
  const std::string written = SyncWire::WriteRequest(with_broken);
  // Parsing is a check in itself: it throws on text that is not valid UTF-8.
  const Json read = Json::parse(written);
  EXPECT_EQ(read["items"][0]["content"].get<std::string>().find('\xff'), std::string::npos);
  // The empty request already counts the brackets of the list, and a single item needs no comma,
  // so the two sizes add up exactly. A second item would add one more byte for its comma.
  EXPECT_EQ(written.size(), SyncWire::WriteRequest(SyncRequest{}).size() + SyncWire::WrittenSize(broken));

  SyncResponse response;
  // An answer's cursor may be absent, which must read back as absent and not as 0.
  response.Cursors = {5, std::nullopt, 7, std::nullopt, 9};
  response.Items = request.Items;
  response.Entries = request.Entries;
  response.Media = request.Media;
  response.Profile = request.Profile;
  response.Links = request.Links;
  response.HasMore = true;
  response.MediaWanted = std::vector<std::string>{"a.png"};
  std::string text = json::Compact(SyncWire::ToJson(response));
  // The view is read first, because the text may not be used again once the second call has taken
  // it.
  const auto from_view = SyncWire::ReadResponse(std::string_view(text));
  EXPECT_EQ(from_view, response);
  EXPECT_EQ(SyncWire::ReadResponse(std::move(text)), response);
}

TEST(SyncWireTest, ReadsAnswersTolerantlyAndCursorsExactly) {
  // Null lists, null cursors and unknown members change nothing.
  auto empty = SyncWire::ReadResponse(std::string_view(
      R"({"itemsCursor":null,"items":null,"entries":null,"media":null,"profile":null,"links":null,"extra":1})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SyncResponse{});
  // A bare null is no answer: the result is empty and nothing is thrown, unlike the malformed
  // bodies at the end of this test.
  EXPECT_FALSE(SyncWire::ReadResponse(std::string_view("null")));

  // 64-bit cursors beyond 2^53 survive a round trip both ways.
  const int64_t big = (int64_t{1} << 53) + 3;
  SyncRequest request;
  // 2^53 + 3 is 9007199254740995. A double holds only even numbers at that size, so a reader going
  // through one would give 9007199254740996, and the largest cursor would no longer fit in 64
  // bits.
  request.Cursors = {big, 1, 2, 3, INT64_MAX};
  EXPECT_EQ(SyncWire::ReadRequest(Json::parse(SyncWire::WriteRequest(request))), request);
  SyncResponse response;
  response.Cursors = {big, std::nullopt, 7, std::nullopt, INT64_MAX};
  response.HasMore = true;
  response.MediaWanted = std::vector<std::string>{"a.png"};
  EXPECT_EQ(SyncWire::ReadResponse(std::string_view(json::Compact(SyncWire::ToJson(response)))), response);

  // Records keep their values through writing and reading.
  SyncItemDto item = SyncWire::ToItemDto([] {
    MemoryItem m;
    m.Id = "x";
    m.Title = "Title";
    m.TimeHint = "tomorrow";
    m.FileName = "scan.png";
    m.Status = "imported";
    m.CreatedAt = kEarlier;
    m.UpdatedAt = kNow;
    return m;
  }());
  // Compares wire records with each other, so it covers the writing and reading of members but not
  // their mapping from a stored item.
  EXPECT_EQ(SyncWire::ReadItem(Json::parse(json::Compact(SyncWire::ToJson(item)))), item);
  // The members a newer device adds are written only when present and
  // read back: a person's last change before an analysis, the files asked for.
  item.EditedAt = kEarlier;
  EXPECT_EQ(SyncWire::ReadItem(Json::parse(json::Compact(SyncWire::ToJson(item)))), item);
  request.MediaWanted = std::vector<std::string>{"a.png", "b.jpg"};
  const std::string asking = SyncWire::WriteRequest(request);
  // The round trip below would also pass if writer and reader agreed on a wrong name; this pins
  // the name and the form in the text.
  EXPECT_NE(asking.find(R"("mediaWanted":["a.png","b.jpg"])"), std::string::npos) << asking;
  EXPECT_EQ(SyncWire::ReadRequest(Json::parse(asking)), request);

  // A member of the wrong kind, or a body that is not JSON, is an error.
  for (const char* bad : {R"({"items":{}})", R"({"itemsCursor":"5"})", R"({"items":[{"id":3}]})",
                          R"({"items":[{"id":"a","updatedAt":"yesterday"}]})", R"([1])", "{\"items\": ["}) {
    // In turn: an object for a list, a quoted number for a cursor, a number for an id, a time that
    // cannot be read, an array for the whole answer, and text that breaks off. Nothing is
    // converted or skipped, and each gives the same type of exception.
    EXPECT_THROW(SyncWire::ReadResponse(std::string_view(bad)), SyncWireError) << bad;
  }
}

TEST(SyncWireTest, MapsRecordsToItemsAndLinks) {
  // A record with only an id: empty texts and lists, the default kind, both
  // times the time of receipt.
  SyncItemDto bare;
  bare.Id = "only-id";
  // The time of receipt is passed in, so the result does not depend on the clock.
  const MemoryItem item = SyncWire::FromItemDto(bare, kNow);
  EXPECT_EQ(item.Title, "");
  EXPECT_EQ(item.Summary, "");
  EXPECT_TRUE(item.Tags.empty());
  EXPECT_EQ(item.Status, MemoryItem::StatusDefault);
  EXPECT_EQ(item.CreatedAt, kNow);
  EXPECT_EQ(item.UpdatedAt, kNow);
  // The mapping leaves the owner unset; a wire record does not carry one.
  EXPECT_FALSE(item.OwnerId);

  // Links: a blank id, end or type drops the record; missing times and a
  // deletion without time take the time of receipt.
  struct LinkCase {
    const char* name;
    SyncLinkDto dto;
    bool kept;
  };
  // Leaves the times absent and the deleted flag off, so each case below differs from the complete
  // one in a single text.
  const auto link = [](std::string id, std::string from, std::string to, std::string type) {
    SyncLinkDto dto;
    dto.Id = std::move(id);
    dto.FromItemId = std::move(from);
    dto.ToItemId = std::move(to);
    dto.LinkType = std::move(type);
    return dto;
  };
  const LinkCase cases[] = {
      {"complete", link("l", "a", "b", "related"), true},
      {"no id", link("", "a", "b", "related"), false},
      {"no from", link("l", " ", "b", "related"), false},
      {"no to", link("l", "a", "", "related"), false},
      {"white-space type", link("l", "a", "b", " \t"), false},
  };
  // Blank includes white space: a from of one space is dropped just like an empty to.
  for (const LinkCase& c : cases) EXPECT_EQ(SyncWire::FromLinkDto(c.dto, kNow).has_value(), c.kept) << c.name;

  SyncLinkDto deleted = link("l", "a", "b", "follows");
  deleted.IsDeleted = true;
  const auto mapped = SyncWire::FromLinkDto(deleted, kNow);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->CreatedAt, kNow);
  EXPECT_EQ(mapped->UpdatedAt, kNow);
  EXPECT_EQ(mapped->DeletedAt, kNow);
  // A missing update time falls back to the creation time before the time of receipt: with 2
  // January as creation and 4 March as receipt, the update time is 2 January.
  deleted.CreatedAt = kEarlier;
  EXPECT_EQ(SyncWire::FromLinkDto(deleted, kNow)->UpdatedAt, kEarlier);

  MemoryLink stored;
  stored.Id = "s";
  stored.OwnerId = "owner";
  stored.DeletedAt = kEarlier;
  const SyncLinkDto sent = SyncWire::ToLinkDto(stored);
  // The flag is derived from the deletion time, as a stored link has only the time set.
  EXPECT_TRUE(sent.IsDeleted);
  // The search would find the stored value as well as a member whose name starts with owner, so
  // neither may be sent.
  EXPECT_EQ(json::Compact(SyncWire::ToJson(sent)).find("owner"), std::string::npos);
}

}  // namespace
}  // namespace quelo
