// Import sources on temporary folders and the import worker with a fake
// document import.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "engine/source_import_worker.h"
#include "services/app_services.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "util/errors.h"
#include "util/files.h"

namespace quelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

void Write(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  files::WriteAtomic(path, bytes, 0644);
}

void SetMtime(const std::string& path, UtcTime t) {
  const int64_t micros = t.UnixMicros();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = micros / 1000000;
  times[0].tv_nsec = times[1].tv_nsec = (micros % 1000000) * 1000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> Titles(const std::vector<SourceDocument>& docs) {
  std::vector<std::string> titles;
  for (const auto& d : docs) titles.push_back(d.Title);
  return titles;
}

TEST(FolderSourceProvider, ReadsMatchingFilesNewerThanSince) {
  TempDir dir;
  Write(dir.File("a.txt"), std::string(2048, 'x'));
  Write(dir.File("b.md"), "markdown");
  Write(dir.File("sub/c.txt"), "\xEF\xBB\xBFnested");
  Write(dir.File("d.txt"), std::string("\xFF\xFEh\0i\0", 6));

  FolderSourceProvider top(dir.path(), "  ", false);
  EXPECT_EQ(top.SearchPattern(), "*.txt");
  EXPECT_EQ(top.Name(), "folder:" + dir.path());
  EXPECT_TRUE(top.IsAvailableAsync());
  auto docs = top.LoadDocumentsAsync(std::nullopt, {});
  ASSERT_EQ(Titles(docs), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(docs[0].Kind, SourceKind::Folder);
  EXPECT_EQ(docs[0].SourceName, top.Name());
  EXPECT_EQ(docs[0].SourcePath, dir.File("a.txt"));
  EXPECT_EQ(docs[0].Metadata.at(std::string(SourceMetadata::MetaSizeKb)), "2");
  EXPECT_EQ(docs[0].Metadata.at(std::string(SourceMetadata::MetaFileName)), "a.txt");
  EXPECT_EQ(docs[1].Content, "hi");  // UTF-16 with a byte-order mark

  FolderSourceProvider tree(dir.path(), std::nullopt, true);
  docs = tree.LoadDocumentsAsync(std::nullopt, {});
  ASSERT_EQ(Titles(docs), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_EQ(docs[2].Content, "nested");

  // A file last written exactly at since is not delivered again.
  const UtcTime since = UtcTime::FromCivil(2024, 5, 1, 12, 0, 0, 123456);
  for (const char* f : {"a.txt", "d.txt"}) SetMtime(dir.File(f), since);
  SetMtime(dir.File("sub/c.txt"), since + 1s);
  EXPECT_EQ(Titles(tree.LoadDocumentsAsync(since, {})), std::vector<std::string>{"c"});
  EXPECT_EQ(tree.LoadDocumentsAsync(std::nullopt, {})[0].Timestamp, since);

  FolderSourceProvider missing(dir.File("nope"), "*", false);
  EXPECT_FALSE(missing.IsAvailableAsync());
  EXPECT_TRUE(missing.LoadDocumentsAsync(std::nullopt, {}).empty());

  CancellationSource cancel;
  cancel.Cancel();
  EXPECT_THROW(tree.LoadDocumentsAsync(std::nullopt, cancel.Token()), OperationCanceled);

  EXPECT_EQ(FolderSourceProvider::FormatSizeKb(1536), "1.5");
  EXPECT_TRUE(MatchesWildcard("notes.TXT", "*.TXT"));
  EXPECT_FALSE(MatchesWildcard("notes.txt", "*.TXT"));
  EXPECT_TRUE(MatchesWildcard("ä1.txt", "?1.*"));
}

TEST(JsonDropSourceProvider, ReadsRecordsAndMovesThemOnlyWhenAcknowledged) {
  TempDir dir;
  const UtcTime t = UtcTime::FromUnixSeconds(1714564800);
  Write(dir.File("s.json"), R"({"AUTHOR": "Ann", "content": "hello", "TimeStamp": 1714564800, "extra": [1]})");
  Write(dir.File("ms.json"), R"({"author": "Bob", "Content": "hi", "timestamp": 1714564800000, "Reference": "r1"})");
  Write(dir.File("no_content.json"), R"({"author": "Ann", "timestamp": 1})");
  Write(dir.File("empty_author.json"), R"({"author": "", "content": "x"})");
  Write(dir.File("broken.json"), R"({"author": "Ann", "content": )");
  Write(dir.File("huge.json"), R"({"author": "Ann", "content": "x", "timestamp": 9000000000000000000})");
  Write(dir.File("wrong_type.json"), R"({"author": 5, "content": "x"})");
  Write(dir.File("other.txt"), R"({"author": "Ann", "content": "x"})");

  JsonDropSourceProvider keep(dir.path(), false);
  auto docs = keep.LoadDocumentsAsync(std::nullopt, {});
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].Title, "Message from Bob");  // ms.json sorts first
  EXPECT_EQ(docs[0].Timestamp, t);
  EXPECT_EQ(docs[0].Metadata.at(std::string(SourceMetadata::MetaReference)), "r1");
  EXPECT_EQ(docs[1].Author, "Ann");
  EXPECT_EQ(docs[1].Content, "hello");
  EXPECT_EQ(docs[1].SourcePath, "s");
  EXPECT_EQ(docs[1].Timestamp, t);
  EXPECT_EQ(docs[1].Metadata.count(std::string(SourceMetadata::MetaReference)), 0u);
  EXPECT_TRUE(fs::is_directory(dir.File("processed")));
  EXPECT_TRUE(fs::exists(dir.File("s.json")));  // nothing moved before the import

  Write(dir.File("processed/s.json"), "older");
  keep.AcknowledgeImported(docs);
  EXPECT_FALSE(fs::exists(dir.File("s.json")));
  EXPECT_EQ(files::Read(dir.File("processed/s.json")).value_or("").substr(0, 11), R"({"AUTHOR": )");
  EXPECT_TRUE(fs::exists(dir.File("processed/ms.json")));
  for (const char* f : {"no_content.json", "empty_author.json", "broken.json", "huge.json", "wrong_type.json"}) {
    EXPECT_TRUE(fs::exists(dir.File(f))) << f;
  }

  Write(dir.File("d.json"), R"({"author": "Cy", "content": "bye", "timestamp": -5})");
  JsonDropSourceProvider remove(dir.path(), true);
  docs = remove.LoadDocumentsAsync(std::nullopt, {});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].Timestamp, UtcTime::FromUnixSeconds(-5));
  remove.AcknowledgeImported(docs);
  EXPECT_FALSE(fs::exists(dir.File("d.json")));
}

