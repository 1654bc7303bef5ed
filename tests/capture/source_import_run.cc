// Helper process of the import kill test: imports the import folder and
// the drop folder through the import worker, pass after pass, until it is
// killed.
//
//   source_import_run <data dir> <import dir> <drop dir>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "accounts/account_service.h"
#include "capture/capture_service.h"
#include "import/source_import_worker.h"
#include "services/app_services.h"
#include "store/local_database.h"

namespace {

class InstantEmbedder : public quelo::TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const quelo::CancellationToken&) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(16, 0.25f));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string directory = argv[1];
  quelo::LocalDatabase::Initialize(directory);
  quelo::AppServices::SetLogPath(directory + "/app.log");
  auto settings = std::make_shared<quelo::AppSettings>();
  settings->UseHostedService = false;
  settings->ApiKey = "";
  quelo::CaptureOptions options;
  options.embedder = std::make_shared<InstantEmbedder>();
  auto capture = std::make_shared<quelo::CaptureService>(
      directory, [settings] { return std::shared_ptr<const quelo::AppSettings>(settings); }, options);
  // The import works for a signed-in account (the kill test lists its items).
  quelo::AccountService::SetSession({"import-run-user", "token", std::nullopt, std::nullopt});
  quelo::SourceImportWorkerOptions worker_options;
  worker_options.follow_up_delay = std::nullopt;
  quelo::SourceImportWorker worker(capture, worker_options);
  worker.SetProviders({std::make_shared<quelo::FolderSourceProvider>(argv[2], std::nullopt, false),
                       std::make_shared<quelo::JsonDropSourceProvider>(argv[3], false)});
  for (;;) {
    worker.RunOnceAsync(quelo::CancellationToken::None());
    // A helper process of a test, not a pool thread: it paces its passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
