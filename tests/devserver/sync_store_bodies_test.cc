// The sync store keeps each pushed record as the text it came in and
// answers with those texts: whatever the layout of a request, another
// device reads the same records back.

#include <gtest/gtest.h>

#include <string>

#include "devserver/sync_endpoint.h"
#include "tests/support/temp_dir.h"
#include "util/sqlite.h"
#include "util/json.h"

namespace quelo::devserver {
namespace {

using json::Json;

class SyncStoreBodiesTest : public ::testing::Test {
 protected:
  quelo::testing::TempDir dir_;
  SyncServerStore store_{dir_.File("sync.db")};

  // What a device that has seen nothing gets.
  Json Pull() {
    auto [status, body] = store_.Handle("acc", R"({"itemsCursor":0,"items":[]})");
    EXPECT_EQ(status, 200);
    return Json::parse(body);
  }
};

TEST_F(SyncStoreBodiesTest, RecordsComeBackAsTheyWereSentWhateverTheLayout) {
  // Laid out with white space, strings holding brackets, quotes and escapes,
  // members the server does not know (nested), a large text, records of
  // every list, a profile, and non-object elements that are passed over.
  const std::string large(300000, 'x');
  const std::string request = std::string(R"({
    "itemsCursor" : 0,
    "items" : [
      { "id" : "a", "title" : "brackets ] } [ { and \"quotes\" \\", "content" : ")") +
                              large + R"(",
        "tags" : ["t]1", "t{2"], "extra" : {"deep" : [{"x" : "}"}]}, "mediaPath" : "a.png",
        "updatedAt" : "2026-01-02T03:04:05.000000Z", "isDeleted" : false },
      null, 3, "text",
      {"id":"b","title":"\u00e9\n","updatedAt":"2026-01-02T03:04:06.000000Z"}
    ],
    "entries" : [ {"id":"e1","kind":"chat","content":"[{]}","updatedAt":"2026-01-02T03:04:05.000000Z"} ],
    "media" : [ ],
    "profile" : { "email" : "ann@example.com", "updatedAt" : "2026-01-02T03:04:05.000000Z" },
    "links" : [ {"id":"l1","fromItemId":"a","toItemId":"b","linkType":"related",
                 "updatedAt":"2026-01-02T03:04:05.000000Z"} ]
  })";
  const Json sent = Json::parse(request);
  auto [status, body] = store_.Handle("acc", request);
  ASSERT_EQ(status, 200) << body;
  // The pushing device gets none of its own records back, and is asked
  // for the file its item names.
  const Json own = Json::parse(body);
  EXPECT_TRUE(own["items"].empty());
  EXPECT_EQ(own["mediaWanted"], Json::array({"a.png"}));

  const Json pulled = Pull();
  ASSERT_EQ(pulled["items"].size(), 2u);
  EXPECT_EQ(pulled["items"][0], sent["items"][0]);
  EXPECT_EQ(pulled["items"][1], sent["items"][4]);
  EXPECT_EQ(pulled["entries"], sent["entries"]);
  EXPECT_EQ(pulled["profile"], sent["profile"]);
  EXPECT_EQ(pulled["links"], sent["links"]);
  EXPECT_EQ(pulled["itemsCursor"], 2);
  EXPECT_FALSE(pulled["hasMore"].get<bool>());
}

TEST_F(SyncStoreBodiesTest, BodiesWhoseRecordsCannotBeToldApartAreRefused) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const Case cases[] = {
      // A list name written with an escape: the tree has the list, the
      // text does not say where its records are.
      {"escaped list name", R"({"\u0069tems":[{"id":"a","updatedAt":"2026-01-02T03:04:05.000000Z"}]})", 400},
      {"not JSON", R"({"items":[{"id":"a"})", 400},
      {"not an object", R"([{"id":"a"}])", 400},
      // The later of two lists of one name is the one read, as in a tree.
      {"repeated list", R"({"items":[{"id":"a","updatedAt":"2026-01-02T03:04:05.000000Z"}],)"
                        R"("items":[{"id":"b","updatedAt":"2026-01-02T03:04:05.000000Z"}]})",
       200},
  };
  for (const Case& c : cases) {
    auto [status, body] = store_.Handle("acc", c.body);
    EXPECT_EQ(status, c.status) << c.name << ": " << body;
  }
  const Json pulled = Pull();
  ASSERT_EQ(pulled["items"].size(), 1u);
  EXPECT_EQ(pulled["items"][0]["id"], "b");
}

