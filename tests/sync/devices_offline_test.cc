// Two and three devices of one account, each reaching the sync server
// through a proxy of its own that can take it offline alone: what one
// device does offline never loses or brings back the user's data once it
// is online again.

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "tests/support/fake_ai_service.h"
#include "tests/sync/offline_proxy.h"
#include "tests/sync/sync_fixture.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

// What one device holds: item id -> title | content | media | source
// reference, and media file name -> bytes.
struct Holdings {
  std::map<std::string, std::string> items;
  std::map<std::string, std::string> media;

  bool operator==(const Holdings&) const = default;
  friend void PrintTo(const Holdings& holdings, std::ostream* out) {
    for (const auto& [id, item] : holdings.items) *out << "\n  item " << id << ": " << item;
    for (const auto& [name, bytes] : holdings.media) *out << "\n  file " << name << ": " << bytes.size() << " bytes";
  }
};

class DevicesOfflineTest : public SyncTest {
 protected:
  OfflineProxy& NewProxy(FakeSyncServer& server) {
    proxies_.push_back(std::make_unique<OfflineProxy>("127.0.0.1", server.Port()));
    return *proxies_.back();
  }

  // A device whose passes go through its own proxy to the server.
  Device& MakeProxied(const std::string& name, OfflineProxy& proxy) {
    return MakeDevice(name, SyncConnection{proxy.BaseUrl(), std::string(kToken), std::string(kAccount)});
  }

  // Points the device at another address (a setting the user changes).
  void MoveTo(Device& device, const std::string& base_url) {
    device.client.reset();
    device.client =
        std::make_shared<SyncClient>(device.capture, SyncConnection{base_url, std::string(kToken), std::string(kAccount)});
  }

  void SyncUntilQuiet(std::initializer_list<Device*> devices) {
    for (int round = 0; round < 3; ++round) {
      for (Device* device : devices) ASSERT_TRUE(Sync(*device)) << device->directory;
    }
  }

