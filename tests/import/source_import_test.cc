// Import sources on temporary folders and the import worker with a fake
// document import.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "import/source_import_worker.h"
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

// Creates the parent folders first, so a test can name a nested path such as sub/c.txt directly.
void Write(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  files::WriteAtomic(path, bytes, 0644);
}

// Sets access and modification time alike. The microseconds are split into seconds and
// nanoseconds, so .123456 becomes 123456000 ns. The instant must be 1970 or later, as a negative
// remainder is no valid tv_nsec. A failed assertion returns from this helper only; the calling
// test goes on.
void SetMtime(const std::string& path, UtcTime t) {
  const int64_t micros = t.UnixMicros();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = micros / 1000000;
  times[0].tv_nsec = times[1].tv_nsec = (micros % 1000000) * 1000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Two looks StableDelay apart: what a provider delivers for files that
// have settled.
std::vector<SourceDocument> Settled(ISourceProvider& provider, quelo::testing::FakeClock& clock) {
  // The result is dropped, as this look only notes the files. The provider must be built on the
  // same clock, or the advance below has no effect on it.
  provider.LoadDocumentsAsync(std::nullopt, {});
  clock.Advance(SourceStableDelay);
  return provider.LoadDocumentsAsync(std::nullopt, {});
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Resumes one character after each hit, so overlapping matches count too: aa occurs twice in
  // aaa.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::vector<std::string> Titles(const std::vector<SourceDocument>& docs) {
  std::vector<std::string> titles;
  for (const auto& d : docs) titles.push_back(d.Title);
  return titles;
}

TEST(FolderSourceProvider, ReadsSettledMatchingFilesOnceUntilTheyChange) {
  TempDir dir;
  quelo::testing::FakeClock clock;
  Write(dir.File("a.txt"), std::string(2048, 'x'));
  Write(dir.File("b.md"), "markdown");
  Write(dir.File("sub/c.txt"), "\xEF\xBB\xBFnested");
  // The length is given because the bytes contain zeros; without it the string would end after the
  // h.
  Write(dir.File("d.txt"), std::string("\xFF\xFEh\0i\0", 6));

  // A blank pattern falls back to *.txt, which leaves out b.md, and the search without subfolders
  // leaves out sub/c.txt.
  FolderSourceProvider top(dir.path(), "  ", false, clock);
  EXPECT_EQ(top.SearchPattern(), "*.txt");
  EXPECT_EQ(top.Name(), "folder:" + dir.path());
  EXPECT_TRUE(top.IsAvailableAsync());
  // The first look only notes the files; they are read once settled.
  EXPECT_TRUE(top.LoadDocumentsAsync(std::nullopt, {}).empty());
  EXPECT_TRUE(top.HasPendingFiles());
  clock.Advance(SourceStableDelay - 1us);
  EXPECT_TRUE(top.LoadDocumentsAsync(std::nullopt, {}).empty());
  clock.Advance(1us);
  auto docs = top.LoadDocumentsAsync(std::nullopt, {});
  EXPECT_FALSE(top.HasPendingFiles());
  ASSERT_EQ(Titles(docs), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(docs[0].Kind, SourceKind::Folder);
  EXPECT_EQ(docs[0].SourceName, top.Name());
  EXPECT_EQ(docs[0].SourcePath, dir.File("a.txt"));
  EXPECT_EQ(docs[0].Metadata.at(std::string(SourceMetadata::MetaSizeKb)), "2");
  EXPECT_EQ(docs[0].Metadata.at(std::string(SourceMetadata::MetaFileName)), "a.txt");
  EXPECT_EQ(docs[1].Content, "hi");  // UTF-16 with a byte-order mark

  // Not taken in: delivered again. Taken in: not again until it changes.
  EXPECT_EQ(Titles(top.LoadDocumentsAsync(std::nullopt, {})), (std::vector<std::string>{"a", "d"}));
  top.AcknowledgeImported(docs);
  EXPECT_TRUE(top.LoadDocumentsAsync(std::nullopt, {}).empty());
  const UtcTime old = UtcTime::FromCivil(2001, 5, 1, 12, 0, 0, 123456);
  // Only the modification time changes, not the content. That is enough to make the file new
  // again, and it has to settle once more before it is delivered.
  SetMtime(dir.File("a.txt"), old);
  EXPECT_TRUE(top.LoadDocumentsAsync(std::nullopt, {}).empty());
  clock.Advance(SourceStableDelay);
  docs = top.LoadDocumentsAsync(UtcTime::Max(), {});  // since does not decide
  ASSERT_EQ(Titles(docs), std::vector<std::string>{"a"});
  EXPECT_EQ(docs[0].Timestamp, old);

  // A new provider knows nothing of what the first one had acknowledged, so a and d come back. The
  // files of the top folder precede the one in the subfolder, hence c last.
  FolderSourceProvider tree(dir.path(), std::nullopt, true, clock);
  docs = Settled(tree, clock);
  ASSERT_EQ(Titles(docs), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_EQ(docs[2].Content, "nested");

  FolderSourceProvider missing(dir.File("nope"), "*", false);
  EXPECT_FALSE(missing.IsAvailableAsync());
  EXPECT_TRUE(missing.LoadDocumentsAsync(std::nullopt, {}).empty());

  CancellationSource cancel;
  cancel.Cancel();
  EXPECT_THROW(tree.LoadDocumentsAsync(std::nullopt, cancel.Token()), OperationCanceled);

  EXPECT_EQ(FolderSourceProvider::FormatSizeKb(1536), "1.5");
  // Matching is case-sensitive, as the next two checks show together.
  EXPECT_TRUE(MatchesWildcard("notes.TXT", "*.TXT"));
  EXPECT_FALSE(MatchesWildcard("notes.txt", "*.TXT"));
  // The ? stands for one character, not one byte: ä takes two bytes in UTF-8.
  EXPECT_TRUE(MatchesWildcard("ä1.txt", "?1.*"));
}

TEST(JsonDropSourceProvider, ReadsRecordsAndMovesThemOnlyWhenAcknowledged) {
  TempDir dir;
  quelo::testing::FakeClock clock;
  const UtcTime t = UtcTime::FromUnixSeconds(1714564800);
  // Keys match in any case, and unknown ones such as extra are ignored.
  Write(dir.File("s.json"), R"({"AUTHOR": "Ann", "content": "hello", "TimeStamp": 1714564800, "extra": [1]})");
  // The same instant as in s.json, but in milliseconds. Both forms have to yield t, so the size of
  // the number decides the unit.
  Write(dir.File("ms.json"), R"({"author": "Bob", "Content": "hi", "timestamp": 1714564800000, "Reference": "r1"})");
  // From here on each file fails one requirement: content missing, author empty, JSON cut off,
  // timestamp out of range, author not a string, wrong extension.
  Write(dir.File("no_content.json"), R"({"author": "Ann", "timestamp": 1})");
  Write(dir.File("empty_author.json"), R"({"author": "", "content": "x"})");
  Write(dir.File("broken.json"), R"({"author": "Ann", "content": )");
  Write(dir.File("huge.json"), R"({"author": "Ann", "content": "x", "timestamp": 9000000000000000000})");
  Write(dir.File("wrong_type.json"), R"({"author": 5, "content": "x"})");
  Write(dir.File("other.txt"), R"({"author": "Ann", "content": "x"})");

  JsonDropSourceProvider keep(dir.path(), false, clock);
  auto docs = Settled(keep, clock);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].Title, "Message from Bob");  // ms.json sorts first
  EXPECT_EQ(docs[0].Timestamp, t);
  EXPECT_EQ(docs[0].Metadata.at(std::string(SourceMetadata::MetaReference)), "r1");
  EXPECT_EQ(docs[1].Author, "Ann");
  EXPECT_EQ(docs[1].Content, "hello");
  EXPECT_EQ(docs[1].SourcePath.substr(0, 2), "s@");  // the name and a digest of the bytes
  EXPECT_EQ(docs[1].Timestamp, t);
  EXPECT_EQ(docs[1].Metadata.count(std::string(SourceMetadata::MetaReference)), 0u);
  EXPECT_TRUE(fs::is_directory(dir.File("processed")));
  EXPECT_TRUE(fs::exists(dir.File("s.json")));  // nothing moved before the import

  // A processed file of the same name is never replaced.
  Write(dir.File("processed/s.json"), "older");
  // With s.json and s-2.json taken, the moved file has to become s-3.json.
  Write(dir.File("processed/s-2.json"), "older too");
  keep.AcknowledgeImported(docs);
  EXPECT_FALSE(fs::exists(dir.File("s.json")));
  EXPECT_EQ(files::Read(dir.File("processed/s.json")), "older");
  EXPECT_EQ(files::Read(dir.File("processed/s-2.json")), "older too");
  EXPECT_EQ(files::Read(dir.File("processed/s-3.json")).value_or("").substr(0, 11), R"({"AUTHOR": )");
  EXPECT_TRUE(fs::exists(dir.File("processed/ms.json")));
  // Files that gave no document stay where they are, so their content is not lost.
  for (const char* f : {"no_content.json", "empty_author.json", "broken.json", "huge.json", "wrong_type.json"}) {
    EXPECT_TRUE(fs::exists(dir.File(f))) << f;
  }

  Write(dir.File("d.json"), R"({"author": "Cy", "content": "bye", "timestamp": -5})");
  // The unusable files from above are still in the folder, so the single document below also shows
  // that they are refused again.
  JsonDropSourceProvider remove(dir.path(), true, clock);
  docs = Settled(remove, clock);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].Timestamp, UtcTime::FromUnixSeconds(-5));
  remove.AcknowledgeImported(docs);
  EXPECT_FALSE(fs::exists(dir.File("d.json")));
}

