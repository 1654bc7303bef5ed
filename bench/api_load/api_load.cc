// Concurrent writers through the HTTP API: 16 writers each upload 1,000
// notes (one connection per request, as the page makes them), then a mixed
// load of the same writers uploading and editing beside readers that list,
// search and open items. Reports, per phase, the operations, the answers
// that were not the expected status (errors; the first one's body is
// printed) and the throughput, and checks that every acknowledged upload
// is stored.
//
//   build/bench/api_load/api_load [uploads-per-writer] [mixed-uploads-per-writer]

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "bench/support/bench_support.h"
#include "capture/capture_service.h"
#include "http/loopback_server.h"
#include "recall/recall_engine.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "util/http_client.h"
#include "util/json.h"

namespace quelo {
namespace {

constexpr int kWriters = 16;
constexpr int kReaders = 8;
constexpr const char* kOwner = "load-user";
// The body puts two more dashes before this value, as multipart delimiters require; the header
// carries it as it stands.
constexpr const char* kBoundary = "----quelo-load-boundary";

// Vectors without a service, at once.
class InstantEmbedder : public TextEmbedder {
 public:
  // Returns one vector per text, in order, seeded by the text's length plus its position. Texts of
  // equal length at the same position therefore share a seed, and the load never waits for an
  // embedding service.
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(bench::SeededVector(texts[i].size() + i));
    return out;
  }
};

// Tallies of one phase, shared by its threads. The counters are atomic, while first_error is
// written under mu.
struct Counts {
  std::atomic<int64_t> operations{0};
  std::atomic<int64_t> errors{0};
  std::mutex mu;
  std::string first_error;

  void Note(long expected, const HttpResponse& response, const char* what) {
    ++operations;
    // An expected answer returns before the lock, so successful requests do not queue on the
    // mutex.
    if (response.status == expected) return;
    std::lock_guard lock(mu);
    // The increment happens under the lock, so only the thread that moves errors from 0 to 1
    // writes the message.
    if (errors++ == 0) first_error = fmt::format("{}: {} {}", what, response.status, response.body);
  }
  void Failed(const char* what, const std::exception& failure) {
    // A request that threw still counts as an operation, as one with a wrong status does.
    ++operations;
    std::lock_guard lock(mu);
    if (errors++ == 0) first_error = fmt::format("{}: {}", what, failure.what());
  }
};

// Runs the whole service in this process on a temporary directory and offers the client calls the
// threads make. Those calls are const and share no client: each thread passes its own.
class Load {
 public:
  Load() {
    AppServices::SetLogPath(dir_.path() + "/app.log");
    AppServices::SetDataDirectory(dir_.path());
    LocalDatabase::Initialize(dir_.path());
    AccountService::SetSession({kOwner, "load-session", std::nullopt, std::nullopt});
    auto settings = std::make_shared<AppSettings>();
    settings->UseHostedService = false;
    settings->ApiKey = "";
    CaptureOptions options;
    options.embedder = embedder_;
    capture_ = std::make_shared<CaptureService>(
        dir_.path(), [settings] { return std::shared_ptr<const AppSettings>(settings); }, options);
    capture_->SessionChanged(std::string(kOwner));
    // Aliasing pointers: this one and the two below point at parts of the capture service but
    // share ownership of the service itself, so it lives as long as any of them does.
    items_ = std::shared_ptr<MemoryItemRepository>(capture_, &capture_->Repository());
    auto index = std::shared_ptr<VectorIndexStore>(capture_, &capture_->VectorIndex());
    auto ai = std::shared_ptr<AiChatClient>(capture_, &capture_->Ai());
    LocalApiServer::Dependencies dependencies;
    dependencies.capture = capture_;
    dependencies.items = items_;
    dependencies.ai = ai;
    dependencies.recall = std::make_shared<RecallEngine>(items_, index, ai, embedder_);
    api_ = std::make_shared<LocalApiServer>(std::move(dependencies));
    http::LoopbackServerOptions server_options;
    // Both server callbacks hold their own pointer to the API object, so it stays alive for as
    // long as the server keeps them.
    server_options.head_check = [api = api_](const ApiRequest& request) { return api->PlanBody(request); };
    server_ = std::make_unique<http::LoopbackServer>(
        [api = api_](const ApiRequest& request, const CancellationToken& token) {
          return api->HandleRequest(request, token);
        },
        0, std::move(server_options));
    server_->Start();
    api_->SetBaseUrl(server_->BaseUrl());
  }
  // The server stops before the wait for background work; the other way round, a late request
  // could start new work after the wait.
  ~Load() {
    server_->Stop();
    capture_->WaitForBackgroundTasks();
    api_.reset();
    capture_.reset();
    AppServices::ClearServices();
    AppServices::SetLogPath("");
  }

