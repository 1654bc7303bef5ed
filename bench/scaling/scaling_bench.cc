// Scaling: one data folder of N items (the recall benchmarks' generated
// corpus, owned by the default account, each item with one 1536-dimension
// vector in the account's collection), then, on that folder, in one run:
//
// - start-up: the quelo program started with --data-dir until it prints its
//   page address (best of 3 starts), wall-clock;
// - memory: the program's resident memory once its background load of the
//   collection has settled (no change for 3 s), and its peak (VmHWM);
// - first search: RecallEngine::SearchAsync in a new store right after the
//   collection's background load started (answered from the full-text side
//   while the load runs), and the time until the load is done;
// - steady search: the median of 15 searches with the cache cleared;
// - capture: 200 text notes through CaptureService::ImportFile until each is
//   analysed (local fallback) and indexed, and the index's changes on disk.
//
// Every figure is wall-clock time. Prints one JSON object on its last line
// (the harness bench/scaling/run makes the table). With --no-vectors the
// folder holds no vector file (measures that need one print null).
//
//   build/bench/scaling/scaling_bench <items> [--no-vectors]

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_service.h"
#include "bench/support/bench_support.h"
#include "capture/capture_service.h"
#include "recall/recall_engine.h"
#include "store/local_database.h"
#include "util/allocator.h"

namespace quelo {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string Json(std::optional<double> value) { return value ? fmt::format("{:.3f}", *value) : "null"; }

// A kB field of /proc/<pid>/status, in MB.
std::optional<double> StatusMb(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return std::nullopt;
}

struct ProgramRun {
  double ready_ms = -1;
  std::optional<double> settled_mb, peak_mb, settle_ms, stop_ms;
};

// Starts the program on the folder and times it to its address line; with
// `watch_memory`, samples its resident memory until it has not changed by
// more than 1 MB for 3 s (at most 10 minutes), then stops it with SIGTERM.
ProgramRun StartProgram(const std::string& folder, bool watch_memory) {
  bench::ChildProgram child = bench::StartUntilReady(QUELO_PROGRAM, folder);
  const pid_t pid = child.pid;
  const Clock::time_point start = child.started;
  ProgramRun run;
  if (child.ready_seconds >= 0) run.ready_ms = child.ready_seconds * 1e3;
  if (watch_memory && run.ready_ms >= 0) {
    double last = StatusMb(pid, "VmRSS").value_or(0);
    auto stable_since = Clock::now();
    while (MsSince(start) < 600000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double now = StatusMb(pid, "VmRSS").value_or(0);
      if (std::abs(now - last) > 1.0) {
        last = now;
        stable_since = Clock::now();
      } else if (MsSince(stable_since) >= 3000) {
        break;
      }
    }
    run.settle_ms = std::chrono::duration<double, std::milli>(stable_since - start).count();
    run.settled_mb = StatusMb(pid, "VmRSS");
    run.peak_mb = StatusMb(pid, "VmHWM");
  }
  const auto stop = Clock::now();
  bench::StopChild(child);
  run.stop_ms = MsSince(stop);
  if (run.ready_ms < 0) std::abort();  // the program did not start
  return run;
}

class InstantEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(bench::SeededVector(i + 17));
    return out;
  }
};

SettingsSource LocalOnly() {
  auto settings = std::make_shared<AppSettings>();
  settings->UseHostedService = false;
  settings->ApiKey = "";
  return [settings] { return std::shared_ptr<const AppSettings>(settings); };
}

