#include "store/sync_state_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/memory_item_repository.h"
#include "store/memory_link_repository.h"
#include "tests/store/store_fixture.h"
#include "tests/support/fake_clock.h"

namespace quelo {
namespace {

using testing::StoreTest;

class SyncStateTest : public StoreTest {
 protected:
  SyncStateTest() { store_.SetScope("alice"); }
  SyncStateStore store_;
};

TEST_F(SyncStateTest, EmptyStore) {
  SyncStateStore fresh;
  EXPECT_EQ(fresh.GetCounter(SyncStateStore::ItemsKey), 0);
  EXPECT_EQ(fresh.GetTimestamp(SyncStateStore::LinksKey), UtcTime::Min());
  EXPECT_EQ(fresh.LatestItemChange(), UtcTime::Min());
  EXPECT_EQ(fresh.LatestLinkChange(), UtcTime::Min());
  EXPECT_EQ(fresh.LatestEntryChange(), UtcTime::Min());
  EXPECT_TRUE(fresh.ListEntries(10).empty());
  EXPECT_TRUE(fresh.ListTombstones(10).empty());
  EXPECT_EQ(fresh.CountEntries() + fresh.CountTombstones(), 0);
  EXPECT_FALSE(fresh.Get("anything"));
}

TEST_F(SyncStateTest, CountersOnlyMoveForward) {
  const std::string key(SyncStateStore::EntriesKey);
  for (const char* stored : {"-5", "abc", "", "12x"}) {
    store_.Set(std::string(SyncStateStore::CounterPrefix) + key, stored);
    EXPECT_EQ(store_.GetCounter(key), 0) << stored;
  }
  store_.Set(std::string(SyncStateStore::CounterPrefix) + key, " +7 ");
  EXPECT_EQ(store_.GetCounter(key), 7);
  store_.Remove(std::string(SyncStateStore::CounterPrefix) + key);

  store_.AdvanceCounter(key, 3);
  store_.AdvanceCounter(key, 3);
  store_.AdvanceCounter(key, 2);
  store_.AdvanceCounter(key, -1);
  EXPECT_EQ(store_.GetCounter(key), 3);
  store_.AdvanceCounter(key, int64_t{1} << 40);
  EXPECT_EQ(store_.GetCounter(key), int64_t{1} << 40);
}

TEST_F(SyncStateTest, TimestampsOnlyMoveForward) {
  const UtcTime t = UtcTime::FromCivil(2024, 3, 3, 3, 3, 3, 3);
  store_.AdvanceItemsTimestamp(t);
  EXPECT_EQ(store_.GetItemsTimestamp(), t);
  store_.AdvanceTimestamp(SyncStateStore::ItemsKey, t);
  store_.AdvanceTimestamp(SyncStateStore::ItemsKey, t - Micros(1));
  EXPECT_EQ(store_.GetItemsTimestamp(), t);
  EXPECT_EQ(store_.Get(std::string(SyncStateStore::TimestampPrefix) + "items"), "2024-03-03T03:03:03.000003Z");
  store_.Set(std::string(SyncStateStore::TimestampPrefix) + "items", "bad");
  EXPECT_EQ(store_.GetItemsTimestamp(), UtcTime::Min());
}

TEST_F(SyncStateTest, NamesAreScoped) {
  SyncStateStore bob;
  bob.SetScope("bob");
  SyncStateStore none;
  SyncStateStore empty;
  empty.SetScope("");
  store_.AdvanceCounter(SyncStateStore::ItemsKey, 5);
  bob.AdvanceCounter(SyncStateStore::ItemsKey, 9);
  none.Set("k", "v");
  EXPECT_EQ(empty.Get("k"), "v");  // no scope and empty scope are the same
  store_.Set(SyncStateStore::ExtraStateKey, "x");

  store_.ClearSyncState();
  EXPECT_EQ(store_.GetCounter(SyncStateStore::ItemsKey), 0);
  EXPECT_FALSE(store_.Get(SyncStateStore::ExtraStateKey));
  EXPECT_EQ(bob.GetCounter(SyncStateStore::ItemsKey), 9);
  EXPECT_EQ(store_.ScopedKey("n"), "n:alice");
}

TEST_F(SyncStateTest, Entries) {
  const UtcTime t = UtcTime::FromCivil(2024, 8, 1);
  EXPECT_TRUE(store_.UpsertEntry("e1", "note", std::nullopt, t));
  EXPECT_TRUE(store_.UpsertEntry("e2", "note", std::string("two"), t + Micros(1)));
  EXPECT_TRUE(store_.UpsertEntry("e3", "note", std::string("three"), t + Micros(2)));
  EXPECT_TRUE(store_.UpsertEntry("e2", "note", std::string("two!"), t + Micros(3)));
  Exec("INSERT INTO sync_entries (id, owner_id, kind, value, updated_at) VALUES ('bad', 'alice', 'k', NULL, 'soon')");

  EXPECT_EQ(Column("sync_entries", "value", "id", "e1"), "");
  const auto since = store_.ListEntriesSince(t, 10);
  ASSERT_EQ(since.size(), 2u);  // e1 equals since, 'bad' does not parse
  EXPECT_EQ(since[0], (SyncEntry{"e3", "note", "three", t + Micros(2), "2024-08-01T00:00:00.000002Z"}));
  EXPECT_EQ(since[1].Value, "two!");

  const auto all = store_.ListEntries(10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Id, "bad");  // newest first by text; its time reads as the minimum
  EXPECT_EQ(all[0].UpdatedAt, UtcTime::Min());
  EXPECT_EQ(store_.ListEntries(1).size(), 1u);
  EXPECT_EQ(store_.LatestEntryChange(), UtcTime::Min());  // the newest text does not parse
  EXPECT_TRUE(store_.EntryExists("e1"));

  // A received copy older than the stored one leaves it; a tie or a newer
  // one replaces it, and an unknown id is added.
  EXPECT_FALSE(store_.ApplyReceivedEntry("e2", "note", std::string("stale"), t + Micros(2)));
  EXPECT_EQ(Column("sync_entries", "value", "id", "e2"), "two!");
  EXPECT_TRUE(store_.ApplyReceivedEntry("e2", "note", std::string("tie"), t + Micros(3)));
  EXPECT_EQ(Column("sync_entries", "value", "id", "e2"), "tie");
  EXPECT_TRUE(store_.ApplyReceivedEntry("e3", "note", std::string("newer"), t + Micros(4)));
  EXPECT_EQ(Column("sync_entries", "value", "id", "e3"), "newer");

  // Another account can neither see nor overwrite the entries.
  SyncStateStore bob;
  bob.SetScope("bob");
  EXPECT_FALSE(bob.UpsertEntry("e1", "note", std::string("bob"), t + Micros(9)));
  EXPECT_FALSE(bob.ApplyReceivedEntry("e1", "note", std::string("bob"), t + Micros(9)));
  EXPECT_EQ(Column("sync_entries", "owner_id", "id", "e1"), "alice");
  EXPECT_EQ(bob.CountEntries(), 0);
  EXPECT_EQ(bob.ClearEntries(), 0);
  EXPECT_EQ(store_.ClearEntries(), 4);
}

TEST_F(SyncStateTest, PruneKeepsNewestAndRecent) {
  testing::FakeClock clock;
  LocalDatabase::SetClock(clock);
  const UtcTime now = clock.Now();
  for (int i = 0; i < 30; ++i) {
    store_.UpsertEntry("old" + std::to_string(i), "k", std::string("v"), now - std::chrono::hours(24 * (100 + i)));
  }
  store_.UpsertEntry("recent", "k", std::string("v"), now - std::chrono::hours(24 * 3));
  // days 1 -> 7, keep 5 -> 20: the recent one and the 19 newest old ones stay.
  EXPECT_EQ(store_.PruneEntries(1, 5), 11);
  EXPECT_EQ(store_.CountEntries(), 20);
  // days 365 -> 90, keep 5 -> 20: nothing more to remove.
  EXPECT_EQ(store_.PruneEntries(365, 5), 0);
  // Age is measured on the store's clock: with more recent entries than are
  // kept, only the old ones go; a week on, all but the 20 newest go.
  for (int i = 0; i < 25; ++i) {
    store_.UpsertEntry("new" + std::to_string(i), "k", std::string("v"), now - std::chrono::minutes(60 + i));
  }
  EXPECT_EQ(store_.PruneEntries(1, 5), 19);
  EXPECT_EQ(store_.CountEntries(), 26);
  clock.Advance(std::chrono::hours(24 * 7));
  EXPECT_EQ(store_.PruneEntries(1, 5), 6);
  EXPECT_EQ(store_.CountEntries(), 20);
}

TEST_F(SyncStateTest, MediaMarksAreShared) {
  const UtcTime t = UtcTime::FromCivil(2024, 1, 2);
  EXPECT_FALSE(store_.GetMediaSyncedAt("m.png"));
  EXPECT_EQ(store_.SetMediaSyncedAt("m.png", t), 1);
  EXPECT_EQ(store_.SetMediaSyncedAt("m.png", t + Micros(5)), 1);
  SyncStateStore other;
  EXPECT_EQ(other.GetMediaSyncedAt("m.png"), t + Micros(5));
}

TEST_F(SyncStateTest, TombstonesAreScoped) {
  const UtcTime t = UtcTime::FromCivil(2024, 4, 4);
  SyncStateStore bob;
  bob.SetScope("bob");
  EXPECT_EQ(store_.AddTombstone("x", t), 1);
  EXPECT_EQ(store_.AddTombstone("x", t + Micros(1)), 1);  // re-stamped, not doubled
  EXPECT_EQ(store_.AddTombstone("y", t + Micros(2)), 1);
  EXPECT_EQ(bob.AddTombstone("x", t), 1);
  EXPECT_EQ(store_.CountTombstones(), 2);
  EXPECT_EQ(store_.ListTombstonesSince(t + Micros(1), 10),
            (std::vector<SyncStateStore::Tombstone>{{"y", t + Micros(2)}}));

  store_.RemoveTombstones({});
  EXPECT_EQ(store_.CountTombstones(), 2);
  store_.RemoveTombstones({"x", "y"});
  EXPECT_EQ(store_.CountTombstones(), 0);
  EXPECT_EQ(bob.ListTombstones(10), (std::vector<SyncStateStore::Tombstone>{{"x", t}}));
}

// A deletion stays until every server the account synced with has it; a
// new deletion of the item goes to every server again; a deletion received
// from one server is kept for the others (none when there is one server).
TEST_F(SyncStateTest, TombstonesStayUntilEveryServerHasThem) {
  const UtcTime t = UtcTime::FromCivil(2024, 4, 4);
  const auto ids = [this] {
    std::vector<std::string> out;
    for (const auto& [id, time] : store_.ListTombstones(10)) out.push_back(id);
    return out;
  };
  store_.SetServer("https://one.example");
  store_.PrepareServer();
  store_.AddReceivedTombstone("received-alone", t);  // one server: nobody to tell
  EXPECT_EQ(store_.CountTombstones(), 0);
  store_.AddTombstone("x", t);
  store_.SetServer("https://two.example");
  store_.PrepareServer();
  store_.MarkTombstonesSent({"x"});
  EXPECT_EQ(ids(), std::vector<std::string>{});  // two has it
  store_.SetServer("https://one.example");
  EXPECT_EQ(ids(), std::vector<std::string>{"x"});

  store_.SetServer("https://two.example");
  MemoryItem held = Item("from-two", "held here");
  MemoryItemRepository("alice").Save(held);
  store_.AddReceivedTombstone("from-two", t + Micros(1));
  store_.AddReceivedTombstone("never-held", t);  // the other server cannot have it from here
  EXPECT_EQ(ids(), std::vector<std::string>{});
  store_.AddReceivedTombstone("from-two", t);  // an older one changes nothing
  store_.SetServer("https://one.example");
  auto listed = store_.ListTombstones(10);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<SyncStateStore::Tombstone>{{"from-two", t + Micros(1)}, {"x", t}}));
  store_.AddTombstone("x", t + Micros(5));  // deleted anew: two gets it again
  store_.MarkTombstonesSent({"x", "from-two"});
  EXPECT_EQ(ids(), std::vector<std::string>{});
  EXPECT_EQ(store_.CountTombstones(), 1);
  store_.SetServer("https://two.example");
  EXPECT_EQ(ids(), std::vector<std::string>{"x"});
  store_.MarkTombstonesSent({"x"});
  EXPECT_EQ(store_.CountTombstones(), 0);
}

