/*
 * Tests VectorIndexStore from text to disk: chunking, the JSON data file and its windowed parser,
 * upserts, pruning and search, then kills, stops during a load and snapshots that no longer match.
 * A fake embedder with a call counter shows when work was skipped; one test runs the real client
 * against a local HTTP server. A write delay of one hour leaves writing to Flush() or to the end
 * of a store, so files can be compared before and after. Hooks in the options hold a load at a
 * known item, and inode numbers tell a replaced file from one left alone.
 */
#include "vectors/vector_index_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "vectors/vector_data_file.h"

namespace quelo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Embeds without a service: fixed vectors for known texts, otherwise a
// deterministic vector from the text's bytes. Counts calls.
class FakeEmbedder : public TextEmbedder {
 public:
  // The call is counted before anything can fail, so cancelled and failing requests count too.
  // Otherwise one vector is returned for each text, in the order of the texts.
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken& token) override {
    ++calls;
    // WaitFor() returning true means that the token was cancelled before the delay was over, and
    // the call then ends as a cancelled request would.
    if (delay.count() > 0 && token.WaitFor(delay)) throw OperationCanceled(token.Reason());
    if (fail) throw InvalidOperationError("no vectors");
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      const auto known = fixed.find(t);
      if (known != fixed.end()) {
        out.push_back(known->second);
        continue;
      }
      std::vector<float> v(4);
      // Byte i, divided by 256, is added to slot i % 4: "ab" gives 97/256 in slot 0 and 98/256 in
      // slot 1, and an empty text gives four zeros. Equal texts get equal vectors, which lets a
      // test compute a score again from the text of a hit.
      for (std::size_t i = 0; i < t.size(); ++i) v[i % 4] += static_cast<unsigned char>(t[i]) / 256.0f;
      out.push_back(v);
    }
    return out;
  }

  // Atomic because some tests use one embedder from several threads. The fields after it are
  // plain, so set them before such threads start.
  std::atomic<int> calls{0};
  std::chrono::milliseconds delay{0};
  bool fail = false;
  std::map<std::string, std::vector<float>> fixed;
};

// Gives 0 when the file cannot be examined, for example because it does not exist. The tests read
// a changed number as a file that was replaced, and an equal one as a file that was not rewritten.
ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string Repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Finds data files that a save has moved aside under a name containing ".damaged-" instead of
// writing over them.
std::vector<std::string> DamagedFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