int Run(int items, bool vectors) {
  bench::BenchDirectory dir{"quelo-scaling"};
  const std::string owner(AccountService::DefaultAccountId);
  LocalDatabase::Initialize(dir.path());

  // The folder: items, vectors (data file and marker), then one load in a
  // store of its own, which parses the data file and writes the snapshot the
  // program loads from, as after any first start.
  auto phase = Clock::now();
  {
    VectorCollection collection = bench::InsertRecallCorpus(owner, items);
    LocalDatabase::OpenConnection().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (vectors) {
      VectorIndexStore(dir.path()).SaveCollectionAsync(owner, collection, VectorIndexStore::DefaultTag);
    }
  }
  const double generate_ms = MsSince(phase);
  std::optional<double> first_load_ms;
  if (vectors) {
    phase = Clock::now();
    VectorIndexStore(dir.path()).WaitLoaded(owner, CancellationToken::None());
    first_load_ms = MsSince(phase);
  }
  fmt::print(stderr, "{} items: folder made in {:.1f} s\n", items, generate_ms / 1000);

  // Start-up and the program's memory.
  double ready_ms = 1e18;
  for (int i = 0; i < 3; ++i) ready_ms = std::min(ready_ms, StartProgram(dir.path(), false).ready_ms);
  const ProgramRun watched = StartProgram(dir.path(), true);
  fmt::print(stderr, "start-up {:.1f} ms, settled {:.0f} MB, peak {:.0f} MB\n", ready_ms,
             watched.settled_mb.value_or(0), watched.peak_mb.value_or(0));

  // Searches in process: the first one while the collection loads, then
  // steady ones.
  std::optional<double> first_search_ms, load_ms, steady_search_ms;
  bool first_loading = false;
  {
    auto repository = std::make_shared<MemoryItemRepository>();
    repository->SetScope(owner);
    auto index = std::make_shared<VectorIndexStore>(dir.path());
    auto embedder = std::make_shared<bench::DeterministicEmbedder>();
    RecallEngine engine(repository, index, bench::OfflineAiClient(), embedder);
    const auto start = Clock::now();
    index->StartLoading(owner);
    const auto response = engine.SearchAsync(std::string(bench::kRecallQuery), 5, CancellationToken::None());
    first_search_ms = MsSince(start);
    first_loading = response->SimilarityLoading;
    index->WaitLoaded(owner, CancellationToken::None());
    load_ms = MsSince(start);
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) {
      engine.ClearCache();
      const auto one = Clock::now();
      engine.SearchAsync(std::string(bench::kRecallQuery), 5, CancellationToken::None());
      times.push_back(MsSince(one));
    }
    std::sort(times.begin(), times.end());
    steady_search_ms = times[times.size() / 2];
  }
  fmt::print(stderr, "first search {:.1f} ms (loading: {}), load {:.1f} ms, steady search {:.2f} ms\n",
             *first_search_ms, first_loading, *load_ms, *steady_search_ms);

  // Capture of 200 notes into this folder.
  double capture_notes_per_s = 0;
  {
    CaptureOptions options;
    options.embedder = std::make_shared<InstantEmbedder>();
    CaptureService capture(dir.path(), LocalOnly(), options);
    constexpr int kNotes = 200;
    const auto start = Clock::now();
    for (int i = 0; i < kNotes; ++i) {
      std::optional<std::string> error;
      capture.ImportFile("Meeting note " + std::to_string(i) +
                             ". Talked about the garden project and the budget for next month.",
                         std::nullopt, error);
    }
    capture.WaitForBackgroundTasks();
    // The index's changes on disk, as the program's write delay puts them.
    capture.VectorIndex().Checkpoint(CaptureService::VectorCollection());
    capture_notes_per_s = kNotes / (MsSince(start) / 1000);
  }
  fmt::print(stderr, "capture {:.0f} notes/s\n", capture_notes_per_s);

  fmt::print(
      "{{\"items\": {}, \"vectors\": {}, \"generate_ms\": {:.0f}, \"first_load_ms\": {}, \"ready_ms\": {:.3f}, "
      "\"settle_ms\": {}, \"settled_mb\": {}, \"peak_mb\": {}, \"stop_ms\": {}, \"first_search_ms\": {}, "
      "\"first_search_loading\": {}, \"load_ms\": {}, \"steady_search_ms\": {}, \"capture_notes_per_s\": {:.1f}}}\n",
      items, vectors, generate_ms, Json(first_load_ms), ready_ms, Json(watched.settle_ms), Json(watched.settled_mb),
      Json(watched.peak_mb), Json(watched.stop_ms), Json(first_search_ms), first_loading, Json(load_ms),
      Json(steady_search_ms), capture_notes_per_s);
  return 0;
}

}  // namespace
}  // namespace quelo

int main(int argc, char** argv) {
  quelo::ConfigureAllocator();
  if (argc < 2) {
    fmt::print(stderr, "usage: scaling_bench <items> [--no-vectors]\n");
    return 2;
  }
  const int items = std::atoi(argv[1]);
  const bool vectors = !(argc > 2 && std::string(argv[2]) == "--no-vectors");
  return quelo::Run(items, vectors);
}
