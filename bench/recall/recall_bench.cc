// Recall: one search over 10,000 items (text search, vector search,
// fusion, filtering; no AI answer), and in the same run its two lower
// bounds: the full-text query alone on the same database, and a
// brute-force cosine scan over the same vectors held in memory.
// BM_RecallQuery reports its ratio to the sum of the two bounds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "accounts/account_service.h"
#include "bench/support/bench_support.h"
#include "engine/recall_engine.h"
#include "store/local_database.h"
#include "util/sqlite.h"

namespace quelo {
namespace {

constexpr int kItems = 10000;
constexpr const char* kQuery = "quarterly roadmap review";
constexpr const char* kWords[] = {"garden", "meeting", "coffee", "invoice", "trip",   "family", "doctor",
                                  "recipe", "budget",  "launch", "draft",   "report", "gym",    "music"};

struct Fixture {
  Fixture() {
    const std::string& directory = dir.path();
    LocalDatabase::Initialize(directory);
    const std::string owner = AccountService::DefaultAccountId;

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> word(0, std::size(kWords) - 1);
    auto sentence = [&](int words) {
      std::string s;
      for (int i = 0; i < words; ++i) s += (i ? " " : "") + std::string(kWords[word(rng)]);
      return s;
    };
    VectorCollection collection;
    {
      auto db = LocalDatabase::OpenConnection();
      sql::Transaction tx(db);
      auto insert = db.Prepare(bench::kInsertItemSql);
      for (int i = 0; i < kItems; ++i) {
        MemoryItem item;
        item.Id = "item-" + std::to_string(i);
        item.Title = sentence(4);
        item.Content = sentence(30);
        if (i % 100 == 0) item.Content += std::string(" ") + kQuery;  // 1 % of the items match as text
        item.Summary = sentence(10);
        item.Tags = {kWords[word(rng)]};
        item.CreatedAt = UtcTime::FromCivil(2024, 1, 1) + std::chrono::minutes(i);
        item.UpdatedAt = item.CreatedAt;
        item.OwnerId = owner;
        insert.Reset();
        MemoryItemRepository::BindItemParameters(insert, item);
        insert.Run();
        std::vector<float> v = bench::SeededVector(static_cast<uint64_t>(i));
        vectors.push_back(v);
        collection.Items[item.Id] = {
            VectorRecord{item.Id + ":0", 0, item.Title + ".", std::move(v), "text-embedding-3-small", 1}};
      }
      tx.Commit();
    }
    repository = std::make_shared<MemoryItemRepository>();
    repository->SetScope(owner);
    index = std::make_shared<VectorIndexStore>(directory);
    index->SaveCollectionAsync(owner, collection, VectorIndexStore::DefaultTag);
    auto settings = std::make_shared<AppSettings>();
    settings->UseHostedService = false;
    settings->ApiKey = "";  // no AI answer: the figures are recall's own work
    auto ai = std::make_shared<AiChatClient>([settings] { return std::shared_ptr<const AppSettings>(settings); });
    engine = std::make_shared<RecallEngine>(repository, index, ai, embedder);
  }
  bench::BenchDirectory dir{"quelo-recall-bench"};
  std::vector<std::vector<float>> vectors;
  std::shared_ptr<bench::DeterministicEmbedder> embedder = std::make_shared<bench::DeterministicEmbedder>();
  std::shared_ptr<MemoryItemRepository> repository;
  std::shared_ptr<VectorIndexStore> index;
  std::shared_ptr<RecallEngine> engine;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void FullText(Fixture& f) { benchmark::DoNotOptimize(f.repository->SearchIdsFullText(std::string(kQuery), 60)); }

void CosineScan(Fixture& f) {
  const std::vector<float> query = f.embedder->EmbedRequiredAsync({kQuery}, {}).front();
  std::vector<std::pair<double, int>> scores;
  scores.reserve(f.vectors.size());
  for (std::size_t i = 0; i < f.vectors.size(); ++i) {
    scores.emplace_back(VectorIndexStore::CosineSimilarity(query, f.vectors[i]), static_cast<int>(i));
  }
  std::partial_sort(scores.begin(), scores.begin() + 40, scores.end(), std::greater<>());
  benchmark::DoNotOptimize(scores.data());
}

template <typename F>
double BestSeconds(F&& f, int rounds) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void BM_RecallQuery(benchmark::State& state) {
  Fixture& f = Shared();
  double best = 1e9;
  for (auto _ : state) {
    f.engine->ClearCache();  // every round does the whole search
    const auto start = std::chrono::steady_clock::now();
    auto response = f.engine->SearchAsync(std::string(kQuery), 5, CancellationToken::None());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(response);
  }
  const double full_text = BestSeconds([&] { FullText(f); }, 10);
  const double scan = BestSeconds([&] { CosineScan(f); }, 10);
  state.counters["best_ms"] = best * 1e3;
  state.counters["fts_ms"] = full_text * 1e3;
  state.counters["scan_ms"] = scan * 1e3;
  state.counters["ratio"] = best / (full_text + scan);
}
BENCHMARK(BM_RecallQuery)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FullTextOnly(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) FullText(f);
}
BENCHMARK(BM_FullTextOnly)->Unit(benchmark::kMillisecond);

void BM_CosineScanInMemory(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) CosineScan(f);
}
BENCHMARK(BM_CosineScanInMemory)->Unit(benchmark::kMillisecond);

// What the engine's similarity step costs: the index's file-backed search.
void BM_VectorIndexSearch(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.index->SearchAsync(*f.embedder, AccountService::DefaultAccountId,
                                                  std::string(kQuery), 40, CancellationToken::None()));
  }
}
BENCHMARK(BM_VectorIndexSearch)->Unit(benchmark::kMillisecond)->Iterations(5);

// The cached answer of a repeated query.
void BM_RecallCachedQuery(benchmark::State& state) {
  Fixture& f = Shared();
  f.engine->SearchAsync(std::string(kQuery), 5, CancellationToken::None());
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->SearchAsync(std::string(kQuery), 5, CancellationToken::None()));
}
BENCHMARK(BM_RecallCachedQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelo

BENCHMARK_MAIN();