TEST(VectorChunkingTest, SplitIntoChunksTable) {
  // The number in each name is the length in UTF-16 units, with the full stop included.
  const std::string a120 = Repeat("a", 119) + ".";
  const std::string b70 = Repeat("b", 69) + ".";
  const std::string c90 = Repeat("c", 89) + ".";
  const std::string a200 = Repeat("a", 199) + ".";
  // 60 emoji are 120 UTF-16 units (and 240 bytes, 60 code points).
  const std::string emoji121 = Repeat("\xF0\x9F\x98\x80", 60) + ".";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> chunks;
  };
  // The sums behind the limits: 120 + 1 + 70 is 191 units and packs, while 1 + 90 more would make
  // 282. 121 + 1 + 78 is exactly 200 and packs; with 79 it is 201 and splits. Two emoji are 4
  // units and join the chunk before although it grows to 205; three are 6 units and stand alone.
  const std::vector<Case> cases = {
      {"blank", " \n\t\u3000", {}},
      {"no sentence end stays whole", Repeat("word ", 80) + "end", {Repeat("word ", 80) + "end"}},
      {"120 + 70 + 90 pack into two", a120 + " " + b70 + " " + c90, {a120 + " " + b70, c90}},
      {"exactly 200 units packs", emoji121 + " " + Repeat("b", 77) + ".",
       {emoji121 + " " + Repeat("b", 77) + "."}},
      {"201 units splits", emoji121 + " " + Repeat("b", 78) + ".", {emoji121, Repeat("b", 78) + "."}},
      {"a 4-unit tail joins the chunk before, past 200", a200 + " \xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       {a200 + " \xF0\x9F\x98\x80\xF0\x9F\x98\x80"}},
      {"a 6-unit tail is a chunk", a200 + " \xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       {a200, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}},
      {"only 4 characters", "abcd", {"abcd"}},
      {"one long sentence stays whole", Repeat("x", 250) + ". Short one here.",
       {Repeat("x", 250) + ".", "Short one here."}},
      {"short sentences pack into one chunk", "Pi is 3.14 here! Next?", {"Pi is 3.14 here! Next?"}},
      {"full-width ends and line breaks", "今天很好。明天见！\nline two\r\nline three",
       {"今天很好。 明天见！ line two line three"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VectorIndexStore::SplitIntoChunks(c.text), c.chunks);
  }
  // The sentences really are cut where expected (each too long to pack).
  const std::string long_cjk = Repeat("字", 150) + "。" + Repeat("词", 150) + "」";
  // 151 and 151 units cannot share a chunk, so two chunks prove that the full-width stop ended a
  // sentence with no white space after it.
  EXPECT_EQ(VectorIndexStore::SplitIntoChunks(long_cjk).size(), 2u);
  const std::string lines = Repeat("l", 150) + "\n" + Repeat("m", 150);
  // The line break that separates the sentences belongs to neither chunk.
  EXPECT_EQ(VectorIndexStore::SplitIntoChunks(lines),
            (std::vector<std::string>{Repeat("l", 150), Repeat("m", 150)}));
}

TEST(VectorChunkingTest, CosineSimilarity) {
  // Equal unit vectors score just below 1, so a score must not be compared with exactly 1 to find
  // a perfect match.
  EXPECT_NEAR(VectorIndexStore::CosineSimilarity({1, 0}, {1, 0}), 1 - 1e-9, 1e-15);
  EXPECT_EQ(VectorIndexStore::CosineSimilarity({1, 0}, {0, 1}), 0);
  // Vectors of different lengths, empty ones and all-zero ones score 0 instead of failing or
  // giving NaN.
  EXPECT_EQ(VectorIndexStore::CosineSimilarity({1, 0}, {1, 0, 0}), 0);
  EXPECT_EQ(VectorIndexStore::CosineSimilarity({}, {}), 0);
  EXPECT_EQ(VectorIndexStore::CosineSimilarity({0, 0}, {0, 0}), 0);
}

TEST(VectorFileTest, FormatRoundTripsFloatsExactlyAndKeepsMemberOrder) {
  VectorCollection c;
  // The key holds quotes and a line break, which must survive escaping, and the text holds a lone
  // 0xFF byte, which is not valid UTF-8. Among the floats is the lowest finite one, so a writer
  // that lost digits or overflowed would fail the comparison below.
  c.Items["item \"1\"\n"] = {VectorRecord{"item:0", 0, "text \xff end", {0.1f, 1e-7f, -3.4028235e38f, 1.0f, 0.0f},
                                          "model", 1}};
  c.Items["b"] = {VectorRecord{std::nullopt, 3, "", {}, std::nullopt, 0}};
  const std::string text = VectorIndexStore::Serialize(c);
  EXPECT_NE(text.find(R"({"Id":"item:0","ChunkIndex":0,"Text":"text )"), std::string::npos);
  // Floats are written with the digits a float needs: 0.1f appears as 0.1, not as the longer
  // decimal of its value widened to double, and 1.0f as a plain 1.
  EXPECT_NE(text.find(R"("Vector":[0.1,1e-07,-3.4028235e+38,1,0],"Model":"model","SchemaVersion":1})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"Id":null,"ChunkIndex":3,"Text":"","Vector":[],"Model":null,"SchemaVersion":0})"),
            std::string::npos);
  EXPECT_TRUE(text::IsValidUtf8(text));

  VectorCollection back = VectorIndexStore::Parse(text);
  // Serializing replaced the invalid byte with U+FFFD, bytes EF BF BD, so the expected text is
  // changed before the comparison. This is the one place where the round trip is not exact.
  c.Items["item \"1\"\n"][0].Text = "text \xEF\xBF\xBD end";
  EXPECT_EQ(back, c);

  // Unknown members are ignored, absent ones keep their defaults, a null
  // document is empty; wrong types, trailing content and cut files fail.
  EXPECT_EQ(VectorIndexStore::Parse(R"({"Other":1,"Items":{"x":[{"Text":"t","Extra":[1,{}]}]}})").Items.at("x")[0],
            (VectorRecord{std::nullopt, 0, "t", {}, std::nullopt, 0}));
  EXPECT_TRUE(VectorIndexStore::Parse("null").Items.empty());
  for (const std::string bad : {R"({"Items":{"x":[{"ChunkIndex":"1"}]}})", R"({"Items":{"x":[{"Vector":["a"]}]}})",
                                R"({"Items":{}} x)", R"({"Items":{"x":[{"ChunkIndex":1.5}]}})",
                                R"({"Items":{"x":[{"Vector":[1,2)", R"([1])",
                                // past the float range: not read as infinity
                                R"({"Items":{"x":[{"Vector":[1,1e39]}]}})", R"({"Items":{"x":[{"Vector":[-4e38]}]}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_ANY_THROW(VectorIndexStore::Parse(bad));
  }
}

// Parsed in windows, every text gives what one parse of the whole gives,
// the program's own form and any other.
TEST(VectorFileTest, WindowsGiveWhatTheWholeTextGives) {
  VectorCollection c;
  // The id and the text carry "}]," and an opening of "Items" inside strings. A parser that looked
  // for the end of an item without regard to quotes would cut here.
  c.Items["a}],\"b"] = {VectorRecord{"x:0", 0, "}],\"{\"Items\":{", {1, 2}, "m", 1},
                         VectorRecord{"x:1", 1, "", {}, std::nullopt, 1}};
  c.Items["empty"] = {};
  c.Items["z"] = {VectorRecord{"z:0", 0, "last", {3}, "m", 1}};
  const std::string own = VectorIndexStore::Serialize(c);
  const std::string texts[] = {
      own,
      R"({"Items":{}})",
      R"({"Items":{"a":[{"Text":"t","X":[{}],"Y":1}],"b":null}})",  // "}]," inside a record
      R"({"Items":{"a":[{"Text":"one"}]},"Items":{"b":[]}})",        // a second "Items" replaces the first
      R"({ "Items": {"a": [{"Text": "spaced"}]} })",
      R"({"Other":[1],"Items":{"a":[]}})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const VectorCollection whole = VectorIndexStore::Parse(text);
    // A window of 1 byte forces the smallest steps, while 1 MiB holds each of these texts whole;
    // both ends must agree with Parse().
    for (const std::size_t window : {std::size_t{1}, std::size_t{30}, std::size_t{1} << 20}) {
      VectorCollection windows;
      int betweens = 0;
      // The first callback receives each finished item. The second discards what was received so
      // far, which a repeated "Items" needs because the later one replaces the earlier. The third
      // runs between windows and is where a caller can stop.
      vectors::ParseInWindows(
          simdjson::padded_string(text), window,
          [&](std::string id, std::vector<VectorRecord> records) { windows.Items[std::move(id)] = std::move(records); },
          [&] { windows.Items.clear(); }, [&] { ++betweens; });
      EXPECT_EQ(windows, whole) << window;
      // The program's own form, in small windows: a stop is looked at
      // between its items.
      if (&text == &texts[0] && window == 1) {
        EXPECT_GE(betweens, 2);  // an item without records shares its window
      }
    }
  }
  // The bad texts are a half file with closing braces put on, content after the document, and a
  // number where a record belongs. Items may already have been handed out when the exception
  // comes, so a caller must not keep them as a complete collection.
  for (const std::string& bad : {own.substr(0, own.size() / 2) + "}}", own + " x", std::string(R"({"Items":{"a":[1]}})")}) {
    SCOPED_TRACE(bad.substr(0, 80));
    EXPECT_ANY_THROW(vectors::ParseInWindows(
        simdjson::padded_string(bad), 1, [](std::string, std::vector<VectorRecord>) {}, [] {}, [] {}));
  }
}

// A data file in another form than this program's (white space between
// its tokens, as an editor or another tool leaves it) is read a window at
// a time too, the stop looked at between windows; a text that cannot be a
// collection is refused at its first byte, and damage is found where it
// is, never by parsing the whole text at once.
TEST(VectorFileTest, AnyFormIsReadInWindowsAndAStopIsObeyedBetweenThem) {
  VectorCollection c;
  for (int i = 0; i < 200; ++i) {
    c.Items[fmt::format("item {}: \"q\", [x]", i)] = {
        VectorRecord{fmt::format("i{}:0", i), 0, "a, b: {c} [d] \\ \"e\"", {0.5f, -1.25f, 3e-7f}, "m", 1}};
  }
  const std::string own = VectorIndexStore::Serialize(c);
  const std::string spaced = json::Json::parse(own).dump(2);  // white space everywhere
  ASSERT_NE(spaced.substr(0, 4), own.substr(0, 4));
  struct Stopped {};
  // Parses into out and returns how often the callback between windows ran, throwing Stopped on
  // call number stop_at. The count is 1 at the first comparison, so a stop_at of 0 never matches
  // and means no stop.
  const auto parse = [](const std::string& text, std::size_t window, int stop_at, VectorCollection& out) {
    int betweens = 0;
    vectors::ParseInWindows(
        simdjson::padded_string(text), window,
        [&](std::string id, std::vector<VectorRecord> records) { out.Items[std::move(id)] = std::move(records); },
        [&] { out.Items.clear(); },
        [&] {
          if (++betweens == stop_at) throw Stopped{};
        });
    return betweens;
  };
  {
    VectorCollection read;
    const int betweens = parse(spaced, 1024, 0, read);
    EXPECT_EQ(read, c);
    // The bound allows for windows that run on to the end of an item: on average one may cover up
    // to 2048 bytes instead of 1024.
    EXPECT_GE(static_cast<std::size_t>(betweens), spaced.size() / 1024 / 2);
  }
  {
    // A stop during the walk ends it there: most items are never read.
    VectorCollection read;
    // The exception passes out through the parser, and the items delivered before it stay in read,
    // so their number shows how far the walk had come.
    EXPECT_THROW(parse(spaced, 1024, 4, read), Stopped);
    EXPECT_LT(read.Items.size(), c.Items.size() / 2);
  }
  // Refused at once, or where the damage is.
  const std::string cut = spaced.substr(0, spaced.size() / 2);
  // most_betweens limits the work done before a refusal. A text of n bytes may take n / 1024 * 2 +
  // 4 looks, but one that is wrong from its first byte only 1. The megabyte of zeros behind the
  // cut text is left out of its limit, so a parser that went on through them, some 1024 windows
  // more, would fail.
  const struct Bad {
    std::string text;
    int most_betweens;
  } bads[] = {
      {std::string(1 << 20, '\0'), 1},
      {cut + std::string(1 << 20, '\0'), static_cast<int>(cut.size() / 1024) * 2 + 4},
      {cut, static_cast<int>(cut.size() / 1024) * 2 + 4},
      {own.substr(0, own.size() / 2), static_cast<int>(own.size() / 2 / 1024) * 2 + 4},
      {spaced + " x", static_cast<int>(spaced.size() / 1024) * 2 + 4},
      {"[" + spaced + "]", 1},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.text.substr(0, 40));
    VectorCollection read;
    int betweens = 0;
    EXPECT_THROW(vectors::ParseInWindows(
                     simdjson::padded_string(bad.text), 1024, [](std::string, std::vector<VectorRecord>) {}, [] {},
                     [&] { ++betweens; }),
                 std::runtime_error);
    EXPECT_LE(betweens, bad.most_betweens);
  }
}

// Writes happen only when a test flushes (or the store goes).
VectorIndexOptions ManualWrites() {
  VectorIndexOptions options;
  options.write_delay = std::chrono::hours(1);
  return options;
}

// tmp_ must stay declared before store_: the store is built from its path, and members are
// destroyed in reverse order, so the store can still write its last changes before the directory
// goes.
class VectorIndexStoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  VectorIndexStore store_{tmp_.path(), ManualWrites()};
  FakeEmbedder ai_;
  CancellationToken none_;
};

// An item counts as unchanged when its trimmed text, its model and its schema version are all the
// same. A difference in one of them costs a new embedding request.
TEST_F(VectorIndexStoreTest, UpsertWritesOnceAndSkipsUnchangedItems) {
  store_.UpsertAsync(ai_, "acc", "a1", "First sentence. Second sentence.", none_, "m1", 1);
  EXPECT_EQ(ai_.calls, 1);
  store_.Flush();
  const std::string path = store_.GetCollectionPath("acc");
  EXPECT_EQ(path, tmp_.path() + "/vector_index/acc.vectors.json");
  const ino_t written = Inode(path);
  // Inode() gives 0 for a missing file, so without this check two missing files would pass as one
  // file not rewritten.
  ASSERT_NE(written, 0u);

  const VectorCollection c = store_.LoadCollectionAsync("acc");
  ASSERT_EQ(c.Items.at("a1").size(), 1u);
  EXPECT_EQ(c.Items.at("a1")[0].Id, "a1:0");
  EXPECT_EQ(c.Items.at("a1")[0].Text, "First sentence. Second sentence.");
  EXPECT_EQ(store_.ReadStoredTag("acc"), std::string(VectorIndexStore::DefaultTag));

  store_.UpsertAsync(ai_, "acc", "a1", "  First sentence. Second sentence. ", none_, "m1", 1);
  EXPECT_EQ(ai_.calls, 1);
  store_.Flush();
  EXPECT_EQ(Inode(path), written);  // not rewritten

  store_.UpsertAsync(ai_, "acc", "a1", "First sentence. Second sentence.", none_, "m2", 1);
  EXPECT_EQ(ai_.calls, 2);  // another model
  store_.UpsertAsync(ai_, "acc", "a1", "First sentence. Second sentence.", none_, "m2", 2);
  EXPECT_EQ(ai_.calls, 3);  // another schema version

  // A marker the user (or an older version) left keeps its tag.
  files::WriteAtomic(store_.GetMarkerPath("acc"), R"({"Tag":"kept"})");
  store_.UpsertAsync(ai_, "acc", "a2", "Other.", none_, "m2", 1);
  store_.Flush();
  EXPECT_EQ(store_.ReadStoredTag("acc"), "kept");

  store_.UpsertAsync(ai_, "acc", "a1", "   ", none_, "m2", 1);  // blank removes
  EXPECT_EQ(store_.LoadCollectionAsync("acc").Items.count("a1"), 0u);
  // Three requests for the versions of a1 and one for a2; removing an item by a blank text needs
  // none.
  EXPECT_EQ(ai_.calls, 4);
}

TEST_F(VectorIndexStoreTest, NothingIsWrittenForItemsWithoutRecordsOrWhenEmbeddingFails) {
  store_.DeleteAsync("acc", "none", none_);
  store_.UpsertAsync(ai_, "acc", "none", "", none_, "m", 1);
  EXPECT_EQ(store_.PruneAsync("acc", [](const std::string&) { return false; }, none_), 0);
  ai_.fail = true;
  // The embedder's exception reaches the caller and the item is not added, so the collection is
  // still empty below.
  EXPECT_THROW(store_.UpsertAsync(ai_, "acc", "a1", "Text.", none_, "m", 1), InvalidOperationError);
  EXPECT_FALSE(files::Exists(store_.GetCollectionPath("acc")));
  EXPECT_TRUE(store_.IsCollectionEmptyAsync("acc"));
}

TEST_F(VectorIndexStoreTest, DeleteAndPrune) {
  for (const char* id : {"a", "b", "c", "d"}) store_.UpsertAsync(ai_, "acc", id, std::string("Text ") + id, none_, "m", 1);
  store_.Flush();
  const std::string path = store_.GetCollectionPath("acc");
  const ino_t before = Inode(path);
  // Pruning that removes nothing is no change: the Flush() after it must leave the file with the
  // same inode.
  EXPECT_EQ(store_.PruneAsync("acc", [](const std::string&) { return true; }, none_), 0);
  store_.Flush();
  EXPECT_EQ(Inode(path), before);

  std::vector<std::string> asked;
  // The predicate returns true for ids to keep. It is false for b and c, so the result is 2, and
  // it is called four times for four items.
  EXPECT_EQ(store_.PruneAsync("acc",
                              [&](const std::string& id) {
                                asked.push_back(id);
                                return id != "b" && id != "c";
                              },
                              none_),
            2);
  EXPECT_EQ(asked.size(), 4u);
  store_.DeleteAsync("acc", "a", none_);
  const VectorCollection c = store_.LoadCollectionAsync("acc");
  ASSERT_EQ(c.Items.size(), 1u);
  EXPECT_EQ(c.Items.begin()->first, "d");
}

TEST_F(VectorIndexStoreTest, SearchRanksByCosineAndSkipsOtherDimensions) {
  // The query (1, 0.1, 0) points almost north: its cosine is about 0.995 with north, 0.774 with
  // north east and 0.0995 with east. The vector of "other model" has two dimensions instead of
  // three, so that item can never be a hit.
  ai_.fixed = {{"north", {1, 0, 0}}, {"north east", {1, 1, 0}}, {"east", {0, 1, 0}},
               {"other model", {1, 0}}, {"query", {1, 0.1f, 0}}};
  for (const char* text : {"north", "north east", "east", "other model"}) store_.UpsertAsync(ai_, "acc", text, text, none_, "m", 1);
  const int calls = ai_.calls;

  // The vector is fixed for "query" without blanks. If the search did not trim, the embedder would
  // make up a vector of four dimensions and no stored record would match.
  const auto hits = store_.SearchAsync(ai_, "acc", " query ", 40, none_);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].ItemId, "north");
  EXPECT_EQ(hits[1].ItemId, "north east");
  EXPECT_EQ(hits[2].ItemId, "east");
  EXPECT_EQ(hits[0].Id, "north:0");
  EXPECT_EQ(hits[0].Model, "m");
  EXPECT_GT(hits[0].Score, hits[1].Score);
  EXPECT_EQ(store_.SearchAsync(ai_, "acc", "query", 2, none_).size(), 2u);
  EXPECT_TRUE(store_.SearchAsync(ai_, "acc", "query", 0, none_).empty());
  // One request for each of the three searches above; a limit of 0 does not save the request.
  EXPECT_EQ(ai_.calls, calls + 3);

  EXPECT_TRUE(store_.SearchAsync(ai_, "acc", "  ", 5, none_).empty());
  EXPECT_TRUE(store_.SearchAsync(ai_, "missing", "query", 5, none_).empty());
  EXPECT_EQ(ai_.calls, calls + 3);  // no embedding request for those

  ai_.fail = true;
  ::testing::internal::CaptureStdout();
  // Unlike an upsert, a search does not pass a failed embedding on: it returns no hits and the
  // message goes to standard output.
  EXPECT_TRUE(store_.SearchAsync(ai_, "acc", "query", 5, none_).empty());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("no vectors"), std::string::npos);
}

