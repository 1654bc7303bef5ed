// Vector files damaged between two runs: the items whose vectors the load
// dropped go back to indexing, so every item marked indexed has its
// vectors again without a rebuild, and the log says why.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capture/capture_service.h"
#include "store/memory_item_repository.h"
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
    texts_ += texts.size();
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1.0f, 0.5f, 0.25f});
  }
  std::atomic<std::size_t> texts_{0};  // embedded so far
};

class VectorHealTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    UpdateSettings([](AppSettings& s) { s.ApiKey = ""; });  // local analysis only
  }

  CaptureOptions Options() {
    CaptureOptions options;
    options.embedder = embedder_;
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
  // `embedded_again`: the texts embedded after the damage, at most.
  void ExpectHealedAfter(const std::function<void(const VectorIndexStore&)>& damage, const std::string& log_says,
                         std::size_t embedded_again = 48) {
    Capture(Options());
    std::vector<std::string> ids = ImportNotes(0, 40);
    Capture().VectorIndex().Flush();
    for (const std::string& id : ImportNotes(40, 8)) ids.push_back(id);
    for (const std::string& id : ids) ASSERT_EQ(Stored(id).IndexStatus, CaptureService::IndexStatusOk);
    capture_.reset();
    damage(VectorIndexStore(dir_.path()));
    const std::size_t before = embedder_->texts_;

    Capture(Options());
    Capture().VectorIndex().WaitLoaded(CaptureService::VectorCollection(), CancellationToken::None());
    Capture().Finisher().RunNowAndWait(CancellationToken::None());
    Capture().WaitForBackgroundTasks();
    for (const std::string& id : ids) {
      EXPECT_TRUE(Indexed(id)) << id;
      EXPECT_EQ(Stored(id).IndexStatus, CaptureService::IndexStatusOk) << id;
    }
    EXPECT_NE(LogText().find(log_says), std::string::npos) << LogText();
    EXPECT_LE(embedder_->texts_ - before, embedded_again);
  }

  std::shared_ptr<FixedEmbedder> embedder_ = std::make_shared<FixedEmbedder>();
};

// The snapshot beside it holds what the data file held: nothing is
// embedded again.
TEST_F(VectorHealTest, ADataFileCutInHalfIsWrittenAgainFromItsSnapshot) {
  ExpectHealedAfter(
      [](const VectorIndexStore& store) {
        const std::string path = store.GetCollectionPath(CaptureService::VectorCollection());
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) / 2)), 0);
      },
      "its snapshot", 0);
}

TEST_F(VectorHealTest, ADataFileCutInHalfWithoutItsSnapshotSendsEveryItemBackToIndexing) {
  ExpectHealedAfter(
      [](const VectorIndexStore& store) {
        const std::string path = store.GetCollectionPath(CaptureService::VectorCollection());
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) / 2)), 0);
        fs::remove(store.GetSnapshotPath(CaptureService::VectorCollection()));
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

// Vector files put back from an older copy between starts (as a restore
// from a backup does), beside the written mark of a later run and with
// their snapshot damaged or whole: every start indexes every item marked
// indexed whose vectors the loaded files lack, however long before the
// mark it changed and however many items came after it.
TEST_F(VectorHealTest, VectorFilesPutBackFromAnOlderCopyAreHealedAtEveryStart) {
  const std::string collection = CaptureService::VectorCollection();
  // 700 items marked indexed, changed an hour ago; the older copy holds
  // the vectors of the first 100 only, more than a start's look at the
  // newest items (ReindexAllLimit) behind.
  constexpr int kItems = 700, kInCopy = 100;
  static_assert(kItems - kInCopy > CaptureService::ReindexAllLimit);
  std::vector<std::string> ids;
  {
    MemoryItemRepository items;
    const UtcTime then = UtcTime::Now() - 1h;
    for (int i = 0; i < kItems; ++i) {
      MemoryItem note;
      note.Id = fmt::format("note-{:03}", i);
      note.Title = note.Content = note.Summary = fmt::format("Note {} about the garden.", i);
      note.IndexStatus = std::string(CaptureService::IndexStatusOk);
      note.CreatedAt = note.UpdatedAt = then + std::chrono::seconds(i);
      items.Save(note);
      ids.push_back(note.Id);
    }
    auto db = LocalDatabase::OpenConnection();
    auto mark = db.Prepare("UPDATE memory_items SET indexed_at = updated_at");
    mark.Run();
  }
  const std::string index = files::Join(dir_.path(), VectorIndexStore::IndexDirectoryName);
  const std::string older = dir_.File("older");
  {
    VectorIndexStore store(dir_.path(), Options().vector_index);
    for (int i = 0; i < kItems; ++i) {
      if (i == kInCopy) {
        store.Flush();
        fs::copy(index, older);
      }
      store.UpsertAsync(*embedder_, collection, ids[i], fmt::format("Note {} about the garden.", i),
                        CancellationToken::None(), "m", 1);
    }
    store.Flush();  // the written mark: now, an hour after every change
  }
  const struct Damage {
    const char* name;
    std::function<void(const std::string& snapshot)> apply;
  } damages[] = {
      {"snapshot cut in half",
       [](const std::string& snapshot) {
         ASSERT_EQ(::truncate(snapshot.c_str(), static_cast<off_t>(fs::file_size(snapshot) / 2)), 0);
       }},
      {"snapshot with a byte flipped",
       [](const std::string& snapshot) {
         std::string bytes = *files::Read(snapshot);
         bytes[bytes.size() / 2] ^= 0x40;
         files::WriteAtomic(snapshot, bytes);
       }},
      {"snapshot whole", [](const std::string&) {}},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // Every file of the copy put back; the written mark stays the later one.
    for (const auto& entry : fs::directory_iterator(older)) {
      if (entry.path().filename().string().ends_with(VectorIndexStore::WrittenFileSuffix)) continue;
      fs::copy_file(entry.path(), fs::path(index) / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
    damage.apply(files::Join(index, collection + std::string(VectorIndexStore::SnapshotFileSuffix)));
    // The start-up's resume, once the vectors are loaded.
    Capture(Options()).ResumeIndexingAsync(CancellationToken::None());
    const VectorCollection loaded = Capture().VectorIndex().LoadCollectionAsync(collection);
    std::vector<std::string> lacking;
    for (const std::string& id : ids) {
      if (loaded.Items.count(id) == 0) lacking.push_back(id);
    }
    EXPECT_EQ(lacking, std::vector<std::string>{});
    capture_.reset();
  }
}

}  // namespace
}  // namespace quelo
