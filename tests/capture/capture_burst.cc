// Helper process of the capture kill test: stores text notes through the
// whole capture pipeline (local analysis, indexing with an instant
// embedder, index writes every 300 ms) as fast as it can until it is
// killed.
//
//   capture_burst <data dir>

#include <chrono>
#include <memory>
#include <string>

#include "capture/capture_service.h"
#include "services/app_services.h"
#include "store/local_database.h"

namespace {

class InstantEmbedder : public quelo::TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const quelo::CancellationToken&) override {
    std::vector<std::vector<float>> out;
    for (const std::string& text : texts) {
      std::vector<float> v(16, 0.0f);
      for (std::size_t i = 0; i < text.size(); ++i) v[i % 16] += static_cast<unsigned char>(text[i]) / 256.0f;
      out.push_back(std::move(v));
    }
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string directory = argv[1];
  quelo::LocalDatabase::Initialize(directory);
  quelo::AppServices::SetLogPath(directory + "/app.log");
  auto settings = std::make_shared<quelo::AppSettings>();
  settings->UseHostedService = false;
  quelo::CaptureOptions options;
  options.embedder = std::make_shared<InstantEmbedder>();
  options.vector_index.write_delay = std::chrono::milliseconds(300);
  quelo::CaptureService capture(directory, [settings] { return std::shared_ptr<const quelo::AppSettings>(settings); },
                                options);
  for (int i = 0;; ++i) {
    std::optional<std::string> error;
    capture.ImportFile("Burst note " + std::to_string(i) + ". Something worth keeping.", std::nullopt, error);
    if (i % 20 == 19) capture.WaitForBackgroundTasks();
  }
}
