// Capture through the HTTP API beside a plain SQLite insert of the same
// rows, in one run. Each round, in a fresh data folder each side:
//
// - plain insert: one thread, one connection of the store (same pragmas,
//   same triggers: full text, change order, review bookkeeping), one
//   prepared INSERT reused, one transaction per row; rows/s.
// - HTTP: the program's stack (loopback server with the API's head check,
//   access checks, upload route, capture service with the local analysis
//   and an instant embedder) and many clients, each sending text notes as
//   the page does: a multipart form, one connection per request. A 202
//   means the item is stored and found by the full-text search. Captures/s
//   until the last 202 (`http_per_s`), and until every capture's
//   background analysis and indexing has finished as well (`drained_per_s`).
//
// `ratio` = http_per_s / plain_rows_per_s (best round of each side; the
// sides alternate so drift hits both alike); `ratio_drained` the same for
// drained_per_s.
//
//   build/bench/capture_http/capture_http_bench
//   QUELO_BENCH_CAPTURES=20000 ... (captures per round; default 2,000)
//   QUELO_BENCH_CLIENTS=32 ...    (clients at once; default 16)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "bench/support/bench_support.h"
#include "capture/capture_service.h"
#include "capture/capture_texts.h"
#include "http/loopback_server.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "util/allocator.h"

namespace quelo {
namespace {

constexpr const char* kOwner = "bench-user";
constexpr const char* kBoundary = "----QueloBenchBoundary7MA4YWxkTrZu0gW";

int EnvOr(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

const int kCaptures = EnvOr("QUELO_BENCH_CAPTURES", 2000);
const int kClients = EnvOr("QUELO_BENCH_CLIENTS", 16);

std::string NoteText(int i) {
  return "Meeting note " + std::to_string(i) +
         ". Talked about the garden project and the budget for next month; remind me to call Anna about the "
         "invoice.";
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class InstantEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(64, 0.25f));
  }
};

SettingsSource LocalOnly() {
  auto settings = std::make_shared<AppSettings>();
  settings->UseHostedService = false;
  settings->ApiKey = "";
  return [settings] { return std::shared_ptr<const AppSettings>(settings); };
}

// Rows as a text capture stores them without an AI service (the local
// analysis and its reason; the index state follows in the background), in
// a fresh data folder. Rows per second.
double PlainInsert(int count) {
  bench::BenchDirectory dir("quelo-capture-http-plain");
  LocalDatabase::Initialize(dir.path());
  const double rate = bench::InsertNoteRows(0, count, kOwner, NoteText, [](MemoryItem& item) {
    item = CaptureService::WithLocalAnalysis(item);
    item.IndexError = std::string(capture_texts::kNoAiServiceReason);
  });
  LocalDatabase::CloseIdleConnections();
  return rate;
}

// The program's stack on a fresh data folder.
struct Stack {
  Stack() {
    AppServices::SetLogPath(dir.path() + "/app.log");
    LocalDatabase::Initialize(dir.path());
    AccountService::SetSession({kOwner, "bench-session", std::nullopt, std::nullopt});
    CaptureOptions options;
    options.embedder = std::make_shared<InstantEmbedder>();
    capture = std::make_shared<CaptureService>(dir.path(), LocalOnly(), options);
    capture->Repository().SetScope(std::string(kOwner));
    capture->SyncState().SetScope(std::string(kOwner));
    LocalApiServer::Dependencies dependencies;
    dependencies.capture = capture;
    dependencies.items = std::shared_ptr<MemoryItemRepository>(capture, &capture->Repository());
    dependencies.ai = std::shared_ptr<AiChatClient>(capture, &capture->Ai());
    api = std::make_shared<LocalApiServer>(std::move(dependencies));
    http::LoopbackServerOptions server_options;
    server_options.head_check = [api = api](const ApiRequest& request) { return api->PlanBody(request); };
    server = std::make_unique<http::LoopbackServer>(
        [api = api](const ApiRequest& request, const CancellationToken& token) {
          return api->HandleRequest(request, token);
        },
        0, std::move(server_options));
    server->Start();
    api->SetBaseUrl(server->BaseUrl());
  }
  ~Stack() {
    server->Stop();
    capture->WaitForBackgroundTasks();
    api.reset();
    capture.reset();
    LocalDatabase::CloseIdleConnections();
  }

  // A text note as the page sends it.
  std::string UploadRequest(int i) const {
    const std::string body = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n" + NoteText(i) +
                             "\r\n--" + kBoundary + "--\r\n";
    const std::string host = "127.0.0.1:" + std::to_string(server->Port());
    return "POST /api/upload HTTP/1.1\r\nHost: " + host + "\r\n" + std::string(api::kTokenHeader) + ": " +
           api->AccessToken() + "\r\nOrigin: http://" + host + "\r\nReferer: http://" + host +
           "/\r\nAccept: application/json\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  bench::BenchDirectory dir{"quelo-capture-http"};
  std::shared_ptr<CaptureService> capture;
  std::shared_ptr<LocalApiServer> api;
  std::unique_ptr<http::LoopbackServer> server;
};

struct HttpRound {
  double per_second = 0;
  double drained_per_second = 0;
  int failures = 0;
};

HttpRound CaptureOverHttp(int count, int clients) {
  Stack stack;
  std::vector<std::string> requests;
  requests.reserve(count);
  for (int i = 0; i < count; ++i) requests.push_back(stack.UploadRequest(i));
  const int port = stack.server->Port();
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        if (bench::SendOnce(port, requests[i]).status != 202) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  HttpRound round;
  round.per_second = count / Seconds(start);
  stack.capture->WaitForBackgroundTasks();
  stack.capture->VectorIndex().Flush();
  round.drained_per_second = count / Seconds(start);
  round.failures = failures;
  return round;
}

void BM_CaptureOverHttp_VsPlainInsert(benchmark::State& state) {
  double best_plain = 0, best_http = 0, best_drained = 0;
  int failures = 0;
  for (auto _ : state) {
    best_plain = std::max(best_plain, PlainInsert(kCaptures));
    const HttpRound round = CaptureOverHttp(kCaptures, kClients);
    best_http = std::max(best_http, round.per_second);
    best_drained = std::max(best_drained, round.drained_per_second);
    failures += round.failures;
  }
  state.counters["captures"] = kCaptures;
  state.counters["clients"] = kClients;
  state.counters["plain_rows_per_s"] = best_plain;
  state.counters["http_per_s"] = best_http;
  state.counters["drained_per_s"] = best_drained;
  state.counters["ratio"] = best_http / best_plain;
  state.counters["ratio_drained"] = best_drained / best_plain;
  state.counters["failures"] = failures;
}
BENCHMARK(BM_CaptureOverHttp_VsPlainInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quelo

int main(int argc, char** argv) {
  quelo::ConfigureAllocator();  // as the program does
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
