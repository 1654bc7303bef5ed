// Capture throughput: text notes through the whole capture pipeline (store,
// local fallback analysis, indexing with an instant embedder, the index's
// coalesced writes) beside a plain insert of the same rows, in one run;
// BM_CaptureTextNotes reports pipeline notes/s over plain rows/s (the plain
// insert runs first) and over the store's writes of a capture alone
// (BM_StoreWritesOfACapture, which runs second and reports its own ratio).
//
//   build/bench/capture/capture_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/bench_support.h"
#include "capture/capture_service.h"
#include "capture/item_text.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "util/crypto.h"

namespace quelo {
namespace {

constexpr int kBatch = 200;

class InstantEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(64, 0.25f));
  }
};

std::string NoteText(int i) {
  return "Meeting note " + std::to_string(i) +
         ". Talked about the garden project and the budget for next month; remind me to call Anna about the "
         "invoice.";
}

// A fresh data directory with its database; removed at the end.
class BenchDir {
 public:
  BenchDir() { LocalDatabase::Initialize(dir_.path()); }
  const std::string& path() const { return dir_.path(); }

 private:
  bench::BenchDirectory dir_{"quelo-capture-bench"};
};

SettingsSource LocalOnly() {
  auto settings = std::make_shared<AppSettings>();
  settings->UseHostedService = false;
  settings->ApiKey = "";
  return [settings] { return std::shared_ptr<const AppSettings>(settings); };
}

// A note's row as an import stores it.
MemoryItem NewNote(int i) {
  MemoryItem item;
  item.Id = crypto::NewGuid();
  item.Title = std::string(CaptureService::NewItemTitle);
  item.Content = NoteText(i);
  item.CreatedAt = item.UpdatedAt = LocalDatabase::UtcNow();
  return item;
}

// Notes written straight through the repository on this thread: each row
// inserted, then, with_analysis, its local analysis written with its index
// state as the pipeline writes it. Notes per second.
double WriteNotes(benchmark::State& state, bool with_analysis) {
  BenchDir dir;
  MemoryItemRepository repository;
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      MemoryItem item = NewNote(n++);
      repository.Save(item);
      if (!with_analysis) continue;
      const AnalysisResult analysis = item_text::BuildFallbackAnalysis(item.Content, std::nullopt);
      MemoryItem analysed = item;
      analysed.Title = analysis.Title;
      analysed.Summary = analysis.Summary;
      analysed.Tags = analysis.Tags;
      analysed.Keywords = analysis.Keywords;
      repository.UpdateAnalysisIfUnchanged(analysed, item.UpdatedAt,
                                           MemoryItemRepository::IndexState{CaptureService::IndexStatusOk, {}});
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double g_plain_rows_per_second = 0;

// The same rows written straight through the repository.
void BM_PlainInsert(benchmark::State& state) { g_plain_rows_per_second = WriteNotes(state, false); }
BENCHMARK(BM_PlainInsert)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

double g_store_floor_notes_per_second = 0;

// The store's part of a capture alone, on one thread. Each of its two
// writes changes the full-text index and all writes take the database's
// one write lock, so this bounds the pipeline.
void BM_StoreWritesOfACapture(benchmark::State& state) {
  g_store_floor_notes_per_second = WriteNotes(state, true);
  state.counters["notes_per_s"] = g_store_floor_notes_per_second;
  if (g_plain_rows_per_second > 0) {
    state.counters["ratio"] = g_store_floor_notes_per_second / g_plain_rows_per_second;
  }
}
BENCHMARK(BM_StoreWritesOfACapture)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Imports a batch of text notes and waits until every note is analysed
// and indexed, then until the index has written them.
void BM_CaptureTextNotes(benchmark::State& state) {
  BenchDir dir;
  CaptureOptions options;
  options.embedder = std::make_shared<InstantEmbedder>();
  CaptureService capture(dir.path(), LocalOnly(), options);
  int n = 0;
  const uint64_t opens_before = LocalDatabase::OpenCount();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      std::optional<std::string> error;
      auto item = capture.ImportFile(NoteText(n++), std::nullopt, error);
      benchmark::DoNotOptimize(item);
    }
    capture.WaitForBackgroundTasks();
    capture.VectorIndex().Flush();
  }
  const double notes_per_second = n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["notes_per_s"] = notes_per_second;
  // Connections opened (each reads the schema): the pool should keep this
  // near the number of threads that use the database at once.
  state.counters["db_opens"] = static_cast<double>(LocalDatabase::OpenCount() - opens_before);
  state.counters["plain_rows_per_s"] = g_plain_rows_per_second;
  if (g_plain_rows_per_second > 0) state.counters["ratio"] = notes_per_second / g_plain_rows_per_second;
  // How close the pipeline comes to its store's part alone.
  if (g_store_floor_notes_per_second > 0) {
    state.counters["of_store_floor"] = notes_per_second / g_store_floor_notes_per_second;
  }
}
BENCHMARK(BM_CaptureTextNotes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace quelo

BENCHMARK_MAIN();