TEST_F(VectorIndexStoreTest, CollectionNamesMustBePlainFileNames) {
  // The explicit length 3 keeps the zero byte in the last name; made from the literal alone, the
  // string would end after "a" and be a valid name.
  const std::vector<std::string> names = {"", ".", "..", "...", "a/b", "/abs", "../up", "a\\b", std::string("a\0b", 3)};
  for (const std::string& bad : names) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(store_.GetCollectionPath(bad), std::invalid_argument);
    EXPECT_THROW(store_.UpsertAsync(ai_, bad, "i", "Text.", none_, "m", 1), std::invalid_argument);
    EXPECT_THROW(store_.SearchAsync(ai_, bad, "q", 5, none_), std::invalid_argument);
  }
  EXPECT_EQ(ai_.calls, 0);
  // Names are checked before any work is done: no text was embedded and no file or directory was
  // created for a refused name.
  EXPECT_TRUE(fs::is_empty(store_.IndexDirectory()));
  EXPECT_NO_THROW(store_.GetCollectionPath("a..b"));
}

TEST_F(VectorIndexStoreTest, ParallelUpsertsOfDifferentItemsKeepEveryItem) {
  ai_.delay = 30ms;  // embedding requests overlap while other writers save
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 3; ++i) {
        const std::string id = "item-" + std::to_string(t) + "-" + std::to_string(i);
        store_.UpsertAsync(ai_, "acc", id, "Text of " + id + ".", none_, "m", 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Eight threads with three items each make 24 different ids. A writer that put back a copy of
  // the collection taken before its slow embedding request would lose items of the others.
  EXPECT_EQ(store_.LoadCollectionAsync("acc").Items.size(), 24u);
}

TEST_F(VectorIndexStoreTest, RecordsWithoutIdsAreRepairedAndReembedded) {
  files::WriteAtomic(store_.GetCollectionPath("acc"),
                     R"({"Items":{"it":[{"ChunkIndex":7,"Text":"Old text.","Vector":[1,2],"Model":"m","SchemaVersion":1}],)"
                     R"("other":[{"Id":"kept","ChunkIndex":5,"SchemaVersion":1},{"Id":" ","Text":"x","SchemaVersion":1}]}})");
  // Loading repairs records whose Id is missing or blank. The record of "it" becomes it:0 with
  // ChunkIndex 0 in place of 7 and SchemaVersion 0. In "other" the first record has an Id and
  // keeps its ChunkIndex 5; the second is named after its position, other:1.
  const VectorCollection c = store_.LoadCollectionAsync("acc");
  const auto& it = c.Items.at("it");
  ASSERT_EQ(it.size(), 1u);
  EXPECT_EQ(it[0].Id, "it:0");
  EXPECT_EQ(it[0].ChunkIndex, 0);
  EXPECT_EQ(it[0].SchemaVersion, 0);
  const auto& other = c.Items.at("other");
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0].Id, "kept");
  EXPECT_EQ(other[0].ChunkIndex, 5);
  EXPECT_EQ(other[1].Id, "other:1");

  store_.UpsertAsync(ai_, "acc", "it", "Old text.", none_, "m", 1);
  EXPECT_EQ(ai_.calls, 1);  // same text and model, but the repaired schema version 0 differs
}

