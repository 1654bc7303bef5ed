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
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "api/loopback_server.h"
#include "engine/recall_engine.h"
#include "host/app_services.h"
#include "store/local_database.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace quelo {
namespace {

constexpr int kItems = 10000;
constexpr std::size_t kDimensions = 1536;  // the default embedding model's size
constexpr const char* kQuery = "quarterly roadmap review";
constexpr const char* kWords[] = {"garden", "meeting", "coffee", "invoice", "trip",   "family", "doctor",
                                  "recipe", "budget",  "launch", "draft",   "report", "gym",    "music"};
constexpr const char* kOwner = "bench-user";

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

struct Fixture {
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelo-search-http-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    directory = pattern;
    AppServices::SetLogPath(directory + "/app.log");
    LocalDatabase::Initialize(directory);
    AccountService::SetSession({kOwner, "bench-session", std::nullopt});

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> word(0, std::size(kWords) - 1);
    auto sentence = [&](int words) {
      std::string s;
      for (int i = 0; i < words; ++i) s += (i ? " " : "") + std::string(kWords[word(rng)]);
      return s;
    };
    repository = std::make_shared<MemoryItemRepository>();
    repository->SetScope(std::string(kOwner));
    VectorCollection collection;
    {
      auto db = LocalDatabase::OpenConnection();
      sql::Transaction tx(db);
      auto insert = db.Prepare(
          "INSERT INTO memory_items (id, title, content, summary, tags, keywords, time_hint, follow_up, file_name, "
          "media_path, content_type, status, content_kind, source_type, index_status, indexed_at, index_error, "
          "created_at, updated_at, source, source_ref, owner_id) VALUES (:id, :title, :content, :summary, :tags, "
          ":keywords, :time_hint, :follow_up, :file_name, :media_path, :content_type, :status, :content_kind, "
          ":source_type, :index_status, :indexed_at, :index_error, :created_at, :updated_at, :source, :source_ref, "
          ":owner_id)");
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
        item.OwnerId = std::string(kOwner);
        insert.Reset();
        MemoryItemRepository::BindItemParameters(insert, item);
        insert.Run();
        collection.Items[item.Id] = {VectorRecord{item.Id + ":0", 0, item.Title + ".", VectorFor(i),
                                                  "text-embedding-3-small", 1}};
      }
      tx.Commit();
    }
    index = std::make_shared<VectorIndexStore>(directory);
    index->SaveCollectionAsync(kOwner, collection, VectorIndexStore::DefaultTag);
    auto settings = std::make_shared<AppSettings>();
    settings->UseHostedService = false;
    settings->ApiKey = "";  // no AI answer: the figures are recall's and the route's own work
    auto ai = std::make_shared<AiChatClient>([settings] { return std::shared_ptr<const AppSettings>(settings); });
    engine = std::make_shared<RecallEngine>(repository, index, ai, embedder);

    LocalApiServer::Dependencies dependencies;
    dependencies.recall = engine;
    dependencies.items = repository;
    dependencies.ai = ai;
    api = std::make_shared<LocalApiServer>(std::move(dependencies));
    server = std::make_unique<LoopbackServer>(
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
  ~Fixture() {
    server->Stop();
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
  }

  std::size_t SearchOverHttp() {
    const HttpResponse response = client.Send(request);
    if (response.status != 200) std::abort();
    return response.body.size();
  }
  std::size_t SearchInProcess() {
    return engine->SearchAsync(std::string(kQuery), 5, CancellationToken::None())->Items.size();
  }

  std::string directory;
  std::shared_ptr<DeterministicEmbedder> embedder = std::make_shared<DeterministicEmbedder>();
  std::shared_ptr<MemoryItemRepository> repository;
  std::shared_ptr<VectorIndexStore> index;
  std::shared_ptr<RecallEngine> engine;
  std::shared_ptr<LocalApiServer> api;
  std::unique_ptr<LoopbackServer> server;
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

BENCHMARK_MAIN();
