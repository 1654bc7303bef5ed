// Vector index: search, a burst of upserts with its journal sync and fold,
// the first load of the data file, and the memory a loaded collection
// holds, for 10,000 items with 1536-dimension vectors. Embeddings come from
// a deterministic in-process embedder, so the figures are the index's own
// cost.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "vectors/vector_index_store.h"

namespace quelo {
namespace {

// QUELO_BENCH_VECTOR_ITEMS changes the count (a 100,000-item run takes
// minutes to set up).
const int kItems = std::getenv("QUELO_BENCH_VECTOR_ITEMS") ? std::atoi(std::getenv("QUELO_BENCH_VECTOR_ITEMS")) : 10000;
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
    collection = {};
    store->IsCollectionEmptyAsync(kCollection);  // also builds the snapshot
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

// 200 items change (the embedding is instant), each appended to the
// journal, then the Checkpoint that fsyncs them and stamps the time (what
// the background write does at most every write_delay). Then one fold of
// the collection (data file and snapshot written whole, journal emptied),
// which comes once the journal holds a quarter of the data file: its time
// spread over the upserts that fill that quarter is the rest of an
// upsert's amortised cost. The goal's figure is `amortised_ms_per_upsert`.
void BM_UpsertBurst(benchmark::State& state) {
  Fixture& f = Shared();
  f.store->Flush();
  const std::string journal = f.store->GetJournalPath(kCollection);
  int round = 0;
  double best = 1e9;
  double journal_bytes = 0;
  for (auto _ : state) {
    const auto journal_before = std::filesystem::exists(journal) ? std::filesystem::file_size(journal) : 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
      f.store->UpsertAsync(f.embedder, kCollection, "item-" + std::to_string(i * 37),
                           "Edited memory, version " + std::to_string(round) + ".", {}, "text-embedding-3-small", 1);
    }
    f.store->Checkpoint(kCollection);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    journal_bytes = static_cast<double>(std::filesystem::file_size(journal) - journal_before) / kBurst;
    ++round;
  }
  const auto fold_start = std::chrono::steady_clock::now();
  f.store->Flush();
  const double fold_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - fold_start).count();
  const double data_bytes = static_cast<double>(std::filesystem::file_size(f.store->GetCollectionPath(kCollection)));
  const double upserts_per_fold =
      std::max(static_cast<double>(VectorIndexOptions().journal_fold_bytes), data_bytes / 4) / journal_bytes;
  const double amortised = best / kBurst + fold_ms / upserts_per_fold;
  state.counters["ms_per_upsert_with_sync"] = best / kBurst;
  state.counters["journal_bytes_per_upsert"] = journal_bytes;
  state.counters["fold_ms"] = fold_ms;
  state.counters["upserts_per_fold"] = upserts_per_fold;
  state.counters["amortised_ms_per_upsert"] = amortised;
  state.counters["ratio_to_goal"] = amortised / kUpsertGoalMs;
}
BENCHMARK(BM_UpsertBurst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same 200 upserts with the collection rewritten whole after them, as
// every write did before the journal (the floor this design is measured
// against).
void BM_UpsertBurstRewritingTheFile(benchmark::State& state) {
  Fixture& f = Shared();
  int round = 0;
  double best = 1e9;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
      f.store->UpsertAsync(f.embedder, kCollection, "item-" + std::to_string(i * 41),
                           "Rewritten memory, version " + std::to_string(round) + ".", {}, "text-embedding-3-small", 1);
    }
    f.store->Flush();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ++round;
  }
  state.counters["ms_per_upsert"] = best / kBurst;
}
BENCHMARK(BM_UpsertBurstRewritingTheFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Resident memory now and its peak since the last ResetPeak, in bytes
// (/proc/self/status).
std::size_t StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The floor of a load: the bytes the load reads (the snapshot when it is
// used, else the data file) read whole with plain read() calls into
// memory this process never touched, as a load's rows are. Run in a new
// process (--time-read), like the load (--time-load), so neither reuses
// memory an earlier round freed.
double ReadFileMs(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const std::size_t size = fd >= 0 ? static_cast<std::size_t>(std::filesystem::file_size(path)) : 0;
  std::unique_ptr<char[]> buffer(new char[size + 1]);
  std::size_t total = 0;
  for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer.get() + total, size + 1 - total)) > 0;) {
    total += static_cast<std::size_t>(got);
  }
  if (fd >= 0) ::close(fd);
  benchmark::DoNotOptimize(buffer.get());
  benchmark::DoNotOptimize(total);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double LoadMs(const std::string& directory) {
  const auto start = std::chrono::steady_clock::now();
  VectorIndexStore store(directory, ManualWrites());
  store.WaitLoaded(kCollection, {});
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// This program run again with the arguments; the `count` numbers it
// prints, or none when it fails.
std::vector<double> RunChild(const std::string& arguments, std::size_t count = 1) {
  const std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() + "' " + arguments;
  FILE* child = ::popen(command.c_str(), "r");
  std::vector<double> values(count);
  for (double& value : values) {
    if (child == nullptr || std::fscanf(child, "%lf", &value) != 1) values.clear();
    if (values.empty()) break;
  }
  if (child != nullptr) ::pclose(child);
  return values;
}

// The first use of a collection by a new process, with the snapshot
// beside the data file (range 1) or without it (range 0: the JSON file is
// parsed and the snapshot rebuilt, which the next round then removes
// again). Each round times the load and the floor's read() of the same
// bytes, each in a new process, the page cache warm for both; the figures
// are each one's best of the rounds.
void BM_LoadCollection(benchmark::State& state) {
  Fixture& f = Shared();
  const bool snapshot = state.range(0) == 1;
  const std::string read_path =
      snapshot ? f.store->GetSnapshotPath(kCollection) : f.store->GetCollectionPath(kCollection);
  double best_load = 1e18, best_read = 1e18;
  for (auto _ : state) {
    if (!snapshot) std::filesystem::remove(f.store->GetSnapshotPath(kCollection));
    ReadFileMs(read_path);  // the page cache warm
    const std::vector<double> read = RunChild("--time-read '" + read_path + "'");
    const std::vector<double> load = RunChild("--time-load '" + f.dir.path() + "'");
    if (read.empty() || load.empty()) {
      state.SkipWithError("the timing process failed");
      break;
    }
    best_read = std::min(best_read, read[0]);
    best_load = std::min(best_load, load[0]);
  }
  // Leaves the snapshot in place for later runs.
  VectorIndexStore(f.dir.path(), ManualWrites()).WaitLoaded(kCollection, {});
  state.counters["load_ms"] = best_load;
  state.counters["read_same_bytes_ms"] = best_read;
  state.counters["load_over_read"] = best_load / best_read;
  state.counters["bytes_read_MB"] = static_cast<double>(std::filesystem::file_size(read_path)) / 1e6;
}
BENCHMARK(BM_LoadCollection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The memory of one load, measured in a new process (this program run
// with --measure-load), where no freed memory of earlier rounds hides it:
// the peak resident growth during the load against the growth once
// loaded.
void BM_LoadMemory(benchmark::State& state) {
  Fixture& f = Shared();
  const bool snapshot = state.range(0) == 1;
  double peak_mb = 0, settled_mb = 0;
  for (auto _ : state) {
    if (!snapshot) std::filesystem::remove(f.store->GetSnapshotPath(kCollection));
    const std::vector<double> measured = RunChild("--measure-load '" + f.dir.path() + "'", 2);
    if (measured.empty()) {
      state.SkipWithError("the measuring process failed");
      break;
    }
    peak_mb = measured[0];
    settled_mb = measured[1];
  }
  state.counters["peak_MB"] = peak_mb;
  state.counters["settled_MB"] = settled_mb;
  state.counters["peak_over_settled"] = settled_mb > 0 ? peak_mb / settled_mb : 0;
}
BENCHMARK(BM_LoadMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The measuring process: loads the collection once, prints the peak and
// settled resident growth in MB.
int MeasureLoad(const std::string& directory) {
  const std::size_t before = StatusKb("VmRSS");
  ResetPeak();
  VectorIndexStore store(directory, ManualWrites());
  store.WaitLoaded(kCollection, {});
  const std::size_t peak = StatusKb("VmHWM");
  const std::size_t settled = StatusKb("VmRSS");
  std::printf("%f %f\n", static_cast<double>(peak - before) / 1e6, static_cast<double>(settled - before) / 1e6);
  return 0;
}

// The memory a huge note's indexing takes, in a new process
// (--measure-note): a note of QUELO_BENCH_NOTE_MIB MiB (60 unless set) of
// short sentences upserted into an empty collection with a small
// embedder, the peak resident growth during the upsert against the note's
// size (the note itself included: it is what the caller holds).
void BM_HugeNoteUpsert(benchmark::State& state) {
  double note_mb = 0, peak_mb = 0;
  for (auto _ : state) {
    bench::BenchDirectory dir{"quelo-vector-note"};
    const std::vector<double> measured = RunChild("--measure-note '" + dir.path() + "'", 2);
    if (measured.empty()) {
      state.SkipWithError("the measuring process failed");
      break;
    }
    note_mb = measured[0];
    peak_mb = measured[1];
  }
  state.counters["note_MB"] = note_mb;
  state.counters["peak_MB"] = peak_mb;
  state.counters["peak_over_note"] = note_mb > 0 ? peak_mb / note_mb : 0;
}
BENCHMARK(BM_HugeNoteUpsert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Three floats per chunk: the vectors' memory is not the measure here.
class SmallEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0.5f, 0.25f});
  }
};

int MeasureNote(const std::string& directory) {
  const char* mib = std::getenv("QUELO_BENCH_NOTE_MIB");
  const std::size_t bytes = (mib ? std::strtoull(mib, nullptr, 10) : 60) << 20;
  VectorIndexStore store(directory, ManualWrites());
  store.IsCollectionEmptyAsync(kCollection);
  std::string note;
  note.reserve(bytes);
  for (uint64_t i = 0; note.size() < bytes; ++i) note += "Sentence number " + std::to_string(i) + " of the note. ";
  SmallEmbedder embedder;
  const std::size_t before = StatusKb("VmRSS");
  ResetPeak();
  store.UpsertAsync(embedder, kCollection, "huge", note, {}, "m", 1);
  const std::size_t peak = StatusKb("VmHWM");
  std::printf("%f %f\n", static_cast<double>(note.size()) / 1e6,
              static_cast<double>(peak - before + note.size()) / 1e6);
  return 0;
}

// A search while the collection loads answers at once: the time until the
// search returns against the whole load's time.
void BM_SearchDuringLoad(benchmark::State& state) {
  Fixture& f = Shared();
  double search_ms = 0, load_ms = 0;
  for (auto _ : state) {
    VectorIndexOptions options = ManualWrites();
    options.inline_load_bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    VectorIndexStore fresh(f.dir.path(), options);
    bool loading = false;
    auto hits = fresh.SearchAsync(f.embedder, kCollection, std::string("what did I note about the garden"), 40, {},
                                  &loading);
    benchmark::DoNotOptimize(hits);
    search_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    fresh.WaitLoaded(kCollection, {});
    load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["answered_loading"] = loading ? 1 : 0;
  }
  state.counters["search_ms"] = search_ms;
  state.counters["load_ms"] = load_ms;
}
BENCHMARK(BM_SearchDuringLoad)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A stop during a load: the time Stop takes, the cancelled load's memory
// freed. Range 0 stops 20 ms after the load of the JSON file began, inside
// the parse of the file's first part, before an item is in memory (a
// parse that reads the whole document first could stop only after that);
// range 1 once a quarter of the items are in memory; range 2 loads the
// snapshot and stops once every item's rows are reserved, while the
// floats are being read into them. `items_at_stop`: the items the load
// had put in memory when Stop was called.
void BM_StopDuringLoad(benchmark::State& state) {
  Fixture& f = Shared();
  const bool early = state.range(0) == 0;
  const bool from_snapshot = state.range(0) == 2;
  double stop_ms = 0;
  int items_at_stop = 0;
  for (auto _ : state) {
    if (!from_snapshot) std::filesystem::remove(f.store->GetSnapshotPath(kCollection));
    std::atomic<int> items{0};
    VectorIndexOptions options = ManualWrites();
    options.load_progress = [&](const CancellationToken&) { ++items; };
    VectorIndexStore fresh(f.dir.path(), options);
    fresh.StartLoading(kCollection);
    if (early) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      const int goal = from_snapshot ? kItems : kItems / 4;
      while (items < goal) std::this_thread::yield();
    }
    items_at_stop = items;
    const auto start = std::chrono::steady_clock::now();
    fresh.Stop();
    stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["stop_ms"] = stop_ms;
  state.counters["items_at_stop"] = items_at_stop;
  // Leaves the snapshot in place for later runs.
  VectorIndexStore(f.dir.path(), ManualWrites()).WaitLoaded(kCollection, {});
}
BENCHMARK(BM_StopDuringLoad)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quelo

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--measure-load") return quelo::MeasureLoad(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--measure-note") return quelo::MeasureNote(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--time-read") return std::printf("%f\n", quelo::ReadFileMs(argv[2])) < 0;
  if (argc == 3 && std::string(argv[1]) == "--time-load") return std::printf("%f\n", quelo::LoadMs(argv[2])) < 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