TEST_F(VectorIndexStoreTest, ADamagedFileReadsEmptyAndIsKeptAsideBeforeTheNextSave) {
  const std::string path = store_.GetCollectionPath("acc");
  const std::string damaged = R"({"Items":{"precious":[{"Id":"precious:0","Vector":[1,)";
  files::WriteAtomic(path, damaged);
  EXPECT_TRUE(store_.IsCollectionEmptyAsync("acc"));
  EXPECT_TRUE(store_.SearchAsync(ai_, "acc", "query", 5, none_).empty());
  EXPECT_EQ(ai_.calls, 0);
  EXPECT_TRUE(DamagedFiles(store_.IndexDirectory()).empty());  // reading moves nothing

  store_.UpsertAsync(ai_, "acc", "new", "New text.", none_, "m", 1);
  EXPECT_TRUE(DamagedFiles(store_.IndexDirectory()).empty());  // nothing written yet
  store_.Flush();
  const auto aside = DamagedFiles(store_.IndexDirectory());
  ASSERT_EQ(aside.size(), 1u);
  // The damaged bytes are kept unchanged under the new name, so the save that replaced the file
  // has destroyed nothing that might still be recovered.
  EXPECT_EQ(*files::Read(aside[0]), damaged);
  const VectorCollection c = store_.LoadCollectionAsync("acc");
  ASSERT_EQ(c.Items.size(), 1u);
  EXPECT_EQ(c.Items.count("new"), 1u);
  EXPECT_EQ(VectorIndexStore::Parse(*files::Read(path)), c);
}