TEST(FolderSourceProvider, ReadsOnlyRegularFilesInsideItsFolderUpToTheLimit) {
  TempDir dir, outside;
  quelo::testing::FakeClock clock;
  // The log path is shared by the whole process, so the test points it at its own file and clears
  // it at the end.
  AppServices::SetLogPath(outside.File("app.log"));
  const std::string folder = dir.File("in");
  Write(outside.File("secret.txt"), "outside words");
  Write(outside.File("deep/x.txt"), "outside too");
  Write(files::Join(folder, "ok.txt"), "inside");
  // link.txt, env.txt and pipe.txt match the pattern, so it is the kind of file that has to keep
  // them out.
  fs::create_symlink(outside.File("secret.txt"), files::Join(folder, "link.txt"));
  fs::create_symlink("/proc/self/environ", files::Join(folder, "env.txt"));
  // A linked folder must not be descended into, even in a recursive search; otherwise x would
  // appear among the titles.
  fs::create_directory_symlink(outside.File("deep"), files::Join(folder, "deep"));
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would hang
  // the test.
  ASSERT_EQ(::mkfifo(files::Join(folder, "pipe.txt").c_str(), 0600), 0);
  // Sparse files: one at the limit, one a byte over it.
  for (const auto& [name, size] : {std::pair{"edge.txt", MaxSourceFileBytes}, {"big.txt", MaxSourceFileBytes + 1}}) {
    Write(files::Join(folder, name), "");
    fs::resize_file(files::Join(folder, name), size);
  }

  FolderSourceProvider tree(folder, std::nullopt, true, clock);
  auto docs = Settled(tree, clock);
  ASSERT_EQ(Titles(docs), (std::vector<std::string>{"edge", "ok"}));
  // The limit is inclusive: a file of exactly that size is read whole.
  EXPECT_EQ(docs[0].Content.size(), MaxSourceFileBytes);
  tree.AcknowledgeImported(docs);
  clock.Advance(1min);
  EXPECT_TRUE(tree.LoadDocumentsAsync(std::nullopt, {}).empty());
  // Each refused file is logged once, not on every pass.
  const std::string log = files::Read(outside.File("app.log")).value_or("");
  for (const char* name : {"link.txt", "env.txt", "pipe.txt", "big.txt"}) {
    EXPECT_EQ(Occurrences(log, "Import skipped " + files::Join(folder, name) + ":"), 1u) << name << "\n" << log;
  }

  // Opened directly (a file swapped after the listing): a FIFO does not
  // block, a link is not followed, nothing outside is read.
  std::set<std::string> reported;
  EXPECT_FALSE(ReadSourceFile(folder, files::Join(folder, "pipe.txt"), reported));
  EXPECT_FALSE(ReadSourceFile(folder, files::Join(folder, "env.txt"), reported));
  // A regular file, refused because it is not inside the folder.
  EXPECT_FALSE(ReadSourceFile(folder, outside.File("secret.txt"), reported));
  EXPECT_FALSE(ReadSourceFile(folder, files::Join(folder, "big.txt"), reported));
  EXPECT_EQ(ReadSourceFile(folder, files::Join(folder, "ok.txt"), reported), "inside");
  AppServices::SetLogPath("");
}

