// Deletes, media names, items from the sync server, documents, notes, the
// index rebuild, samples and the merge.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "capture/item_text.h"
#include "capture/media_files.h"
#include "tests/capture/capture_fixture.h"

namespace quelo {
namespace {

// Embeds without a service and remembers what it embedded.
class CountingEmbedder : public TextEmbedder {
 public:
  // The service can embed from a background task while a test thread reads the list, so this
  // method and Embedded both take the mutex.
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    std::lock_guard lock(mu_);
    for (const auto& t : texts) embedded_.push_back(t);
    // Returns one vector per input text, as a batch call must, and the same vector for each text.
    // Tests can therefore check that an item is indexed, but not how similar two items are.
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1.0f, 0.5f});
  }
  std::vector<std::string> Embedded() {
    // Returns a copy made under the lock, so a caller can go through it while embedding continues.
    std::lock_guard lock(mu_);
    return embedded_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> embedded_;
};

class CaptureItemsTest : public CaptureTest {
 protected:
  // The base set-up comes first, because the settings and the service used here belong to it. The
  // key is emptied before the service is given its options, and a test that wants AI replies sets
  // one itself.
  void SetUp() override {
    CaptureTest::SetUp();
    UpdateSettings([](AppSettings& s) { s.ApiKey = ""; });  // local analysis only
    CaptureOptions options;
    options.embedder = embedder_;
    Capture(options);
  }
  // The text serves as both the item text and the file stem, so "alpha" is imported with
  // "alpha.png". The item is read back after the background tasks end, so the result shows what
  // they wrote and not the first state that ImportFile returned.
  MemoryItem ImportImage(const std::string& text) {
    std::optional<std::string> error;
    auto item = Capture().ImportFile(text, WriteFile(text + ".png", PngBytes()), error);
    EXPECT_TRUE(item) << error.value_or("");
    Capture().WaitForBackgroundTasks();
    return Stored(item->Id);
  }
  // The session, the item repository and the sync state each keep their own user, so all three
  // must change together. Otherwise items would be saved under one account and tombstones counted
  // under another.
  void SignIn(const std::string& user) {
    AccountService::SetSession({user, "token", std::nullopt, std::nullopt});
    Capture().Repository().SetScope(user);
    Capture().SyncState().SetScope(user);
  }

  // Built before SetUp runs, so the options can take it. Ownership is shared with the service,
  // which lets a test read the recorded texts while the service uses the same object.
  std::shared_ptr<CountingEmbedder> embedder_ = std::make_shared<CountingEmbedder>();
};

TEST_F(CaptureItemsTest, DeleteRemovesRowMediaAndVectorsAndWritesATombstoneOnlyForSignedInAccounts) {
  struct Case {
    std::optional<std::string> user;
    int tombstones;
  };
  // The order matters: nothing signs out between rounds, so the case without a user must come
  // first. The default account counts as signed out here and leaves 0 tombstones, while "user-1"
  // leaves 1.
  for (const Case& c : {Case{std::nullopt, 0}, Case{AccountService::DefaultAccountId, 0}, Case{"user-1", 1}}) {
    SCOPED_TRACE(c.user.value_or("none"));
    if (c.user) SignIn(*c.user);
    MemoryItem item = ImportImage("photo of the lake");
    // Vectors and file must exist before the delete, or the checks for their absence would pass
    // without proving anything.
    ASSERT_TRUE(Indexed(item.Id));
    const std::string media = MediaDir() + "/" + *item.MediaPath;
    ASSERT_TRUE(files::Exists(media));

    Capture().DeleteItem(item);
    Capture().WaitForBackgroundTasks();
    EXPECT_FALSE(Capture().Repository().GetById(item.Id));
    EXPECT_FALSE(files::Exists(media));
    EXPECT_FALSE(Indexed(item.Id));
    EXPECT_EQ(Capture().SyncState().CountTombstones(), c.tombstones);
  }
}

