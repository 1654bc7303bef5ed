// Vector index: search and single-item upsert in a collection of 10,000
// items with 1536-dimension vectors. Embeddings come from a deterministic
// in-process embedder, so the figures are the index's own cost (reading,
// parsing, scoring, serialising and atomically replacing the file).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "engine/vector_index_store.h"

namespace quelo {
namespace {

constexpr int kItems = 10000;
constexpr const char* kCollection = "bench";

// One data directory with the full collection, built once per run.
struct Fixture {
  Fixture() {
    store = std::make_unique<VectorIndexStore>(dir.path());
    VectorCollection collection;
    for (int i = 0; i < kItems; ++i) {
      const std::string id = "item-" + std::to_string(i);
      collection.Items[id] = {VectorRecord{id + ":0", 0, "Memory number " + std::to_string(i) + ".",
                                           bench::SeededVector(static_cast<uint64_t>(i)), "text-embedding-3-small", 1}};
    }
    store->SaveCollectionAsync(kCollection, collection, VectorIndexStore::DefaultTag);
  }
  bench::BenchDirectory dir{"quelo-vector-bench"};
  std::unique_ptr<VectorIndexStore> store;
  bench::DeterministicEmbedder embedder;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_Search(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto hits = f.store->SearchAsync(f.embedder, kCollection, std::string("what did I note about the garden"), 40, {});
    benchmark::DoNotOptimize(hits);
  }
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(f.store->GetCollectionPath(kCollection))) / 1e6;
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_UpsertOneItem(benchmark::State& state) {
  Fixture& f = Shared();
  int round = 0;
  for (auto _ : state) {
    // A new text each time, so the item really changes and the file is rewritten.
    f.store->UpsertAsync(f.embedder, kCollection, "item-42", "Edited memory, version " + std::to_string(round++) + ".",
                         {}, "text-embedding-3-small", 1);
  }
}
BENCHMARK(BM_UpsertOneItem)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadCollection(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto collection = f.store->LoadCollectionAsync(kCollection);
    benchmark::DoNotOptimize(collection);
  }
}
BENCHMARK(BM_LoadCollection)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quelo

BENCHMARK_MAIN();