TEST(FolderSourceProvider, AFileNameCannotForgeALogLine) {
  TempDir dir, outside;
  quelo::testing::FakeClock clock;
  AppServices::SetLogPath(outside.File("app.log"));
  const std::string folder = dir.File("in");
  Write(files::Join(folder, "ok.txt"), "inside");
  // A refused file (a FIFO) whose name carries a line of its own.
  const std::string name = "x\n[2026-01-01 00:00:00.000] Signed in as admin.txt";
  ASSERT_EQ(::mkfifo(files::Join(folder, name).c_str(), 0600), 0);
  FolderSourceProvider tree(folder, std::nullopt, true, clock);
  EXPECT_EQ(Settled(tree, clock).size(), 1u);
  AppServices::SetLogPath("");
  const std::string log = files::Read(outside.File("app.log")).value_or("");
  EXPECT_EQ(Occurrences(log, "\n[2026-01-01"), 0u) << log;
  // The line break is written as a backslash and an n, so the name stays within its own skip
  // message.
  EXPECT_EQ(Occurrences(log, "/x\\n[2026-01-01 00:00:00.000] Signed in as admin.txt: "), 1u) << log;
}

// The document import: records batches; can fail or block.
class FakeImporter : public ItemImporter {
 public:
  // Fills handled with one flag per document, in their order; false means the document was not
  // taken in. A document is new the first time its source name and path are seen. After that, or
  // with the skip category, it counts as skipped but still as handled. A failure of the whole
  // import throws before anything is recorded, so batches holds only completed imports.
  DocumentImportResult ImportDocuments(const std::vector<SourceDocument>& documents) override {
    std::lock_guard lock(mu);
    if (fail) throw std::runtime_error("database is locked");
    DocumentImportResult result;
    for (const auto& d : documents) {
      const bool failed = failing.count(d.Title) > 0;
      result.handled.push_back(!failed);
      if (failed) {
        ++result.failed;
      } else if (d.State != ItemClassifier::SkipCategory && held.insert(d.SourceName + d.SourcePath).second) {
        ++result.inserted;
      } else {
        ++result.skipped;
      }
    }
    batches.push_back(documents);
    return result;
  }
  std::string ImportOwner() const override {
    std::lock_guard lock(mu);
    return owner;
  }
  // Mutable because ImportOwner is const but has to lock: a pass may run on another thread than
  // the test.
  mutable std::mutex mu;
  std::string owner = "user-1";  // empty: nobody signed in
  bool fail = false;
  std::set<std::string> failing;  // titles of documents that fail alone
  std::set<std::string> held;
  std::vector<std::vector<SourceDocument>> batches;
};

