// Debounced sync requests while the user keeps working: a request never
// cancels a running operation; what changed meanwhile goes with the next.

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/test_timing.h"
#include "tests/sync/sync_fixture.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

class SyncTriggersTest : public SyncTest {
 protected:
  // Edits an item of the device and asks for a sync, as the capture
  // service does after a change.
  void EditAndRequest(Device& device, int n) {
    AddItem(device, fmt::format("edit-{:03}", n), fmt::format("Edit {}", n));
    device.client->RequestSync(RequestDelayMs);
  }

  bool HasItem(Device& device, const std::string& id) { return device.Items().GetById(id).has_value(); }

  static constexpr int RequestDelayMs = 20;
};

// Every pass takes longer than the gap between two changes. Passes still
// complete while the changes go on (the other device's note arrives, the
// status records a sync), and once they stop every change is on the
// server and on the other device.
TEST_F(SyncTriggersTest, PassesLongerThanTheGapBetweenChangesComplete) {
  Device& a = MakeDevice("a");
  Device& b = MakeDevice("b");
  AddItem(b, "from-b", "Written on B");
  ASSERT_TRUE(Sync(b));

  Use(a);
  const auto pass_length = Scaled(300ms);
  const auto gap = pass_length / 4;
  server_->controls().delay_ms = static_cast<int>(pass_length.count());
  int edits = 0;
  bool completed_while_editing = false;
  const auto end = std::chrono::steady_clock::now() + 12 * pass_length;
  while (std::chrono::steady_clock::now() < end) {
    EditAndRequest(a, edits++);
    std::this_thread::sleep_for(gap);
    if (a.client->LastSyncAt() && HasItem(a, "from-b")) {
      completed_while_editing = true;
      // A few more changes after the first completed pass.
      if (edits >= 12) break;
    }
  }
  EXPECT_TRUE(completed_while_editing) << "no pass completed during " << edits << " changes";

  // The changes stop: the last ones go with the operation that follows
  // the running one, without another trigger.
  server_->controls().delay_ms = 0;
  const auto quiet_by = std::chrono::steady_clock::now() + Scaled(10s);
  while (std::chrono::steady_clock::now() < quiet_by &&
         (a.client->IsSyncing() || server_->store().CountRecords(kAccount, 0) < edits + 1)) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->store().CountRecords(kAccount, 0), edits + 1);
  EXPECT_FALSE(a.client->LastError());
  // Nothing of A may run once the process's database follows B.
  a.client.reset();
  ASSERT_TRUE(Sync(b));
  EXPECT_EQ(b.Items().CountItems(), edits + 1);
}

// A request that comes due while a sync-now pass holds the gate runs after
// it: the change made during the held pass arrives without another trigger.
TEST_F(SyncTriggersTest, ARequestDueDuringSyncNowRunsAfterIt) {
  Device& a = MakeDevice("a");
  Use(a);
  server_->controls().hold = true;
  auto now_pass = std::async(std::launch::async,
                             [&] { return a.client->RunSinglePass(Scaled(5s), CancellationToken()); });
  while (server_->controls().requests.load() == 0) std::this_thread::sleep_for(1ms);
  AddItem(a, "during", "Written during sync-now");
  a.client->RequestSync(0);
  // The request comes due and finds the gate taken.
  std::this_thread::sleep_for(Scaled(100ms));
  EXPECT_EQ(server_->controls().requests.load(), 1);
  server_->controls().hold = false;
  const auto result = now_pass.get();
  ASSERT_TRUE(result && result->Success);

  const auto by = std::chrono::steady_clock::now() + Scaled(5s);
  while (std::chrono::steady_clock::now() < by && server_->store().CountRecords(kAccount, 0) < 1) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server_->store().CountRecords(kAccount, 0), 1);
  while (std::chrono::steady_clock::now() < by && a.client->IsSyncing()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->controls().requests.load(), 2);
}

}  // namespace
}  // namespace quelo::testing
