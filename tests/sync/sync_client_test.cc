/*
 * Runs a device's sync client against the test server and checks how many requests go out, what
 * the client reports and what stays in the store. A test sets the server's controls, such as a
 * delay or a failure status, starts a sync, then compares the request counter, LastError or the
 * sync state with what it expects. The controls keep their values until changed, so tests with
 * several parts reset them in between. Overlap is made in real time: a delay holds a pass open on
 * another thread, and Eventually waits until it is under way.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/support/test_timing.h"
#include "tests/sync/sync_fixture.h"
#include "util/crypto.h"
#include "util/files.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

class SyncClientTest : public SyncTest {};

// Waits (real time) until the condition holds or the limit passes.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the limit, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

TEST_F(SyncClientTest, DebouncedRequestsRunOneSyncAfterTheLastOne) {
  Device& device = MakeDevice("a");
  auto& controls = server_->controls();
  // Ten requests 20 ms apart, each asking for a 200 ms delay: the last comes at about 180 ms, so
  // its sync is due near 380 ms, well after the check that follows the loop.
  for (int i = 0; i < 10; ++i) {
    device.client->RequestSync(200);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(controls.requests.load(), 0);  // still waiting for the last one
  // The counter rises while the pass is still running, so the wait also needs IsSyncing to end
  // before LastSyncAt is read.
  ASSERT_TRUE(Eventually([&] { return controls.requests == 1 && !device.client->IsSyncing(); }));
  // Longer than the 200 ms delay, so a second sync left over from the earlier requests would show
  // in the counter.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(controls.requests.load(), 1);
  EXPECT_TRUE(device.client->LastSyncAt());

  // Not configured (signed out): nothing starts, nothing is cancelled.
  AccountService::SetSession({});
  device.client->RequestSync(0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(controls.requests.load(), 1);
}

TEST_F(SyncClientTest, SyncIsSingleFlightAndStopsAfterThirtyPasses) {
  Device& device = MakeDevice("a");
  auto& controls = server_->controls();
  // Holds the first pass open long enough for the second call to meet it.
  controls.delay_ms = 400;
  auto running = std::async(std::launch::async, [&] { return device.client->SyncAsync(CancellationToken()); });
  ASSERT_TRUE(Eventually([&] { return device.client->IsSyncing(); }));
  // The second call returns false instead of queueing behind the first; the count of 1 below shows
  // that it sent nothing.
  EXPECT_FALSE(device.client->SyncAsync(CancellationToken()));
  EXPECT_TRUE(running.get());
  EXPECT_EQ(controls.requests.load(), 1);

  // A server that always has more: exactly 30 passes, and still success.
  controls.delay_ms = 0;
  controls.more_forever = true;
  EXPECT_TRUE(device.client->SyncAsync(CancellationToken()));
  // One request from the first part plus the 30 passes.
  EXPECT_EQ(controls.requests.load(), 31);
}

// Sync-now never runs beside a sync: it waits a bounded time for the gate.
// Answers are read only up to the client's cap.
TEST_F(SyncClientTest, SinglePassWaitsBrieflyForTheGateAndCapsTheAnswer) {
  Device& device = MakeDevice("a");
  server_->controls().delay_ms = 600;
  auto running = std::async(std::launch::async, [&] { return device.client->SyncAsync(CancellationToken()); });
  ASSERT_TRUE(Eventually([&] { return device.client->IsSyncing(); }));
  // An empty result means the gate stayed taken for the whole wait, here 50 ms against a pass held
  // for 600 ms. A pass that ran and failed would give a result with Success false instead.
  EXPECT_FALSE(device.client->RunSinglePass(50ms, CancellationToken()));
  const auto waited = device.client->RunSinglePass(5s, CancellationToken());
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->Success);
  EXPECT_TRUE(running.get());
  server_->controls().delay_ms = 0;

  SyncClientOptions options;
  // The server's answer is longer than 64 bytes, so the pass fails as a failed exchange; a cut-off
  // answer is not applied.
  options.max_answer_bytes = 64;
  SyncClient capped(device.capture, std::nullopt, options);
  EXPECT_FALSE(capped.RunPassAsync(CancellationToken()).Success);
  EXPECT_TRUE(capped.LastError()->starts_with(SyncClient::ExchangeFailedPrefix)) << *capped.LastError();
}

TEST_F(SyncClientTest, SessionChangeCancelsARunningPass) {
  Device& device = MakeDevice("a");
  // The delay and the limit below are scaled alike: ending before 1400 ms, when the answer takes
  // 1500 ms, proves that the pass was cancelled and did not wait for it.
  server_->controls().delay_ms = static_cast<int>(Scaled(1500ms).count());
  const auto start = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] { return device.client->SyncAsync(CancellationToken()); });
  // Waits for the request to reach the server, so the session change hits an exchange in flight
  // and not a pass that has yet to send.
  ASSERT_TRUE(Eventually([&] { return server_->controls().requests == 1; }));
  device.client->OnSessionChanged();
  EXPECT_FALSE(running.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(1400ms));
  // A cancelled pass is not reported as an error.
  EXPECT_FALSE(device.client->LastError());
}

// Answers without a usable body: the pass fails, LastError says why, and
// nothing in the store moves.
TEST_F(SyncClientTest, FailedExchangesChangeNothing) {
  Device& device = MakeDevice("a");
  AddItem(device, "kept", "Kept");
  // A deletion recorded directly, so the pass has one to send beside the item.
  device.capture->SyncState().AddTombstone("deleted-id", LocalDatabase::UtcNow());
  auto& controls = server_->controls();
  const std::string long_body(1000, 'x');
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::optional<std::string> error;  // none: LastError stays as it was
  };
  // The order matters: the null body case expects LastError to keep the text that the invalid JSON
  // case left. In the first case the 1,000-character body is cut to 200 characters in the message.
  const Case cases[] = {
      {"503 with a long body", [&] { controls.fail_status = 503; controls.SetFailBody(long_body); },
       "Error 503: " + std::string(200, 'x')},
      {"invalid JSON", [&] { controls.invalid_json = true; }, std::string(SyncClient::ExchangeFailedPrefix)},
      {"null body", [&] { controls.null_body = true; }, std::nullopt},
  };
  for (const Case& c : cases) {
    controls.fail_status = 0;
    controls.invalid_json = false;
    controls.null_body = false;
    c.arm();
    const auto before = device.client->LastError();
    const SyncPassResult result = device.client->RunPassAsync(CancellationToken());
    EXPECT_FALSE(result.Success) << c.name;
    // Pushed counts what was sent, even when the pass fails. It is 2 again in the later cases
    // because a failed pass leaves both records waiting.
    EXPECT_EQ(result.Pushed, 2) << c.name;  // the item and the deletion
    // An expected text that ends in a space is matched as a prefix, since details follow it; the
    // 503 text ends in "x" and must match whole.
    if (c.error && c.error->back() == ' ') {
      EXPECT_TRUE(device.client->LastError()->starts_with(*c.error)) << c.name;
    } else if (c.error) {
      EXPECT_EQ(device.client->LastError(), c.error) << c.name;
    } else {
      EXPECT_EQ(device.client->LastError(), before) << c.name;
    }
    SyncStateStore& state = device.capture->SyncState();
    // The deletion stays recorded and both positions stay at their start, so the next pass sends
    // and asks for the same again.
    EXPECT_EQ(state.CountTombstones(), 1) << c.name;
    EXPECT_TRUE(state.GetTimestamp(SyncStateStore::ItemsKey).IsMin()) << c.name;
    EXPECT_EQ(state.GetCounter(SyncStateStore::ItemsKey), 0) << c.name;
  }
}

// A pass that the server failed (a failure status, an answer that is not
// JSON) leaves one log line with its reason, on either way of running it.
TEST_F(SyncClientTest, EveryFailedPassLogsItsReasonOnce) {
  Device& device = MakeDevice("a");
  AddItem(device, "kept", "Kept");
  auto& controls = server_->controls();
  // Counts the "Sync failed" marks in the log; a log file that cannot be read counts as none.
  auto failed_lines = [&] {
    const std::string log = files::Read(dir_.File("app.log")).value_or("");
    int n = 0;
    for (std::size_t at = log.find("Sync failed"); at != std::string::npos; at = log.find("Sync failed", at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::string reason;
  };
  const Case cases[] = {
      {"503", [&] { controls.fail_status = 503; controls.SetFailBody("down for repairs"); }, "down for repairs"},
      {"invalid JSON", [&] { controls.invalid_json = true; }, std::string(SyncClient::ExchangeFailedPrefix)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controls.fail_status = 0;
    controls.invalid_json = false;
    c.arm();
    int before = failed_lines();
    // No sync is running, so the gate is free and a wait of zero is enough to get a result.
    const auto single = device.client->RunSinglePass(std::chrono::milliseconds(0), CancellationToken());
    ASSERT_TRUE(single.has_value());
    EXPECT_FALSE(single->Success);
    EXPECT_EQ(failed_lines(), before + 1);
    before = failed_lines();
    EXPECT_FALSE(device.client->SyncAsync(CancellationToken()));
    EXPECT_EQ(failed_lines(), before + 1);
    const std::string log = files::Read(dir_.File("app.log")).value_or("");
    // The search starts at the last failure mark, so a reason logged by an earlier pass cannot
    // satisfy it.
    EXPECT_NE(log.find(c.reason, log.rfind("Sync failed")), std::string::npos) << log;
  }
}

// The status's itemsSince and entriesSince tell when a pass last sent or
// received records of the kind.
TEST_F(SyncClientTest, StatusTellsWhenItemsAndEntriesLastMoved) {
  Device& device = MakeDevice("a");
  const std::string never = UtcTime::Min().ToText();
  const auto since = [&] {
    const SyncStatus status = device.client->GetStatus();
    return std::pair(status.ItemsSince, status.EntriesSince);
  };
  ASSERT_TRUE(Sync(device));
  // A pass that moves no records leaves both times at the minimum, which stands for never.
  EXPECT_EQ(since(), std::pair(never, never));

  // Taken before the item is added, so the time of the pass cannot be earlier. A status text that
  // does not parse becomes the minimum below and fails the comparison.
  const UtcTime before_send = LocalDatabase::UtcNow();
  AddItem(device, "sent", "Sent");
  ASSERT_TRUE(Sync(device));
  const auto [items_sent, entries_unmoved] = since();
  EXPECT_GE(UtcTime::Parse(items_sent).value_or(UtcTime::Min()), before_send);
  EXPECT_EQ(entries_unmoved, never);

  const UtcTime before_receipt = LocalDatabase::UtcNow();
  json::Json push = {{"entries", json::Json::array({{{"id", "chat-1"}, {"kind", "chat"}, {"content", "hi"}}})}};
  // Puts the entry on the server without going through this device, so its next pass receives it
  // and sends nothing.
  ASSERT_EQ(server_->PushRaw(push).first, 200);
  ASSERT_TRUE(Sync(device));
  const auto [items_unmoved, entries_received] = since();
  EXPECT_EQ(items_unmoved, items_sent);
  EXPECT_GE(UtcTime::Parse(entries_received).value_or(UtcTime::Min()), before_receipt);
}

TEST_F(SyncClientTest, UnauthorizedEndsTheSessionOnlyWithoutAConnection) {
  server_->controls().unauthorized = true;
  // This client has a connection of its own, so the 401 leaves the signed-in session alone. It
  // runs first because the second half ends the session that its last check needs.
  Device& with_connection = MakeDevice("b", SyncConnection{server_->BaseUrl(), kToken, kAccount});
  EXPECT_FALSE(with_connection.client->SyncAsync(CancellationToken()));
  EXPECT_EQ(with_connection.client->LastError(), std::string(SyncClient::UnauthorizedText));
  EXPECT_TRUE(AccountService::IsSignedIn());

  Device& device = MakeDevice("a");
  EXPECT_FALSE(device.client->SyncAsync(CancellationToken()));
  EXPECT_EQ(device.client->LastError(), std::string(SyncClient::UnauthorizedText));
  EXPECT_FALSE(AccountService::IsSignedIn());
  EXPECT_FALSE(device.client->IsConfigured());
}

TEST_F(SyncClientTest, MediaStaysWithinTheFileAndRequestLimits) {
  Device& device = MakeDevice("a");
  SyncStateStore& state = device.capture->SyncState();
  // One text serves as item id, title and file name, which is why the item can later be looked up
  // by "small.bin".
  const auto queue = [&](const std::string& name, std::size_t size) {
    files::WriteAtomic(files::Join(device.MediaDirectory(), name), std::string(size, 'm'));
    MemoryItem item = AddItem(device, name, name);
    item.MediaPath = name;
    device.Items().Save(item);
    state.QueueMedia(name, name);
  };
  const auto collect = [&] { return device.client->CollectMedia(state, device.Items()).second; };
  const std::size_t mib = 1u << 20;
  queue("exact.bin", 12 * mib);
  queue("over.bin", 12 * mib + 1);
  queue("empty.bin", 0);
  {
    const auto [media, names] = device.client->CollectMedia(state, device.Items());
    ASSERT_EQ(names, std::vector<std::string>{"exact.bin"});
    // 12 MiB is 12,582,912 bytes; Base64 turns each 3 bytes into 4 characters, which gives
    // 16,777,216.
    EXPECT_EQ(media[0].Data->size(), 16777216u);
  }
  // The files that can never go left the queue; the one placed stays
  // until its pass has an answer.
  EXPECT_EQ(state.CountQueuedMedia(), 1);
  // Stands in for the answered pass that would take the sent file off the queue.
  state.RemoveQueuedMedia({"exact.bin"});

  // The second 10 MiB file would pass 24 MiB of Base64: collection stops,
  // and the rest stays queued in order for the next request.
  queue("ten-a.bin", 10 * mib);
  queue("ten-b.bin", 10 * mib);
  queue("small.bin", 10);
  // Each 10 MiB file takes 13,981,016 characters, so two make 27,962,032, over the limit of
  // 25,165,824. small.bin would still fit, but it is not moved ahead of ten-b.bin.
  EXPECT_EQ(collect(), std::vector<std::string>{"ten-a.bin"});
  state.RemoveQueuedMedia({"ten-a.bin"});
  EXPECT_EQ(collect(), (std::vector<std::string>{"ten-b.bin", "small.bin"}));

  // A queued file whose item was deleted never goes.
  device.capture->DeleteItem(*device.Items().GetById("small.bin"));
  EXPECT_EQ(collect(), std::vector<std::string>{"ten-b.bin"});
  EXPECT_EQ(state.CountQueuedMedia(), 1);
}

TEST_F(SyncClientTest, ReceivedNamesOutsideTheMediaFolderAreRefused) {
  Device& device = MakeDevice("a");
  const std::string data = crypto::Base64Encode(std::string("evil"));
  json::Json push = {
      {"media", json::Json::array({{{"fileName", "../escape.png"}, {"data", data}},
                                   {{"fileName", "sub/inner.png"}, {"data", data}},
                                   {{"fileName", "/tmp/absolute.png"}, {"data", data}},
                                   {{"fileName", ".."}, {"data", data}},
                                   {{"fileName", "fine.png"}, {"data", data}}})},
      {"items", json::Json::array({{{"id", "with-bad-media"}, {"title", "Bad"}, {"mediaPath", "../escape.png"}},
                                   {{"id", "fine"}, {"title", "Fine"}, {"mediaPath", "fine.png"}},
                                   {{"id", "ghost"}, {"isDeleted", true}}})}};
  // The server takes the bad names as they are, so refusing them is left to the receiving client.
  ASSERT_EQ(server_->PushRaw(push).first, 200);

  const SyncPassResult result = device.client->RunPassAsync(CancellationToken());
  ASSERT_TRUE(result.Success);
  // fine.png, the two items and the deletion of an item never seen here.
  EXPECT_EQ(result.Pulled, 4);
  std::vector<std::string> stored;
  for (const auto& entry : std::filesystem::directory_iterator(device.MediaDirectory())) {
    stored.push_back(entry.path().filename().string());
  }
  // The listing includes folders, so this also shows that no "sub" folder was made for the nested
  // name.
  EXPECT_EQ(stored, std::vector<std::string>{"fine.png"});
  EXPECT_FALSE(std::filesystem::exists(files::Join(device.directory, "escape.png")));
  const auto item = device.Items().GetById("with-bad-media");
  ASSERT_TRUE(item);
  // The item itself is kept and loses just the path to the refused file.
  EXPECT_FALSE(item->MediaPath);
}

}  // namespace
}  // namespace quelo::testing