// A data file of the version that found an item's file name inside its
// text: opened again, its items keep their files and deletions.
TEST(SyncStoreUpgradeTest, AnOlderFileGetsItsFileNamesAndDeletionsOnce) {
  quelo::testing::TempDir dir;
  const std::string path = dir.File("sync.db");
  {
    sql::Database db = sql::Database::Open(path);
    db.Exec(
        "CREATE TABLE records (account TEXT NOT NULL, kind INTEGER NOT NULL, id TEXT NOT NULL, "
        "seq INTEGER NOT NULL, updated_at TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY (account, kind, id));"
        "CREATE INDEX records_by_seq ON records (account, kind, seq);"
        "CREATE INDEX records_by_media_path ON records (account, kind, json_extract(body, '$.mediaPath'));"
        "CREATE TABLE counters (account TEXT NOT NULL, kind INTEGER NOT NULL, value INTEGER NOT NULL, "
        "PRIMARY KEY (account, kind));"
        "INSERT INTO records VALUES ('acc', 0, 'live', 1, '2026-01-01T00:00:00.000000Z', "
        "'{\"id\":\"live\",\"mediaPath\":\"live.png\",\"updatedAt\":\"2026-01-01T00:00:00.000000Z\"}');"
        "INSERT INTO records VALUES ('acc', 0, 'gone', 2, '2026-01-01T00:00:00.000000Z', "
        "'{\"id\":\"gone\",\"mediaPath\":\"gone.png\",\"isDeleted\":true}');"
        "INSERT INTO records VALUES ('acc', 2, 'live.png', 1, '2026-01-01T00:00:00.000000Z', "
        "'{\"fileName\":\"live.png\",\"data\":\"AAAA\"}');"
        "INSERT INTO records VALUES ('acc', 2, 'gone.png', 2, '2026-01-01T00:00:00.000000Z', "
        "'{\"fileName\":\"gone.png\",\"data\":\"AAAA\"}');"
        "INSERT INTO counters VALUES ('acc', 0, 2), ('acc', 2, 2);");
  }
  for (int opening = 0; opening < 2; ++opening) {
    SyncServerStore store(path);
    auto [status, body] = store.Handle("acc", "{}");
    ASSERT_EQ(status, 200) << body;
    const Json pulled = Json::parse(body);
    // (The second time with the item pushed below.)
    ASSERT_EQ(pulled["items"].size(), 2u + opening);
    // Only the live item's file goes; the deleted one's is passed over.
    ASSERT_EQ(pulled["media"].size(), 1u);
    EXPECT_EQ(pulled["media"][0]["fileName"], "live.png");
    // A device naming the live file is not asked for it; one naming a
    // file the server lacks is.
    auto [status2, answer] = store.Handle(
        "acc", R"({"itemsCursor":2,"mediaCursor":2,"items":[{"id":"new","mediaPath":"new.png",)"
               R"("updatedAt":"2026-01-02T00:00:00.000000Z"},{"id":"live","mediaPath":"live.png",)"
               R"("updatedAt":"2026-01-01T00:00:00.000000Z"}]})");
    ASSERT_EQ(status2, 200) << answer;
    EXPECT_EQ(Json::parse(answer)["mediaWanted"], Json::array({"new.png"}));
  }
}

}  // namespace
}  // namespace quelo::devserver
