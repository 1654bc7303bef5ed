// A process killed during a burst of captures: every item whose status
// says indexed has its vectors in the index (data file and journal) at
// once, and in the data file after the next start-up and a flush.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "accounts/account_service.h"
#include "capture/capture_service.h"
#include "capture/capture_texts.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_timing.h"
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
  // Indexed with the service's analysis or (no service here) the local one.
  auto query = db.Prepare("SELECT id FROM memory_items WHERE index_status IN ('indexed', 'local')");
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

// Indexed ids whose vectors a new store does not load (from a copy of the
// index folder, which that store may write).
std::size_t MissingFromIndex(const std::set<std::string>& indexed, const std::string& data_dir) {
  testing::TempDir copy;
  std::filesystem::copy(files::Join(data_dir, VectorIndexStore::IndexDirectoryName),
                        files::Join(copy.path(), VectorIndexStore::IndexDirectoryName));
  VectorIndexOptions options;
  options.write_delay = std::chrono::hours(1);
  VectorIndexStore store(copy.path(), options);
  const VectorCollection stored = store.LoadCollectionAsync(AccountService::DefaultAccountId);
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
  // Kill once items were indexed that the data file lacks (they are only
  // in the journal).
  bool ready = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !ready && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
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
  // Nothing indexed was lost with the process.
  EXPECT_EQ(MissingFromIndex(IndexedIds(database), dir.path()), 0u);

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

// Temp files of interrupted writes in the folder.
std::vector<std::string> TempFilesIn(const std::string& directory) { return files::ListTempFiles(directory); }

TEST(CaptureKillTest, KillsDuringEditsMergesAndCapturesLeaveNoTornEditBrokenMediaOrphanImageOrTempFile) {
  testing::TempDir dir;
  const std::string data = dir.File("data");
  const std::string helper = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "capture_churn").string();
  const std::string media = files::Join(data, CaptureService::MediaFolderName);
  std::mt19937 random(20261217);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string helper_arg = helper, dir_arg = data, seed_arg = std::to_string(round);
    char* argv[] = {helper_arg.data(), dir_arg.data(), seed_arg.data(), nullptr};
    pid_t child = 0;
    const std::string working = data + "-working";  // written once its first capture is stored
    std::filesystem::remove(working);
    ASSERT_EQ(::posix_spawn(&child, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    // Killed at a random moment once it works.
    for (int i = 0; i < 1000 && !files::Exists(working); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(testing::Scaled(std::chrono::milliseconds(150 + random() % 450)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    // The next start-up, as the program runs it.
    AppServices::SetLogPath(files::Join(data, "app.log"));
    SettingsFile::Load(data);
    LocalDatabase::Initialize(data);
    AccountService::SetSession({});
    auto settings = std::make_shared<AppSettings>();
    settings->UseHostedService = false;
    CaptureOptions options;
    options.embedder = std::make_shared<SameVectorEmbedder>();
    {
      CaptureService capture(data, [settings] { return std::shared_ptr<const AppSettings>(settings); }, options);
      capture.RecoverInterruptedWrites();
      capture.Finisher().RunNowAndWait(CancellationToken::None());
      capture.ResumeIndexingAsync(CancellationToken::None());
      capture.WaitForBackgroundTasks();
    }

    const std::vector<MemoryItem> items = MemoryItemRepository(std::nullopt).ListAll();
    ASSERT_FALSE(items.empty());
    std::set<std::string> ids;
    for (const MemoryItem& item : items) ids.insert(item.Id);
    std::set<std::string> named;
    for (const MemoryItem& item : items) {
      SCOPED_TRACE(item.Id);
      // An edit is whole: one mark in all seven members.
      if (item.Title.rfind("edit-", 0) == 0 && item.Title.find(' ') == std::string::npos) {
        EXPECT_EQ(item.Summary, item.Title);
        EXPECT_EQ(item.Content, item.Title);
        EXPECT_EQ(item.Keywords, std::vector<std::string>{item.Title});
        EXPECT_EQ(item.TimeHint, item.Title);
        EXPECT_EQ(item.FollowUp, item.Title);
      }
      EXPECT_NE(item.Title, CaptureService::NewItemTitle);  // every capture finished
      // A merged item never stands beside one of its sources.
      if (item.Source == capture_texts::kMergedSource && item.SourceRef) {
        std::string sources = item.SourceRef->substr(capture_texts::kMergedRefPrefix.size());
        sources += capture_texts::kMergedRefSeparator;
        for (std::size_t at = 0, end; (end = sources.find(capture_texts::kMergedRefSeparator, at)) != std::string::npos;
             at = end + capture_texts::kMergedRefSeparator.size()) {
          const std::string source = sources.substr(at, end - at);
          EXPECT_EQ(ids.count(source), 0u) << "source " << source << " kept beside its merge";
        }
      }
      // Indexed; without a service here, mostly with the local analysis.
      EXPECT_TRUE(item.IndexStatus == CaptureService::IndexStatusOk ||
                  item.IndexStatus == CaptureService::IndexStatusLocal)
          << item.IndexStatus;
      if (item.MediaPath) {
        EXPECT_TRUE(files::Exists(files::Join(media, *item.MediaPath))) << *item.MediaPath;
        named.insert(*item.MediaPath);
      }
    }
    for (const auto& entry : std::filesystem::directory_iterator(media)) {
      EXPECT_EQ(named.count(entry.path().filename().string()), 1u) << "orphan " << entry.path();
    }
    EXPECT_EQ(TempFilesIn(media), std::vector<std::string>{});
    EXPECT_EQ(TempFilesIn(files::Join(data, VectorIndexStore::IndexDirectoryName)), std::vector<std::string>{});
    EXPECT_EQ(TempFilesIn(data), std::vector<std::string>{});
    AppServices::ClearServices();
    AppServices::SetLogPath("");
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace quelo