TEST_F(CaptureItemsTest, MediaNamesThatAreNotPlainNeverReachAFile) {
  // Covers parent and current folder, empty and blank names, an absolute path, and both kinds of
  // slash, so a backslash is refused on every platform.
  for (const char* name : {"../app.db", "..", ".", "", " ", "a/b.png", "/etc/passwd", "a\\b"}) {
    EXPECT_FALSE(MediaFiles::IsPlainName(name)) << name;
    EXPECT_FALSE(MediaFiles::PathFor(MediaDir(), std::string(name))) << name;
  }
  EXPECT_EQ(MediaFiles::PathFor("/data/media", "x.png"), "/data/media/x.png");

  // A victim file beside the media folder.
  const std::string victim = dir_.File("app.db.victim");
  files::WriteAtomic(victim, "precious");
  MemoryItem remote;
  remote.Id = "remote-1";
  remote.Title = "From the server";
  remote.MediaPath = "../app.db.victim";
  remote.CreatedAt = remote.UpdatedAt = UtcTime::Now();
  // The item itself is accepted and stored; only its media name is dropped. A bad name does not
  // cost the user the received text.
  ASSERT_TRUE(Capture().StoreAndIndex(remote));
  EXPECT_FALSE(Stored("remote-1").MediaPath);  // counts as no media

  // An old row with such a name: delete, analysis and path lookup refuse it.
  MemoryItem old = remote;
  old.Id = "old-1";
  // Saves through the repository and not through StoreAndIndex, which would drop the name, so the
  // row really holds "../app.db.victim" when the calls below meet it.
  Capture().Repository().Save(old);
  EXPECT_FALSE(Capture().MediaFilePath(old));
  Capture().DeleteItem(old);
  Capture().DeleteItemById("remote-1");
  Capture().WaitForBackgroundTasks();
  // Joined to the media folder, the stored name would lead to this file. Unchanged content shows
  // that neither delete followed it.
  EXPECT_EQ(files::Read(victim), "precious");
}

TEST_F(CaptureItemsTest, ReceivedItemsAreStoredLastWriterWinsAndIndexedNotAnalysed) {
  MemoryItem remote;
  remote.Id = "r1";
  remote.Title = "Received";
  remote.Content = "received content";
  remote.Status = "merged";
  // One hour in the past, so the later check on UpdatedAt would fail if storing stamped the
  // current time over the sender's.
  remote.CreatedAt = UtcTime::Now() - 1h;
  remote.UpdatedAt = UtcTime::Now() - 1h;
  EXPECT_TRUE(Capture().StoreAndIndex(remote));
  Capture().WaitForBackgroundTasks();
  EXPECT_TRUE(Indexed("r1"));
  const MemoryItem stored = Stored("r1");
  EXPECT_EQ(stored.Title, "Received");  // no analysis ran
  EXPECT_EQ(stored.UpdatedAt, remote.UpdatedAt);
  EXPECT_EQ(stored.IndexStatus, CaptureService::IndexStatusOk);

  // An equal UpdatedAt is not newer, so the call reports false and a repeated delivery changes
  // nothing.
  EXPECT_FALSE(Capture().StoreAndIndex(remote));  // the same copy again
  remote.Title = "Older copy";
  // One second older than the stored copy is enough to lose, and the stored title stays
  // "Received".
  remote.UpdatedAt = remote.UpdatedAt - 1s;
  EXPECT_FALSE(Capture().StoreAndIndex(remote));
  EXPECT_EQ(Stored("r1").Title, "Received");
}