// A row received from a server is not listed for that server, but is for
// the account's other servers, until a write here lists it for all. A file
// of an older version (change rows without an origin, triggers that would
// keep one) is brought up to date once.
TEST_F(SyncStateTest, ReceivedRowsAreListedForTheOtherServers) {
  Exec("DROP TRIGGER memory_items_change_update; ALTER TABLE sync_changes DROP COLUMN origin;"
       "CREATE TRIGGER memory_items_change_update AFTER UPDATE OF updated_at ON memory_items BEGIN "
       "UPDATE sync_change_counter SET value = value + 1 WHERE id = 1; "
       "UPDATE sync_changes SET seq = (SELECT value FROM sync_change_counter WHERE id = 1) "
       "WHERE kind = 0 AND row_id = new.id; END;");
  LocalDatabase::Initialize(dir_.File("data"));
  MemoryItemRepository items("alice");
  const auto ids = [&](std::string_view server) {
    std::vector<std::string> out;
    for (const auto& item : items.ListWrittenAfter(0, 10, server).Rows) out.push_back(item.Id);
    return out;
  };
  const std::string one = "https://one.example";
  const std::string two = "https://two.example";
  MemoryItem received = Item("r", "received");
  ASSERT_TRUE(items.ApplyRemote(received, std::nullopt, one));
  MemoryItem mine = Item("m", "mine");
  items.Save(mine);
  EXPECT_EQ(ids(one), std::vector<std::string>{"m"});
  EXPECT_EQ(ids(two), (std::vector<std::string>{"r", "m"}));
  items.UpdateColumn("r", "title", std::string("received, then edited here"));
  EXPECT_EQ(ids(one), (std::vector<std::string>{"m", "r"}));

  // Entries and links the same way.
  store_.SetServer(one);
  store_.ApplyReceivedEntry("e", "chat", std::string("theirs"), UtcTime::FromCivil(2024, 1, 1));
  EXPECT_TRUE(store_.ListEntriesWrittenAfter(0, 10).Rows.empty());
  store_.SetServer(two);
  EXPECT_EQ(store_.ListEntriesWrittenAfter(0, 10).Rows.size(), 1u);
  MemoryLinkRepository links;
  links.SetScope("alice");
  auto link = links.AddLink("r", "m", "related", std::nullopt, std::nullopt);
  ASSERT_TRUE(link);
  link->UpdatedAt = link->UpdatedAt + Micros(1);
  ASSERT_TRUE(links.ApplyRemote(*link, two));
  EXPECT_TRUE(links.ListWrittenAfter(0, 10, two).Rows.empty());
  EXPECT_EQ(links.ListWrittenAfter(0, 10, one).Rows.size(), 1u);
}