// The document import: records batches; can fail or block.
class FakeImporter : public ItemImporter {
 public:
  std::pair<int32_t, int32_t> ImportDocuments(const std::vector<SourceDocument>& documents) override {
    std::lock_guard lock(mu);
    if (fail) throw std::runtime_error("database is locked");
    int32_t inserted = 0;
    for (const auto& d : documents) {
      if (d.State != ItemClassifier::SkipCategory && held.insert(d.SourceName + d.SourcePath).second) ++inserted;
    }
    batches.push_back(documents);
    return {inserted, static_cast<int32_t>(documents.size()) - inserted};
  }
  std::mutex mu;
  bool fail = false;
  std::set<std::string> held;
  std::vector<std::vector<SourceDocument>> batches;
};

class ScriptedProvider : public ISourceProvider {
 public:
  explicit ScriptedProvider(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  SourceKind Kind() const override { return SourceKind::Document; }
  bool IsAvailableAsync() const override { return true; }
  std::vector<SourceDocument> LoadDocumentsAsync(std::optional<UtcTime> since,
                                                 const CancellationToken& token) override {
    {
      std::lock_guard lock(mu_);
      sinces.push_back(since);
      entered = true;
    }
    cv_.notify_all();
    if (block) {
      while (!token.WaitFor(1s)) {
      }
      left = true;
      token.ThrowIfCancelled();
    }
    if (fail) throw std::runtime_error("source unreadable");
    SourceDocument d;
    d.Kind = SourceKind::Document;
    d.SourceName = name_;
    d.SourcePath = "p" + std::to_string(sinces.size());
    d.Title = "Invoice";
    d.Author = "Ann";
    return {d};
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered; });
  }
  std::atomic<bool> block{false};
  std::atomic<bool> fail{false};
  std::atomic<bool> left{false};
  std::vector<std::optional<UtcTime>> sinces;

 private:
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered = false;
};

struct WorkerFixture {
  WorkerFixture() {
    SourceImportWorkerOptions options;
    options.clock = &clock;
    worker = std::make_unique<SourceImportWorker>(importer, options);
    worker->Status.Subscribe([this](const std::string& s) {
      std::lock_guard lock(mu);
      statuses.push_back(s);
    });
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu);
    return statuses;
  }
  quelo::testing::FakeClock clock{UtcTime::FromUnixSeconds(1000)};
  std::shared_ptr<FakeImporter> importer = std::make_shared<FakeImporter>();
  std::mutex mu;
  std::vector<std::string> statuses;
  std::unique_ptr<SourceImportWorker> worker;
};