TEST_F(CaptureItemsTest, DocumentsAreImportedOnceAndStateThreeIsSkipped) {
  std::vector<SourceDocument> documents(3);
  for (int i = 0; i < 3; ++i) {
    documents[i].SourceName = "notes";
    documents[i].SourcePath = "/docs/" + std::to_string(i);
    documents[i].Title = "Doc " + std::to_string(i) + ". Second sentence";
    documents[i].Content = "content " + std::to_string(i);
    // Gives states 1 and 2 to the first two documents; the third is set to 3 below. State 1 is the
    // one that yields a follow-up.
    documents[i].State = i == 0 ? 1 : 2;
    documents[i].Timestamp = UtcTime::FromCivil(2024, 5, 1 + i);
  }
  documents[2].State = 3;
  documents[1].SourceName = "";
  documents[1].Kind = SourceKind::Folder;
  const auto counts = [](const DocumentImportResult& r) { return std::make_pair(r.inserted, r.skipped); };
  // Two are inserted and the state 3 document is skipped. On the second run the two stored ones
  // are skipped as well, giving 0 and 3.
  EXPECT_EQ(counts(Capture().ImportDocuments(documents)), std::make_pair(2, 1));
  Capture().WaitForBackgroundTasks();
  EXPECT_EQ(counts(Capture().ImportDocuments(documents)), std::make_pair(0, 3));

  // Finds the row through the source reference, the key that ties a document to its item.
  // Timestamp and title play no part in the lookup.
  const auto id_of = [this](const SourceDocument& d) {
    return Capture().Repository().FindIdBySourceRef(item_text::DocumentSourceRef(d)).value_or("");
  };
  const MemoryItem first = Stored(id_of(documents[0]));
  // The reference is the source name, a colon and the path.
  EXPECT_EQ(first.SourceRef, "notes:/docs/0");
  // The follow-up is the first sentence of the title without its full stop: "Doc 0. Second
  // sentence" gives "Doc 0".
  EXPECT_EQ(first.FollowUp, "Doc 0");
  EXPECT_EQ(first.CreatedAt, documents[0].Timestamp);
  const MemoryItem second = Stored(id_of(documents[1]));
  // With an empty source name, the kind of source supplies the name.
  EXPECT_EQ(second.Source, "Folder");
  EXPECT_FALSE(second.FollowUp);
  EXPECT_NE(std::find(second.Tags.begin(), second.Tags.end(), "note"), second.Tags.end());
  EXPECT_EQ(Capture().Repository().CountItems(), 2);
}

TEST_F(CaptureItemsTest, NotesInTheSameSecondAreTwoNotesAndTheSameNoteIsStoredOnce) {
  const UtcTime at = UtcTime::FromCivil(2024, 6, 1, 10, 0, 0, 100);
  std::optional<std::string> error;
  auto first = Capture().ImportNote({"Call the plumber tomorrow. It leaks", "Title: Plumber call"}, at, error);
  // A quarter of a second later is still within 10:00:00, so an identity built from whole seconds
  // would not tell the two times apart.
  auto second = Capture().ImportNote({"Another thought", ""}, at + Micros(250000), error);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->Id, second->Id);
  // The "Title: " prefix is stripped from a given title. With no title given, the note's own text
  // supplies it, as in the next check.
  EXPECT_EQ(first->Title, "Plumber call");
  EXPECT_EQ(second->Title, "Another thought");
  EXPECT_EQ(first->CreatedAt, at);
  Capture().WaitForBackgroundTasks();

  // Same text and time but no title: the stored note comes back with its earlier title, so the
  // title is not part of a note's identity.
  auto again = Capture().ImportNote({"Call the plumber tomorrow. It leaks", ""}, at, error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Id, first->Id);
  EXPECT_EQ(again->Title, "Plumber call");
  EXPECT_EQ(Capture().Repository().CountItems(), 2);

  // Text of spaces alone is refused even though a title is given, and the reason is passed back
  // through error.
  EXPECT_FALSE(Capture().ImportNote({"   ", "x"}, at, error));
  EXPECT_EQ(error, std::string(CaptureService::NoteEmptyText));
}