TEST_F(SyncStateTest, LatestItemChangeIsScoped) {
  MemoryItemRepository items;
  items.SetScope("alice");
  auto item = Item("i", "t", UtcTime::FromCivil(2024, 9, 9));
  items.Save(item);
  EXPECT_EQ(store_.LatestItemChange(), UtcTime::FromCivil(2024, 9, 9));
  SyncStateStore bob;
  bob.SetScope("bob");
  EXPECT_EQ(bob.LatestItemChange(), UtcTime::Min());
}

}  // namespace
}  // namespace quelo

namespace quelo {
namespace {

// What a device wrote itself is listed in the order it was written, each
// row once at its latest write; rows received from the server, other
// accounts' rows and writes that do not move the update time are not.
TEST_F(SyncStateTest, RowsWrittenHereAreListedInWriteOrder) {
  MemoryItemRepository items("alice");
  const auto save = [&](const std::string& id, UtcTime time) {
    MemoryItem item;
    item.Id = id;
    item.Title = id;
    item.CreatedAt = time;
    item.UpdatedAt = time;
    items.Save(item);
  };
  const UtcTime early = UtcTime::FromCivil(2024, 1, 1);
  save("b", early + std::chrono::hours(2));
  save("a", early);  // written later, stamped earlier: listed after b
  MemoryItem other;
  other.Id = "bob-1";
  other.CreatedAt = other.UpdatedAt = early;
  MemoryItemRepository("bob").Save(other);
  MemoryItem received;
  received.Id = "r";
  received.CreatedAt = received.UpdatedAt = early + std::chrono::hours(5);
  ASSERT_TRUE(items.ApplyRemote(received));

  auto ids = [](const ChangePage<MemoryItem>& page) {
    std::vector<std::string> out;
    for (const auto& item : page.Rows) out.push_back(item.Id);
    return out;
  };
  const auto first = items.ListWrittenAfter(0, 10);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids(items.ListWrittenAfter(first.LastSeq, 10)), std::vector<std::string>{});

