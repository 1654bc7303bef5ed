// Helper process of the capture kill test: captures (texts and images),
// edits, merges and deletes items, and saves the settings, as fast as it
// can until it is killed. An edit writes one mark into all seven editable
// members, so a torn edit shows.
//
//   capture_churn <data dir> <seed>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "capture/capture_service.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "util/files.h"

namespace {

class InstantEmbedder : public quelo::TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const quelo::CancellationToken&) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(8, 0.25f));
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quelo;
  if (argc != 3) return 2;
  const std::string directory = argv[1];
  std::mt19937 random(static_cast<unsigned>(std::stoul(argv[2])));
  LocalDatabase::Initialize(directory);
  AppServices::SetLogPath(directory + "/app.log");
  auto settings = std::make_shared<AppSettings>();
  settings->UseHostedService = false;
  CaptureOptions options;
  options.embedder = std::make_shared<InstantEmbedder>();
  options.vector_index.write_delay = std::chrono::milliseconds(50);
  CaptureService capture(directory, [settings] { return std::shared_ptr<const AppSettings>(settings); }, options);
  // The images come from outside the data folder, as uploads do.
  const std::string image = directory + "-source.png";
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.resize(256, '\x01');
  files::WriteAtomic(image, png);

  MemoryItemRepository items(std::nullopt);
  bool announced = false;
  for (int i = 0;; ++i) {
    const int step = static_cast<int>(random() % 10);
    std::optional<std::string> error;
    const auto recent = items.ListRecent(12);
    // The parent kills only once something is stored.
    if (!announced && !recent.empty()) {
      files::WriteAtomic(directory + "-working", "");
      announced = true;
    }
    if (step < 3 || recent.size() < 4) {
      const bool with_image = step % 2 == 0;
      capture.ImportFile("Churn note " + std::to_string(i), with_image ? std::optional<std::string>(image) : std::nullopt,
                         error);
    } else if (step < 6) {
      MemoryItem edit = recent[random() % recent.size()];
      const std::string mark = "edit-" + std::to_string(i);
      edit.Title = edit.Summary = edit.Content = mark;
      edit.Tags = edit.Keywords = {mark};
      edit.TimeHint = edit.FollowUp = mark;
      capture.UpdateItem(edit);
    } else if (step < 8) {
      std::vector<std::string> ids;
      for (std::size_t k = 0; k < 2 + random() % 2 && k < recent.size(); ++k) ids.push_back(recent[k].Id);
      capture.MergeItemsAsync(ids, CancellationToken::None());
    } else if (step == 8) {
      capture.DeleteItem(recent[random() % recent.size()]);
    } else {
      AppSettings saved;
      saved.SyncIntervalMinutes = 1 + i % 50;
      SettingsFile::Save(saved, directory);
    }
  }
}
