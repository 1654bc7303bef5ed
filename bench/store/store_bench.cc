// Store benchmark over a generated database of 100,000 items of one
// account: restart bootstrap, substring search, full-text phrase search,
// the sync listing of changes and the full listing.
//
//   build/bench/store/store_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"

namespace quelo {
namespace {

// Times LocalDatabase and MemoryItemRepository calls against one generated database that the whole
// process shares. Whichever benchmark runs first builds it through BenchDatabase::Get, ahead of
// its timed loop, and later ones reuse it, so a filtered run pays for the build too but doesn't
// count it. The query benchmarks go through Repo, which makes sure the data exists before it
// creates the one repository they share.
constexpr int kItemCount = 100000;
constexpr const char* kOwner = "bench-user";
const UtcTime kFirstCreated = UtcTime::FromCivil(2023, 1, 1);

const char* const kWords[] = {"meeting", "notes",   "project", "garden",  "invoice", "travel",  "recipe",
                              "doctor",  "weekly",  "budget",  "birthday", "train",  "coffee",  "reading",
                              "photo",   "receipt", "idea",    "call",    "plan",    "review",  "会议",
                              "记录",    "東京",    "買い物",  "family",  "school",  "music",   "running"};

// A data directory with the generated database, made once per process.
class BenchDatabase {
 public:
  static BenchDatabase& Get() {
    static BenchDatabase instance;
    return instance;
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  // dir_ is initialised before this body runs, so its path is ready for Initialize. OpenConnection
  // takes no path, so Initialize must come first.
  BenchDatabase() {
    LocalDatabase::Initialize(dir_.path());
    // The fixed seed repeats the same rows from run to run. Every word comes from this one
    // sequence, so adding or moving a draw changes all the text after it.
    std::mt19937 rng(42);
    // Both bounds are inclusive, hence the minus one: 28 words give indexes 0 to 27.
    std::uniform_int_distribution<int> word(0, std::size(kWords) - 1);
    auto sentence = [&](int words) {
      std::string s;
      for (int i = 0; i < words; ++i) {
        if (i) s += ' ';
        s += kWords[word(rng)];
      }
      return s;
    };
    auto db = LocalDatabase::OpenConnection();
    sql::Transaction tx(db);
    auto insert = db.Prepare(bench::kInsertItemSql);
    for (int i = 0; i < kItemCount; ++i) {
      MemoryItem item;
      item.Id = "item-" + std::to_string(i);
      item.Title = sentence(4);
      item.Content = sentence(30);
      // Rows 0, 100, up to 99900 get the phrase, 1,000 in all. "roadmap" is not in kWords, so
      // random text can't add further matches for "roadmap review".
      if (i % 100 == 0) item.Content += " quarterly roadmap review";
      item.Summary = sentence(10);
      item.Tags = {kWords[word(rng)], kWords[word(rng)]};
      item.Keywords = {kWords[word(rng)], kWords[word(rng)], kWords[word(rng)]};
      if (i % 7 == 0) item.FollowUp = sentence(3);
      item.CreatedAt = kFirstCreated + std::chrono::minutes(i);
      // The offset runs from 0 to 3599 seconds and then starts again: row 3599 is updated 59 min
      // 59 s after its creation, row 3600 at the moment of it.
      item.UpdatedAt = item.CreatedAt + std::chrono::seconds(i % 3600);
      item.IndexStatus = "indexed";
      item.OwnerId = kOwner;
      insert.Reset();
      MemoryItemRepository::BindItemParameters(insert, item);
      insert.Run();
    }
    tx.Commit();
  }
  bench::BenchDirectory dir_{"quelo-bench"};
};

MemoryItemRepository& Repo() {
  // Never deleted, so no repository destructor runs at exit, when the static BenchDatabase removes
  // its directory.
  static MemoryItemRepository* repo = [] {
    BenchDatabase::Get();
    auto* r = new MemoryItemRepository();
    r->SetScope(kOwner);
    return r;
  }();
  return *repo;
}

void BM_RestartBootstrap(benchmark::State& state) {
  const std::string dir = BenchDatabase::Get().dir();
  for (auto _ : state) LocalDatabase::Initialize(dir);
}
BENCHMARK(BM_RestartBootstrap)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  auto& repo = Repo();
  for (auto _ : state) {
    auto [items, total] = repo.Search("roadmap review", "", 20, 0);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

void BM_SearchIdsFullText(benchmark::State& state) {
  auto& repo = Repo();
  for (auto _ : state) benchmark::DoNotOptimize(repo.SearchIdsFullText(std::string("roadmap review"), 60));
}
BENCHMARK(BM_SearchIdsFullText)->Unit(benchmark::kMillisecond);

void BM_SearchIdsFullTextCommon(benchmark::State& state) {
  auto& repo = Repo();  // a word in about a third of all items
  for (auto _ : state) benchmark::DoNotOptimize(repo.SearchIdsFullText(std::string("garden"), 60));
}
BENCHMARK(BM_SearchIdsFullTextCommon)->Unit(benchmark::kMillisecond);

void BM_ListChangedSince(benchmark::State& state) {
  auto& repo = Repo();
  // 50,000 minutes after the first item, which is the creation time of item-50000.
  const UtcTime since = kFirstCreated + std::chrono::minutes(kItemCount / 2);
  for (auto _ : state) benchmark::DoNotOptimize(repo.ListChangedSince(since, 500));
}
BENCHMARK(BM_ListChangedSince)->Unit(benchmark::kMillisecond);

void BM_ListAll(benchmark::State& state) {
  auto& repo = Repo();
  for (auto _ : state) benchmark::DoNotOptimize(repo.ListAll());
}
BENCHMARK(BM_ListAll)->Unit(benchmark::kMillisecond);

void BM_GetById(benchmark::State& state) {
  auto& repo = Repo();
  int i = 0;
  // The modulo wraps after item-99999 back to item-0, so each id asked for exists. Building the id
  // string is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(repo.GetById("item-" + std::to_string(i++ % kItemCount)));
}
BENCHMARK(BM_GetById)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelo

BENCHMARK_MAIN();