TEST_F(VectorIndexStoreTest, ASearchDuringABurstOfUpsertsSeesEachItemWhole) {
  // Two chunks per item; every version of an item has other texts and so
  // other vectors.
  const auto text_of = [](int item, int version) {
    // Thirty times five characters make each sentence longer than 150 units. Two of them pass the
    // limit of 200, so every item has exactly two chunks, which the reader below relies on.
    const std::string tail = Repeat(" word", 30);
    return fmt::format("Item {} version {} first half{}. Item {} version {} second half{}.", item, version, tail, item,
                       version, tail);
  };
  constexpr int kItems = 16;
  for (int i = 0; i < kItems; ++i) store_.UpsertAsync(ai_, "acc", fmt::format("i{}", i), text_of(i, 0), none_, "m", 1);
  const std::vector<float> query = ai_.EmbedRequiredAsync({"query"}, none_)[0];

  std::atomic<bool> done{false};
  // The writers start once the reader does, and the reader searches at least
  // once, so a search overlaps the burst however the threads are scheduled.
  std::atomic<bool> reading{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!reading && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      for (int version = 1; version <= 40; ++version) {
        // Writer 0 takes the even items and writer 1 the odd ones, so each item has a single
        // writer and its versions follow each other in order.
        for (int i = w; i < kItems; i += 2) {
          store_.UpsertAsync(ai_, "acc", fmt::format("i{}", i), text_of(i, version), none_, "m", 1);
        }
      }
    });
  }
  int searches = 0;
  std::thread reader([&] {
    reading = true;
    do {
      const auto hits = store_.SearchAsync(ai_, "acc", "query", 1000, none_);
      ++searches;
      // The limit of 1000 is far above the 32 chunks, so every search must return them all. Fewer
      // would mean that an upsert took the old chunks away before the new ones were visible.
      ASSERT_EQ(hits.size(), 2u * kItems);
      std::map<std::string, std::string> version_of;
      for (const auto& hit : hits) {
        // The vector scored is the one embedded for this text.
        ASSERT_DOUBLE_EQ(hit.Score, VectorIndexStore::CosineSimilarity(
                                        query, ai_.EmbedRequiredAsync({hit.Text}, none_)[0]));
        std::size_t end = 0;  // "Item <n> version <v>"
        // Each step moves to the next blank: in "Item 3 version 12 first" they are at 4, 6, 14 and
        // 17, so the text before the fourth is "Item 3 version 12".
        for (int word = 0; word < 4; ++word) end = hit.Text.find(' ', end + 1);
        const std::string version = hit.Text.substr(0, end);
        // emplace() leaves an existing entry as it is, so the first chunk seen of an item sets the
        // version and the second is compared with it.
        auto [entry, fresh] = version_of.emplace(hit.ItemId, version);
        ASSERT_EQ(entry->second, version) << "chunks of two versions of " << hit.ItemId;
      }
    } while (!done);
  });
  for (auto& th : writers) th.join();
  done = true;
  reader.join();
  EXPECT_GT(searches, 0);
}

TEST(VectorIndexWritesTest, ChangesAreOnDiskWithinTheDelayAndFoldedWhenTheStoreGoes) {
  testing::TempDir tmp;
  testing::FakeClock clock;
  VectorIndexOptions options;
  // The fake clock is never moved here and only supplies the time that WrittenThrough() is
  // compared with. The delay of 50 ms passes in real time while the loop below sleeps.
  options.clock = &clock;
  options.write_delay = 50ms;
  FakeEmbedder ai;
  std::string path;
  {
    VectorIndexStore store(tmp.path(), options);
    path = store.GetCollectionPath("acc");
    EXPECT_FALSE(store.WrittenThrough("acc"));
    for (const char* id : {"a", "b", "c"}) store.UpsertAsync(ai, "acc", id, std::string("Text ") + id, {}, "m", 1);
    store.DeleteAsync("acc", "b", {});
    // The file at GetWrittenPath() is the sign that the delayed write took place. The wait is
    // limited to 5000 sleeps of 1 ms, so a write that never comes ends in failed checks and not in
    // a hang.
    for (int wait = 0; wait < 5000 && !files::Exists(store.GetWrittenPath("acc")); ++wait) std::this_thread::sleep_for(1ms);
    // The changes are in the journal; the data file is not rewritten for them.
    EXPECT_FALSE(files::Exists(path));
    // The copy shows what a process starting at this moment would find on disk, without a second
    // store working on the files of the live one.
    testing::TempDir copy;
    fs::copy(store.IndexDirectory(), fs::path(copy.path()) / VectorIndexStore::IndexDirectoryName);
    const VectorCollection written = VectorIndexStore(copy.path(), ManualWrites()).LoadCollectionAsync("acc");
    EXPECT_EQ(written, store.LoadCollectionAsync("acc"));
    EXPECT_EQ(written.Items.size(), 2u);
    EXPECT_EQ(store.WrittenThrough("acc"), clock.Now());
  }
  // A small data file is folded when the store goes.
  EXPECT_EQ(VectorIndexStore::Parse(*files::Read(path)).Items.size(), 2u);
  {
    // This store goes with its upsert still unwritten, since the timed write is an hour away; its
    // destructor has to write the change.
    VectorIndexStore store(tmp.path(), ManualWrites());
    store.UpsertAsync(ai, "acc", "d", "Text d", {}, "m", 1);
  }
  VectorIndexStore reopened(tmp.path(), ManualWrites());
  const VectorCollection back = reopened.LoadCollectionAsync("acc");
  EXPECT_EQ(back.Items.size(), 3u);
  EXPECT_EQ(back.Items.count("d"), 1u);
  // Parsing the data file alone, without the journal, gives all three items, so the change was
  // folded and not merely logged.
  EXPECT_EQ(VectorIndexStore::Parse(*files::Read(path)), back);
}

