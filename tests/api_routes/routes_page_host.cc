// quelo-routes-page-host: the local API and the web application over a
// data directory, with one account signed in, for the browser test of the
// item, link, upload and search screens. AI not configured: analysis is
// the local fallback, and a word-hash embedder fills the vector index.
//
//   quelo-routes-page-host --data-dir <dir>
// prints the start address (with the token) on its own line and serves
// until SIGINT or SIGTERM.

#include <signal.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "accounts/account_service.h"
#include "api/local_api_server.h"
#include "api/loopback_server.h"
#include "engine/capture_service.h"
#include "engine/recall_engine.h"
#include "host/app_services.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "util/files.h"
#include "util/json.h"

namespace {

using namespace quelo;

constexpr char kUser[] = "page-user";

class WordEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      std::vector<float> v(16, 0.01f);
      std::string word;
      for (const char c : t + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
          word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
          v[std::hash<std::string>()(word) % 16] += 1;
          word.clear();
        }
      }
      out.push_back(std::move(v));
    }
    return out;
  }
};

// The account state of the signed-in test user, for a build whose account
// routes are not part of it yet.
ApiResponse SignedInState() {
  json::OrderedJson state = json::OrderedJson::object();
  state["signedIn"] = true;
  state["userId"] = kUser;
  state["userName"] = "Page tester";
  state["email"] = nullptr;
  state["isDefaultAccount"] = false;
  state["expiresAt"] = nullptr;
  state["canSendCodes"] = false;
  return ApiResponse::Json(state);
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_directory;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--data-dir") data_directory = argv[i + 1];
  }
  if (data_directory.empty()) {
    std::fprintf(stderr, "usage: quelo-routes-page-host --data-dir <dir>\n");
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  files::EnsureDirectory(data_directory);
  AppServices::SetDataDirectory(data_directory);
  AppServices::SetLogPath(files::Join(data_directory, "app.log"));
  auto settings = std::make_shared<AppSettings>();
  settings->UseHostedService = false;
  settings->ApiKey = "";
  std::shared_ptr<const AppSettings> snapshot = settings;
  AppServices::SetSettings(snapshot);
  LocalDatabase::Initialize(data_directory);
  AccountService::SetSession({kUser, "page-session", std::nullopt});

  auto embedder = std::make_shared<WordEmbedder>();
  CaptureOptions options;
  options.embedder = embedder;
  auto capture = std::make_shared<CaptureService>(data_directory, [snapshot] { return snapshot; }, options);
  capture->Repository().SetScope(std::string(kUser));
  AppServices::SetCapture(capture);
  auto items = std::shared_ptr<MemoryItemRepository>(capture, &capture->Repository());
  auto index = std::shared_ptr<VectorIndexStore>(capture, &capture->VectorIndex());
  auto ai = std::shared_ptr<AiChatClient>(capture, &capture->Ai());
  auto recall = std::make_shared<RecallEngine>(items, index, ai, embedder);
  AppServices::SetRecall(recall);

  LocalApiServer::Dependencies dependencies;
  dependencies.capture = capture;
  dependencies.recall = recall;
  dependencies.items = items;
  dependencies.ai = ai;
  auto api = std::make_shared<LocalApiServer>(std::move(dependencies));
  LoopbackServer server(
      [api](const ApiRequest& request, const CancellationToken& token) {
        ApiResponse answer = api->HandleRequest(request, token);
        if (answer.StatusCode == 404 && (request.Path == "/api/account/status" || request.Path == "/api/account/status/")) {
          return SignedInState();
        }
        return answer;
      },
      0);
  server.Start();
  api->SetBaseUrl(server.BaseUrl());
  std::printf("%sindex.html?token=%s\n", server.BaseUrl().c_str(), api->AccessToken().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  server.Stop();
  capture->WaitForBackgroundTasks();
  AppServices::ResetServicesForTesting();
  return 0;
}