  Holdings Take(Device& device) {
    Use(device);
    Holdings holdings;
    for (const MemoryItem& item : device.Items().ListChangedSince(UtcTime::Min(), 100000)) {
      holdings.items[item.Id] =
          item.Title + "|" + item.Content + "|" + item.MediaPath.value_or("") + "|" + item.SourceRef.value_or("");
    }
    for (const auto& file : std::filesystem::directory_iterator(device.MediaDirectory())) {
      holdings.media[file.path().filename().string()] = files::Read(file.path().string()).value_or("");
    }
    return holdings;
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

  // Points the AI settings at a fake service that fails until `answering`
  // and then analyses every note as "Analysed title".
  void UseAnalysisService(FakeHttpServer& ai, std::atomic<bool>& answering) {
    ai.server().Post(".*", [&answering](const httplib::Request&, httplib::Response& res) {
      if (!answering) {
        res.status = 500;
        res.set_content(R"({"error":{"message":"overloaded"}})", "application/json");
        return;
      }
      const json::Json analysis = {{"title", "Analysed title"},
                                   {"summary", "Analysed summary"},
                                   {"tags", {"work"}},
                                   {"keywords", {"analysed"}}};
      res.set_content(ChatReply(analysis.dump()), "application/json");
    });
    ai.Start();
    auto settings = std::make_shared<AppSettings>(*AppServices::Settings());
    settings->ApiKey = "test-key";
    settings->ApiBaseUrl = ai.BaseUrl() + "/v1";
    settings->ChatModel = "chat-model";
    AppServices::SetSettings(settings);
  }

  // A note captured on the device while the AI service fails: it holds the
  // local analysis, and the finishing pass analyses it once the service
  // answers.
  std::string CaptureUnanalysed(Device& device) {
    Use(device);
    std::optional<std::string> error;
    const auto note = device.capture->ImportFile("Call the plumber about the kitchen tap on Monday.", std::nullopt, error);
    EXPECT_TRUE(note) << error.value_or("");
    device.capture->WaitForBackgroundTasks();
    return note ? note->Id : std::string();
  }

  // Server 2 beside server 1 (the account exists at both), D and F at
  // server 1, E at server 2.
  struct TwoServerWorld {
    FakeSyncServer& server2;
    Device& d;
    Device& f;
    Device& e;
  };
  TwoServerWorld TwoServers() {
    files::EnsureDirectory(dir_.File("server2"));
    server2_ = std::make_unique<FakeSyncServer>(dir_.File("server2"));
    const auto at = [](const std::string& base_url) {
      return SyncConnection{base_url, std::string(kToken), std::string(kAccount)};
    };
    Device& d = MakeDevice("d", at(server_->BaseUrl()));
    Device& f = MakeDevice("f", at(server_->BaseUrl()));
    Device& e = MakeDevice("e", at(server2_->BaseUrl()));
    return {*server2_, d, f, e};
  }

  std::vector<std::unique_ptr<OfflineProxy>> proxies_;
  std::unique_ptr<FakeSyncServer> server2_;
};

// B, offline, deletes a photo; a moment later A edits its title and syncs;
// B comes online. The edit wins, and B gets the picture back with the
// item (it removed the file with its deletion, and its media cursor has
// passed the server's copy): it asks for the file it lacks.
TEST_F(DevicesOfflineTest, APhotoDeletedOfflineComesBackWithItsFile) {
  OfflineProxy& to_b = NewProxy(*server_);
  Device& a = MakeProxied("a", NewProxy(*server_));
  Device& b = MakeProxied("b", to_b);
  Device& c = MakeProxied("c", NewProxy(*server_));
  AddImageItem(a, "photo", 300'000);
  SyncUntilQuiet({&a, &b, &c});

  to_b.SetOffline(true);
  Use(b);
  b.capture->DeleteItem(*b.Items().GetById("photo"));
  EXPECT_FALSE(Sync(b));
  Use(a);
  a.Items().UpdateColumn("photo", "title", std::string("Edited on A"));
  ASSERT_TRUE(Sync(a));
  to_b.SetOffline(false);
  SyncUntilQuiet({&a, &b, &c});

  Device& fresh = MakeProxied("fresh", NewProxy(*server_));
  ASSERT_TRUE(Sync(fresh));
  const Holdings expected = Take(a);
  ASSERT_EQ(expected.items.size(), 1u);
  EXPECT_EQ(expected.items.at("photo"), "Edited on A|content of Picture photo|photo.jpg|");
  EXPECT_EQ(expected.media.at("photo.jpg"), std::string(300'000, 'o'));
  for (Device* device : {&b, &c, &fresh}) EXPECT_EQ(Take(*device), expected) << device->directory;
  // Nothing is asked for any more.
  Use(b);
  EXPECT_TRUE(b.capture->SyncState().ListWantedMedia(10).empty());

  // A device that an earlier version left without the file (the upgrade's
  // first pass looks for such files once) gets it too.
  Use(c);
  std::filesystem::remove(files::Join(c.MediaDirectory(), "photo.jpg"));
  for (const std::string& name : c.capture->SyncState().ListNames(SyncStateStore::ServerKnownPrefix, 10)) {
    c.capture->SyncState().Remove(name);
  }
  ASSERT_TRUE(Sync(c));
  EXPECT_EQ(Take(c), expected);
}

// A captures a note while the AI service fails, so the note keeps the
// local analysis; B deletes it. The service answers again and A's
// finishing pass analyses the note before A has the deletion: the
// analysis is an automatic write and does not undo the user's deletion,
// whether A was offline meanwhile or its pass was waiting for its answer.
TEST_F(DevicesOfflineTest, AnAnalysisAfterADeletionElsewhereDoesNotUndoIt) {
  FakeHttpServer ai;
  std::atomic<bool> answering{false};
  UseAnalysisService(ai, answering);

  enum class Timing { kOfflineWhileAnalysing, kAnalysedWhileAPassWaits };
  for (const Timing timing : {Timing::kOfflineWhileAnalysing, Timing::kAnalysedWhileAPassWaits}) {
    const std::string run = timing == Timing::kOfflineWhileAnalysing ? "offline" : "waiting";
    SCOPED_TRACE(run);
    answering = false;
    OfflineProxy& to_a = NewProxy(*server_);
    Device& a = MakeProxied("a-" + run, to_a);
    Device& b = MakeProxied("b-" + run, NewProxy(*server_));
    const std::string note_id = CaptureUnanalysed(a);
    ASSERT_TRUE(CaptureService::HasLocalAnalysis(*a.Items().GetById(note_id)));
    SyncUntilQuiet({&a, &b});

    Use(b);
    b.capture->DeleteItem(*b.Items().GetById(note_id));
    ASSERT_TRUE(Sync(b));

    answering = true;
    Use(a);
    if (timing == Timing::kOfflineWhileAnalysing) {
      to_a.SetOffline(true);
      a.capture->Finisher().RunNowAndWait(CancellationToken());
      a.capture->WaitForBackgroundTasks();
      EXPECT_FALSE(Sync(a));
      to_a.SetOffline(false);
    } else {
      // The pass has sent what it collected and waits for its answer,
      // which carries the deletion, while the analysis is written.
      server_->controls().hold = true;
      const int before = server_->controls().requests.load();
      auto pass = std::async(std::launch::async, [&a] { return a.client->SyncAsync(CancellationToken()); });
      while (server_->controls().requests.load() == before) std::this_thread::sleep_for(1ms);
      a.capture->Finisher().RunNowAndWait(CancellationToken());
      a.capture->WaitForBackgroundTasks();
      server_->controls().hold = false;
      ASSERT_TRUE(pass.get());
      a.capture->WaitForBackgroundTasks();
    }
    Use(a);
    if (const auto analysed = a.Items().GetById(note_id)) {
      EXPECT_EQ(analysed->Title, "Analysed title");
    }
    SyncUntilQuiet({&a, &b});

    Device& fresh = MakeProxied("fresh-" + run, NewProxy(*server_));
    ASSERT_TRUE(Sync(fresh));
    for (Device* device : {&a, &b, &fresh}) {
      Use(*device);
      EXPECT_FALSE(device->Items().GetById(note_id)) << device->directory;
    }
  }
  // A person's edit after a deletion still wins over it (last writer wins).
  OfflineProxy& to_b = NewProxy(*server_);
  Device& a = MakeProxied("a-edit", NewProxy(*server_));
  Device& b = MakeProxied("b-edit", to_b);
  AddItem(a, "kept", "Before");
  SyncUntilQuiet({&a, &b});
  to_b.SetOffline(true);
  Use(b);
  b.capture->DeleteItem(*b.Items().GetById("kept"));
  Use(a);
  a.Items().UpdateColumn("kept", "title", std::string("Edited after the deletion"));
  ASSERT_TRUE(Sync(a));
  to_b.SetOffline(false);
  SyncUntilQuiet({&a, &b});
  EXPECT_EQ(Take(a), Take(b));
  Use(b);
  ASSERT_TRUE(b.Items().GetById("kept"));
  EXPECT_EQ(b.Items().GetById("kept")->Title, "Edited after the deletion");
}

// Three devices offline: B deletes a note (t1), then C's user edits its
// title (t2), then A's finishing pass analyses the note as captured (t3).
// Whatever order their passes reach the server in, every device, the
// server and a new device end with C's edit: a person's change outranks
// the analysis of an older version and the earlier deletion, and the
// deletion outranks the analysis. Without B's deletion, an analysis never
// replaces a person's edit it did not see.
TEST_F(DevicesOfflineTest, ADeletionAnEditAndAnAnalysisEndTheSameInEveryOrder) {
  FakeHttpServer ai;
  std::atomic<bool> answering{false};
  UseAnalysisService(ai, answering);
  const struct Case {
    const char* order;  // of the first passes once online
    bool deleted_on_b;
  } cases[] = {
      {"ABC", true}, {"ACB", true}, {"BAC", true}, {"BCA", true}, {"CAB", true},
      {"CBA", true}, {"AC", false}, {"CA", false},
  };
  for (const Case& c : cases) {
    const std::string run = std::string(c.order) + (c.deleted_on_b ? "-deleted" : "-kept");
    SCOPED_TRACE(run);
    answering = false;
    // A server of the run's own, so runs never meet.
    files::EnsureDirectory(dir_.File("server-" + run));
    FakeSyncServer server(dir_.File("server-" + run));
    std::map<char, OfflineProxy*> proxy;
    std::map<char, Device*> device;
    for (const char name : {'A', 'B', 'C'}) {
      proxy[name] = &NewProxy(server);
      device[name] = &MakeProxied(run + "-" + name, *proxy[name]);
    }
    Device& a = *device['A'];
    Device& b = *device['B'];
    Device& cc = *device['C'];
    const std::string id = CaptureUnanalysed(a);
    SyncUntilQuiet({&a, &b, &cc});
    for (auto& [name, p] : proxy) p->SetOffline(true);

    if (c.deleted_on_b) {
      Use(b);
      b.capture->DeleteItem(*b.Items().GetById(id));
    }
    Use(cc);
    cc.Items().UpdateColumn(id, "title", std::string("Person edit on C"));
    answering = true;
    Use(a);
    a.capture->Finisher().RunNowAndWait(CancellationToken());
    a.capture->WaitForBackgroundTasks();
    ASSERT_EQ(a.Items().GetById(id)->Title, "Analysed title");

    for (auto& [name, p] : proxy) p->SetOffline(false);
    for (const char* name = c.order; *name != '\0'; ++name) ASSERT_TRUE(Sync(*device[*name]));
    SyncUntilQuiet({&a, &b, &cc});
    Device& fresh = MakeProxied(run + "-fresh", NewProxy(server));
    ASSERT_TRUE(Sync(fresh));
    const Holdings expected = Take(cc);
    Use(cc);
    const auto kept = cc.Items().GetById(id);
    EXPECT_EQ(kept ? kept->Title : std::string("(gone)"), "Person edit on C");
    for (Device* other : {&a, &b, &fresh}) EXPECT_EQ(Take(*other), expected) << other->directory;
    // More rounds change nothing.
    SyncUntilQuiet({&b, &a, &cc});
    for (Device* other : {&a, &b, &cc}) EXPECT_EQ(Take(*other), expected) << other->directory;
  }
}

// D syncs with server 1, where F of the same account writes too; the
// account also exists at server 2 (copied without records), where E syncs.
// D moves to server 2: it sends everything it holds (what F wrote too,
// and its image) and pulls everything, without duplicates; server 1's
// bookkeeping stays for a move back.
TEST_F(DevicesOfflineTest, ADeviceMovedToAnotherServerSendsAndPullsEverything) {
  auto [server2, d, f, e] = TwoServers();
  for (int i = 1; i <= 5; ++i) AddItem(d, fmt::format("d{}", i), fmt::format("Note {} of D", i));
  AddImageItem(d, "d-photo", 100'000);
  for (int i = 1; i <= 2; ++i) AddItem(f, fmt::format("f{}", i), fmt::format("Note {} of F", i));
  SyncUntilQuiet({&d, &f});
  for (int i = 1; i <= 3; ++i) AddItem(e, fmt::format("e{}", i), fmt::format("Note {} of E", i));
  ASSERT_TRUE(Sync(e));

  // A pass that gets no answer changes nothing: an address tried while
  // its server is out of reach leaves no bookkeeping behind.
  OfflineProxy& unreachable = NewProxy(server2);
  unreachable.SetOffline(true);
  MoveTo(d, unreachable.BaseUrl());
  EXPECT_FALSE(Sync(d));
  Use(d);
  EXPECT_EQ(d.capture->SyncState().ListNames(SyncStateStore::ServerKnownPrefix, 10).size(), 1u);

  MoveTo(d, server2.BaseUrl());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Sync(d));
  ASSERT_TRUE(Sync(e));

  const Holdings on_d = Take(d);
  EXPECT_EQ(on_d.items.size(), 11u);
  EXPECT_EQ(on_d.media.at("d-photo.jpg"), std::string(100'000, 'o'));
  EXPECT_EQ(Take(e), on_d);
  EXPECT_EQ(server2.store().CountRecords(kAccount, 0), 11);
  EXPECT_EQ(server2.store().CountRecords(kAccount, 2), 1);

  // Back on server 1, D goes on from where it was there: it pulls nothing
  // it had, and F gets what D wrote meanwhile.
  AddItem(d, "d6", "Note 6 of D");
  MoveTo(d, server_->BaseUrl());
  ASSERT_TRUE(Sync(d));
  EXPECT_EQ(d.client->GetStatus().LastPulled, 0);
  ASSERT_TRUE(Sync(f));
  Use(f);
  EXPECT_TRUE(f.Items().GetById("d6"));
}

// D moves from server 1 (with F) to server 2 (with E) and deletes a note
// there, moves back and deletes another, and returns to server 2: both
// deletions reach both servers and every device (a deletion is kept until
// every server D synced with has it), and nothing else is lost.
TEST_F(DevicesOfflineTest, DeletionsMadeAtEitherServerReachTheOther) {
  auto [server2, d, f, e] = TwoServers();
  for (const char* id : {"n1", "n2", "n3"}) AddItem(d, id, std::string("Note ") + id);
  SyncUntilQuiet({&d, &f});
  MoveTo(d, server2.BaseUrl());
  SyncUntilQuiet({&d, &e});

  Use(d);
  d.capture->DeleteItem(*d.Items().GetById("n1"));
  ASSERT_TRUE(Sync(d));
  MoveTo(d, server_->BaseUrl());
  ASSERT_TRUE(Sync(d));
  Use(d);
  d.capture->DeleteItem(*d.Items().GetById("n2"));
  ASSERT_TRUE(Sync(d));
  MoveTo(d, server2.BaseUrl());
  SyncUntilQuiet({&d, &e});
  ASSERT_TRUE(Sync(f));

  const Holdings expected = Take(d);
  EXPECT_EQ(expected.items.size(), 1u);
  EXPECT_EQ(expected.items.count("n3"), 1u);
  EXPECT_EQ(Take(e), expected);
  EXPECT_EQ(Take(f), expected);
  // Both servers had both deletions: D keeps none.
  Use(d);
  EXPECT_EQ(d.capture->SyncState().CountTombstones(), 0);
}

// Notes that D received from server 2 (written on E, never edited on D)
// reach server 1 and F when D returns there, and what D received from
// server 1 meanwhile reaches server 2; nothing is doubled, and a row is
// not sent back to the server it came from.
TEST_F(DevicesOfflineTest, RowsReceivedFromOneServerReachTheOther) {
  auto [server2, d, f, e] = TwoServers();
  AddItem(d, "d1", "Note of D");
  SyncUntilQuiet({&d, &f});
  MoveTo(d, server2.BaseUrl());
  SyncUntilQuiet({&d, &e});
  MoveTo(d, server_->BaseUrl());
  ASSERT_TRUE(Sync(d));

  // Written while D is at server 1: E's notes and a link and an entry of
  // E's, and a note of F's.
  for (int i = 1; i <= 3; ++i) AddItem(e, fmt::format("e{}", i), fmt::format("Note {} of E", i));
  Use(e);
  MemoryLinkRepository links;
  links.SetScope(std::string(kAccount));
  ASSERT_TRUE(links.AddLink("e1", "e2", "related", std::nullopt, std::nullopt));
  e.capture->SyncState().UpsertEntry("chat-e", "chat", std::string("from E"), LocalDatabase::UtcNow());
  ASSERT_TRUE(Sync(e));
  AddItem(f, "f1", "Note of F");
  ASSERT_TRUE(Sync(f));

  ASSERT_TRUE(Sync(d));  // F's note, from server 1
  MoveTo(d, server2.BaseUrl());
  SyncUntilQuiet({&d, &e});  // E's notes, from server 2; F's note to it
  MoveTo(d, server_->BaseUrl());
  SyncUntilQuiet({&d, &f});  // E's notes to server 1

  const Holdings expected = Take(d);
  EXPECT_EQ(expected.items.size(), 5u);
  EXPECT_EQ(Take(e), expected);
  EXPECT_EQ(Take(f), expected);
  for (FakeSyncServer* server : {server_.get(), &server2}) {
    EXPECT_EQ(server->store().CountRecords(kAccount, 0), 5);
    EXPECT_EQ(server->store().CountRecords(kAccount, 1), 1);
    EXPECT_EQ(server->store().CountRecords(kAccount, 4), 1);
  }
  Use(f);
  EXPECT_EQ(links.ListForItem("e1").size(), 1u);
  // Once everything is everywhere, a pass sends nothing back.
  MoveTo(d, server2.BaseUrl());
  ASSERT_TRUE(Sync(d));
  EXPECT_EQ(d.client->GetStatus().LastPushed, 0);
}

// Two notes synced to A and B; both go offline and merge the same two
// notes; both come online: every device ends with one merged item, the
// same one, which keeps its reference to the sources.
TEST_F(DevicesOfflineTest, OneMergeMadeOnTwoOfflineDevicesGivesOneItem) {
  OfflineProxy& to_a = NewProxy(*server_);
  OfflineProxy& to_b = NewProxy(*server_);
  Device& a = MakeProxied("a", to_a);
  Device& b = MakeProxied("b", to_b);
  AddItem(a, "n1", "Groceries");
  AddImageItem(a, "n2", 50'000);
  SyncUntilQuiet({&a, &b});

  to_a.SetOffline(true);
  to_b.SetOffline(true);
  Use(a);
  const auto merged_on_a = a.capture->MergeItemsAsync({"n1", "n2"}, CancellationToken());
  ASSERT_TRUE(merged_on_a);
  EXPECT_FALSE(Sync(a));
  Use(b);
  const auto merged_on_b = b.capture->MergeItemsAsync({"n2", "n1"}, CancellationToken());
  ASSERT_TRUE(merged_on_b);
  EXPECT_FALSE(Sync(b));
  to_a.SetOffline(false);
  to_b.SetOffline(false);
  SyncUntilQuiet({&a, &b});

  Device& fresh = MakeProxied("fresh", NewProxy(*server_));
  ASSERT_TRUE(Sync(fresh));
  const Holdings expected = Take(a);
  ASSERT_EQ(expected.items.size(), 1u);
  const std::string& merged = expected.items.begin()->second;
  EXPECT_NE(merged.find("merged:n1,n2"), std::string::npos) << merged;
  EXPECT_EQ(expected.media.size(), 1u);
  for (Device* device : {&b, &fresh}) EXPECT_EQ(Take(*device), expected) << device->directory;
}


// The server ranks copies and deletions by one order: a person's change
// (an item's editedAt, when an analysis stamped it later; its update time
// for records without editedAt, from older devices) first, then an
// analysis over the unanalysed copy of its version.
TEST_F(DevicesOfflineTest, TheServerWeighsADeletionAgainstAPersonsLastChange) {
  const auto at = [](int minute) { return UtcTime::FromCivil(2026, 5, 1, 12, minute).ToText(); };
  const auto live = [&](const std::string& id, int updated, std::optional<int> edited) {
    json::Json record = {{"id", id}, {"title", "live " + std::to_string(updated)}, {"updatedAt", at(updated)}};
    if (edited) record["editedAt"] = at(*edited);
    return record;
  };
  const auto deletion = [&](const std::string& id, int minute) {
    return json::Json{{"id", id}, {"isDeleted", true}, {"updatedAt", at(minute)}, {"deletedAt", at(minute)}};
  };
  struct Case {
    std::string name;
    json::Json stored, pushed;
    bool deleted_after;
  };
  const Case cases[] = {
      {"deletion after a plain change", live("c1", 2, std::nullopt), deletion("c1", 3), true},
      {"deletion after the person, before the analysis", live("c2", 3, 1), deletion("c2", 2), true},
      {"deletion before the person", live("c3", 3, 2), deletion("c3", 1), false},
      {"analysis after a deletion", deletion("c4", 2), live("c4", 3, 1), true},
      {"edit after a deletion", deletion("c5", 2), live("c5", 3, std::nullopt), false},
      {"analysis of an older version after a person's copy", live("c6", 2, std::nullopt), live("c6", 3, 1), false},
      {"analysis of the stored version", live("c7", 1, std::nullopt), live("c7", 3, 1), false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(server_->PushRaw({{"items", {c.stored}}}).first, 200) << c.name;
    ASSERT_EQ(server_->PushRaw({{"items", {c.pushed}}}).first, 200) << c.name;
  }
  const auto [status, answer] = server_->PushRaw(json::Json::object());
  ASSERT_EQ(status, 200);
  std::map<std::string, json::Json> held;
  for (const json::Json& record : answer["items"]) held[record["id"].get<std::string>()] = record;
  for (const Case& c : cases) {
    const json::Json& record = held.at(c.stored["id"].get<std::string>());
    EXPECT_EQ(record.value("isDeleted", false), c.deleted_after) << c.name;
  }
  EXPECT_EQ(held.at("c6")["title"], "live 2");
  EXPECT_EQ(held.at("c7")["title"], "live 3");
}

}  // namespace
}  // namespace quelo::testing