  HttpRequest Request(std::string method, std::string path, std::string body = {},
                      std::string content_type = "application/json") const {
    HttpRequest request;
    request.method = std::move(method);
    // The path is appended as it is, and callers pass it without a leading slash.
    request.url = server_->BaseUrl() + path;
    request.headers = {{std::string(api::kTokenHeader), api_->AccessToken()}, {"Connection", "close"}};
    if (!body.empty()) request.headers.emplace_back("Content-Type", std::move(content_type));
    request.body = std::move(body);
    request.timeout = std::chrono::seconds(60);
    return request;
  }

  // One note through the upload route; its id, or empty on an error.
  std::string Upload(const HttpClient& client, Counts& counts, int writer, int i) const {
    // Writer and number make each note's text distinct, for example "Load note 3-17".
    const std::string body = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n"
        "Load note {1}-{2}: the garden budget, the invoice for Anna and the plan for the quarterly roadmap review.\r\n"
        "--{0}--\r\n",
        kBoundary, writer, i);
    try {
      const HttpResponse response = client.Send(Request("POST", "api/upload", body,
                                                        std::string("multipart/form-data; boundary=") + kBoundary));
      // The upload route answers 202 for a stored note, so even a 200 would count as an error
      // here.
      counts.Note(202, response, "upload");
      if (response.status != 202) return {};
      // An answer without an id gives an empty string, which callers treat like a failed upload.
      return json::Json::parse(response.body).value("id", std::string());
    } catch (const std::exception& failure) {
      counts.Failed("upload", failure);
      return {};
    }
  }

  void Edit(const HttpClient& client, Counts& counts, const std::string& id, int i) const {
    try {
      const std::string body = json::Json{{"title", fmt::format("Edited {}", i)}, {"content", "edited text"}}.dump();
      counts.Note(200, client.Send(Request("PUT", "api/items/" + id, body)), "edit");
    } catch (const std::exception& failure) {
      counts.Failed("edit", failure);
    }
  }

  void Read(const HttpClient& client, Counts& counts, int i, const std::string& id) const {
    try {
      // The caller's counter picks the kind of request: 3 lists, 4 searches, 5 opens an item.
      switch (i % 3) {
        case 0:
          counts.Note(200, client.Send(Request("GET", "api/items?limit=20")), "list");
          break;
        case 1:
          counts.Note(200,
                      client.Send(Request("POST", "api/search",
                                          json::Json{{"query", "garden budget"}, {"limit", 5}}.dump())),
                      "search");
          break;
        default:
          // Until a first id is known there is nothing to open, so this turn sends nothing and
          // counts nothing.
          if (!id.empty()) counts.Note(200, client.Send(Request("GET", "api/items/" + id)), "open");
          break;
      }
    } catch (const std::exception& failure) {
      counts.Failed("read", failure);
    }
  }

  // Asks the repository directly, so the final check does not depend on the HTTP answers it
  // verifies.
  int64_t Stored() const { return items_->CountItems(); }
  void Settle() const { capture_->WaitForBackgroundTasks(); }