TEST_F(CaptureItemsTest, ReindexOfSixHundredItemsReEmbedsTheFiveHundredNewest) {
  // Items are one hour apart and the newest is still about 401 hours old, so creation order is
  // unambiguous and no item lies in the future.
  const UtcTime base = UtcTime::Now() - std::chrono::hours(1000);
  for (int i = 0; i < 600; ++i) {
    MemoryItem item;
    item.Id = "item-" + std::to_string(i);
    item.Title = "t" + std::to_string(i);
    item.CreatedAt = item.UpdatedAt = base + std::chrono::hours(i);
    // Saving directly to the repository starts no indexing, so the embedder's list holds only what
    // the rebuild sends.
    Capture().Repository().Save(item);
  }
  Capture().ReindexAllAsync(CancellationToken::None());
  const auto embedded = embedder_->Embedded();
  // Of items 0 to 599 the newest 500 are 100 to 599. Item 100 is the last one included and item 99
  // the first left out, which is why those two are checked below.
  EXPECT_EQ(embedded.size(), 500u);
  EXPECT_EQ(Stored("item-599").IndexStatus, CaptureService::IndexStatusOk);
  EXPECT_EQ(Stored("item-100").IndexStatus, CaptureService::IndexStatusOk);
  EXPECT_EQ(Stored("item-99").IndexStatus, MemoryItem::IndexStatusDefault);
  EXPECT_FALSE(Indexed("item-99"));
  // The total in the log line counts the items the rebuild took on, 500, and not the 600 stored.
  EXPECT_NE(LogText().find("Re-index done: 500 ok, 0 failed, 500 items."), std::string::npos);
}

TEST_F(CaptureItemsTest, ReindexPrunesVectorsOfMissingItems) {
  MemoryItem item;
  item.Id = "kept";
  item.Title = "kept";
  item.CreatedAt = item.UpdatedAt = UtcTime::Now();
  Capture().Repository().Save(item);
  // Sets up a mismatch both ways: "gone" has a vector but no row, and "kept" has a row but no
  // vector. The rebuild must remove the first and create the second.
  Capture().VectorIndex().UpsertAsync(*embedder_, CaptureService::VectorCollection(), "gone", "gone text",
                                      CancellationToken::None(), "m", 1);
  Capture().ReindexAllAsync(CancellationToken::None());
  EXPECT_FALSE(Indexed("gone"));
  EXPECT_TRUE(Indexed("kept"));
  EXPECT_NE(LogText().find("Pruned 1 vectors."), std::string::npos);
}

TEST_F(CaptureItemsTest, SampleItemsAreSeededOnce) {
  EXPECT_EQ(Capture().SeedSampleItems(), 5);
  // Called before any wait, so the repeat must be noticed even while background work from the
  // first call may still be running.
  EXPECT_EQ(Capture().SeedSampleItems(), 0);
  Capture().WaitForBackgroundTasks();
  EXPECT_EQ(Capture().Repository().CountItems(), 5);
  EXPECT_EQ(Capture().Repository().CountItemsSecondary(), 3);  // three with a follow-up
}

TEST_F(CaptureItemsTest, MergeWithoutTheServiceUsesTheLocalRulesAndKeepsMedia) {
  MemoryItem a = ImportImage("alpha");
  std::optional<std::string> error;
  // This source has no media, so the merged item can only get its file from the other one.
  auto b = Capture().ImportFile("beta text", std::nullopt, error);
  ASSERT_TRUE(b);
  Capture().WaitForBackgroundTasks();
  const std::string old_media = MediaDir() + "/" + *a.MediaPath;

  // The unknown id is ignored rather than failing the merge, and it is not counted: the title
  // below says 2, not 3.
  auto merged = Capture().MergeItemsAsync({b->Id, a.Id, "missing"}, CancellationToken::None());
  ASSERT_TRUE(merged);
  Capture().WaitForBackgroundTasks();
  const MemoryItem stored = Stored(merged->Id);
  EXPECT_EQ(stored.Status, CaptureService::MergedStatus);
  EXPECT_FALSE(Capture().Repository().GetById(a.Id));
  EXPECT_FALSE(Capture().Repository().GetById(b->Id));
  EXPECT_NE(stored.Content.find("alpha"), std::string::npos);
  EXPECT_NE(stored.Content.find("beta text"), std::string::npos);
  EXPECT_NE(stored.Title.find(" (merged from 2)"), std::string::npos);
  EXPECT_FALSE(stored.Tags.empty());
  // The media file moved to the merged item.
  ASSERT_TRUE(stored.MediaPath);
  // The file is renamed after the merged item's id and keeps its extension, so its name no longer
  // depends on a source that is gone.
  EXPECT_EQ(*stored.MediaPath, merged->Id + ".png");
  EXPECT_EQ(files::Read(MediaDir() + "/" + *stored.MediaPath), PngBytes());
  EXPECT_FALSE(files::Exists(old_media));
  EXPECT_EQ(stored.IndexStatus, CaptureService::IndexStatusOk);
  EXPECT_TRUE(Indexed(merged->Id));
  EXPECT_FALSE(Indexed(a.Id));

  std::vector<std::string> ids = {a.Id, b->Id};
  // The reference lists the source ids sorted, whatever order the caller gave; the merge above was
  // asked for with b first.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(stored.SourceRef, "merged:" + ids[0] + "," + ids[1]);
}