  // A later edit moves the row to the end; an index-status write does not.
  items.UpdateIndexStatus("a", "indexed", std::nullopt);
  items.UpdateColumn("b", "title", std::string("b, edited"));
  items.UpdateColumn("r", "title", std::string("received, then edited here"));
  const auto second = items.ListWrittenAfter(first.LastSeq, 10);
  EXPECT_EQ(ids(second), (std::vector<std::string>{"b", "r"}));
  EXPECT_EQ(ids(items.ListWrittenAfter(0, 1)), std::vector<std::string>{"a"});

  // Entries the same way.
  store_.UpsertEntry("e1", "chat", std::string("mine"), early);
  store_.ApplyReceivedEntry("e2", "chat", std::string("theirs"), early);
  const auto entries = store_.ListEntriesWrittenAfter(0, 10);
  ASSERT_EQ(entries.Rows.size(), 1u);
  EXPECT_EQ(entries.Rows[0].Id, "e1");
  // A rewrite on a clock behind the stored time still moves it forward.
  store_.UpsertEntry("e1", "chat", std::string("mine again"), early - std::chrono::hours(1));
  const auto rewritten = store_.ListEntriesWrittenAfter(entries.LastSeq, 10);
  ASSERT_EQ(rewritten.Rows.size(), 1u);
  EXPECT_EQ(rewritten.Rows[0].UpdatedAt, early + Micros(1));
}


// The bookkeeping is kept per server: the first server after an upgrade
// takes over what was kept without one; a new server later starts from
// nothing and gets every row of the account, received ones too, and every
// media file; going back to a known server finds its own bookkeeping.
TEST_F(SyncStateTest, BookkeepingIsKeptPerServer) {
  MemoryItemRepository items("alice");
  const UtcTime early = UtcTime::FromCivil(2024, 1, 1);
  MemoryItem mine;
  mine.Id = "mine";
  mine.MediaPath = "mine.png";
  mine.CreatedAt = mine.UpdatedAt = early;
  items.Save(mine);
  MemoryItem received;
  received.Id = "received";
  received.CreatedAt = received.UpdatedAt = early;
  ASSERT_TRUE(items.ApplyRemote(received));
  store_.UpsertEntry("e1", "chat", std::string("hello"), early);
  // What an earlier version kept: one set per account.
  store_.AdvanceCounter(SyncStateStore::ItemsKey, 40);
  const int64_t sent = items.ListWrittenAfter(0, 10).LastSeq;
  store_.AdvanceSentSeq(SyncStateStore::ItemsKey, sent);
  store_.AdvanceSentSeq(SyncStateStore::EntriesKey, store_.ListEntriesWrittenAfter(0, 10).LastSeq);

  using State = SyncStateStore::ServerState;
  store_.SetServer("https://one.example");
  EXPECT_EQ(store_.GetServerState(), State::kFirstAfterUpgrade);
  EXPECT_EQ(store_.PrepareServer().state, State::kFirstAfterUpgrade);
  EXPECT_EQ(store_.GetServerState(), State::kKnown);
  EXPECT_EQ(store_.PrepareServer().state, State::kKnown);
  EXPECT_EQ(store_.GetCounter(SyncStateStore::ItemsKey), 40);
  EXPECT_EQ(store_.GetSentSeq(SyncStateStore::ItemsKey), sent);
  EXPECT_EQ(store_.CountQueuedMedia(), 0);

  store_.SetServer("https://two.example");
  EXPECT_EQ(store_.GetServerState(), State::kNew);
  const auto prepared = store_.PrepareServer();
  EXPECT_EQ(prepared.state, State::kNew);
  EXPECT_EQ(prepared.queued, 2);  // the received item's change number, the file
  EXPECT_EQ(store_.GetCounter(SyncStateStore::ItemsKey), 0);
  std::vector<std::string> to_send;
  for (const auto& item : items.ListWrittenAfter(store_.GetSentSeq(SyncStateStore::ItemsKey), 10).Rows) {
    to_send.push_back(item.Id);
  }
  EXPECT_EQ(to_send, (std::vector<std::string>{"mine", "received"}));
  EXPECT_EQ(store_.ListEntriesWrittenAfter(store_.GetSentSeq(SyncStateStore::EntriesKey), 10).Rows.size(), 1u);
  ASSERT_EQ(store_.ListQueuedMedia(10).size(), 1u);
  EXPECT_EQ(store_.ListQueuedMedia(10)[0].MediaPath, "mine.png");
  store_.AdvanceCounter(SyncStateStore::ItemsKey, 3);

  store_.SetServer("https://one.example");
  EXPECT_EQ(store_.PrepareServer().state, State::kKnown);
  EXPECT_EQ(store_.GetCounter(SyncStateStore::ItemsKey), 40);
  SyncStateStore bob;
  bob.SetScope("bob");
  bob.SetServer("https://two.example");
  EXPECT_EQ(bob.GetCounter(SyncStateStore::ItemsKey), 0);
}

// An automatic write keeps the time of the item's last change by a person
// only while the item still has the update time it stamped.
TEST_F(SyncStateTest, AnAutomaticWriteKeepsThePersonsTimeUntilTheNextWrite) {
  const UtcTime edited = UtcTime::FromCivil(2024, 5, 5);
  const UtcTime analysed = edited + std::chrono::minutes(1);
  EXPECT_EQ(store_.EditedAt("i", analysed), analysed);
  store_.RecordAutomaticWrite("i", analysed, edited);
  EXPECT_EQ(store_.EditedAt("i", analysed), edited);
  EXPECT_EQ(store_.EditedAt("i", analysed + Micros(1)), analysed + Micros(1));  // edited or received since
  SyncStateStore bob;
  bob.SetScope("bob");
  EXPECT_EQ(bob.EditedAt("i", analysed), analysed);
  store_.RecordAutomaticWrite("i", analysed, analysed);  // not earlier: nothing to keep
  EXPECT_EQ(store_.EditedAt("i", analysed), analysed);
}

}  // namespace
}  // namespace quelo
