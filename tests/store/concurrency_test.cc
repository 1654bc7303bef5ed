/*
 * Runs the item, link and sync stores from several threads at once, then checks the totals and
 * values that must hold whatever the interleaving. A second test switches the repository's scope
 * while another thread reads it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/memory_item_repository.h"
#include "store/memory_link_repository.h"
#include "store/sync_state_store.h"
#include "tests/store/store_fixture.h"

namespace quelo {
namespace {

using testing::StoreTest;

// Eight threads, each with its own connections, write, read-then-write and
// search at once; none may fail with "database is locked".
TEST_F(StoreTest, EightWritersAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  MemoryItemRepository items;  // shared, as the capture service shares it
  SyncStateStore sync;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex error_mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // An exception leaving a thread function would terminate the process, so it is counted here
      // and the first message kept for the final check.
      try {
        MemoryLinkRepository links;
        for (int i = 0; i < kRounds; ++i) {
          auto item = Item("t" + std::to_string(t) + "-" + std::to_string(i), "concurrent title");
          item.SourceRef = "ref-" + std::to_string(i);  // every thread races for the same refs
          items.InsertIfNew(item);
          auto saved = Item("s" + std::to_string(t) + "-" + std::to_string(i), "saved");
          items.Save(saved);
          items.UpdateIndexStatus(saved.Id, "indexed", std::nullopt);
          // Threads reach this in any order, yet the end value must be the largest one offered, 7
          // * 1000 + 39 = 7039; a late, smaller value must not lower it.
          sync.AdvanceCounter(SyncStateStore::ItemsKey, int64_t{t} * 1000 + i);
          // Links each saved item to the same thread's previous one, which round 0 lacks.
          if (i > 0) links.AddLink("s" + std::to_string(t) + "-" + std::to_string(i - 1), saved.Id,
                                   MemoryLinkTypes::LinkType1, std::nullopt, std::nullopt);
          items.SearchIdsFullText(std::string("concurrent"), 10);
        }
      } catch (const std::exception& e) {
        ++failures;
        std::lock_guard lock(error_mu);
        if (first_error.empty()) first_error = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  // One row per source reference, whichever thread won it.
  EXPECT_EQ(items.CountItems(), kRounds + kThreads * kRounds);
  // Read after the joins, so no advance is still under way.
  EXPECT_EQ(sync.GetCounter(SyncStateStore::ItemsKey), (kThreads - 1) * 1000 + kRounds - 1);
}

TEST_F(StoreTest, ScopeChangesWhileOthersRead) {
  MemoryItemRepository items;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even rounds clear the scope and odd rounds set "a", so a reader may see just those two
    // states.
    for (int i = 0; !stop; ++i) items.SetScope(i % 2 ? std::optional<std::string>("a") : std::nullopt);
  });
  for (int i = 0; i < 200; ++i) {
    const std::string scope = items.ScopeOrEmpty();
    // Non-fatal on purpose: an early return would destroy a joinable thread and terminate the
    // process.
    EXPECT_TRUE(scope.empty() || scope == "a");
  }
  // Must precede the join, as the writer loops until it sees the flag.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace quelo
