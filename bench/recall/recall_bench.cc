// Recall: one search over 10,000 and over 100,000 items (text search,
// vector search, fusion, filtering; no AI answer), and in the same run its
// two lower bounds: the full-text query alone on the same database, and a
// cosine scan over the same vectors held in memory (contiguous, normalised,
// one thread, top 40). BM_RecallQuery reports its ratio to the sum of the
// two bounds, and the scan's ratio to a pass that only reads the floats.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account_service.h"
#include "bench/support/bench_support.h"
#include "recall/recall_engine.h"
#include "store/local_database.h"

namespace quelo {
namespace {

constexpr const char* kQuery = bench::kRecallQuery;

struct Fixture {
  explicit Fixture(int items) {
    const std::string& directory = dir.path();
    LocalDatabase::Initialize(directory);
    const std::string owner = AccountService::DefaultAccountId;
    {
      const VectorCollection collection = bench::InsertRecallCorpus(owner, items);
      dimension = collection.Items.begin()->second[0].Vector.size();
      unit_vectors.reserve(static_cast<std::size_t>(items) * dimension);
      for (const auto& [id, records] : collection.Items) {
        const std::vector<float>& v = records[0].Vector;
        double norm = 0;
        for (float x : v) norm += static_cast<double>(x) * x;
        for (float x : v) unit_vectors.push_back(static_cast<float>(x / std::sqrt(norm)));
      }
      index = std::make_shared<VectorIndexStore>(directory);
      index->SaveCollectionAsync(owner, collection, VectorIndexStore::DefaultTag);
    }
    repository = std::make_shared<MemoryItemRepository>();
    repository->SetScope(owner);
    index->IsCollectionEmptyAsync(owner);  // loaded once, as the app does at start-up
    engine = std::make_shared<RecallEngine>(repository, index, bench::OfflineAiClient(), embedder);
  }
  bench::BenchDirectory dir{"quelo-recall-bench"};
  std::size_t dimension = 0;
  std::vector<float> unit_vectors;  // one row per item, normalised
  std::shared_ptr<bench::DeterministicEmbedder> embedder = std::make_shared<bench::DeterministicEmbedder>();
  std::shared_ptr<MemoryItemRepository> repository;
  std::shared_ptr<VectorIndexStore> index;
  std::shared_ptr<RecallEngine> engine;
};

// One fixture at a time (the 100,000-item one holds about 1 GB).
Fixture& Shared(int items) {
  static std::unique_ptr<Fixture> fixture;
  static int size = 0;
  if (size != items) {
    fixture.reset();
    fixture = std::make_unique<Fixture>(items);
    size = items;
  }
  return *fixture;
}

void FullText(Fixture& f) { benchmark::DoNotOptimize(f.repository->SearchIdsFullText(std::string(kQuery), 60)); }

// The plain in-memory scan: the normalised query against every normalised
// row (dot products the compiler vectorises), then the top 40.
void CosineScan(Fixture& f) {
  std::vector<float> query = f.embedder->EmbedRequiredAsync({kQuery}, {}).front();
  double norm = 0;
  for (float x : query) norm += static_cast<double>(x) * x;
  for (float& x : query) x = static_cast<float>(x / std::sqrt(norm));
  const std::size_t rows = f.unit_vectors.size() / f.dimension;
  std::vector<std::pair<float, int>> scores(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = f.unit_vectors.data() + r * f.dimension;
    float dot[8] = {};
    for (std::size_t i = 0; i < f.dimension; i += 8) {
      for (std::size_t k = 0; k < 8; ++k) dot[k] += query[i + k] * row[i + k];
    }
    scores[r] = {((dot[0] + dot[1]) + (dot[2] + dot[3])) + ((dot[4] + dot[5]) + (dot[6] + dot[7])),
                 static_cast<int>(r)};
  }
  std::partial_sort(scores.begin(), scores.begin() + 40, scores.end(), std::greater<>());
  benchmark::DoNotOptimize(scores.data());
}

// Reads every float of the same rows once (the memory traffic floor):
// four-lane vector sums, no multiplication, no sort.
void StreamingPass(Fixture& f) {
  using Lanes = float __attribute__((vector_size(16)));
  Lanes s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
  const float* data = f.unit_vectors.data();
  for (std::size_t i = 0; i + 16 <= f.unit_vectors.size(); i += 16) {
    Lanes x0, x1, x2, x3;
    std::memcpy(&x0, data + i, sizeof x0);
    std::memcpy(&x1, data + i + 4, sizeof x1);
    std::memcpy(&x2, data + i + 8, sizeof x2);
    std::memcpy(&x3, data + i + 12, sizeof x3);
    s0 += x0;
    s1 += x1;
    s2 += x2;
    s3 += x3;
  }
  const Lanes sum = (s0 + s1) + (s2 + s3);
  benchmark::DoNotOptimize(sum);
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
  Fixture& f = Shared(static_cast<int>(state.range(0)));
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
  const double stream = BestSeconds([&] { StreamingPass(f); }, 10);
  state.counters["best_ms"] = best * 1e3;
  state.counters["fts_ms"] = full_text * 1e3;
  state.counters["scan_ms"] = scan * 1e3;
  state.counters["stream_ms"] = stream * 1e3;
  state.counters["ratio"] = best / (full_text + scan);
  state.counters["scan_ratio"] = scan / stream;
}

void BM_FullTextOnly(benchmark::State& state) {
  Fixture& f = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) FullText(f);
}

void BM_CosineScanInMemory(benchmark::State& state) {
  Fixture& f = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) CosineScan(f);
}

// What the engine's similarity step costs: the index's own search.
void BM_VectorIndexSearch(benchmark::State& state) {
  Fixture& f = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.index->SearchAsync(*f.embedder, AccountService::DefaultAccountId,
                                                  std::string(kQuery), 40, CancellationToken::None()));
  }
}

// The cached answer of a repeated query.
void BM_RecallCachedQuery(benchmark::State& state) {
  Fixture& f = Shared(static_cast<int>(state.range(0)));
  f.engine->SearchAsync(std::string(kQuery), 5, CancellationToken::None());
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->SearchAsync(std::string(kQuery), 5, CancellationToken::None()));
}

// Every benchmark at one size before the next size: one fixture at a time.
const bool kRegistered = [] {
  for (const int items : {10000, 100000}) {
    benchmark::RegisterBenchmark("BM_RecallQuery", BM_RecallQuery)->Arg(items)->Unit(benchmark::kMillisecond)->Iterations(5);
    benchmark::RegisterBenchmark("BM_FullTextOnly", BM_FullTextOnly)->Arg(items)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_CosineScanInMemory", BM_CosineScanInMemory)->Arg(items)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_VectorIndexSearch", BM_VectorIndexSearch)->Arg(items)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_RecallCachedQuery", BM_RecallCachedQuery)->Arg(items)->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
}  // namespace quelo

BENCHMARK_MAIN();
