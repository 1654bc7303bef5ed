// A process killed during a burst of captures: after the next start-up
// every item whose status says indexed has its vectors in the data file.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "accounts/account_service.h"
#include "engine/capture_service.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "util/sqlite.h"

extern char** environ;

namespace quelo {
namespace {

using namespace std::chrono_literals;

class SameVectorEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(16, 0.5f));
  }
};

std::set<std::string> IndexedIds(const std::string& database) {
  sql::Database db = sql::Database::Open(database, SQLITE_OPEN_READONLY);
  auto query = db.Prepare("SELECT id FROM memory_items WHERE index_status = 'indexed'");
  std::set<std::string> ids;
  while (query.Step()) ids.insert(query.Text(0));
  return ids;
}

// Indexed ids whose vectors the data file lacks.
std::size_t MissingFromFile(const std::set<std::string>& indexed, const std::string& data_file) {
  const auto content = files::Read(data_file);
  const VectorCollection stored = content ? VectorIndexStore::Parse(*content) : VectorCollection();
  std::size_t missing = 0;
  for (const auto& id : indexed) missing += stored.Items.count(id) == 0 ? 1 : 0;
  return missing;
}

TEST(CaptureKillTest, IndexedItemsHaveTheirVectorsAfterAKillDuringABurstAndTheNextStartUp) {
  testing::TempDir dir;
  const std::string helper = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "capture_burst").string();
  const std::string database = files::Join(dir.path(), LocalDatabase::DatabaseFileName);
  const std::string data_file =
      files::Join(files::Join(dir.path(), VectorIndexStore::IndexDirectoryName),
                  AccountService::DefaultAccountId + std::string(VectorIndexStore::DataFileSuffix));

  std::string helper_arg = helper, dir_arg = dir.path();
  char* argv[] = {helper_arg.data(), dir_arg.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, helper.c_str(), nullptr, nullptr, argv, environ), 0);
  // Kill once the index has been written and more items were indexed since.
  bool ready = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !ready && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    if (!files::Exists(data_file)) continue;
    try {
      ready = MissingFromFile(IndexedIds(database), data_file) >= 5;
    } catch (const std::exception&) {
      // the child is still creating the database
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(ready) << "the child never indexed enough items";
  ASSERT_GT(MissingFromFile(IndexedIds(database), data_file), 0u) << "the kill came after every write";

  // The next start-up.
  LocalDatabase::Initialize(dir.path());
  AppServices::SetLogPath(dir.File("app.log"));
  AccountService::SetSession({});
  auto settings = std::make_shared<AppSettings>();
  settings->UseHostedService = false;
  CaptureOptions options;
  options.embedder = std::make_shared<SameVectorEmbedder>();
  {
    CaptureService capture(dir.path(), [settings] { return std::shared_ptr<const AppSettings>(settings); }, options);
    EXPECT_GT(capture.ResumeIndexingAsync(CancellationToken::None()), 0);
    capture.VectorIndex().Flush();
  }
  const auto indexed = IndexedIds(database);
  EXPECT_FALSE(indexed.empty());
  EXPECT_EQ(MissingFromFile(indexed, data_file), 0u);
  AppServices::ClearServices();
  AppServices::SetLogPath("");
}

}  // namespace
}  // namespace quelo
