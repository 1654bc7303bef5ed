// Vector files damaged between two runs: the items whose vectors the load
// dropped go back to indexing, so every item marked indexed has its
// vectors again without a rebuild, and the log says why.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capture/capture_service.h"
#include "tests/capture/capture_fixture.h"
#include "util/files.h"

namespace quelo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FixedEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1.0f, 0.5f, 0.25f});
  }
};

class VectorHealTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    UpdateSettings([](AppSettings& s) { s.ApiKey = ""; });  // local analysis only
  }

  static CaptureOptions Options() {
    CaptureOptions options;
    options.embedder = std::make_shared<FixedEmbedder>();
    options.vector_index.write_delay = 1h;
    options.vector_index.journal_fold_bytes = 1;  // a stop keeps the journal
    return options;
  }

  std::vector<std::string> ImportNotes(int from, int count) {
    std::vector<std::string> ids;
    for (int i = from; i < from + count; ++i) {
      std::optional<std::string> error;
      const auto item = Capture().ImportNote({"Note number " + std::to_string(i) + " about the garden.", ""},
                                             UtcTime::Now(), error);
      EXPECT_TRUE(item) << error.value_or("");
      if (item) ids.push_back(item->Id);
    }
    Capture().WaitForBackgroundTasks();
    return ids;
  }

  // Items stored in a run (40 folded into the data file, 8 more only in
  // the journal), the files damaged, then the next start-up: every item
  // is indexed with its vectors once the finisher has run.
  void ExpectHealedAfter(const std::function<void(const VectorIndexStore&)>& damage, const std::string& log_says) {
    Capture(Options());
    std::vector<std::string> ids = ImportNotes(0, 40);
    Capture().VectorIndex().Flush();
    for (const std::string& id : ImportNotes(40, 8)) ids.push_back(id);
    for (const std::string& id : ids) ASSERT_EQ(Stored(id).IndexStatus, CaptureService::IndexStatusOk);
    capture_.reset();
    damage(VectorIndexStore(dir_.path()));

    Capture(Options());
    Capture().VectorIndex().WaitLoaded(CaptureService::VectorCollection(), CancellationToken::None());
    Capture().Finisher().RunNowAndWait(CancellationToken::None());
    Capture().WaitForBackgroundTasks();
    for (const std::string& id : ids) {
      EXPECT_TRUE(Indexed(id)) << id;
      EXPECT_EQ(Stored(id).IndexStatus, CaptureService::IndexStatusOk) << id;
    }
    EXPECT_NE(LogText().find(log_says), std::string::npos) << LogText();
  }
};

TEST_F(VectorHealTest, ADataFileCutInHalfSendsEveryItemBackToIndexing) {
  ExpectHealedAfter(
      [](const VectorIndexStore& store) {
        const std::string path = store.GetCollectionPath(CaptureService::VectorCollection());
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) / 2)), 0);
      },
      "lost its vectors: its data file cannot be read");
}

TEST_F(VectorHealTest, AJournalWithAFlippedByteSendsTheItemsChangedSinceItsBaseBackToIndexing) {
  ExpectHealedAfter(
      [](const VectorIndexStore& store) {
        const std::string path = store.GetJournalPath(CaptureService::VectorCollection());
        std::string journal = *files::Read(path);
        ASSERT_GT(journal.size(), 100u);
        journal[60] ^= 0x01;  // in the first record's payload
        files::WriteAtomic(path, journal);
      },
      "its journal ends in a damaged record");
}

TEST_F(VectorHealTest, ADataFileTakenAwaySendsEveryItemBackToIndexing) {
  ExpectHealedAfter(
      [](const VectorIndexStore& store) {
        fs::remove(store.GetCollectionPath(CaptureService::VectorCollection()));
        fs::remove(store.GetSnapshotPath(CaptureService::VectorCollection()));
      },
      "lost its vectors: its data file is missing");
}

}  // namespace
}  // namespace quelo
