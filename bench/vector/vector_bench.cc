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

#include "engine/vector_index_store.h"

namespace quelo {
namespace {

constexpr int kItems = 10000;
constexpr std::size_t kDimensions = 1536;
constexpr const char* kCollection = "bench";

std::vector<float> VectorFor(uint64_t seed) {
  std::vector<float> v(kDimensions);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& f : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    f = static_cast<float>(static_cast<int64_t>(x % 20001) - 10000) / 10000.0f;
  }
  return v;
}

class DeterministicEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) out.push_back(VectorFor(std::hash<std::string>{}(t)));
    return out;
  }
};

// One data directory with the full collection, built once per run.
struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/quelo-vector-bench-XXXXXX";
    directory = ::mkdtemp(pattern);
    store = std::make_unique<VectorIndexStore>(directory);
    VectorCollection collection;
    for (int i = 0; i < kItems; ++i) {
      const std::string id = "item-" + std::to_string(i);
      collection.Items[id] = {VectorRecord{id + ":0", 0, "Memory number " + std::to_string(i) + ".",
                                           VectorFor(static_cast<uint64_t>(i)), "text-embedding-3-small", 1}};
    }
    store->SaveCollectionAsync(kCollection, collection, VectorIndexStore::DefaultTag);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
  }
  std::string directory;
  std::unique_ptr<VectorIndexStore> store;
  DeterministicEmbedder embedder;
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
