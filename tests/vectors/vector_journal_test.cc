// The vector index's journal: changes reach the disk without rewriting the
// collection, a reopen (folded or not) gives the same collection, a torn
// tail costs only the record it cut, and a killed process loses nothing.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "vectors/vector_index_store.h"

namespace quelo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A deterministic vector per text.
class TextEmbedder4 : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      std::vector<float> v(4, 0.125f);
      for (std::size_t i = 0; i < t.size(); ++i) v[i % 4] += static_cast<unsigned char>(t[i]) / 256.0f;
      out.push_back(v);
    }
    return out;
  }
};

VectorIndexOptions ManualWrites() {
  VectorIndexOptions options;
  options.write_delay = std::chrono::hours(1);
  return options;
}

// What the folder holds at this moment, as a killed process would leave it,
// opened by a new store in another folder (after `change` on the copy's
// index folder).
VectorCollection LoadCopy(const VectorIndexStore& store,
                          const std::function<void(const std::string&)>& change = nullptr) {
  testing::TempDir copy;
  const std::string index = (fs::path(copy.path()) / VectorIndexStore::IndexDirectoryName).string();
  fs::copy(store.IndexDirectory(), index);
  if (change) change(index);
  VectorIndexStore reopened(copy.path(), ManualWrites());
  return reopened.LoadCollectionAsync("acc");
}

class VectorJournalTest : public ::testing::Test {
 protected:
  // Upserts (one item changed twice, one with two chunks), a delete and a
  // prune.
  void MakeChanges(VectorIndexStore& store, int round) {
    for (int i = 0; i < 6; ++i) {
      store.UpsertAsync(ai_, "acc", fmt::format("item{}", i), fmt::format("Round {} text {}.", round, i), {}, "m", 1);
    }
    store.UpsertAsync(ai_, "acc", "item1", fmt::format("Round {} first. {}", round, std::string(220, 'x')), {}, "m",
                      1);
    store.DeleteAsync("acc", "item2", {});
    store.PruneAsync("acc", [](const std::string& id) { return id != "item3"; }, {});
  }

  testing::TempDir tmp_;
  TextEmbedder4 ai_;
};

TEST_F(VectorJournalTest, UpsertsThenAReopenGiveTheSameCollectionWithAndWithoutAFold) {
  VectorIndexStore store(tmp_.path(), ManualWrites());
  const std::string data = store.GetCollectionPath("acc");
  const std::string journal = store.GetJournalPath("acc");

  MakeChanges(store, 0);
  VectorCollection expected = store.LoadCollectionAsync("acc");
  ASSERT_EQ(expected.Items.size(), 4u);
  ASSERT_EQ(expected.Items.at("item1").size(), 2u);
  EXPECT_FALSE(files::Exists(data));  // nothing rewritten: the journal holds the changes
  EXPECT_EQ(LoadCopy(store), expected);

  // A fold writes the data file and empties the journal.
  const std::string before_fold = *files::Read(journal);
  store.Flush();
  EXPECT_EQ(VectorIndexStore::Parse(*files::Read(data)), expected);
  EXPECT_LT(files::Read(journal)->size(), 32u);  // its header only
  EXPECT_EQ(LoadCopy(store), expected);
  // Killed between the fold's data file and its journal reset: the old
  // journal replays over the folded file and changes nothing.
  EXPECT_EQ(LoadCopy(store,
                     [&](const std::string& index) {
                       files::WriteAtomic(files::Join(index, fs::path(journal).filename().string()), before_fold);
                     }),
            expected);

  // Changes after a fold replay over the folded file.
  const std::string folded = *files::Read(data);
  MakeChanges(store, 1);
  expected = store.LoadCollectionAsync("acc");
  EXPECT_EQ(*files::Read(data), folded);
  EXPECT_EQ(LoadCopy(store), expected);

  // The same from the JSON file when its snapshot is gone.
  fs::remove(store.GetSnapshotPath("acc"));
  EXPECT_EQ(LoadCopy(store), expected);
}