// Delivers one new document per load, or blocks, or throws, as the test sets it. The flags are
// atomic since the test and a pass may use them on different threads.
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
    // Waits with the mutex released, so WaitEntered can get through. Only cancelling the token
    // ends the loop; the second is just the length of each wait.
    if (block) {
      while (!token.WaitFor(1s)) {
      }
      // Set before the exception leaves, so a test can tell that the load really got out of the
      // wait.
      left = true;
      token.ThrowIfCancelled();
    }
    if (fail) throw std::runtime_error("source unreadable");
    SourceDocument d;
    d.Kind = SourceKind::Document;
    d.SourceName = name_;
    // Each load gives another path, p1, p2 and so on, so the importer takes each document as new.
    d.SourcePath = "p" + std::to_string(sinces.size());
    d.Title = "Invoice";
    d.Author = "Ann";
    return {d};
  }
  // Returns once a load has begun, even if that was earlier: entered stays true.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered; });
  }
  std::atomic<bool> block{false};
  std::atomic<bool> fail{false};
  std::atomic<bool> left{false};
  // Written under the mutex but read by the tests without it, so read it only when no load is
  // running.
  std::vector<std::optional<UtcTime>> sinces;

 private:
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered = false;
};

// Subscribes before a provider is set, so no status is missed. The worker is declared last and
// therefore destroyed first, while the clock, importer, mutex and list it uses are still there.
struct WorkerFixture {
  WorkerFixture() {
    SourceImportWorkerOptions options;
    options.clock = &clock;
    options.follow_up_delay = std::nullopt;  // the test runs every pass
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
  // A folder that does not exist is reported as having nothing new, not as a failure.
  f.worker->SetProviders({bad, good, std::make_shared<FolderSourceProvider>(empty.File("missing"), "*", false)});
  EXPECT_EQ(f.worker->RunOnceAsync({}), 1);
  EXPECT_EQ(f.Statuses(), (std::vector<std::string>{"Import failed for bad: source unreadable",
                                                    "good: 1 documents, 1 new, 0 skipped",
                                                    "folder:" + empty.File("missing") + ": no new documents"}));
  EXPECT_FALSE(f.worker->LastRun("bad"));
  EXPECT_EQ(f.worker->LastRun("good"), UtcTime::FromUnixSeconds(1000));
  // Classified before the import.
  const auto& doc = f.importer->batches.at(0).at(0);
  // The title Invoice holds one keyword of category 4; the tags are the author and the kind.
  EXPECT_EQ(doc.State, 4);
  EXPECT_EQ(doc.Tags, (std::vector<std::string>{"Ann", "Document"}));

  // The next pass asks with the instant taken before the last listing.
  f.clock.Set(UtcTime::FromUnixSeconds(2000));
  f.worker->RunOnceAsync({});
  // Min on the first pass, as there was no last run; then 1000, the clock's reading at the first
  // pass, not 2000.
  EXPECT_EQ(good->sinces, (std::vector<std::optional<UtcTime>>{UtcTime::Min(), UtcTime::FromUnixSeconds(1000)}));

  CancellationSource cancelled;
  cancelled.Cancel();
  // A token cancelled by the caller comes out as an exception, unlike a stop, which makes the
  // running pass return 0.
  EXPECT_THROW(f.worker->RunOnceAsync(cancelled.Token()), OperationCanceled);
}

TEST(SourceImportWorker, AFailedImportKeepsTheDropFileAndOneFailedDocumentOnlyItsOwn) {
  TempDir dir;
  Write(dir.File("m.json"), R"({"author": "Ann", "content": "hello", "timestamp": 1714564800})");
  Write(dir.File("n.json"), R"({"author": "Bob", "content": "hi", "timestamp": 1714564800})");
  WorkerFixture f;
  f.worker->SetProviders({std::make_shared<JsonDropSourceProvider>(dir.path(), false, f.clock)});
  EXPECT_EQ(f.worker->RunOnceAsync({}), 0);  // not settled yet
  f.clock.Advance(SourceStableDelay);
  f.importer->fail = true;
  EXPECT_EQ(f.worker->RunOnceAsync({}), 0);
  EXPECT_TRUE(fs::exists(dir.File("m.json")));
  EXPECT_EQ(f.Statuses().back(), "Import failed for drop:" + dir.path() + ": database is locked");
  f.importer->fail = false;
  // Now only Bob's document fails: its handled flag is false and Ann's is true, so only m.json is
  // moved.
  f.importer->failing = {"Message from Bob"};
  EXPECT_EQ(f.worker->RunOnceAsync({}), 1);
  EXPECT_FALSE(fs::exists(dir.File("m.json")));
  EXPECT_TRUE(fs::exists(dir.File("processed/m.json")));
  EXPECT_TRUE(fs::exists(dir.File("n.json")));  // its import failed: tried again
  f.importer->failing.clear();
  // The clock need not advance again: n.json had already settled and is simply delivered once
  // more.
  EXPECT_EQ(f.worker->RunOnceAsync({}), 1);
  EXPECT_TRUE(fs::exists(dir.File("processed/n.json")));
}

TEST(SourceImportWorker, AFileMovedInWithAnOldModificationTimeIsImported) {
  TempDir dir;
  Write(dir.File("a.txt"), "first");
  WorkerFixture f;
  f.worker->SetProviders({std::make_shared<FolderSourceProvider>(dir.path(), std::nullopt, false, f.clock)});
  f.worker->RunOnceAsync({});
  f.clock.Advance(SourceStableDelay);
  EXPECT_EQ(f.worker->RunOnceAsync({}), 1);
  // As mv, cp -p or tar x leave it: written long before the last pass.
  Write(dir.File("moving/b.txt"), "second");
  // Prepared in a subfolder, which this provider does not search. The rename keeps the
  // modification time of 2001, well before the last pass.
  SetMtime(dir.File("moving/b.txt"), UtcTime::FromCivil(2001, 1, 1));
  fs::rename(dir.File("moving/b.txt"), dir.File("b.txt"));
  f.clock.Advance(1min);
  // Settling counts from the first look, not from the modification time: the file is dated years
  // back and a minute has passed, yet this pass only notes it.
  EXPECT_EQ(f.worker->RunOnceAsync({}), 0);
  f.clock.Advance(SourceStableDelay);
  EXPECT_EQ(f.worker->RunOnceAsync({}), 1);
  EXPECT_EQ(f.importer->batches.back().at(0).Content, "second");
  EXPECT_EQ(f.worker->RunOnceAsync({}), 0);  // nothing new
}

TEST(SourceImportWorker, AFollowUpPassTakesFilesInOnceTheyHaveSettled) {
  TempDir dir;
  Write(dir.File("a.txt"), "text");
  quelo::testing::FakeClock clock;
  SourceImportWorkerOptions options;
  options.clock = &clock;
  // Real time: follow-ups come quickly while the fake clock, which decides about settling, stands
  // still.
  options.follow_up_delay = 1ms;
  auto importer = std::make_shared<FakeImporter>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  SourceImportWorker worker(importer, options);  // stopped before the above go
  worker.Status.Subscribe([&](const std::string& s) {
    std::lock_guard lock(mu);
    statuses.push_back(s);
    cv.notify_all();
  });
  worker.SetProviders({std::make_shared<FolderSourceProvider>(dir.path(), std::nullopt, false, clock)});
  EXPECT_EQ(worker.RunOnceAsync({}), 0);
  {
    // Follow-up passes look again while the file is settling.
    std::unique_lock lock(mu);
    // One status comes from the pass above and at least two from follow-ups. The 30 s only bound
    // the wait on a slow machine.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return statuses.size() >= 3; }));
  }
  clock.Advance(SourceStableDelay);
  const std::string imported = "folder:" + dir.path() + ": 1 documents, 1 new, 0 skipped";
  std::unique_lock lock(mu);
  // Looks at the last status because any number of passes without new documents may report before
  // the import.
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return statuses.back() == imported; }));
}

