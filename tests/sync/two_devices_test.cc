// Two devices of one account (two data directories) synchronising through
// the fake sync server until quiet hold the same items, links, entries and
// media files.

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "tests/support/fake_clock.h"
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

  // An item with an image file of the size, named after the item.
  MemoryItem AddImageItem(Device& device, const std::string& id, std::size_t size) {
    const std::string name = id + ".jpg";
    files::WriteAtomic(files::Join(device.MediaDirectory(), name), std::string(size, id.back()));
    MemoryItem item = AddItem(device, id, "Picture " + id);
    item.MediaPath = name;
    item.ContentType = "image/jpeg";
    item.UpdatedAt = LocalDatabase::UtcNow();
    device.Items().Save(item);
    return item;
  }

  // After the devices sync until quiet, they and a new device hold the
  // item with the title and its image file of the size.
  void ExpectEverywhere(Device& a, Device& b, const std::string& id, const std::string& title, std::size_t size) {
    SyncUntilQuiet(a, b);
    Device& fresh = MakeDevice("fresh-" + id);
    ASSERT_TRUE(Sync(fresh));
    for (Device* device : {&a, &b, &fresh}) {
      Use(*device);
      const auto item = device->Items().GetById(id);
      ASSERT_TRUE(item) << device->directory;
      EXPECT_EQ(item->Title, title) << device->directory;
      const auto file = files::Read(files::Join(device->MediaDirectory(), id + ".jpg"));
      ASSERT_TRUE(file) << device->directory;
      EXPECT_EQ(*file, std::string(size, id.back())) << device->directory;
    }
  }

  // Large notes and images written on one device reach the other and a new
  // one whole.
  void ExpectLargeRecordsArrive(int notes, int images) {
    Device& a = MakeDevice("a");
    Device& b = MakeDevice("b");
    const std::size_t note_size = 4u << 20;
    const std::size_t image_size = 9'500'000;
    for (int i = 0; i < notes; ++i) {
      MemoryItem note = AddItem(a, fmt::format("note-{:02}", i), fmt::format("Large note {}", i));
      note.Content = std::string(note_size, static_cast<char>('a' + i % 26));
      note.UpdatedAt = LocalDatabase::UtcNow();
      a.Items().Save(note);
    }
    for (int i = 0; i < images; ++i) AddImageItem(a, fmt::format("image-{}", i), image_size);
    SyncUntilQuiet(a, b);
    Device& fresh = MakeDevice("fresh");
    ASSERT_TRUE(Sync(fresh));
    for (Device* device : {&b, &fresh}) {
      Use(*device);
      EXPECT_EQ(device->Items().CountItems(), notes + images) << device->directory;
      for (int i = 0; i < notes; ++i) {
        const auto note = device->Items().GetById(fmt::format("note-{:02}", i));
        ASSERT_TRUE(note) << device->directory << " note " << i;
        EXPECT_EQ(note->Content, std::string(note_size, static_cast<char>('a' + i % 26)));
      }
      for (int i = 0; i < images; ++i) {
        const std::string id = fmt::format("image-{}", i);
        EXPECT_EQ(files::Read(files::Join(device->MediaDirectory(), id + ".jpg")), std::string(image_size, id.back()))
            << device->directory;
      }
    }
    Use(a);
    EXPECT_EQ(a.capture->SyncState().CountQueuedMedia(), 0);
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

// Starts a sync operation of the device whose first request the server
// holds for a while, and returns once the server has that request (the
// pass has collected what it sends and waits for its answer).
std::future<bool> StartHeldPass(FakeSyncServer& server, Device& device) {
  server.controls().delay_ms = 400;
  const int before = server.controls().requests.load();
  auto running = std::async(std::launch::async, [&device] { return device.client->SyncAsync(CancellationToken()); });
  while (server.controls().requests.load() == before) std::this_thread::sleep_for(2ms);
  return running;
}

// Starts a sync operation of the device whose first request the server
// holds until the returned pass is released.
class HeldPass {
 public:
  HeldPass(FakeSyncServer& server, Device& device) : server_(server) {
    server.controls().hold = true;
    const int before = server.controls().requests.load();
    running_ = std::async(std::launch::async, [&device] { return device.client->SyncAsync(CancellationToken()); });
    while (server.controls().requests.load() == before) std::this_thread::sleep_for(1ms);
  }
  ~HeldPass() { server_.controls().hold = false; }
  bool Release() {
    server_.controls().hold = false;
    return running_.get();
  }

 private:
  FakeSyncServer& server_;
  std::future<bool> running_;
};

// A deletion from the other device that arrives while an edit made here
// later is not sent yet leaves the item (last writer wins): the edit goes
// with a later pass, and the item lives on every device with its image.
// First timing: the edit is made while the pass that receives the
// deletion waits for its answer.
TEST_F(TwoDevicesTest, AnEditMadeWhileADeletionArrivesOutlivesIt) {
  Device& a = MakeDevice("a");
  Device& b = MakeDevice("b");
  AddImageItem(a, "shared", 300'000);
  SyncUntilQuiet(a, b);
  Use(b);
  b.capture->DeleteItem(*b.Items().GetById("shared"));
  ASSERT_TRUE(Sync(b));

  Use(a);
  HeldPass pass(*server_, a);
  a.Items().UpdateColumn("shared", "title", std::string("Edited on A"));
  ASSERT_TRUE(pass.Release());
  Use(a);
  ASSERT_TRUE(a.Items().GetById("shared"));
  ExpectEverywhere(a, b, "shared", "Edited on A", 300'000);
}

// Second timing: the edit waits behind 600 other changes, so the pass that
// receives the deletion does not carry it yet.
TEST_F(TwoDevicesTest, AnEditBehindManyWaitingChangesOutlivesADeletion) {
  Device& a = MakeDevice("a");
  Device& b = MakeDevice("b");
  AddImageItem(a, "shared", 300'000);
  SyncUntilQuiet(a, b);
  Use(b);
  b.capture->DeleteItem(*b.Items().GetById("shared"));
  ASSERT_TRUE(Sync(b));

  Use(a);
  for (int i = 0; i < 600; ++i) {
    MemoryItem item;
    item.Id = fmt::format("waiting-{:03}", i);
    item.Title = "Waiting";
    item.CreatedAt = item.UpdatedAt = LocalDatabase::UtcNow();
    a.Items().Save(item);
  }
  a.Items().UpdateColumn("shared", "title", std::string("Edited on A"));
  ExpectEverywhere(a, b, "shared", "Edited on A", 300'000);
  Use(b);
  EXPECT_EQ(b.Items().CountItems(), 601);
}

// An edit that reaches the server after another device's deletion brings
// the item back, and the server gets the image it dropped with the
// deletion again: it asks for the file, and an older server that never
// asks is sent the file with every change.
TEST_F(TwoDevicesTest, AnEditAfterADeletionElsewhereKeepsItsImage) {
  for (const bool asks : {true, false}) {
    SCOPED_TRACE(asks ? "server asks for files" : "server never asks");
    const std::string id = asks ? "asked" : "unasked";
    server_->controls().never_asks_for_media = !asks;
    Device& a = MakeDevice("a-" + id);
    Device& b = MakeDevice("b-" + id);
    AddImageItem(a, id, 200'000);
    SyncUntilQuiet(a, b);
    Use(b);
    b.capture->DeleteItem(*b.Items().GetById(id));
    ASSERT_TRUE(Sync(b));
    Use(a);
    a.Items().UpdateColumn(id, "title", std::string("Edited on A"));
    ExpectEverywhere(a, b, id, "Edited on A", 200'000);
  }
}

// Records are paged by bytes both ways: 26 notes of 4 MiB, more than a
// request or an answer may hold (96 MiB), reach the other device and a
// new one.
TEST_F(TwoDevicesTest, LargeNotesPageByBytes) { ExpectLargeRecordsArrive(26, 0); }

TEST_F(TwoDevicesTest, LargeNotesAndImagesPageByBytes) { ExpectLargeRecordsArrive(6, 5); }

// A file goes only when it is new: three title edits of an image item (two
// here, one on the other device) move the 8 MiB file once each way.
TEST_F(TwoDevicesTest, TitleEditsOfAnImageItemSendTheFileOnce) {
  Device& a = MakeDevice("a");
  Device& b = MakeDevice("b");
  AddImageItem(a, "photo", 8u << 20);
  SyncUntilQuiet(a, b);
  int edit = 0;
  for (Device* editor : {&a, &b, &a}) {
    Use(*editor);
    editor->Items().UpdateColumn("photo", "title", fmt::format("Title {}", ++edit));
    SyncUntilQuiet(a, b);
  }
  const auto traffic = server_->store().GetMediaTraffic();
  EXPECT_EQ(traffic.received, 1);
  EXPECT_EQ(traffic.sent, 1);
  for (Device* device : {&a, &b}) {
    Use(*device);
    EXPECT_EQ(device->Items().GetById("photo")->Title, "Title 3");
    EXPECT_EQ(files::Read(files::Join(device->MediaDirectory(), "photo.jpg")), std::string(8u << 20, 'o'));
  }
}

// A row written while a pass waits, carrying a time from before the pass
// (the analysis of a large note started earlier), is sent by a later pass.
TEST_F(TwoDevicesTest, ARowWrittenDuringAPassWithAnEarlierTimeArrives) {
  Device& a = MakeDevice("a");
  Device& b = MakeDevice("b");
  MemoryItem note = AddItem(a, "note", "New memory");
  SyncUntilQuiet(a, b);

  Use(a);
  note.Title = "Analysed note";
  note.Content = std::string(3u << 20, 'n');
  note.UpdatedAt = LocalDatabase::UtcNow();  // stamped before the pass starts
  auto running = StartHeldPass(*server_, a);
  a.Items().Save(note);
  ASSERT_TRUE(running.get());
  server_->controls().delay_ms = 0;

  SyncUntilQuiet(a, b);
  Use(b);
  const auto received = b.Items().GetById("note");
  ASSERT_TRUE(received);
  EXPECT_EQ(received->Title, "Analysed note");
  EXPECT_EQ(received->Content.size(), 3u << 20);
}

// Files left out of a request by its size budget follow in later passes,
// to the other device and to a new one.
TEST_F(TwoDevicesTest, MediaPastTheRequestBudgetAllArrive) {
  Device& a = MakeDevice("a");
  Device& b = MakeDevice("b");
  const std::size_t size = 9'500'000;  // one fits the Base64 budget of a request, two do not
  for (const std::string id : {"img1", "img2", "img3"}) {
    files::WriteAtomic(files::Join(a.MediaDirectory(), id + ".jpg"), std::string(size, id.back()));
    MemoryItem item = AddItem(a, id, "Picture " + id);
    item.MediaPath = id + ".jpg";
    item.ContentType = "image/jpeg";
    a.Items().Save(item);
  }
  SyncUntilQuiet(a, b);
  Device& fresh = MakeDevice("fresh");
  ASSERT_TRUE(Sync(fresh));

  for (Device* device : {&b, &fresh}) {
    const Snapshot snapshot = Take(*device);
    ASSERT_EQ(snapshot.media.size(), 3u) << device->directory;
    for (const std::string id : {"img1", "img2", "img3"}) {
      EXPECT_EQ(snapshot.media.at(id + ".jpg"), std::string(size, id.back()));
    }
  }
  Use(a);
  EXPECT_EQ(a.capture->SyncState().CountQueuedMedia(), 0);
}

// An item deleted here while a pass waits is not brought back by the other
// device's older edit in that pass's answer; the deletion reaches everyone.
TEST_F(TwoDevicesTest, AnItemDeletedDuringAPassStaysDeleted) {
  Device& a = MakeDevice("a");
  Device& b = MakeDevice("b");
  AddItem(a, "shared", "Before");
  SyncUntilQuiet(a, b);
  Use(b);
  b.Items().UpdateColumn("shared", "title", std::string("Edited on B"));
  ASSERT_TRUE(Sync(b));

  Use(a);
  auto running = StartHeldPass(*server_, a);
  a.capture->DeleteItem(*a.Items().GetById("shared"));
  ASSERT_TRUE(running.get());
  server_->controls().delay_ms = 0;
  Use(a);
  EXPECT_FALSE(a.Items().GetById("shared"));

  SyncUntilQuiet(a, b);
  const Snapshot snapshot = Take(a);
  EXPECT_EQ(snapshot.items.count("shared"), 0u);
  EXPECT_EQ(Take(b), snapshot);
}

// A device whose clock is behind the one that wrote a record last still
// makes a change that wins: completing a follow-up, deleting a link,
// rewriting an entry, deleting an item.
TEST_F(TwoDevicesTest, ChangesOnAClockBehindStillWin) {
  for (const auto behind : {std::chrono::microseconds(10s), std::chrono::microseconds(1h)}) {
    SCOPED_TRACE(behind.count());
    const std::string run = std::to_string(behind.count());
    Device& a = MakeDevice("a" + run);
    Device& b = MakeDevice("b" + run);
    AddItem(b, "keep", "Keep");
    AddItem(b, "other", "Other");
    AddItem(b, "gone", "Gone");
    Use(b);
    b.Items().UpdateColumn("keep", "follow_up", std::string("Call back"));
    ASSERT_TRUE(Links().AddLink("keep", "other", "related", std::nullopt, std::nullopt));
    b.capture->SyncState().UpsertEntry("chat-1", "chat", std::string("from B"), LocalDatabase::UtcNow());
    SyncUntilQuiet(b, a);

    FakeClock slow(LocalDatabase::UtcNow() - behind);
    LocalDatabase::SetClock(slow);
    Use(a);
    a.Items().UpdateColumn("keep", "follow_up", std::nullopt);
    ASSERT_TRUE(Links().DeleteLink(Links().ListForItem("keep").at(0).Id));
    a.capture->SyncState().UpsertEntry("chat-1", "chat", std::string("from A"), LocalDatabase::UtcNow());
    a.capture->DeleteItem(*a.Items().GetById("gone"));
    LocalDatabase::SetClock(Clock::System());

    SyncUntilQuiet(a, b);
    const Snapshot snapshot = Take(b);
    EXPECT_EQ(Take(a), snapshot);
    Use(b);
    EXPECT_FALSE(b.Items().GetById("keep")->FollowUp);
    EXPECT_TRUE(Links().ListForItem("keep").empty());
    EXPECT_EQ(snapshot.entries.at("chat-1"), "chat|from A");
    EXPECT_EQ(snapshot.items.count("gone"), 0u);
  }
}

// A deleted item's image leaves the server with it: a new device never
// receives the file.
TEST_F(TwoDevicesTest, ANewDeviceGetsNoFilesOfDeletedItems) {
  Device& a = MakeDevice("a");
  for (const std::string id : {"kept", "dropped"}) {
    files::WriteAtomic(files::Join(a.MediaDirectory(), id + ".png"), "\x89PNG-" + id);
    MemoryItem item = AddItem(a, id, id);
    item.MediaPath = id + ".png";
    a.Items().Save(item);
  }
  ASSERT_TRUE(Sync(a));
  Use(a);
  a.capture->DeleteItem(*a.Items().GetById("dropped"));
  ASSERT_TRUE(Sync(a));

  Device& fresh = MakeDevice("fresh");
  ASSERT_TRUE(Sync(fresh));
  const Snapshot snapshot = Take(fresh);
  EXPECT_EQ(snapshot.media.count("dropped.png"), 0u);
  EXPECT_EQ(snapshot.media.count("kept.png"), 1u);
  EXPECT_EQ(Take(a), snapshot);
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
