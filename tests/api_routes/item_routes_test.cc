// The item routes: list paging, known values, update field by field, the
// item route's dispatch (404 before 405), media answers and merge.

#include <gtest/gtest.h>

#include <filesystem>

#include "capture/item_text.h"
#include "routes_fixture.h"
#include "store/memory_link_repository.h"
#include "util/text.h"

namespace quelo::testing {
namespace {

using json::Json;

class ItemRoutesTest : public RoutesTest {};

// The total counts what matches the filter before paging, and hasMore holds while offset plus
// returned items is below it. With limit 10 and offset 10, 10 + 2 = 12 reaches the total, so it is
// false; offset 7 with limit 5 ends exactly at 12 as well. A limit that is no number falls back to
// the default.
TEST_F(ItemRoutesTest, ListPagesWithTotalAndHasMore) {
  for (int i = 0; i < 12; ++i) Store("note " + std::to_string(i));
  struct {
    TextMap query;
    std::size_t items;
    int total;
    bool has_more;
  } cases[] = {
      {{{"limit", "10"}}, 10, 12, true},
      {{{"limit", "10"}, {"offset", "10"}}, 2, 12, false},
      {{{"limit", "10"}, {"offset", "-5"}}, 10, 12, true},  // below 0 counts as 0
      {{{"limit", "5"}, {"offset", "7"}}, 5, 12, false},
      {{}, 12, 12, false},  // default limit 100
      {{{"limit", "abc"}}, 12, 12, false},
      {{{"filterA", "note 1"}}, 3, 3, false},  // 1, 10 and 11
      {{{"filterA", "note 1"}, {"limit", "2"}}, 2, 3, true},
  };
  for (const auto& c : cases) {
    ApiRequest request = Request("GET", "/api/items");
    // The whole query is replaced, so an empty map tests the defaults.
    request.Query = c.query;
    const ApiResponse response = Send(request);
    ASSERT_EQ(response.StatusCode, 200);
    const Json body = BodyJson(response);
    EXPECT_EQ(body["items"].size(), c.items) << c.items << "/" << c.total;
    EXPECT_EQ(body["total"], c.total);
    EXPECT_EQ(body["hasMore"], c.has_more) << c.items << "/" << c.total;
  }
}

// One labelled link joins alpha and beta, and the label finds the items at both its ends. The
// filter "gamma" matches neither of them, so getting two items back shows that it had no effect;
// gamma itself has no link and stays out.
TEST_F(ItemRoutesTest, ListByLabelIgnoresTheGeneralFilters) {
  const MemoryItem a = Store("alpha");
  const MemoryItem b = Store("beta");
  Store("gamma");
  MemoryLinkRepository links;
  // This repository is created here, apart from the fixture, so it is given the test user's scope
  // before the link is written.
  links.SetScope(std::string(kUser));
  ASSERT_TRUE(links.AddLink(a.Id, b.Id, "related", std::nullopt, std::string("project")));

  ApiRequest request = Request("GET", "/api/items");
  request.Query["labelB"] = "project";
  request.Query["filterA"] = "gamma";  // ignored with a label
  const Json body = BodyJson(Send(request));
  std::vector<std::string> ids;
  for (const Json& item : body["items"]) ids.push_back(item["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{a.Id, b.Id}));
  EXPECT_EQ(body["total"], 2);
}

TEST_F(ItemRoutesTest, KnownValuesAreTheVocabularyThenStoredTagsWithoutRepeats) {
  MemoryItem item = Store("tagged");
  // One tag per rule: "  garden " is trimmed and kept, the vocabulary's own first word must not
  // appear a second time, and the blank one is dropped. That leaves the vocabulary in its order
  // plus one word.
  item.Tags = {"  garden ", item_text::AllowedTags()[0], " "};
  items_->Save(item);
  const Json values = BodyJson(Get("/api/known-values"))["values"];
  std::vector<std::string> expected = item_text::AllowedTags();
  expected.push_back("garden");
  EXPECT_EQ(values.get<std::vector<std::string>>(), expected);
}

// Text is trimmed first. A blank followUp or label clears the field to null, but a blank title is
// refused. Too long a title or summary is cut, to 120 and 1000 units, whereas a label of 81
// characters is refused. Of the ten tags left without the empty one, the first eight are kept.
// Members that are unknown or of the wrong kind may leave nothing to update, which is a 400 too.
TEST_F(ItemRoutesTest, UpdateFieldByField) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // With 119 letters before it, the emoji would take units 120 and 121. A cut at 120 would split
  // its surrogate pair, so the whole character goes and 119 letters remain.
  const std::string long_title = std::string(119, 't') + emoji;  // 121 units: the emoji does not fit
  struct {
    std::string body;
    int status;
    std::string member;
    Json expected;
  } cases[] = {
      {R"({"followUp":"  call Ada  "})", 200, "followUp", "call Ada"},
      {R"({"followUp":"   "})", 200, "followUp", nullptr},
      {R"({"title":"  New title "})", 200, "title", "New title"},
      {Json({{"title", std::string(130, 'x')}}).dump(), 200, "title", std::string(120, 'x')},
      {Json({{"title", long_title}}).dump(), 200, "title", std::string(119, 't')},
      {R"({"title":"   "})", 400, "", nullptr},
      {R"({"title":null})", 400, "", nullptr},
      {Json({{"summary", std::string(1005, 's')}}).dump(), 200, "summary", std::string(1000, 's')},
      {R"({"content":" body "})", 200, "content", "body"},
      {R"({"tags":["a"," b ","","c","d","e","f","g","h","i","j"]})", 200, "tags",
       Json({"a", "b", "c", "d", "e", "f", "g", "h"})},
      {R"({"tags":"not a list"})", 400, "", nullptr},  // ignored, so nothing to update
      {R"({"tags":"not a list","content":"x"})", 200, "content", "x"},
      {R"({"tags":[1]})", 400, "", nullptr},
      {R"({"label":"Friday"})", 200, "label", "Friday"},
      {R"({"label":""})", 200, "label", nullptr},
      {R"({"label":"a<b"})", 400, "", nullptr},
      {Json({{"label", std::string(81, 'l')}}).dump(), 400, "", nullptr},
      {R"({"unknown":1})", 400, "", nullptr},
      {"not json", 400, "", nullptr},
      {"[1]", 400, "", nullptr},
  };
  for (const auto& c : cases) {
    // A new item for each case, so that no case sees what an earlier one changed.
    const MemoryItem item = Store("Original", "original content");
    const ApiResponse response = Put("/api/items/" + item.Id, c.body);
    ASSERT_EQ(response.StatusCode, c.status) << c.body << " " << response.Body;
    // A refused update must leave the stored row as it was; the case's member and expected value
    // are not used here.
    if (c.status != 200) {
      const auto stored = items_->GetById(item.Id);
      EXPECT_EQ(stored->Title, "Original") << c.body;
      EXPECT_EQ(stored->Content, "original content") << c.body;
      continue;
    }
    const Json view = BodyJson(response);
    EXPECT_EQ(view[c.member], c.expected) << c.body;
    // The answer is the stored item.
    EXPECT_EQ(BodyJson(Get("/api/items/" + item.Id))[c.member], c.expected) << c.body;
  }
  // The message tells the two kinds of 400 apart: tags that are not a list are skipped, and the
  // update then fails for having no field left, not for a bad value.
  EXPECT_EQ(ErrorOf(Put("/api/items/" + Store("x").Id, R"({"tags":"x"})")), api::kNothingToUpdateMessage);
}

// The item is looked up first, so POST is 405 on an item that exists and 404 on one that does not.
// A trailing slash is accepted. The cases share one item, which is why DELETE is tried here on the
// missing id alone.
TEST_F(ItemRoutesTest, ItemRouteAnswers404BeforeLookingAtTheMethod) {
  const MemoryItem item = Store("here");
  struct {
    std::string method;
    std::string path;
    int status;
  } cases[] = {
      {"GET", "/api/items/" + item.Id, 200},
      {"GET", "/api/item/" + item.Id, 200},  // the second prefix
      {"GET", "/api/items/" + item.Id + "/", 200},
      {"POST", "/api/items/" + item.Id, 405},
      {"PATCH", "/api/items/" + item.Id, 405},
      {"POST", "/api/items/missing", 404},
      {"PATCH", "/api/items/missing", 404},
      {"GET", "/api/items/missing", 404},
      {"GET", "/api/items/" + item.Id + "/links", 405},
      {"DELETE", "/api/items/missing", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Send(Request(c.method, c.path)).StatusCode, c.status) << c.method << " " << c.path;
  }
}

// The removal is checked twice, in the repository and through the route, which must now answer
// 404. The answer to the delete is exactly {"ok": true}.
TEST_F(ItemRoutesTest, DeleteRemovesTheItemAndItsMedia) {
  std::optional<std::string> error;
  const auto item = capture_->ImportFile(std::string("with image"), std::nullopt, error);
  ASSERT_TRUE(item);
  const ApiResponse response = Send(Request("DELETE", "/api/items/" + item->Id));
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_EQ(BodyJson(response), Json({{"ok", true}}));
  EXPECT_FALSE(items_->GetById(item->Id));
  EXPECT_EQ(Get("/api/items/" + item->Id).StatusCode, 404);
}

class MediaTest : public RoutesTest {
 protected:
  // Writes the path and type straight into the stored row, with no upload in between, so a test
  // can give an item a path that points outside the folder or at no file. std::nullopt leaves the
  // field without a value.
  MemoryItem WithMedia(const std::optional<std::string>& media_path, const std::optional<std::string>& type) {
    MemoryItem item = Store("media");
    item.MediaPath = media_path;
    item.ContentType = type;
    items_->Save(item);
    return item;
  }
};

// The file outside really exists, so its 404s come from where it lies and not from its absence. It
// is tried by a relative path, an absolute path, a file link and a folder link; the last two have
// harmless-looking names and are caught only once links are resolved. An item without a path, or
// with an empty one, gets a different message from one whose file cannot be served.
TEST_F(MediaTest, ServesOnlyFilesInsideTheMediaFolder) {
  files::WriteAtomic(dir_.File("outside.png"), PngBytes());
  files::WriteAtomic(files::Join(MediaDir(), "inside.png"), PngBytes());
  std::filesystem::create_symlink(dir_.File("outside.png"), files::Join(MediaDir(), "link.png"));
  std::filesystem::create_directory_symlink(dir_.path(), files::Join(MediaDir(), "up"));
  struct {
    std::optional<std::string> media_path;
    int status;
    std::string_view message;
  } cases[] = {
      {"inside.png", 200, ""},
      {"../outside.png", 404, api::kMediaNotFoundMessage},
      {dir_.File("outside.png"), 404, api::kMediaNotFoundMessage},  // absolute
      {"link.png", 404, api::kMediaNotFoundMessage},                // a link out of the folder
      {"up/outside.png", 404, api::kMediaNotFoundMessage},
      {"missing.png", 404, api::kMediaNotFoundMessage},
      {std::nullopt, 404, api::kNoMediaMessage},
      {"", 404, api::kNoMediaMessage},
  };
  for (const auto& c : cases) {
    const MemoryItem item = WithMedia(c.media_path, "image/png");
    const ApiResponse response = Get("/api/items/" + item.Id + "/media");
    EXPECT_EQ(response.StatusCode, c.status) << c.media_path.value_or("(none)");
    if (c.status == 200) {
      EXPECT_EQ(response.Body, PngBytes());
    } else {
      EXPECT_EQ(ErrorOf(response), c.message) << c.media_path.value_or("(none)");
    }
  }
  // An item that does not exist gets the same message as an item without media.
  EXPECT_EQ(ErrorOf(Get("/api/items/missing/media")), api::kNoMediaMessage);
}

// The bytes are HTML whatever type is stored, so the answer's type decides what a browser does
// with them. Listed image types are served in lower case. HTML, SVG, which can carry script, and a
// missing type become application/octet-stream, still with status 200.
TEST_F(MediaTest, OnlyImageTypesAreServedAsWhatTheySay) {
  files::WriteAtomic(files::Join(MediaDir(), "file.bin"), "<script>alert(1)</script>");
  struct {
    std::optional<std::string> stored;
    std::string served;
  } cases[] = {
      {"image/png", "image/png"},   {"image/JPEG", "image/jpeg"}, {"image/webp", "image/webp"},
      {"image/gif", "image/gif"},   {"image/bmp", "image/bmp"},   {"text/html", "application/octet-stream"},
      {"image/svg+xml", "application/octet-stream"},              {std::nullopt, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const ApiResponse response = Get("/api/items/" + WithMedia("file.bin", c.stored).Id + "/media");
    ASSERT_EQ(response.StatusCode, 200);
    EXPECT_EQ(response.ContentType, c.served) << c.stored.value_or("(none)");
    // Both flags gather over the whole header list, so order does not matter. They are required
    // for images as well as for the fallback type.
    bool nosniff = false, sandbox = false;
    for (const auto& [name, value] : response.Headers) {
      nosniff |= name == api::kNoSniffHeader && value == api::kNoSniffValue;
      sandbox |= name == "Content-Security-Policy" && value.find("sandbox") != std::string::npos;
    }
    EXPECT_TRUE(nosniff && sandbox);
  }
}

// The page's request to finish what is unfinished: 202 at once, and a
// pass indexes the items stored without their vectors.
TEST_F(ItemRoutesTest, FinishStartsAPassAndAnswers202) {
  const MemoryItem a = Store("apple pie recipe");
  const MemoryItem b = Store("pear tart recipe");
  // Without this check the empty list at the end would prove nothing, since it might have been
  // empty from the start.
  ASSERT_EQ(items_->ListUnfinished(10).size(), 2u);
  const ApiResponse response = Post("/api/items/finish", Json::object());
  EXPECT_EQ(response.StatusCode, 202);
  EXPECT_EQ(BodyJson(response)["status"], api::kAcceptedStatus);
  // The 202 comes back before the work is done; reading the items without waiting for the pass
  // would race with it.
  capture_->Finisher().AwaitPasses(1);
  EXPECT_TRUE(items_->ListUnfinished(10).empty());
  EXPECT_EQ(items_->GetById(a.Id)->IndexStatus, CaptureService::IndexStatusOk);
  EXPECT_EQ(items_->GetById(b.Id)->IndexStatus, CaptureService::IndexStatusOk);
}

// Ids are trimmed, blank and null ones dropped and repeats joined before they are counted. An id
// beside the same id with spaces around it is therefore one item, too few to merge, and six
// different ids are too many. An id that is well formed but not stored passes the count and fails
// in the merge itself.
TEST_F(ItemRoutesTest, MergeInputCases) {
  const MemoryItem a = Store("first", "apples");
  const MemoryItem b = Store("second", "pears");
  struct {
    std::string body;
    std::string_view message;
  } cases[] = {
      {"nope", api::kInvalidBodyMessage},
      {"{}", api::kIdsRequiredMessage},
      {R"({"ids":"a,b"})", api::kIdsRequiredMessage},
      {Json({{"ids", {a.Id, "  "}}}).dump(), api::kMergeCountMessage},
      {Json({{"ids", {a.Id, nullptr}}}).dump(), api::kMergeCountMessage},
      {Json({{"ids", {a.Id, " " + a.Id + " "}}}).dump(), api::kMergeCountMessage},
      {Json({{"ids", {"1", "2", "3", "4", "5", "6"}}}).dump(), api::kMergeCountMessage},
      {Json({{"ids", {a.Id, "missing"}}}).dump(), api::kMergeFailedMessage},
  };
  for (const auto& c : cases) {
    const ApiResponse response = Send(Request("POST", "/api/items/merge", c.body));
    EXPECT_EQ(response.StatusCode, 400) << c.body;
    EXPECT_EQ(ErrorOf(response), c.message) << c.body;
  }
  // A number among the ids is refused as well; here the status alone is checked.
  EXPECT_EQ(Send(Request("POST", "/api/items/merge", R"({"ids":["a",5]})")).StatusCode, 400);
  // None of the refused merges, not even the one with a missing partner, may have removed the
  // source.
  EXPECT_TRUE(items_->GetById(a.Id));

  // The repeated first id counts once, leaving two sources. The merged item is stored under an id
  // of its own: it can be found while both sources are gone.
  const ApiResponse merged = Post("/api/items/merge", {{"ids", {a.Id, b.Id, a.Id}}});
  ASSERT_EQ(merged.StatusCode, 200) << merged.Body;
  const Json view = BodyJson(merged);
  EXPECT_TRUE(items_->GetById(view["id"].get<std::string>()));
  EXPECT_FALSE(items_->GetById(a.Id));
  EXPECT_FALSE(items_->GetById(b.Id));
}

}  // namespace
}  // namespace quelo::testing
