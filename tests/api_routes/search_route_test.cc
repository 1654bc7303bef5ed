// The search route: query and limit reading, the filters object, and the
// answer's shape.

#include <gtest/gtest.h>

#include "routes_fixture.h"

namespace quelo::testing {
namespace {

using json::Json;

// Checks how the search route reads its JSON body and what it answers, over twelve notes that
// share the words apple and orchard. SetUp stores them after the base fixture has built the
// services, and Search sends the body as raw text so that malformed JSON can be tried too. Twelve
// is more than the ten results a search returns at most, so the counts in these tests show the
// limit applied and not a shortage of notes.
class SearchRouteTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    for (int i = 0; i < 12; ++i) Store("Apple note " + std::to_string(i), "apple orchard visit " + std::to_string(i));
  }
  ApiResponse Search(const std::string& body) { return Send(Request("POST", "/api/search", body)); }
};

TEST_F(SearchRouteTest, QueryIsRequired) {
  // Text that is no JSON gets the same answer as a missing, blank or null query.
  for (const std::string body : {"{}", R"({"query":"   "})", R"({"query":null})", "not json", ""}) {
    const ApiResponse response = Search(body);
    EXPECT_EQ(response.StatusCode, 400) << body;
    EXPECT_EQ(ErrorOf(response), api::kQueryRequiredMessage) << body;
  }
  EXPECT_EQ(Search(R"({"query":5})").StatusCode, 400);
  EXPECT_EQ(Search("[1]").StatusCode, 400);
}

// The bound counts UTF-16 units: 8,000 pass, one more is 413 before any
// search (nothing cached).
TEST_F(SearchRouteTest, OverlongQuestionIs413) {
  // This emoji takes two UTF-16 units, so 4,001 of them make 8,002 and are refused. The CJK
  // character below takes one unit but three UTF-8 bytes: 8,000 of them pass although they are
  // 24,000 bytes, so a limit counted in bytes would fail here.
  std::string emoji_4001;
  for (int i = 0; i < 4001; ++i) emoji_4001 += "\U0001F34E";
  std::string cjk_8000;
  for (int i = 0; i < 8000; ++i) cjk_8000 += "\u82F9";
  const struct {
    std::string query;
    int status;
  } cases[] = {
      {std::string(8001, 'a'), 413}, {emoji_4001, 413}, {std::string(8000, 'a'), 200}, {cjk_8000, 200}};
  for (const auto& c : cases) {
    // Empties the cache first, so the size of zero checked after a 413 speaks of this request
    // alone.
    recall_->ClearCache();
    const ApiResponse response = Search(Json{{"query", c.query}}.dump());
    EXPECT_EQ(response.StatusCode, c.status) << c.query.size();
    if (c.status == 413) {
      EXPECT_EQ(ErrorOf(response), api::kQuestionTooLongMessage);
      EXPECT_EQ(recall_->CacheSizeForTesting(), 0u);
    }
  }
}

TEST_F(SearchRouteTest, LimitReading) {
  // The default is 5, and whole numbers are held to 1 through 10: 50 gives 10, while 0 and -4 give
  // 1. The fraction 3.7, the oversized 1e12 and null fall back to 5 and are not rounded or
  // clamped.
  struct {
    std::string limit;
    std::size_t results;
  } cases[] = {
      {"", 5}, {R"(,"limit":3)", 3}, {R"(,"limit":3.7)", 5}, {R"(,"limit":50)", 10},
      {R"(,"limit":0)", 1}, {R"(,"limit":-4)", 1}, {R"(,"limit":1e12)", 5}, {R"(,"limit":null)", 5},
  };
  for (const auto& c : cases) {
    // Each fragment brings its own comma, so the empty one still leaves valid JSON.
    const ApiResponse response = Search(R"({"query":"apple orchard")" + c.limit + "}");
    ASSERT_EQ(response.StatusCode, 200) << c.limit << response.Body;
    const Json body = BodyJson(response);
    EXPECT_EQ(body["results"].size(), c.results) << c.limit;
    EXPECT_EQ(body["items"].size(), c.results) << c.limit;
  }
  // A number written as text is refused, not converted or replaced by the default.
  EXPECT_EQ(Search(R"({"query":"apple","limit":"3"})").StatusCode, 400);
}

TEST_F(SearchRouteTest, AnswerShape) {
  const Json body = BodyJson(Search(R"({"query":"apple orchard","limit":2})"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // Six members here and the six names found below together mean there are no others.
  EXPECT_EQ(body.size(), 6u);
  for (const char* key : {"answer", "items", "results", "flag", "closeMatch", "note"}) {
    EXPECT_TRUE(body.contains(key)) << key;
  }
  EXPECT_TRUE(body["answer"].is_string());  // the engine's message without an AI service
  EXPECT_TRUE(body["flag"].is_boolean());
  EXPECT_TRUE(body["closeMatch"].is_boolean());
  const Json& first = body["results"][0];
  // items and results run in parallel, so the first entry of both is the same item.
  EXPECT_EQ(first["id"], body["items"][0]["id"]);
  EXPECT_TRUE(first["reasons"].is_array());
  EXPECT_TRUE(first["score"].is_number());
}

TEST_F(SearchRouteTest, FiltersNarrowTheSearch) {
  MemoryItem flagged = Store("Apple with follow-up", "apple orchard visit, call the farmer");
  flagged.FollowUp = "call the farmer";
  // Store returned a copy, so the follow-up needs a second Save under the same id before a search
  // can see it.
  items_->Save(flagged);
  const UtcTime old_time = UtcTime::FromCivil(2020, 1, 10, 12);
  const MemoryItem old = Store("Old apple", "apple orchard visit long ago", old_time);

  const auto ids = [this](const std::string& filters) {
    const ApiResponse response = Search(R"({"query":"apple orchard","limit":10,"filters":)" + filters + "}");
    EXPECT_EQ(response.StatusCode, 200) << filters << response.Body;
    std::set<std::string> out;
    // A named value keeps the JSON alive for the loop; iterating over a member of a temporary
    // could leave a dangling reference.
    const Json body = BodyJson(response);
    for (const Json& result : body["results"]) out.insert(result["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(R"({"flag":true})"), std::set<std::string>{flagged.Id});
  // The flag is also accepted as text, here in capitals.
  EXPECT_EQ(ids(R"({"flag":"TRUE"})"), std::set<std::string>{flagged.Id});
  // Only the item of 10 January 2020 falls in this range; the others were created at the time of
  // the run.
  EXPECT_EQ(ids(R"({"start":"2020-01-01T00:00:00Z","end":"2020-02-01T00:00:00Z"})"), std::set<std::string>{old.Id});
  // An unreadable start is ignored while the end still holds.
  EXPECT_EQ(ids(R"({"start":"yesterday-ish","end":"2020-02-01T00:00:00Z"})"), std::set<std::string>{old.Id});
  EXPECT_EQ(ids(R"({"textA":"audio"})"), std::set<std::string>{});
  // Blank texts and a false flag, or filters that are no object: no filter.
  EXPECT_EQ(ids(R"({"textA":"  ","labelA":"","flag":false})").size(), 10u);
  // Fourteen items are stored by now, so a full ten results means that nothing was narrowed.
  EXPECT_EQ(ids(R"([{"flag":true}])").size(), 10u);
}

}  // namespace
}  // namespace quelo::testing