// "abcdefghi abcdefghi …": n words of 9 letters.
std::string Words(int n) {
  std::string out;
  // Gives 10n - 1 characters: 119 for 12 words and 99 for 10.
  for (int i = 0; i < n; ++i) out += i == 0 ? "abcdefghi" : " abcdefghi";
  return out;
}

// The local title says how many memories were merged, and the first
// source's title, cut inside a word by an earlier version or too long for
// the room, ends at a word with "…" before the count.
TEST_F(CaptureItemsTest, MergedTitleCountsItsSourcesAndCutsAtAWord) {
  // In the first case the title is a prefix of the content that stops inside "review", so the
  // fragment "revie" is dropped. In the second, ten words take 99 units, the ellipsis 1 and the
  // count 16, together 116; an eleventh word would bring it to 126.
  const struct {
    std::string content;
    std::string title;
    std::string merged_title;
  } cases[] = {
      {"Book the meeting room for the Friday review with Anna", "Book the meeting room for the Friday revie",
       "Book the meeting room for the Friday\u2026 (merged from 2)"},
      {"x", Words(12), Words(10) + "\u2026 (merged from 2)"},
  };
  for (const auto& c : cases) {
    MemoryItem first;
    first.Id = "first";
    first.Title = c.title;
    first.Content = c.content;
    first.CreatedAt = UtcTime::FromCivil(2024, 1, 1);
    first.UpdatedAt = first.CreatedAt;
    MemoryItem second = first;
    second.Id = "second";
    second.Title = "Zz";
    second.Content = "zz";
    second.CreatedAt = UtcTime::FromCivil(2024, 1, 2);
    // The ids are reused in each round, which works because the merge of the previous round
    // removed both rows.
    Capture().Repository().Save(first);
    Capture().Repository().Save(second);
    auto merged = Capture().MergeItemsAsync({"first", "second"}, CancellationToken::None());
    ASSERT_TRUE(merged);
    Capture().WaitForBackgroundTasks();
    // Either source may come first; the other's title is whole.
    if (merged->Title != "Zz (merged from 2)") {
      EXPECT_EQ(merged->Title, c.merged_title);
    }
    // The limit is in UTF-16 units, where the ellipsis counts as 1, although it takes three bytes
    // in UTF-8.
    EXPECT_LE(text::Utf16Length(merged->Title), static_cast<std::size_t>(CaptureService::TitleMaxLength));
  }
}