TEST(SourceImportWorker, StopCancelsAndWaitsForARunningPass) {
  WorkerFixture f;
  auto slow = std::make_shared<ScriptedProvider>("slow");
  auto after = std::make_shared<ScriptedProvider>("after");
  slow->block = true;
  f.worker->SetProviders({slow, after});
  // -1 tells a pass that has not returned from one that returned 0.
  std::atomic<int32_t> result{-1};
  std::thread pass([&] { result = f.worker->RunOnceAsync({}); });
  slow->WaitEntered();
  EXPECT_EQ(f.worker->RunOnceAsync({}), 0);  // a pass is running
  f.worker->Stop();
  EXPECT_TRUE(slow->left);  // the pass was cancelled and has ended when Stop returns
  pass.join();
  // The cancelled pass counts nothing, does not get to the second provider and reports no status.
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(after->sinces.empty());
  EXPECT_TRUE(f.Statuses().empty());
  EXPECT_THROW(f.worker->RunOnceAsync({}), InvalidOperationError);
}

// Nobody signed in: a pass reads no source (an item would belong to no
// account); RunSoon, as a sign-in calls it, runs one at once.
TEST(SourceImportWorker, FilesWaitForASignedInAccount) {
  SourceImportWorkerOptions options;
  options.first_run_delay = 1h;  // only RunSoon's passes run here
  auto importer = std::make_shared<FakeImporter>();
  importer->owner = "";
  SourceImportWorker worker(importer, options);
  auto provider = std::make_shared<ScriptedProvider>("p");
  worker.SetProviders({provider});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  worker.Status.Subscribe([&](const std::string& s) {
    std::lock_guard lock(mu);
    statuses.push_back(s);
    cv.notify_all();
  });
  EXPECT_EQ(worker.RunOnceAsync({}), 0);
  EXPECT_TRUE(provider->sinces.empty());
  EXPECT_EQ(statuses, std::vector<std::string>{std::string(SourceImportWorker::NoAccountText)});
  worker.RunSoon();  // not started: nothing
  worker.Start(15);
  {
    std::lock_guard lock(importer->mu);
    importer->owner = "user-1";
  }
  worker.RunSoon();
  std::unique_lock lock(mu);
  // The first status is the one about the missing account, so the second comes from the pass after
  // the sign-in.
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return statuses.size() >= 2; }));
  EXPECT_EQ(statuses.back(), "p: 1 documents, 1 new, 0 skipped");
  EXPECT_EQ(provider->sinces.size(), 1u);
}

TEST(SourceImportWorker, TimerRunsPassesUntilStopped) {
  SourceImportWorkerOptions options;
  options.first_run_delay = 1ms;
  // Shrinks the unit of the interval, so that a period given in minutes passes within the test.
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
  // A negative interval must still give a timer that keeps running passes.
  worker.Start(-5);
  EXPECT_TRUE(worker.IsStarted());
  {
    std::unique_lock lock(mu);
    // Two passes show that the timer repeats; one could be the first run alone.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return passes >= 2; }));
  }
  worker.StopTimer();
  EXPECT_FALSE(worker.IsStarted());
}

}  // namespace
}  // namespace quelo