TEST(SourceImportWorker, AFailingProviderDoesNotStopTheOthers) {
  WorkerFixture f;
  auto bad = std::make_shared<ScriptedProvider>("bad");
  auto good = std::make_shared<ScriptedProvider>("good");
  bad->fail = true;
  TempDir empty;
  f.worker->SetProviders({bad, good, std::make_shared<FolderSourceProvider>(empty.File("missing"), "*", false)});
  EXPECT_EQ(f.worker->RunOnceAsync({}), 1);
  EXPECT_EQ(f.Statuses(), (std::vector<std::string>{"Import failed for bad: source unreadable",
                                                    "good: 1 documents, 1 new, 0 skipped",
                                                    "folder:" + empty.File("missing") + ": no new documents"}));
  EXPECT_FALSE(f.worker->LastRun("bad"));
  EXPECT_EQ(f.worker->LastRun("good"), UtcTime::FromUnixSeconds(1000));
  // Classified before the import.
  const auto& doc = f.importer->batches.at(0).at(0);
  EXPECT_EQ(doc.State, 4);
  EXPECT_EQ(doc.Tags, (std::vector<std::string>{"Ann", "Document"}));

  // The next pass asks with the instant taken before the last listing.
  f.clock.Set(UtcTime::FromUnixSeconds(2000));
  f.worker->RunOnceAsync({});
  EXPECT_EQ(good->sinces, (std::vector<std::optional<UtcTime>>{UtcTime::Min(), UtcTime::FromUnixSeconds(1000)}));

  CancellationSource cancelled;
  cancelled.Cancel();
  EXPECT_THROW(f.worker->RunOnceAsync(cancelled.Token()), OperationCanceled);
}

TEST(SourceImportWorker, AFailedImportKeepsTheDropFile) {
  TempDir dir;
  Write(dir.File("m.json"), R"({"author": "Ann", "content": "hello", "timestamp": 1714564800})");
  WorkerFixture f;
  f.worker->SetProviders({std::make_shared<JsonDropSourceProvider>(dir.path(), false)});
  f.importer->fail = true;
  EXPECT_EQ(f.worker->RunOnceAsync({}), 0);
  EXPECT_TRUE(fs::exists(dir.File("m.json")));
  EXPECT_EQ(f.Statuses().back(), "Import failed for drop:" + dir.path() + ": database is locked");
  f.importer->fail = false;
  EXPECT_EQ(f.worker->RunOnceAsync({}), 1);
  EXPECT_FALSE(fs::exists(dir.File("m.json")));
  EXPECT_TRUE(fs::exists(dir.File("processed/m.json")));
}

TEST(SourceImportWorker, StopCancelsAndWaitsForARunningPass) {
  WorkerFixture f;
  auto slow = std::make_shared<ScriptedProvider>("slow");
  auto after = std::make_shared<ScriptedProvider>("after");
  slow->block = true;
  f.worker->SetProviders({slow, after});
  std::atomic<int32_t> result{-1};
  std::thread pass([&] { result = f.worker->RunOnceAsync({}); });
  slow->WaitEntered();
  EXPECT_EQ(f.worker->RunOnceAsync({}), 0);  // a pass is running
  f.worker->Stop();
  EXPECT_TRUE(slow->left);  // the pass was cancelled and has ended when Stop returns
  pass.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(after->sinces.empty());
  EXPECT_TRUE(f.Statuses().empty());
  EXPECT_THROW(f.worker->RunOnceAsync({}), InvalidOperationError);
}

TEST(SourceImportWorker, TimerRunsPassesUntilStopped) {
  SourceImportWorkerOptions options;
  options.first_run_delay = 1ms;
  options.minute = 1ms;
  auto importer = std::make_shared<FakeImporter>();
  SourceImportWorker worker(importer, options);
  auto provider = std::make_shared<ScriptedProvider>("p");
  worker.SetProviders({provider});
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  worker.Status.Subscribe([&](const std::string&) {
    std::lock_guard lock(mu);
    ++passes;
    cv.notify_all();
  });
  EXPECT_FALSE(worker.IsStarted());
  worker.Start(-5);
  EXPECT_TRUE(worker.IsStarted());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return passes >= 2; }));
  }
  worker.StopTimer();
  EXPECT_FALSE(worker.IsStarted());
}

}  // namespace
}  // namespace quelo