TEST_F(CaptureItemsTest, MergeTakesOnlyTheFirstFiveIdsAndNeedsTwoStoredItems) {
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) {
    MemoryItem item;
    item.Id = "m" + std::to_string(i);
    item.Title = "T" + std::to_string(i);
    item.Content = "c" + std::to_string(i);
    item.CreatedAt = item.UpdatedAt = UtcTime::Now();
    Capture().Repository().Save(item);
    ids.push_back(item.Id);
  }
  // A repeated id counts once, so this leaves a single source, as does the unknown id in the next
  // call. Both are refused and all 7 rows stay.
  EXPECT_FALSE(Capture().MergeItemsAsync({"m0", "m0"}, CancellationToken::None()));
  EXPECT_FALSE(Capture().MergeItemsAsync({"m0", "missing"}, CancellationToken::None()));
  EXPECT_EQ(Capture().Repository().CountItems(), 7);

  auto merged = Capture().MergeItemsAsync(ids, CancellationToken::None());
  ASSERT_TRUE(merged);
  Capture().WaitForBackgroundTasks();
  EXPECT_TRUE(Capture().Repository().GetById("m5"));
  EXPECT_TRUE(Capture().Repository().GetById("m6"));
  EXPECT_FALSE(Capture().Repository().GetById("m4"));
  // The five sources m0 to m4 are replaced by one merged item, which with m5 and m6 makes 3.
  EXPECT_EQ(Capture().Repository().CountItems(), 3);
  // The sources have no tags to pass on, so the default tag stands in and the list is not empty.
  EXPECT_EQ(merged->Tags, std::vector<std::string>{item_text::DefaultTag()});
}

TEST_F(CaptureItemsTest, MergeUsesTheAiReplyAndKeepsOnlyVocabularyTags) {
  // A non-empty key replaces the empty one from SetUp, so the merge asks the chat service, which
  // answers with the reply set next.
  UpdateSettings([](AppSettings& s) { s.ApiKey = "test-key"; });
  SetChat(ChatJson({{"title", 42}, {"summary", "Both trips."}, {"tags", {"travel", "fun"}}, {"keywords", {"lake"}}}));
  for (const char* id : {"x1", "x2"}) {
    MemoryItem item;
    item.Id = id;
    item.Title = std::string("Trip ") + id;
    item.Tags = {"memory"};
    item.CreatedAt = item.UpdatedAt = UtcTime::Now();
    Capture().Repository().Save(item);
  }
  auto merged = Capture().MergeItemsAsync({"x1", "x2"}, CancellationToken::None());
  ASSERT_TRUE(merged);
  // Each field of the reply is judged by itself: the unusable title falls back to the local rule
  // while the summary is still taken.
  EXPECT_EQ(merged->Title, "Trip x1 (merged from 2)");  // a number is no title
  EXPECT_EQ(merged->Summary, "Both trips.");
  // Neither "travel" nor "fun" survives, which leaves the default tag. Keywords are free text and
  // pass unfiltered.
  EXPECT_EQ(merged->Tags, std::vector<std::string>{item_text::DefaultTag()});
  EXPECT_EQ(merged->Keywords, std::vector<std::string>{"lake"});
  const auto request = json::Json::parse(ChatBodies().back());
  EXPECT_EQ(request["messages"][0]["role"], "system");
  const std::string user = request["messages"][1]["content"];
  // The prompt numbers the sources from 1, in the order of the ids.
  EXPECT_NE(user.find("[1] Trip x1"), std::string::npos);
  EXPECT_NE(user.find("[2] Trip x2"), std::string::npos);
}