TEST_F(VectorIndexStoreTest, AProcessKilledDuringSavesLeavesAWholeFile) {
  // Two whole collections of very different size: a file cut short, or one that mixed two saves,
  // would equal neither of them.
  VectorCollection small;
  small.Items["s"] = {VectorRecord{"s:0", 0, "small", std::vector<float>(8, 0.5f), "m", 1}};
  VectorCollection large;
  for (int i = 0; i < 200; ++i) {
    large.Items["item" + std::to_string(i)] = {
        VectorRecord{"item:0", 0, "large", std::vector<float>(256, 0.123456f * static_cast<float>(i)), "m", 1}};
  }
  const std::string path = store_.GetCollectionPath("acc");
  store_.SaveCollectionAsync("acc", small, "tag");  // the old file
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const ino_t before = Inode(path);
    // The child works on its own copy of the store and never leaves its loop, so only the signal
    // ends it. The parent does not use the store while the child is saving; it only looks at the
    // file.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 1;; ++i) store_.SaveCollectionAsync("acc", i % 2 ? large : small, "tag");
      ::_exit(0);
    }
    // Once the child has replaced the file, kill it somewhere in a later save.
    for (int wait = 0; wait < 2000 && Inode(path) == before; ++wait) std::this_thread::sleep_for(1ms);
    // The rounds wait 3, 14, 25, 36, 47 and 58 ms, so that the kill falls at different points of a
    // save.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 11 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const VectorCollection read = VectorIndexStore::Parse(*files::Read(path));
    EXPECT_TRUE(read == small || read == large);
  }
}

// The upsert path through the real AI client: the same item twice makes
// one embedding request.
TEST(VectorIndexWithAiClientTest, SameItemTwiceMakesOneEmbeddingRequest) {
  std::atomic<int> requests{0};
  testing::FakeHttpServer fake;
  fake.server().Post(".*/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    const auto body = json::Json::parse(req.body);
    json::Json data = json::Json::array();
    // One vector for each text of the request, because the chunks of an item are sent together;
    // fewer vectors than inputs would leave a chunk without one.
    for (std::size_t i = 0; i < body["input"].size(); ++i) data.push_back({{"embedding", {0.25, 0.5, 1.0}}});
    res.set_content(json::Json{{"data", data}}.dump(), "application/json");
  });
  fake.server().set_keep_alive_max_count(1);
  fake.Start();
  auto settings = std::make_shared<AppSettings>();
  settings->UseHostedService = false;
  settings->ApiKey = "k";
  settings->ApiBaseUrl = fake.BaseUrl();
  AiChatClient ai([settings] { return std::shared_ptr<const AppSettings>(settings); });

  testing::TempDir tmp;
  VectorIndexStore store(tmp.path());
  // The first chunk takes the opening sentence and six repeats, 13 + 6 * 30 = 193 units, and the
  // second the other four. Two records from one request therefore also show that the chunks were
  // not sent one by one.
  const std::string text = "One sentence. " + Repeat("Another fairly long sentence. ", 10);
  store.UpsertAsync(ai, "acc", "item", text, {}, ai.GetEmbeddingModel(), 1);
  store.UpsertAsync(ai, "acc", "item", text, {}, ai.GetEmbeddingModel(), 1);
  EXPECT_EQ(requests, 1);
  const auto records = store.LoadCollectionAsync("acc").Items.at("item");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].Vector, (std::vector<float>{0.25f, 0.5f, 1.0f}));
  EXPECT_EQ(records[1].Model, "text-embedding-3-small");
}

}  // namespace
}  // namespace quelo

namespace quelo {
namespace {

// Holds a load after its `at`-th item until released or the store stops.
class LoadGate {
 public:
  explicit LoadGate(int at) : at_(at) {}

