// The sync store keeps each pushed record as the text it came in and
// answers with those texts: whatever the layout of a request, another
// device reads the same records back.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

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

TEST_F(SyncStoreBodiesTest, FilesAskedForGoAsStoredOnceTheCursorPassedThem) {
  // p.png and later.png are held (numbers 1 and 2); gone.png went with its
  // item's deletion.
  const std::string p_text = R"({ "fileName" : "p.png", "data" : "AAAA",  "updatedAt" : "2026-01-02T03:04:05.000000Z" })";
  const std::string push = std::string(R"({"items":[)") +
                           R"({"id":"p","mediaPath":"p.png","updatedAt":"2026-01-02T03:04:05.000000Z"},)"
                           R"({"id":"l","mediaPath":"later.png","updatedAt":"2026-01-02T03:04:05.000000Z"},)"
                           R"({"id":"g","mediaPath":"gone.png","updatedAt":"2026-01-02T03:04:05.000000Z"}],)"
                           R"("media":[)" + p_text + R"(]})";
  ASSERT_EQ(store_.Handle("acc", push).first, 200);
  ASSERT_EQ(store_.Handle("acc", R"({"media":[)"
                                 R"({"fileName":"later.png","data":"BBBB","updatedAt":"2026-01-02T03:04:05.000000Z"},)"
                                 R"({"fileName":"gone.png","data":"CCCC","updatedAt":"2026-01-02T03:04:05.000000Z"}]})")
                .first,
            200);
  ASSERT_EQ(store_.Handle("acc", R"({"items":[{"id":"g","isDeleted":true,"updatedAt":"2026-01-02T03:05:00.000000Z"}]})")
                .first,
            200);

  const auto media_of = [&](const std::string& request) {
    auto [status, body] = store_.Handle("acc", request);
    EXPECT_EQ(status, 200) << body;
    std::vector<std::string> names;
    const Json answer = Json::parse(body);
    for (const Json& media : answer["media"]) names.push_back(media["fileName"].get<std::string>());
    return std::pair(names, body);
  };
  // Asked for: the passed file the device lacks, once, as it was sent; a
  // file after the cursor comes in order (once); a file no live item
  // names, one the server lacks and a name that is no text are passed over.
  const auto [asked, answer] = media_of(
      R"({"itemsCursor":0,"mediaCursor":1,"mediaWanted":["p.png","later.png","gone.png","none.png",3,"p.png"]})");
  EXPECT_EQ(asked, (std::vector<std::string>{"p.png", "later.png"}));
  EXPECT_NE(answer.find(p_text), std::string::npos) << answer;
  // Not asked for: only what follows the cursor.
  EXPECT_EQ(media_of(R"({"itemsCursor":0,"mediaCursor":1})").first, std::vector<std::string>{"later.png"});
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

// Data files of the versions without the edited_at column: an item that an
// analysis stamped after its person's last change still loses to a
// deletion made between the two, and an item without editedAt does not.
TEST(SyncStoreUpgradeTest, AnOlderFileKeepsThePersonsLastChangeOfItsItems) {
  const char* const layouts[] = {
      // Item file names only inside the texts.
      "CREATE TABLE records (account TEXT NOT NULL, kind INTEGER NOT NULL, id TEXT NOT NULL, "
      "seq INTEGER NOT NULL, updated_at TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY (account, kind, id));",
      // File names and deletion marks in columns, editedAt only in the texts.
      "CREATE TABLE records (account TEXT NOT NULL, kind INTEGER NOT NULL, id TEXT NOT NULL, "
      "seq INTEGER NOT NULL, updated_at TEXT NOT NULL, body TEXT NOT NULL, media_path TEXT, "
      "live INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (account, kind, id));",
  };
  for (const char* layout : layouts) {
    quelo::testing::TempDir dir;
    const std::string path = dir.File("sync.db");
    {
      sql::Database db = sql::Database::Open(path);
      db.Exec(std::string(layout) +
              "CREATE TABLE counters (account TEXT NOT NULL, kind INTEGER NOT NULL, value INTEGER NOT NULL, "
              "PRIMARY KEY (account, kind));"
              "INSERT INTO records (account, kind, id, seq, updated_at, body) VALUES ('acc', 0, 'analysed', 1, "
              "'2026-01-01T00:03:00.000000Z', '{\"id\":\"analysed\",\"updatedAt\":\"2026-01-01T00:03:00.000000Z\","
              "\"editedAt\":\"2026-01-01T00:01:00.000000Z\"}'), ('acc', 0, 'edited', 2, "
              "'2026-01-01T00:03:00.000000Z', '{\"id\":\"edited\",\"updatedAt\":\"2026-01-01T00:03:00.000000Z\"}');"
              "INSERT INTO counters VALUES ('acc', 0, 2);");
    }
    SyncServerStore store(path);
    auto [status, body] = store.Handle(
        "acc", R"({"itemsCursor":2,"items":[)"
               R"({"id":"analysed","isDeleted":true,"updatedAt":"2026-01-01T00:02:00.000000Z"},)"
               R"({"id":"edited","isDeleted":true,"updatedAt":"2026-01-01T00:02:00.000000Z"}]})");
    ASSERT_EQ(status, 200) << body;
    auto [pull_status, pulled] = store.Handle("acc", "{}");
    ASSERT_EQ(pull_status, 200) << pulled;
    std::map<std::string, bool> deleted;
    const Json answer = Json::parse(pulled);
    for (const Json& item : answer["items"]) {
      deleted[item["id"].get<std::string>()] = item.value("isDeleted", false);
    }
    EXPECT_EQ(deleted, (std::map<std::string, bool>{{"analysed", true}, {"edited", false}})) << layout;
  }
}

}  // namespace
}  // namespace quelo::devserver
