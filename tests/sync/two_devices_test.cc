// Two devices of one account (two data directories) synchronising through
// the fake sync server until quiet hold the same items, links, entries and
// media files.

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "tests/sync/sync_fixture.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

// What one device holds, comparable between devices.
struct Snapshot {
  std::map<std::string, std::string> items;  // id -> title | content | update time | media
  std::map<std::string, std::string> links;  // id -> ends | type | deleted
  std::map<std::string, std::string> entries;
  std::map<std::string, std::string> media;  // file name -> bytes

  bool operator==(const Snapshot&) const = default;
};

class TwoDevicesTest : public SyncTest {
 protected:
  Snapshot Take(Device& device) {
    Use(device);
    Snapshot snapshot;
    for (const MemoryItem& item : device.Items().ListChangedSince(UtcTime::Min(), 100000)) {
      snapshot.items[item.Id] =
          item.Title + "|" + item.Content + "|" + item.UpdatedAt.ToText() + "|" + item.MediaPath.value_or("");
    }
    MemoryLinkRepository links;
    links.SetScope(std::string(kAccount));
    for (const MemoryLink& link : links.ListChangedSince(UtcTime::Min(), 100000)) {
      snapshot.links[link.Id] =
          link.FromItemId + ">" + link.ToItemId + "|" + link.LinkType + "|" + (link.DeletedAt ? "deleted" : "live");
    }
    for (const SyncEntry& entry : device.capture->SyncState().ListEntries(100000)) {
      snapshot.entries[entry.Id] = entry.Kind + "|" + entry.Value;
    }
    for (const auto& file : std::filesystem::directory_iterator(device.MediaDirectory())) {
      snapshot.media[file.path().filename().string()] = files::Read(file.path().string()).value_or("");
    }
    return snapshot;
  }

  void SyncUntilQuiet(Device& a, Device& b) {
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(Sync(a));
      ASSERT_TRUE(Sync(b));
    }
  }

  MemoryLinkRepository& Links() {
    links_.SetScope(std::string(kAccount));
    return links_;
  }

  MemoryLinkRepository links_;
};

TEST_F(TwoDevicesTest, EveryKindOfChangeConvergesBothWays) {
  Device& a = MakeDevice("a");
  Device& b = MakeDevice("b");

  // Device A: items, a link, an entry, an image.
  AddItem(a, "a1", "First of A");
  MemoryItem picture = AddItem(a, "a2", "Picture of A");
  files::WriteAtomic(files::Join(a.MediaDirectory(), "a2.png"), std::string("\x89PNG-a", 6));
  picture.MediaPath = "a2.png";
  picture.ContentType = "image/png";
  picture.UpdatedAt = LocalDatabase::UtcNow();
  a.Items().Save(picture);
  ASSERT_TRUE(Links().AddLink("a1", "a2", "related", std::nullopt, std::nullopt));
  a.capture->SyncState().UpsertEntry("chat-a", "chat", std::string("hello from A"), LocalDatabase::UtcNow());
  // Device B: its own item, image and entry.
  AddItem(b, "b1", "First of B");
  MemoryItem drawing = AddItem(b, "b2", "Drawing of B");
  files::WriteAtomic(files::Join(b.MediaDirectory(), "b2.png"), std::string("\x89PNG-b", 6));
  drawing.MediaPath = "b2.png";
  drawing.UpdatedAt = LocalDatabase::UtcNow();
  b.Items().Save(drawing);
  b.capture->SyncState().UpsertEntry("chat-b", "chat", std::string("hello from B"), LocalDatabase::UtcNow());

  SyncUntilQuiet(a, b);
  Snapshot first = Take(a);
  EXPECT_EQ(first.items.size(), 4u);
  EXPECT_EQ(first.links.size(), 1u);
  EXPECT_EQ(first.entries.size(), 2u);
  EXPECT_EQ(first.media.size(), 2u);
  EXPECT_EQ(Take(b), first);

  // Edits, deletions, links and unlinks on each side.
  Use(b);
  b.Items().UpdateColumn("a1", "title", std::string("First of A, edited on B"));
  ASSERT_TRUE(Links().AddLink("b2", "a2", "supports", std::nullopt, std::nullopt));
  b.capture->DeleteItem(*b.Items().GetById("a2"));
  Use(a);
  a.Items().UpdateColumn("b2", "content", std::string("Drawing, described on A"));
  a.capture->DeleteItem(*a.Items().GetById("b1"));
  const auto link = Links().ListForItem("a1");
  ASSERT_EQ(link.size(), 1u);
  ASSERT_TRUE(Links().DeleteLink(link[0].Id));
  SyncUntilQuiet(a, b);

  const Snapshot second = Take(a);
  EXPECT_EQ(Take(b), second);
  EXPECT_EQ(second.items.count("b1"), 0u);
  EXPECT_EQ(second.items.count("a2"), 0u);
  EXPECT_EQ(second.media.count("a2.png"), 0u);  // the deleted item's image went with it
  EXPECT_NE(second.items.at("a1").find("edited on B"), std::string::npos);
  EXPECT_NE(second.items.at("b2").find("described on A"), std::string::npos);
  EXPECT_EQ(second.links.size(), 2u);
  Use(a);
  EXPECT_EQ(a.capture->SyncState().CountTombstones(), 0);
  Use(b);
  EXPECT_EQ(b.capture->SyncState().CountTombstones(), 0);
}