TEST_F(VectorJournalTest, ATornJournalTailIsIgnoredAndTheRecordsBeforeItKept) {
  // "a" (and fillers) in the data file; the journal: put "b", remove "a",
  // put "c".
  VectorIndexOptions keep = ManualWrites();
  keep.journal_fold_bytes = 1;  // every data file counts as large: no fold at the end
  std::string whole;
  std::size_t end_of_two = 0;
  VectorCollection one, two, three;
  {
    VectorIndexStore store(tmp_.path(), keep);
    store.UpsertAsync(ai_, "acc", "a", "Alpha text.", {}, "m", 1);
    for (int i = 0; i < 20; ++i) store.UpsertAsync(ai_, "acc", fmt::format("f{}", i), std::string(200, 'f'), {}, "m", 1);
    store.Flush();
    one = store.LoadCollectionAsync("acc");
    store.UpsertAsync(ai_, "acc", "b", "Beta text.", {}, "m", 1);
    store.DeleteAsync("acc", "a", {});
    two = store.LoadCollectionAsync("acc");
    end_of_two = files::Read(store.GetJournalPath("acc"))->size();
    store.UpsertAsync(ai_, "acc", "c", "Gamma text.", {}, "m", 1);
    three = store.LoadCollectionAsync("acc");
    whole = *files::Read(store.GetJournalPath("acc"));
    ASSERT_GT(whole.size(), end_of_two + 40);
  }
  const std::string journal = VectorIndexStore(tmp_.path(), keep).GetJournalPath("acc");
  std::string flipped = whole;
  flipped[whole.size() - 3] ^= 0x40;
  struct Case {
    const char* name;
    std::string content;
    const VectorCollection& expected;
  };
  const Case cases[] = {
      {"whole", whole, three},
      {"cut in the last record's payload", whole.substr(0, whole.size() - 10), two},
      {"cut in the last record's frame", whole.substr(0, end_of_two + 7), two},
      {"last record damaged", flipped, two},
      {"zeros after the last record", whole + std::string(64, '\0'), three},
      {"cut in the header", whole.substr(0, 5), one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files::WriteAtomic(journal, c.content);
    VectorCollection with_d;
    {
      VectorIndexStore store(tmp_.path(), keep);
      EXPECT_EQ(store.LoadCollectionAsync("acc"), c.expected);
      // A change after the damage is kept by the next reopen.
      store.UpsertAsync(ai_, "acc", "d", "Delta text.", {}, "m", 1);
      with_d = store.LoadCollectionAsync("acc");
    }
    EXPECT_EQ(VectorIndexStore(tmp_.path(), keep).LoadCollectionAsync("acc"), with_d);
  }
}

TEST_F(VectorJournalTest, ALongJournalIsFoldedInTheBackgroundAndALargeFileKeepsItsJournalAtStop) {
  const std::string long_text = std::string(150, 'w') + ".";
  VectorIndexOptions options;
  options.write_delay = 5ms;
  options.journal_fold_bytes = 2048;
  std::string data, journal;
  {
    VectorIndexStore store(tmp_.path(), options);
    data = store.GetCollectionPath("acc");
    journal = store.GetJournalPath("acc");
    for (int i = 0; i < 40; ++i) store.UpsertAsync(ai_, "acc", fmt::format("i{}", i), long_text + std::to_string(i), {}, "m", 1);
    // The journal passed 2 KiB and a quarter of the (missing) data file.
    for (int wait = 0; wait < 5000 && !files::Exists(data); ++wait) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(files::Exists(data));
    store.Flush();
    EXPECT_EQ(VectorIndexStore::Parse(*files::Read(data)), store.LoadCollectionAsync("acc"));

    // One more change: far under a quarter of the data file, so no fold,
    // not even when the store goes.
    store.UpsertAsync(ai_, "acc", "late", "Late text.", {}, "m", 1);
    for (int wait = 0; wait < 5000 && !files::Exists(store.GetWrittenPath("acc")); ++wait) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(VectorIndexStore::Parse(*files::Read(data)).Items.count("late"), 0u);
  EXPECT_GT(files::Read(journal)->size(), 16u);
  VectorIndexStore reopened(tmp_.path(), ManualWrites());
  EXPECT_EQ(reopened.LoadCollectionAsync("acc").Items.size(), 41u);
}

TEST_F(VectorJournalTest, ChangesMadeDuringAFoldStayInTheJournal) {
  VectorIndexStore store(tmp_.path(), ManualWrites());
  for (int i = 0; i < 1500; ++i) {
    store.UpsertAsync(ai_, "acc", fmt::format("base{}", i), fmt::format("Base text {}. {}", i, std::string(150, 'b')),
                      {}, "m", 1);
  }
  std::atomic<bool> folding{true};
  std::atomic<int> during{0};
  std::thread writer([&] {
    for (int i = 0; folding; ++i) {
      store.UpsertAsync(ai_, "acc", fmt::format("late{}", i % 50), fmt::format("Late text {}.", i), {}, "m", 1);
      store.DeleteAsync("acc", fmt::format("base{}", i % 1500), {});
      ++during;
    }
  });
  for (int fold = 0; fold < 5; ++fold) store.Flush();
  folding = false;
  writer.join();
  EXPECT_GT(during, 0);
  const VectorCollection expected = store.LoadCollectionAsync("acc");
  EXPECT_EQ(LoadCopy(store), expected);
  store.Flush();
  EXPECT_EQ(VectorIndexStore::Parse(*files::Read(store.GetCollectionPath("acc"))), expected);
}

// A child process upserts items and reports each one done through a pipe;
// killed at once at several moments, every reported item is in the
// collection a new store loads.
TEST_F(VectorJournalTest, AKilledProcessLosesNoFinishedChange) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    testing::TempDir dir;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      VectorIndexOptions options;
      options.write_delay = 20ms;
      options.journal_fold_bytes = 4096;  // folds happen during the run too
      VectorIndexStore store(dir.path(), options);
      TextEmbedder4 ai;
      for (uint32_t i = 0;; ++i) {
        store.UpsertAsync(ai, "acc", fmt::format("item{}", i % 300), fmt::format("Version {} of it.", i), {}, "m", 1);
        if (::write(pipe_fds[1], &i, sizeof i) != sizeof i) ::_exit(1);
      }
    }
    ::close(pipe_fds[1]);
    uint32_t last = 0;
    bool any = false;
    const uint32_t stop_at = 200 + 400 * static_cast<uint32_t>(round);
    while (::read(pipe_fds[0], &last, sizeof last) == sizeof last) {
      any = true;
      if (last >= stop_at) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Drain what the child reported before it died.
    uint32_t more;
    while (::read(pipe_fds[0], &more, sizeof more) == sizeof more) last = more;
    ::close(pipe_fds[0]);
    ASSERT_TRUE(any);

    const VectorCollection c = VectorIndexStore(dir.path(), ManualWrites()).LoadCollectionAsync("acc");
    // Each item's last reported version (or a later one that was stored
    // but not reported yet).
    for (uint32_t i = (last >= 299 ? last - 299 : 0); i <= last; ++i) {
      const std::string id = fmt::format("item{}", i % 300);
      ASSERT_EQ(c.Items.count(id), 1u) << id;
      const std::string& text = c.Items.at(id).at(0).Text;
      const uint32_t version = static_cast<uint32_t>(std::stoul(text.substr(8)));
      ASSERT_GE(version, i) << id;
    }
  }
}

}  // namespace
}  // namespace quelo
