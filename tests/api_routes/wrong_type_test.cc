// A body member of the wrong JSON type, on every route that reads a body:
// 400 naming the member, nothing changed and no failure logged; a JSON null
// reads as an absent member.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "routes_fixture.h"

namespace quelo::testing {
namespace {

using json::Json;

// Sends bodies with a member of the wrong JSON type and expects a 400 that names the member, then
// sends null, which must act like an absent member. Both tests run a table of requests through the
// fixture's Send and compare status and error text. The first also looks at the stored item and,
// through Log, at the application log once the whole table has run, so a side effect of a single
// row still shows up at the end.
class WrongTypeTest : public RoutesTest {
 protected:
  // The path is the one SetUp gave to SetLogPath. A log that was not created reads as empty, so a
  // missing file counts as no entries.
  std::string Log() const { return files::Read(dir_.File("app.log")).value_or(""); }
};

// Fills the member name into the API's own message template, so a change of wording needs no
// change here. fmt::runtime marks the template as one that is not checked at compile time.
std::string WrongType(std::string_view member) { return fmt::format(fmt::runtime(api::kWrongTypeMessage), member); }

TEST_F(WrongTypeTest, EveryRouteNamesTheMember) {
  // The item paths below name a stored item, so a 400 there is about the body and not about an
  // unknown id.
  const MemoryItem item = Store("Original", "original content");
  const std::string item_path = "/api/items/" + item.Id;
  // Several rows have a second fault, which shows that types are checked first: the links go to x,
  // which is not stored, and the row with action [1] has no itemId, yet the answer names the
  // member of the wrong type. In a list one bad element is enough, so ["a",1] refuses ids and
  // tags.
  const struct {
    std::string method;
    std::string path;
    std::string body;
    std::string member;  // empty: the body is no JSON object
  } cases[] = {
      {"POST", "/api/search", R"({"query":5})", "query"},
      {"POST", "/api/search", R"({"query":"apple","limit":"3"})", "limit"},
      {"POST", "/api/search", R"({"query":"apple","limit":[1]})", "limit"},
      {"POST", "/api/search", "[1]", ""},
      {"POST", "/api/items/merge", R"({"ids":["a",1]})", "ids"},
      {"POST", "/api/items/merge", "[1]", ""},
      {"PUT", item_path, R"({"title":5})", "title"},
      {"PUT", item_path, R"({"summary":[1]})", "summary"},
      {"PUT", item_path, R"({"content":{"a":1}})", "content"},
      {"PUT", item_path, R"({"tags":["a",1]})", "tags"},
      {"PUT", item_path, R"({"keywords":[true]})", "keywords"},
      {"PUT", item_path, R"({"label":5})", "label"},
      {"PUT", item_path, R"({"followUp":false})", "followUp"},
      {"PUT", item_path, "\"text\"", ""},
      {"POST", item_path + "/links", R"({"toId":5,"linkType":"related"})", "toId"},
      {"POST", item_path + "/links", R"({"toId":"x","linkType":[1]})", "linkType"},
      {"POST", item_path + "/links", R"({"toId":"x","linkType":"related","labelA":1})", "labelA"},
      {"POST", item_path + "/links", R"({"toId":"x","linkType":"related","labelB":{}})", "labelB"},
      {"POST", "/api/review/action", R"({"action":[1]})", "action"},
      {"POST", "/api/review/action", R"({"itemId":{"a":1},"action":"complete"})", "itemId"},
      {"POST", "/api/review/action", R"({"itemId":"x","action":"rate","rating":1})", "rating"},
      {"POST", "/api/reviews/complete", R"({"itemId":{"a":1}})", "itemId"},
      {"POST", "/api/reviews/snooze", R"({"itemId":5})", "itemId"},
      {"POST", "/api/reviews/snooze", R"({"ids":["a"],"minutes":"15"})", "minutes"},
      {"POST", "/api/reviews/snooze", R"({"ids":["a"],"minutes":[1]})", "minutes"},
      {"POST", "/api/settings", R"({"serverUrl":5})", "serverUrl"},
      {"POST", "/api/account/request-code", R"({"email":5})", "email"},
      {"POST", "/api/account/check-code", R"({"email":"a@b.example","code":7})", "code"},
      {"POST", "/api/account/register", R"({"email":"a@b.example","userName":[],"password":"p","code":"1"})",
       "userName"},
      {"POST", "/api/account/sign-in", R"({"login":"ada","password":123})", "password"},
      {"POST", "/api/account/delete-account", R"({"confirmation":true})", "confirmation"},
      {"POST", "/api/account/sign-in", "[1]", ""},
  };
  for (const auto& c : cases) {
    const ApiResponse response = Send(Request(c.method, c.path, c.body));
    EXPECT_EQ(response.StatusCode, 400) << c.path << " " << c.body << " " << response.Body;
    // The body {"query":5} must give the template filled with query, while [1] has no member to
    // name and gives the message for a body that is no object.
    EXPECT_EQ(ErrorOf(response), c.member.empty() ? std::string(api::kBodyNotObjectMessage) : WrongType(c.member))
        << c.path << " " << c.body;
  }
  // Read again from the repository, since item is only a copy made before the requests.
  const auto stored = items_->GetById(item.Id);
  EXPECT_EQ(stored->Title, "Original");
  EXPECT_EQ(stored->Content, "original content");
  // The row with tags ["a",1] holds one usable tag, and that one must not have been stored either.
  EXPECT_TRUE(stored->Tags.empty());
  // Bad input is the client's fault, not a failure of the server.
  EXPECT_EQ(Log().find("API "), std::string::npos) << Log();
}

TEST_F(WrongTypeTest, NullReadsAsAbsent) {
  const MemoryItem item = Store("Original", "original content");
  // Null in an optional member (limit, minutes, rating) leaves the request valid, and null in a
  // required one gives the message for a missing member. The snooze row with both ids and itemId
  // null has no target left and is refused.
  const struct {
    std::string path;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/search", R"({"query":"apple","limit":null})", 200, ""},
      {"/api/search", R"({"query":null})", 400, std::string(api::kQueryRequiredMessage)},
      {"/api/reviews/snooze", R"({"itemId":")" + item.Id + R"(","minutes":null})", 200, ""},
      {"/api/reviews/snooze", R"({"ids":null,"itemId":null})", 400, std::string(api::kNoIdsMessage)},
      {"/api/review/action", R"({"itemId":")" + item.Id + R"(","action":"rate","rating":null})", 200, ""},
      {"/api/review/action", R"({"itemId":null,"action":"complete"})", 400, std::string(api::kItemIdRequiredMessage)},
      {"/api/items/merge", R"({"ids":null})", 400, std::string(api::kIdsRequiredMessage)},
  };
  for (const auto& c : cases) {
    const ApiResponse response = Send(Request("POST", c.path, c.body));
    EXPECT_EQ(response.StatusCode, c.status) << c.path << " " << c.body << " " << response.Body;
    // The error column applies only to refusals; the rows with status 200 leave it empty.
    if (c.status != 200) {
      EXPECT_EQ(ErrorOf(response), c.error) << c.path << " " << c.body;
    }
  }
  // A null minutes takes the default. The id a belongs to no stored item, since Store numbers them
  // from item-1, and the answer still states the minutes used.
  const Json snoozed = BodyJson(Send(Request("POST", "/api/reviews/snooze", R"({"itemId":"a","minutes":null})")));
  EXPECT_EQ(snoozed["minutes"], api::kDefaultSnoozeMinutes);
}

}  // namespace
}  // namespace quelo::testing
