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
#include <string>
#include <vector>

#include "accounts/account_service.h"
#include "bench/support/bench_support.h"
#include "engine/recall_engine.h"
#include "store/local_database.h"

namespace quelo {
namespace {

constexpr int kItems = 10000;
constexpr const char* kQuery = bench::kRecallQuery;

struct Fixture {
  Fixture() {
    const std::string& directory = dir.path();
    LocalDatabase::Initialize(directory);
    const std::string owner = AccountService::DefaultAccountId;
    const VectorCollection collection = bench::InsertRecallCorpus(owner, kItems);
    for (int i = 0; i < kItems; ++i) vectors.push_back(bench::SeededVector(static_cast<uint64_t>(i)));
    repository = std::make_shared<MemoryItemRepository>();
    repository->SetScope(owner);
    index = std::make_shared<VectorIndexStore>(directory);
    index->SaveCollectionAsync(owner, collection, VectorIndexStore::DefaultTag);
    engine = std::make_shared<RecallEngine>(repository, index, bench::OfflineAiClient(), embedder);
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
