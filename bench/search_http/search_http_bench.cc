// The search route over HTTP at 10,000 items beside the recall engine
// called in-process, in one run: the same query, the same engine, once
// through the loopback server, the access checks, the route handler and
// the JSON answer (a real HTTP client on 127.0.0.1, one connection per
// request as the page makes them), once as a direct SearchAsync call. Each
// pair reports the ratio HTTP / in-process, for a full search (cache
// cleared every round) and for a cached answer (where the route's own
// cost is most of the time).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "bench/support/bench_support.h"
#include "http/loopback_server.h"
#include "recall/recall_engine.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "util/allocator.h"
#include "util/http_client.h"
#include "util/json.h"

namespace quelo {
namespace {

constexpr int kItems = 10000;
constexpr const char* kQuery = bench::kRecallQuery;
constexpr const char* kOwner = "bench-user";

struct Fixture {
  Fixture() {
    const std::string& directory = dir.path();
    AppServices::SetLogPath(directory + "/app.log");
    LocalDatabase::Initialize(directory);
    AccountService::SetSession({kOwner, "bench-session", std::nullopt, std::nullopt});

    const VectorCollection collection = bench::InsertRecallCorpus(kOwner, kItems);
    repository = std::make_shared<MemoryItemRepository>();
    repository->SetScope(std::string(kOwner));
    index = std::make_shared<VectorIndexStore>(directory);
    index->SaveCollectionAsync(kOwner, collection, VectorIndexStore::DefaultTag);
    index->WaitLoaded(kOwner, {});  // the app loads it in the background after start-up
    auto ai = bench::OfflineAiClient();  // the figures are recall's and the route's own work
    engine = std::make_shared<RecallEngine>(repository, index, ai, embedder);

    LocalApiServer::Dependencies dependencies;
    dependencies.recall = engine;
    dependencies.items = repository;
    dependencies.ai = ai;
    api = std::make_shared<LocalApiServer>(std::move(dependencies));
    server = std::make_unique<http::LoopbackServer>(
        [this](const ApiRequest& request, const CancellationToken& token) { return api->HandleRequest(request, token); },
        0);
    server->Start();
    api->SetBaseUrl(server->BaseUrl());
    request.method = "POST";
    request.url = server->BaseUrl() + "api/search";
    request.headers = {{std::string(api::kTokenHeader), api->AccessToken()},
                       {"Content-Type", "application/json"},
                       {"Connection", "close"}};
    request.body = json::Json({{"query", kQuery}, {"limit", 5}}).dump();
  }
  ~Fixture() { server->Stop(); }

  std::size_t SearchOverHttp() {
    const HttpResponse response = client.Send(request);
    if (response.status != 200) std::abort();
    return response.body.size();
  }
  std::size_t SearchInProcess() {
    return engine->SearchAsync(std::string(kQuery), 5, CancellationToken::None())->Items.size();
  }

  bench::BenchDirectory dir{"quelo-search-http-bench"};
  std::shared_ptr<bench::DeterministicEmbedder> embedder = std::make_shared<bench::DeterministicEmbedder>();
  std::shared_ptr<MemoryItemRepository> repository;
  std::shared_ptr<VectorIndexStore> index;
  std::shared_ptr<RecallEngine> engine;
  std::shared_ptr<LocalApiServer> api;
  std::unique_ptr<http::LoopbackServer> server;
  HttpClient client;
  HttpRequest request;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Best round of each side, alternating so drift hits both alike.
template <typename Http, typename Direct>
void Compare(benchmark::State& state, Http&& http, Direct&& direct) {
  double best_http = 1e9;
  double best_direct = 1e9;
  auto time = [](auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    best_http = std::min(best_http, time(http));
    best_direct = std::min(best_direct, time(direct));
  }
  state.counters["http_ms"] = best_http * 1e3;
  state.counters["direct_ms"] = best_direct * 1e3;
  state.counters["ratio"] = best_http / best_direct;
}

// The first 40 searches after start-up, alternating HTTP and in-process
// (cache cleared each time): the server's request threads are new, so this
// is where the allocator setup shows. Registered first; sums of each side.
void BM_FirstSearches_HttpVsInProcess(benchmark::State& state) {
  Fixture& f = Shared();
  double http = 0, direct = 0;
  auto time = [](auto&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i) {
      http += time([&f] {
        f.engine->ClearCache();
        benchmark::DoNotOptimize(f.SearchOverHttp());
      });
      direct += time([&f] {
        f.engine->ClearCache();
        benchmark::DoNotOptimize(f.SearchInProcess());
      });
    }
  }
  state.counters["http_ms"] = http * 1e3 / 40;
  state.counters["direct_ms"] = direct * 1e3 / 40;
  state.counters["ratio"] = http / direct;
}
BENCHMARK(BM_FirstSearches_HttpVsInProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FullSearch_HttpVsInProcess(benchmark::State& state) {
  Fixture& f = Shared();
  Compare(
      state,
      [&f] {
        f.engine->ClearCache();
        benchmark::DoNotOptimize(f.SearchOverHttp());
      },
      [&f] {
        f.engine->ClearCache();
        benchmark::DoNotOptimize(f.SearchInProcess());
      });
}
BENCHMARK(BM_FullSearch_HttpVsInProcess)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CachedSearch_HttpVsInProcess(benchmark::State& state) {
  Fixture& f = Shared();
  f.SearchInProcess();  // fills the cache
  Compare(
      state, [&f] { benchmark::DoNotOptimize(f.SearchOverHttp()); },
      [&f] { benchmark::DoNotOptimize(f.SearchInProcess()); });
}
BENCHMARK(BM_CachedSearch_HttpVsInProcess)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace
}  // namespace quelo

// The program's allocator setup (QUELO_BENCH_DEFAULT_ALLOCATOR=1 leaves
// glibc's, e.g. to compare GLIBC_TUNABLES=glibc.malloc.arena_max=N).
int main(int argc, char** argv) {
  if (!std::getenv("QUELO_BENCH_DEFAULT_ALLOCATOR")) quelo::ConfigureAllocator();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