  // The hook keeps a pointer to the gate, so the gate must outlive every store that has it in its
  // options; the tests declare the gate first.
  std::function<void(const CancellationToken&)> Hook() {
    return [this](const CancellationToken& stop) {
      std::unique_lock lock(mu_);
      // Every call is counted but only call number at_ waits. With at_ 3, items 1 and 2 pass at
      // once, and so do those from the fourth on after a release.
      if (++items_ != at_) return;
      reached_ = true;
      // Wakes WaitReached(), which can take the lock once the wait below lets go of it. That wait
      // looks again every 2 ms because a stop cancels the token without notifying cv_.
      cv_.notify_all();
      while (!released_ && !stop.IsCancelled()) cv_.wait_for(lock, 2ms);
    };
  }
  void WaitReached() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reached_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  const int at_;
  std::mutex mu_;
  std::condition_variable cv_;
  int items_ = 0;
  bool reached_ = false;
  bool released_ = false;
};

VectorIndexOptions BackgroundLoads(LoadGate& gate) {
  VectorIndexOptions options = ManualWrites();
  options.inline_load_bytes = 0;  // every file loads in the background
  options.load_progress = gate.Hook();
  return options;
}

void AddItems(VectorIndexStore& store, FakeEmbedder& ai, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string text = fmt::format("Item number {} of the list.", i);
    // The fixed vectors differ in their second number only and have four dimensions, like those
    // the embedder makes up, so any query in these tests can be compared with every item.
    ai.fixed[text] = {1.0f, static_cast<float>(i), 0.5f, 0.0f};
    store.UpsertAsync(ai, "acc", fmt::format("item{}", i), text, {}, "m", 1);
  }
  store.Flush();
}

TEST_F(VectorIndexStoreTest, ASearchDuringALoadAnswersAtOnceAndTheLoadGoesOn) {
  AddItems(store_, ai_, 5);
  const VectorCollection expected = store_.LoadCollectionAsync("acc");
  // A separate embedder starts its count at 0, so the requests made by AddItems() do not mix with
  // those of the searches below.
  FakeEmbedder ai;
  {
    LoadGate gate(1);
    VectorIndexStore store(tmp_.path(), BackgroundLoads(gate));
    // Filled in by the search, this tells an empty answer for a collection still loading from one
    // where nothing was found.
    bool loading = false;
    EXPECT_TRUE(store.SearchAsync(ai, "acc", "query", 5, none_, &loading).empty());
    EXPECT_TRUE(loading);
    gate.WaitReached();  // the search started the load and did not wait for it
    EXPECT_TRUE(store.SearchAsync(ai, "acc", "query", 5, none_, &loading).empty());
    EXPECT_TRUE(loading);
    EXPECT_FALSE(store.IsLoaded("acc"));
    EXPECT_EQ(ai.calls, 0);  // no query embedded for a collection not there yet

    gate.Release();
    store.WaitLoaded("acc", none_);
    EXPECT_EQ(store.SearchAsync(ai, "acc", "query", 10, none_, &loading).size(), 5u);
    EXPECT_FALSE(loading);
    EXPECT_EQ(store.LoadCollectionAsync("acc"), expected);
  }
  // A small file loads on the spot.
  VectorIndexStore store(tmp_.path(), ManualWrites());
  // Starts as true so that the check below proves that the search set it to false.
  bool loading = true;
  EXPECT_EQ(store.SearchAsync(ai, "acc", "query", 10, none_, &loading).size(), 5u);
  EXPECT_FALSE(loading);
}

TEST_F(VectorIndexStoreTest, AStopDuringALoadReturnsPromptlyAndLosesNothing) {
  AddItems(store_, ai_, 20);
  const std::string path = store_.GetCollectionPath("acc");
  const std::string snapshot = store_.GetSnapshotPath("acc");
  const std::string json = *files::Read(path);
  for (const bool with_snapshot : {true, false}) {
    SCOPED_TRACE(with_snapshot ? "from the snapshot" : "from the JSON file");
    if (!with_snapshot) fs::remove(snapshot);
    LoadGate gate(3);
    {
      VectorIndexStore store(tmp_.path(), BackgroundLoads(gate));
      store.StartLoading("acc");
      gate.WaitReached();
      std::atomic<bool> waiter_cancelled{false};
      // none_ is never cancelled, so only the stop of the store can end this wait with
      // OperationCanceled, whether the thread began waiting before Stop() or after it.
      std::thread waiter([&] {
        try {
          store.WaitLoaded("acc", none_);
        } catch (const OperationCanceled&) {
          waiter_cancelled = true;
        }
      });
      store.Stop();  // returns once the load has given up
      waiter.join();
      EXPECT_TRUE(waiter_cancelled);
      EXPECT_EQ(gate.Items(), 3);  // not one item read after the stop
      EXPECT_FALSE(store.IsLoaded("acc"));
      // After a stop the store takes no more changes, so none can be laid over a collection that
      // was only half loaded.
      EXPECT_THROW(store.UpsertAsync(ai_, "acc", "new", "New text.", none_, "m", 1), OperationCanceled);
    }
    EXPECT_EQ(*files::Read(path), json);  // the half-loaded collection was never written
    VectorIndexStore reopened(tmp_.path(), ManualWrites());
    EXPECT_EQ(reopened.LoadCollectionAsync("acc").Items.size(), 20u);
  }
}

// A stop during the parse of a data file ends it within one window, also
// before the first item: the rest of the file is never read (here its
// damaged end is never seen).
TEST_F(VectorIndexStoreTest, AStopDuringTheParseEndsItBeforeTheRestOfTheFileIsRead) {
  AddItems(store_, ai_, 20);
  const std::string path = store_.GetCollectionPath("acc");
  fs::remove(store_.GetSnapshotPath("acc"));
  std::string json = *files::Read(path);
  // The new text goes in before the last two bytes, the closing braces, and opens an item whose
  // string never ends. The damage therefore lies behind all 20 good items, where only a load that
  // reads to the end can meet it.
  json.insert(json.size() - 2, R"(,"z":[{"Id":"an unclosed text)");
  files::WriteAtomic(path, json);
  std::mutex mu;
  std::condition_variable cv;
  int items = 0;
  bool dropped = false;
  VectorIndexOptions options = ManualWrites();
  options.parse_window_bytes = 1;  // a window per item
  // Every item holds the load until the stop comes, so exactly one can have been counted when
  // Stop() returns.
  options.load_progress = [&](const CancellationToken& stop) {
    std::unique_lock lock(mu);
    ++items;
    cv.notify_all();
    while (!stop.IsCancelled()) cv.wait_for(lock, 2ms);
  };
  // A reported loss wakes the wait below as well, so a load that reached the damage without
  // delivering an item fails the checks instead of hanging the test.
  options.on_dropped = [&](const std::string&, std::optional<UtcTime>) {
    std::lock_guard lock(mu);
    dropped = true;
    cv.notify_all();
  };
  {
    VectorIndexStore store(tmp_.path(), options);
    store.StartLoading("acc");
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return items > 0 || dropped; });
    }
    store.Stop();
    EXPECT_FALSE(store.IsLoaded("acc"));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(items, 1);
    EXPECT_FALSE(dropped);
  }
  // Without the stop the damage is found and reported.
  VectorIndexOptions plain = ManualWrites();
  // The hook that waits for a stop is left out here, or this load would never end. The callback
  // locks mu itself, so the test takes the lock only after the load.
  plain.on_dropped = options.on_dropped;
  plain.parse_window_bytes = 1;
  EXPECT_TRUE(VectorIndexStore(tmp_.path(), plain).IsCollectionEmptyAsync("acc"));
  std::lock_guard lock(mu);
  EXPECT_TRUE(dropped);
}

