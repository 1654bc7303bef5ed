// Vector index: search, a burst of upserts with its one coalesced write,
// the first load of the data file, and the memory a loaded collection
// holds, for 10,000 items with 1536-dimension vectors. Embeddings come from
// a deterministic in-process embedder, so the figures are the index's own
// cost.

#include <benchmark/benchmark.h>

#include <chrono>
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
constexpr int kBurst = 200;
constexpr const char* kCollection = "bench";
constexpr double kUpsertGoalMs = 5;

// Writes happen only when a benchmark flushes.
VectorIndexOptions ManualWrites() {
  VectorIndexOptions options;
  options.write_delay = std::chrono::hours(1);
  return options;
}

// One data directory with the full collection, built once per run, and a
// store that has loaded it.
struct Fixture {
  Fixture() {
    store = std::make_unique<VectorIndexStore>(dir.path(), ManualWrites());
    VectorCollection collection;
    for (int i = 0; i < kItems; ++i) {
      const std::string id = "item-" + std::to_string(i);
      collection.Items[id] = {VectorRecord{id + ":0", 0, "Memory number " + std::to_string(i) + ".",
                                           bench::SeededVector(static_cast<uint64_t>(i)), "text-embedding-3-small", 1}};
    }
    store->SaveCollectionAsync(kCollection, collection, VectorIndexStore::DefaultTag);
    store->IsCollectionEmptyAsync(kCollection);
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
  const VectorIndexMemory memory = f.store->MeasureMemory(kCollection);
  state.counters["raw_vectors_MB"] = static_cast<double>(memory.raw_vector_bytes) / 1e6;
  state.counters["index_MB"] = static_cast<double>(memory.vector_bytes + memory.other_bytes) / 1e6;
  state.counters["memory_ratio"] =
      static_cast<double>(memory.vector_bytes + memory.other_bytes) / static_cast<double>(memory.raw_vector_bytes);
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->Iterations(20);

// 200 items change (the embedding is instant), then the one write that
// carries them all to the file; the time per item is the goal's figure.
void BM_UpsertBurst(benchmark::State& state) {
  Fixture& f = Shared();
  int round = 0;
  double best = 1e9;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
      f.store->UpsertAsync(f.embedder, kCollection, "item-" + std::to_string(i * 37),
                           "Edited memory, version " + std::to_string(round) + ".", {}, "text-embedding-3-small", 1);
    }
    f.store->Flush();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ++round;
  }
  state.counters["ms_per_upsert"] = best / kBurst;
  state.counters["ratio_to_goal"] = best / kBurst / kUpsertGoalMs;
}
BENCHMARK(BM_UpsertBurst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One change and its write: the whole file rewritten.
void BM_WriteAfterOneChange(benchmark::State& state) {
  Fixture& f = Shared();
  int round = 0;
  for (auto _ : state) {
    f.store->UpsertAsync(f.embedder, kCollection, "item-42", "Changed again, " + std::to_string(round++) + ".", {},
                         "text-embedding-3-small", 1);
    f.store->Flush();
  }
}
BENCHMARK(BM_WriteAfterOneChange)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The first use of a collection: reading and parsing its data file.
void BM_LoadCollection(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    VectorIndexStore fresh(f.dir.path(), ManualWrites());
    benchmark::DoNotOptimize(fresh.IsCollectionEmptyAsync(kCollection));
  }
}
BENCHMARK(BM_LoadCollection)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quelo

BENCHMARK_MAIN();