// An edit made while a pass waits for its answer is sent by a later pass,
// even when that pass had nothing of its kind to send.
TEST_F(TwoDevicesTest, AnEditMadeDuringAPassArrives) {
  Device& a = MakeDevice("a");
  Device& b = MakeDevice("b");
  AddItem(a, "shared", "Before");
  SyncUntilQuiet(a, b);

  Use(a);
  server_->controls().delay_ms = 400;
  auto running = std::async(std::launch::async, [&] { return a.client->SyncAsync(CancellationToken()); });
  while (server_->controls().requests.load() == 0 || !a.client->IsSyncing()) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  a.Items().UpdateColumn("shared", "title", std::string("Edited while syncing"));
  ASSERT_TRUE(running.get());
  server_->controls().delay_ms = 0;

  SyncUntilQuiet(a, b);
  Use(b);
  EXPECT_EQ(b.Items().GetById("shared")->Title, "Edited while syncing");
}

// Records that share the last time of a full batch all arrive, and an item
// stamped in the future does not hide later ordinary edits.
TEST_F(TwoDevicesTest, BatchBoundariesAndFutureTimesLoseNothing) {
  Device& a = MakeDevice("a");
  Device& b = MakeDevice("b");
  const UtcTime same = LocalDatabase::UtcNow() - std::chrono::minutes(5);
  Use(a);
  for (int i = 0; i < SyncClient::RequestLimit + 1; ++i) {
    a.capture->SyncState().UpsertEntry(fmt::format("entry-{:04}", i), "chat", std::string("same time"), same);
  }
  AddItem(a, "future", "From a fast clock", LocalDatabase::UtcNow() + std::chrono::hours(24));
  SyncUntilQuiet(a, b);
  Use(b);
  EXPECT_EQ(b.capture->SyncState().CountEntries(), SyncClient::RequestLimit + 1);

  AddItem(a, "later", "An ordinary edit after the future item");
  SyncUntilQuiet(a, b);
  Use(b);
  EXPECT_TRUE(b.Items().GetById("later"));
}

// The change lists page on (update time, id): a page that ends inside a
// run of equal times goes on with the rest of that run.
TEST_F(TwoDevicesTest, ChangeListsPageOnTimeAndId) {
  Device& a = MakeDevice("a");
  const UtcTime same = LocalDatabase::UtcNow() - std::chrono::minutes(1);
  for (const char* id : {"x1", "x2", "x3"}) AddItem(a, id, id, same);
  for (const char* id : {"e1", "e2", "e3"}) a.capture->SyncState().UpsertEntry(id, "chat", std::string(id), same);
  ASSERT_TRUE(Links().AddLink("x1", "x2", "related", std::nullopt, std::nullopt));
  ASSERT_TRUE(Links().AddLink("x1", "x3", "related", std::nullopt, std::nullopt));
  ASSERT_TRUE(Links().AddLink("x2", "x3", "related", std::nullopt, std::nullopt));

  const auto items = a.Items().ListChangedSince(UtcTime::Min(), "", 2);
  ASSERT_EQ(items.size(), 2u);
  const auto rest = a.Items().ListChangedSince(items[1].UpdatedAt, items[1].Id, 10);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Id, "x3");

  const auto entries = a.capture->SyncState().ListEntriesSince(UtcTime::Min(), "", 2);
  ASSERT_EQ(entries.size(), 2u);
  const auto more_entries = a.capture->SyncState().ListEntriesSince(entries[1].UpdatedAt, entries[1].Id, 10);
  ASSERT_EQ(more_entries.size(), 1u);
  EXPECT_EQ(more_entries[0].Id, "e3");

  const auto links = Links().ListChangedSince(UtcTime::Min(), "", 2);
  ASSERT_EQ(links.size(), 2u);
  const auto all_links = Links().ListChangedSince(UtcTime::Min(), "", 10);
  const auto more_links = Links().ListChangedSince(links[1].UpdatedAt, links[1].Id, 10);
  ASSERT_EQ(more_links.size(), all_links.size() - 2);
}

}  // namespace
}  // namespace quelo::testing
