/*
 * Runs the item repository against the fixture's database and checks both what it returns and what
 * the raw columns hold. A test saves items, in places rewrites a column with plain SQL, and reads
 * the rows back. SetScope decides which rows a repository sees and which owner it writes, so the
 * tests of separation open a second repository, bob, on the same database. Later expectations in a
 * test rest on rows and times left by its earlier calls, so the order of statements matters.
 */
#include "store/memory_item_repository.h"

#include <gtest/gtest.h>

#include "tests/store/store_fixture.h"

namespace quelo {
namespace {

using testing::StoreTest;

class ItemRepositoryTest : public StoreTest {
 protected:
  // Starts without a scope, so rows saved before SetScope is called have a NULL owner.
  MemoryItemRepository repo_;
};

TEST_F(ItemRepositoryTest, RoundTripWithStoredForms) {
  auto item = Item("i1", "Title");
  item.Content = "text";
  // The blank tag is dropped on saving while the order of the others is kept, so the list reads
  // back as {"a", "b"}.
  item.Tags = {"a", " ", "b"};
  item.Keywords = {"k"};
  // Kind is left unset, so the stored kind is worked out from this type; it gives "image" even
  // though a media path is also present.
  item.ContentType = "image/png";
  item.MediaPath = "i1.png";
  item.Source = "Watch";
  item.IndexStatus = "  ";
  // The fraction of 456789 microseconds has to survive the round trip, because the times are
  // compared for exact equality below.
  item.IndexedAt = UtcTime::FromCivil(2024, 5, 2, 1, 2, 3, 456789);
  item.FollowUp = "call";
  repo_.Save(item);

  const auto read = repo_.GetById("i1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read->Kind, "image");                    // the computed kind is stored
  EXPECT_EQ(read->SourceType, MemoryItem::SourceLabelB);
  EXPECT_EQ(read->IndexStatus, "pending");           // blank is stored as the default
  EXPECT_EQ(read->IndexedAt, item.IndexedAt);
  EXPECT_EQ(read->CreatedAt, item.CreatedAt);
  EXPECT_EQ(read->FollowUp, "call");
  EXPECT_FALSE(read->OwnerId);                       // no scope: stored as NULL
  EXPECT_FALSE(Column("memory_items", "owner_id", "id", "i1"));
  // The text has a six-digit fraction even when it is zero, so stored times of this form have
  // equal length and sort in time order.
  EXPECT_EQ(Column("memory_items", "created_at", "id", "i1"), "2024-05-01T12:00:00.000000Z");

  // NULL columns read with their defaults.
  Exec("UPDATE memory_items SET index_status = NULL, tags = NULL, content = NULL WHERE id = 'i1'");
  const auto defaults = repo_.GetById("i1");
  EXPECT_EQ(defaults->IndexStatus, "pending");
  EXPECT_TRUE(defaults->Tags.empty());
  EXPECT_EQ(defaults->Content, "");
}

TEST_F(ItemRepositoryTest, MalformedListReadsEmptyAndIsLogged) {
  auto item = Item("bad", "t");
  item.Tags = {"kept"};
  repo_.Save(item);
  // This is an unterminated JSON array. Just the damaged list falls back to empty: the tags of the
  // same row are kept and the row stays in ListAll.
  Exec("UPDATE memory_items SET keywords = '[\"open' WHERE id = 'bad'");
  const auto read = repo_.GetById("bad");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Keywords.empty());
  EXPECT_EQ(read->Tags, std::vector<std::string>{"kept"});
  EXPECT_EQ(repo_.ListAll().size(), 1u);
  // The log has to contain the row's id, or nobody could tell which row lost its list.
  EXPECT_NE(LogText().find("bad"), std::string::npos);
  // An unreadable creation time still fails the read.
  Exec("UPDATE memory_items SET created_at = 'never' WHERE id = 'bad'");
  EXPECT_ANY_THROW(repo_.GetById("bad"));
}

TEST_F(ItemRepositoryTest, ScopesNeverSeeEachOther) {
  auto unowned = Item("none", "no owner");
  repo_.Save(unowned);
  repo_.SetScope("");
  EXPECT_TRUE(repo_.GetById("none"));  // empty scope = no scope

  repo_.SetScope("alice");
  EXPECT_FALSE(repo_.GetById("none"));
  auto mine = Item("a1", "alice's");
  repo_.Save(mine);
  // Save writes the scope into the caller's own object, so it needs a named item and not a
  // temporary.
  EXPECT_EQ(mine.OwnerId, "alice");

  MemoryItemRepository bob;
  bob.SetScope("bob");
  EXPECT_FALSE(bob.GetById("a1"));
  EXPECT_TRUE(bob.GetByIds({"a1", "none"}).empty());
  EXPECT_FALSE(bob.Delete("a1"));
  EXPECT_EQ(bob.DeleteAll(), 0);
  // No result is checked for these two updates; the reads through alice's repository below show
  // that her row kept its title and index status.
  bob.UpdateColumn("a1", "title", std::string("hijacked"));
  bob.UpdateIndexStatus("a1", "x", std::nullopt);
  EXPECT_EQ(repo_.GetById("a1")->Title, "alice's");
  EXPECT_EQ(repo_.GetById("a1")->IndexStatus, "pending");
  // The count is 1 and not 2, because the row "none" has no owner and lies outside alice's scope.
  EXPECT_EQ(repo_.CountItems(), 1);
  // A repeated id yields its item once.
  EXPECT_EQ(repo_.GetByIds({"a1", "a1", "none", "zz"}).size(), 1u);  // other scopes and unknown ids absent
  EXPECT_TRUE(repo_.GetByIds({}).empty());
}

TEST_F(ItemRepositoryTest, WritesByIdNeverTakeOverAnotherAccountsRow) {
  repo_.SetScope("alice");
  auto mine = Item("shared", "alice's");
  repo_.Save(mine);

  MemoryItemRepository bob;
  bob.SetScope("bob");
  auto remote = Item("shared", "bob's", UtcTime::FromCivil(2030, 1, 1));
  remote.OwnerId = "alice";  // whatever the wire says, the scope decides
  // The incoming time of 2030 is newer than the stored one, so the time rule alone would accept
  // it. It is refused because the row belongs to alice.
  EXPECT_FALSE(bob.ApplyRemote(remote));
  EXPECT_EQ(remote.OwnerId, "bob");

  auto save = Item("shared", "bob's save");
  // Unlike ApplyRemote, which returns false, Save and InsertIfNew throw when the id is taken by a
  // row outside the scope.
  EXPECT_THROW(bob.Save(save), sql::Error);
  auto insert = Item("shared", "bob's insert");
  EXPECT_THROW(bob.InsertIfNew(insert), sql::Error);

  // Read with plain SQL, since bob's repository would hide the row whatever it holds.
  EXPECT_EQ(Column("memory_items", "owner_id", "id", "shared"), "alice");
  EXPECT_EQ(Column("memory_items", "title", "id", "shared"), "alice's");
}

TEST_F(ItemRepositoryTest, ApplyRemoteIsLastWriterWins) {
  repo_.SetScope("u");
  const UtcTime t = UtcTime::FromCivil(2024, 6, 1);
  auto stored = Item("r", "stored", t);
  repo_.Save(stored);

  // An equal time loses just as an older one does, so receiving the same version twice changes
  // nothing. One microsecond more is enough to win below.
  for (const UtcTime incoming_time : {t, t - Micros(1)}) {
    auto incoming = Item("r", "incoming", incoming_time);
    EXPECT_FALSE(repo_.ApplyRemote(incoming));
  }
  EXPECT_EQ(repo_.GetById("r")->Title, "stored");

  auto newer = Item("r", "newer", t + Micros(1));
  newer.Keywords = {"k"};
  EXPECT_TRUE(repo_.ApplyRemote(newer));
  EXPECT_EQ(repo_.GetById("r")->Title, "newer");
  EXPECT_EQ(repo_.GetById("r")->Keywords, std::vector<std::string>{"k"});

  // A new row whose source reference another row already uses drops it.
  auto other = Item("o", "other");
  other.SourceRef = "folder:a.txt";
  repo_.Save(other);
  auto fresh = Item("n", "fresh");
  fresh.SourceRef = "folder:a.txt";
  // The row is still accepted, only without its reference; the row that held the reference first
  // keeps it.
  EXPECT_TRUE(repo_.ApplyRemote(fresh));
  EXPECT_FALSE(repo_.GetById("n")->SourceRef);
  EXPECT_EQ(repo_.GetById("o")->SourceRef, "folder:a.txt");
}

TEST_F(ItemRepositoryTest, InsertIfNewChecksSourceRefThenId) {
  auto first = Item("d1", "doc");
  first.SourceRef = "drop:one";
  EXPECT_TRUE(repo_.InsertIfNew(first));

  auto same_ref = Item("d2", "doc again");
  // The id is new here, so the refusal comes from the reference alone.
  same_ref.SourceRef = "drop:one";
  EXPECT_FALSE(repo_.InsertIfNew(same_ref));
  auto same_id = Item("d1", "other");
  // An empty reference counts as none, so this item is refused for its id.
  same_id.SourceRef = "";
  EXPECT_FALSE(repo_.InsertIfNew(same_id));
  auto fresh = Item("d3", "new");
  EXPECT_TRUE(repo_.InsertIfNew(fresh));
  // Four attempts leave two rows, d1 and d3.
  EXPECT_EQ(repo_.CountItems(), 2);
}

TEST_F(ItemRepositoryTest, SaveOrMergeUpdatesTextsOfTheStoredRow) {
  auto stored = Item("s1", "old");
  stored.SourceRef = "ref";
  stored.Keywords = {"keep"};
  stored.Content = "old content";
  repo_.Save(stored);

  auto incoming = Item("s2", "new title");
  incoming.SourceRef = "ref";
  incoming.Content = "new content";
  incoming.Tags = {"t"};
  // Title, content and tags are taken from the incoming item, but keywords and creation time stay
  // those of the stored row, so this keyword must not turn up.
  incoming.Keywords = {"dropped"};
  repo_.SaveOrMerge(incoming);
  // The caller's item takes the id of the row it was merged into; no row "s2" is created.
  EXPECT_EQ(incoming.Id, "s1");
  const auto merged = repo_.GetById("s1");
  EXPECT_EQ(merged->Title, "new title");
  EXPECT_EQ(merged->Content, "new content");
  EXPECT_EQ(merged->Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(merged->Keywords, std::vector<std::string>{"keep"});
  EXPECT_EQ(merged->CreatedAt, stored.CreatedAt);
  EXPECT_GT(merged->UpdatedAt, stored.UpdatedAt);
  EXPECT_FALSE(repo_.GetById("s2"));

  // Without a reference there is nothing to match, so the item is stored as a row of its own.
  auto plain = Item("s3", "no ref");
  repo_.SaveOrMerge(plain);
  EXPECT_TRUE(repo_.GetById("s3"));
}

TEST_F(ItemRepositoryTest, ColumnUpdates) {
  auto item = Item("c", "title");
  item.FollowUp = "call";
  item.Status = "imported";
  repo_.Save(item);

  // Column names must match an accepted name exactly: wrong case, a column not open to this call,
  // a name with further SQL in it and an empty name all throw, with the name in the message.
  for (const char* column : {"Title", "status", "title = 'x', owner_id", ""}) {
    try {
      repo_.UpdateColumn("c", column, std::string("x"));
      // FAIL leaves the test at once, so the first name wrongly accepted is the one reported.
      FAIL() << column;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(column), std::string::npos);
    }
  }
  repo_.UpdateColumn("c", "follow_up", std::nullopt);
  // The value has to be stored as plain text; the read that follows also shows that the table is
  // still there.
  repo_.UpdateColumn("c", "summary", std::string("'); DROP TABLE memory_items; --"));
  auto read = repo_.GetById("c");
  EXPECT_FALSE(read->FollowUp);
  EXPECT_EQ(read->Summary, "'); DROP TABLE memory_items; --");
  EXPECT_GT(read->UpdatedAt, item.UpdatedAt);

  const UtcTime updated = read->UpdatedAt;
  // With no error text the stored error is empty, and IndexedAt is set even for "failed".
  // UpdatedAt must stay as it was, or a change of index state would appear in ListChangedSince as
  // an edit.
  repo_.UpdateIndexStatus("c", "failed", std::nullopt);
  read = repo_.GetById("c");
  EXPECT_EQ(read->IndexStatus, "failed");
  EXPECT_FALSE(read->IndexError);
  EXPECT_TRUE(read->IndexedAt);
  EXPECT_EQ(read->UpdatedAt, updated);

  auto analysed = *read;
  analysed.Title = "analysed";
  analysed.Keywords = {"k1"};
  analysed.TimeHint = "tomorrow";
  // UpdateAnalysis writes fields such as title and time hint but not the status, so the row keeps
  // "imported".
  analysed.Status = "ignored";
  repo_.UpdateAnalysis(analysed);
  read = repo_.GetById("c");
  EXPECT_EQ(read->Title, "analysed");
  EXPECT_EQ(read->TimeHint, "tomorrow");
  EXPECT_EQ(read->Status, "imported");
  EXPECT_EQ(read->IndexStatus, "failed");

  repo_.ResetIndexStatus();
  EXPECT_EQ(repo_.GetById("c")->IndexStatus, "pending");
  EXPECT_TRUE(repo_.Delete("c"));
  EXPECT_FALSE(repo_.Delete("c"));
}

}  // namespace
}  // namespace quelo