TEST_F(CaptureItemsTest, ConcurrentEditsOfOneItemEachLandWhole) {
  std::optional<std::string> error;
  auto item = Capture().ImportFile("shared", std::nullopt, error);
  ASSERT_TRUE(item);
  Capture().WaitForBackgroundTasks();
  // Starts from the stored item, so the id and the untouched fields are the same in both edits.
  // The text fields all get one mark, so a row mixing "a" and "b" shows that two writes
  // interleaved.
  auto edit_of = [&](const std::string& mark) {
    MemoryItem edit = Stored(item->Id);
    edit.Title = edit.Summary = edit.Content = mark;
    edit.Tags = edit.Keywords = {mark};
    edit.TimeHint = edit.FollowUp = mark;
    return edit;
  };
  const MemoryItem a = edit_of("a"), b = edit_of("b");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    // The reader has its own repository object, so it looks at the stored row rather than going
    // through the service that is writing.
    MemoryItemRepository items(std::nullopt);
    while (!stop) {
      const auto seen = items.GetById(item->Id);
      if (!seen || (seen->Title != "a" && seen->Title != "b")) continue;  // not edited yet
      const std::string& t = seen->Title;
      if (seen->Summary != t || seen->Content != t || seen->TimeHint != t || seen->FollowUp != t ||
          seen->Keywords != std::vector<std::string>{t}) {
        ++torn;
      }
    }
  });
  std::thread writer_a([&] {
    for (int i = 0; i < 100; ++i) Capture().UpdateItem(a);
  });
  std::thread writer_b([&] {
    for (int i = 0; i < 100; ++i) Capture().UpdateItem(b);
  });
  writer_a.join();
  writer_b.join();
  // Set only after both writers have ended, so the reader can keep sampling through the whole run
  // of edits.
  stop = true;
  reader.join();
  Capture().WaitForBackgroundTasks();
  EXPECT_EQ(torn, 0);
  // Either writer may finish last, so the test asks only that the final row is wholly one edit.
  const MemoryItem last = Stored(item->Id);
  EXPECT_TRUE(last.Title == "a" || last.Title == "b");
  EXPECT_EQ(last.Content, last.Title);
}

TEST_F(CaptureItemsTest, TheNextStartFinishesOrRemovesWhatInterruptedWritesLeft) {
  MemoryItem kept = ImportImage("kept");
  MemoryItem deleted = ImportImage("deleted");
  ASSERT_TRUE(Indexed(deleted.Id));
  // Taken before the rename below, since this is the final name that the stored row still refers
  // to.
  const std::string kept_file = MediaDir() + "/" + *kept.MediaPath;
  // A crash between storing an item and naming its media file; a crash
  // before the item of a pending file was stored; a vector file's temp.
  ASSERT_EQ(std::rename(kept_file.c_str(), (kept_file + ".tmp-0123456789ab").c_str()), 0);
  // No stored item refers to "nobody.png", so this temp file has no owner and must be removed,
  // unlike the renamed one above.
  files::WriteAtomic(MediaDir() + "/nobody.png.tmp-00112233aabb", PngBytes());
  files::WriteAtomic(Capture().VectorIndex().IndexDirectory() + "/x.vectors.json.tmp-a1b2c3d4e5f6", "{");
  // A crash after a deletion's row went but before its file and vectors.
  SyncStateStore(std::nullopt).Set(std::string(CaptureService::PendingRemovalPrefix) + deleted.Id,
                                   *deleted.MediaPath);
  // Deletes the row through the repository alone, so file and vectors stay behind. The pending
  // removal entry set just above names the media file, which the deleted row can no longer tell.
  ASSERT_TRUE(MemoryItemRepository(std::nullopt).Delete(deleted.Id));

  EXPECT_EQ(Capture().RecoverInterruptedWrites(), 2);
  // The temp file whose item exists got its final name back with its bytes intact, so the row's
  // media path is valid again.
  EXPECT_EQ(files::Read(kept_file), PngBytes());
  EXPECT_TRUE(files::ListTempFiles(MediaDir()).empty());
  EXPECT_TRUE(files::ListTempFiles(Capture().VectorIndex().IndexDirectory()).empty());
  // Runs the finisher now and waits for it, so the checks below see its result. Clearing the
  // pending entry keeps a finished removal from being taken up again.
  Capture().Finisher().RunNowAndWait(CancellationToken::None());
  EXPECT_FALSE(files::Exists(MediaDir() + "/" + *deleted.MediaPath));
  EXPECT_FALSE(Indexed(deleted.Id));
  EXPECT_TRUE(SyncStateStore(std::nullopt).ListNames(CaptureService::PendingRemovalPrefix, 10).empty());
  // Finishing the one removal must leave the recovered file of the other item alone.
  EXPECT_TRUE(files::Exists(kept_file));
}

}  // namespace
}  // namespace quelo