 private:
  // Declared first and so destroyed last, after the server and the services that work in this
  // directory.
  bench::BenchDirectory dir_{"quelo-api-load"};
  std::shared_ptr<InstantEmbedder> embedder_ = std::make_shared<InstantEmbedder>();
  std::shared_ptr<CaptureService> capture_;
  std::shared_ptr<MemoryItemRepository> items_;
  std::shared_ptr<LocalApiServer> api_;
  std::unique_ptr<http::LoopbackServer> server_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Call it only after the phase's threads are joined, because first_error is read without the lock.
void Report(const char* phase, const Counts& counts, double seconds) {
  fmt::print("{}: {} operations, {} errors, {:.1f} s, {:.0f} operations/s\n", phase, counts.operations.load(),
             counts.errors.load(), seconds, static_cast<double>(counts.operations.load()) / seconds);
  if (counts.errors.load() > 0) fmt::print("  first error: {}\n", counts.first_error);
}

}  // namespace
}  // namespace quelo

int main(int argc, char** argv) {
  using namespace quelo;
  // Text that is not a number reads as 0, which makes the phase upload nothing.
  const int uploads = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int mixed_uploads = argc > 2 ? std::atoi(argv[2]) : 250;
  Load load;

  // Phase 1: writers only.
  Counts writes;
  auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      // The writer number is copied because the loop changes w while threads run; the rest is
      // captured by reference and outlives the join below.
      threads.emplace_back([&, w] {
        HttpClient client;
        for (int i = 0; i < uploads; ++i) load.Upload(client, writes, w, i);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  Report(fmt::format("{} writers x {} uploads", kWriters, uploads).c_str(), writes, Seconds(started));
  // Lets the first phase's background work finish outside both timings, so it does not slow the
  // mixed phase.
  load.Settle();

  // Phase 2: writers upload and edit what they uploaded while readers list,
  // search and open items.
  Counts mixed;
  std::atomic<bool> writing{true};
  std::mutex ids_mu;
  std::vector<std::string> ids;
  started = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> writers, readers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        HttpClient client;
        for (int i = 0; i < mixed_uploads; ++i) {
          // Numbering goes on where phase 1 ended, at 1000 by default, so no note text repeats.
          const std::string id = load.Upload(client, mixed, w, uploads + i);
          if (id.empty()) continue;
          load.Edit(client, mixed, id, i);
          // The id is published after the edit attempt, so readers do not open an item while its
          // writer is still editing it. The lock does not span a request.
          std::lock_guard lock(ids_mu);
          ids.push_back(id);
        }
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        HttpClient client;
        // Readers start at different counters, so they do not all send the same kind of request in
        // step.
        for (int i = r; writing; ++i) {
          std::string id;
          {
            std::lock_guard lock(ids_mu);
            // Copied under the lock, since a writer's push_back may move the strings.
            if (!ids.empty()) id = ids[static_cast<std::size_t>(i) % ids.size()];
          }
          load.Read(client, mixed, i, id);
        }
      });
    }
    for (auto& thread : writers) thread.join();
    // Cleared only once all writers are done, so readers run beside them to the end; each then
    // finishes its current request and leaves.
    writing = false;
    for (auto& thread : readers) thread.join();
  }
  Report(fmt::format("mixed: {} writers x {} uploads and edits, {} readers", kWriters, mixed_uploads, kReaders).c_str(),
         mixed, Seconds(started));
  load.Settle();

  // With the defaults this is 16 * (1000 + 250) = 20000. Edits change existing items and add
  // nothing.
  const int64_t expected = int64_t{kWriters} * (uploads + mixed_uploads);
  const int64_t stored = load.Stored();
  fmt::print("stored: {} of {} uploads\n", stored, expected);
  // Success needs both no error in either phase, reads and edits included, and a stored count that
  // matches exactly.
  return writes.errors.load() + mixed.errors.load() == 0 && stored == expected ? 0 : 1;
}