struct timespec ModifiedTime(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// Sets the access and the modification time. The change time cannot be set this way: the system
// moves it to the present on this very call, so an edit with its old time put back still leaves a
// trace.
void SetModifiedTime(const std::string& path, struct timespec when) {
  const struct timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Waits until the file system's clock (the coarse one that stamps files)
// is past the file's change time, so the next change to it moves that time.
void WaitPastChangeTime(const std::string& path) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (;;) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // The clock must be strictly later. It advances in ticks, and a change made within the tick of
    // the last one would get the same change time again.
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The snapshot matches its JSON file by the file's stamp, never by its
// bytes: every way of changing the file, even one that keeps its size and
// restores its time, is noticed.
TEST_F(VectorIndexStoreTest, ASnapshotThatDoesNotMatchItsJsonFileIsIgnoredAndRebuilt) {
  ai_.fixed["Alpha text."] = {1, 2, 3, 4};
  ai_.fixed["Beta text."] = {-1, 0.25f, 7, 1e-30f};
  VectorCollection more;
  more.Items["c"] = {VectorRecord{"c:0", 0, "Gamma text.", {0, 0, 1, 0}, "m", 1}};
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& snapshot)> change;
    // Whether the load has to write the snapshot anew, which the test sees by its inode.
    bool rebuilt;
  };
  const Case cases[] = {
      {"both as written", [](const std::string&, const std::string&) {}, false},
      {"JSON replaced, same size and time",
       [](const std::string& path, const std::string&) {
         const struct timespec written = ModifiedTime(path);
         std::string edited = *files::Read(path);
         // Five letters replace five, so the size stays; with the time restored too, the file
         // still differs in its inode and change time.
         edited.replace(edited.find("Alpha"), 5, "Alphi");
         files::WriteAtomic(path, edited);
         SetModifiedTime(path, written);
       },
       true},
      {"JSON edited in place, same size and time",
       [](const std::string& path, const std::string&) {
         const struct timespec written = ModifiedTime(path);
         const std::string json = *files::Read(path);
         // Here the inode, the size and the modification time will all be as before, so the change
         // time is what gives the edit away. The wait makes sure that it moves.
         WaitPastChangeTime(path);
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         // Offset 4 is the last letter of "Alpha", so the text becomes "Alphi" with a single byte
         // written into the same file.
         ASSERT_EQ(::pwrite(fd, "i", 1, static_cast<off_t>(json.find("Alpha") + 4)), 1);
         ::close(fd);
         SetModifiedTime(path, written);
       },
       true},
      {"JSON replaced", [&](const std::string& path, const std::string&) {
         files::WriteAtomic(path, VectorIndexStore::Serialize(more)); }, true},
      {"JSON touched",
       [](const std::string& path, const std::string&) {
         const struct timespec written = ModifiedTime(path);
         SetModifiedTime(path, {written.tv_sec + 5, written.tv_nsec});
       },
       true},
      {"snapshot items damaged",
       [](const std::string&, const std::string& snapshot) {
         std::string bad = *files::Read(snapshot);
         // One flipped bit leaves the size of the snapshot and its JSON file alone, so only a
         // check of the contents can find it.
         bad[bad.size() / 2] ^= 0x10;
         files::WriteAtomic(snapshot, bad);
       },
       true},
      {"snapshot cut short", [](const std::string&, const std::string& snapshot) {
         const std::string snap = *files::Read(snapshot);
         files::WriteAtomic(snapshot, snap.substr(0, snap.size() - 9)); }, true},
      {"snapshot missing", [](const std::string&, const std::string& snapshot) { fs::remove(snapshot); }, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the files as a fold leaves them.
    const std::string dir = tmp_.File("case" + std::to_string(round++));
    std::string path, snapshot;
    {
      VectorIndexStore writer(dir, ManualWrites());
      writer.UpsertAsync(ai_, "acc", "a", "Alpha text.", none_, "m", 1);
      writer.UpsertAsync(ai_, "acc", "b", "Beta text.", none_, std::string(), 1);
      writer.Flush();
      path = writer.GetCollectionPath("acc");
      snapshot = writer.GetSnapshotPath("acc");
    }
    c.change(path, snapshot);
    const ino_t before = Inode(snapshot);
    // Read from the JSON file after the change, because that file decides: an edit to "Alphi
    // text." must appear in the load, although the old snapshot still says "Alpha text."
    VectorCollection expected = VectorIndexStore::Parse(*files::Read(path));
    {
      VectorIndexStore store(dir, ManualWrites());
      EXPECT_EQ(store.LoadCollectionAsync("acc"), expected);
    }
    // A missing snapshot has inode 0 before the load, so the file written for it counts as rebuilt
    // too.
    EXPECT_EQ(Inode(snapshot) != before, c.rebuilt);
    // The rebuilt snapshot matches: the next load keeps it.
    const ino_t rebuilt = Inode(snapshot);
    VectorIndexStore again(dir, ManualWrites());
    EXPECT_EQ(again.LoadCollectionAsync("acc"), expected);
    EXPECT_EQ(Inode(snapshot), rebuilt);
  }
}

// Mappings of the file in this process (/proc/self/maps).
int MappingsOf(const std::string& path) {
  const std::string maps = *files::Read("/proc/self/maps");
  int count = 0;
  // The listing has one line for each mapped region, with the path of its file, so a file mapped
  // in several regions is counted several times and one not mapped gives 0.
  for (std::size_t at = maps.find(path); at != std::string::npos; at = maps.find(path, at + 1)) ++count;
  return count;
}

// Another program changes the snapshot in place after a load: the
// searches keep their answers (the rows are the program's own memory) and
// nothing faults.
TEST_F(VectorIndexStoreTest, ASnapshotChangedInPlaceAfterALoadChangesNoAnswer) {
  // 600 one-chunk items of 4 floats: two whole segments of 256 rows and a
  // part of a third.
  for (int i = 0; i < 600; ++i) {
    store_.UpsertAsync(ai_, "acc", fmt::format("item{:03}", i), fmt::format("Text {}.", i), none_, "m", 1);
  }
  store_.Flush();
  const VectorCollection expected = store_.LoadCollectionAsync("acc");
  std::vector<std::string> queries;
  // Items 0, 15 and so on up to 585 are asked for by their own text, so the queries have their
  // best matches in all three segments.
  for (int i = 0; i < 40; ++i) queries.push_back(fmt::format("Text {}.", i * 15));
  std::vector<std::vector<VectorSearchHit>> answers;
  // These answers come from the store that embedded the items. The second store, filled from the
  // snapshot, has to give the same hits in the same order.
  for (const std::string& q : queries) answers.push_back(store_.SearchAsync(ai_, "acc", q, 10, none_));
  const std::string snapshot = store_.GetSnapshotPath("acc");
  const ino_t written = Inode(snapshot);
  const auto size = fs::file_size(snapshot);

  VectorIndexStore store(tmp_.path(), ManualWrites());
  EXPECT_EQ(store.LoadCollectionAsync("acc"), expected);
  EXPECT_EQ(Inode(snapshot), written);  // loaded from the snapshot, not rebuilt
  // If the file were still mapped, its zeroed floats would show up in the scores, and reading
  // pages behind the later cut would raise SIGBUS.
  EXPECT_EQ(MappingsOf(snapshot), 0);
  const auto ask_all = [&] {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(store.SearchAsync(ai_, "acc", queries[i], 10, none_), answers[i]) << queries[i];
    }
  };
  {
    // Its floats zeroed in place.
    const int fd = ::open(snapshot.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Zeros go from offset 4096 up to 64 bytes before the end, so the first 4096 and the last 64
    // bytes keep their contents.
    const std::string zeros(size - 4096 - 64, '\0');
    EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 4096), static_cast<ssize_t>(zeros.size()));
    ::close(fd);
  }
  ask_all();
  ASSERT_EQ(::truncate(snapshot.c_str(), 4096), 0);  // cut in place
  ask_all();
  EXPECT_EQ(store.LoadCollectionAsync("acc"), expected);

  // Changes and a fold go on as before.
  store.DeleteAsync("acc", "item003", none_);
  store.UpsertAsync(ai_, "acc", "new", "A new text.", none_, "m", 1);
  const VectorCollection changed = store.LoadCollectionAsync("acc");
  store.Flush();
  // The query is the text of the new item, so their vectors are equal and it must rank first. That
  // shows that a row added to a collection loaded from the snapshot is searched like the others.
  EXPECT_EQ(store.SearchAsync(ai_, "acc", "A new text.", 1, none_).at(0).ItemId, "new");
  EXPECT_EQ(VectorIndexStore(tmp_.path(), ManualWrites()).LoadCollectionAsync("acc"), changed);
}

}  // namespace
}  // namespace quelo
