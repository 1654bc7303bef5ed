// The import folder and the drop folder through the import worker into the
// store: owners, drop files of one name, deletions across a restart, files
// still being written and files that change.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "capture/item_text.h"
#include "import/source_import_worker.h"
#include "store/import_ledger.h"
#include "store/memory_item_repository.h"
#include "tests/capture/capture_fixture.h"
#include "tests/support/fake_clock.h"
#include "util/crypto.h"
#include "util/sqlite.h"

extern char** environ;

namespace quelo {
namespace {

namespace fs = std::filesystem;

class SourceImportCaptureTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    UpdateSettings([](AppSettings& s) { s.ApiKey = ""; });  // local analysis only
    files::EnsureDirectory(folder_);
    files::EnsureDirectory(drop_);
  }
  void TearDown() override {
    worker_.reset();
    CaptureTest::TearDown();
  }
  // A new worker with new providers: what a start of the program makes.
  void Restart() {
    worker_.reset();
    SourceImportWorkerOptions options;
    options.clock = &clock_;
    options.follow_up_delay = std::nullopt;
    worker_ = std::make_unique<SourceImportWorker>(SharedCapture(), options);
    worker_->SetProviders({std::make_shared<FolderSourceProvider>(folder_, std::nullopt, false, clock_),
                           std::make_shared<JsonDropSourceProvider>(drop_, false, clock_)});
  }
  // A first look, then one once the files have settled: the items inserted.
  int32_t Pass() {
    if (!worker_) Restart();
    int32_t inserted = worker_->RunOnceAsync({});
    clock_.Advance(SourceStableDelay);
    inserted += worker_->RunOnceAsync({});
    Capture().WaitForBackgroundTasks();
    return inserted;
  }
  void SignIn(const std::string& user) { AccountService::SetSession({user, "token", std::nullopt, std::nullopt}); }
  std::vector<MemoryItem> Items() { return MemoryItemRepository(AccountService::CurrentUserId()).ListAll(); }
  std::vector<std::string> Contents() {
    std::vector<std::string> contents;
    for (const auto& item : Items()) contents.push_back(item.Content);
    std::sort(contents.begin(), contents.end());
    return contents;
  }
  void Write(const std::string& path, std::string_view bytes) { files::WriteAtomic(path, bytes, 0644); }
  std::string InFolder(const std::string& name) { return files::Join(folder_, name); }
  std::string InDrop(const std::string& name) { return files::Join(drop_, name); }
  // The document the folder provider makes of a file.
  SourceDocument FolderDocument(const std::string& name, const std::string& content) {
    SourceDocument document;
    document.Kind = SourceKind::Folder;
    document.SourceName = "folder:" + folder_;
    document.SourcePath = InFolder(name);
    document.Title = fs::path(name).stem().string();
    document.Content = content;
    return document;
  }

  testing::FakeClock clock_;
  std::string folder_ = dir_.File("import");
  std::string drop_ = dir_.File("drop");
  std::unique_ptr<SourceImportWorker> worker_;
};

TEST_F(SourceImportCaptureTest, AFileWaitsForAnAccountAndAClashOnOneFileNeverStopsTheFolder) {
  // While nobody is signed in, nothing is imported (it would belong to no
  // account); an earlier version did, and left this copy.
  Write(InFolder("a.txt"), "apples");
  EXPECT_EQ(Pass(), 0);
  EXPECT_TRUE(Items().empty());
  const SourceDocument earlier = FolderDocument("a.txt", "apples");
  MemoryItem ownerless;
  ownerless.Id = "ownerless-copy";
  ownerless.Title = "Imported document";
  ownerless.Content = "a\napples";
  ownerless.Status = "imported";
  ownerless.SourceRef = item_text::DocumentSourceRef(earlier);
  ASSERT_TRUE(MemoryItemRepository(std::nullopt).InsertIfNew(ownerless));

  // The account that signs in gets its own item of it, once, and the
  // ownerless copy goes.
  SignIn("user-1");
  Write(InFolder("b.txt"), "bananas");
  Write(InFolder("c.txt"), "cherries");
  EXPECT_EQ(Pass(), 3);
  EXPECT_EQ(Pass(), 0);
  EXPECT_EQ(Contents(), (std::vector<std::string>{"apples", "bananas", "cherries"}));
  EXPECT_TRUE(MemoryItemRepository(std::nullopt).ListAll().empty());

  // Another account holds the very id the next file would get: that file
  // fails (and is logged), the others of the batch are imported.
  const SourceDocument clashing = FolderDocument("d.txt", "dates");
  MemoryItem other;
  other.Id = item_text::DocumentId(clashing, "user-1", item_text::HashHex(item_text::BuildDocumentContent(clashing)));
  other.Title = "Someone else's";
  other.OwnerId = "user-2";
  ASSERT_TRUE(MemoryItemRepository(std::string("user-2")).InsertIfNew(other));
  Write(InFolder("d.txt"), "dates");
  Write(InFolder("e.txt"), "elderberries");
  EXPECT_EQ(Pass(), 1);
  EXPECT_EQ(Items().size(), 4u);
  const std::string log = files::Read(dir_.File("app.log")).value_or("");
  EXPECT_NE(log.find("Import of folder:" + folder_ + ":" + InFolder("d.txt") + " failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Import from folder:" + folder_ + ": 1 new, 0 updated, 0 skipped, 1 failed"), std::string::npos)
      << log;
}

TEST_F(SourceImportCaptureTest, DropFilesOfOneNameAreEachKeptAndNoProcessedFileIsReplaced) {
  SignIn("user-1");
  const std::string first = R"({"author": "Ann", "content": "first note", "timestamp": 1714564800})";
  const std::string second = R"({"author": "Ann", "content": "second note", "timestamp": 1714564900})";
  Write(InDrop("note.json"), first);
  EXPECT_EQ(Pass(), 1);
  Write(InDrop("note.json"), second);
  EXPECT_EQ(Pass(), 1);
  // The same record dropped again is held already.
  Write(InDrop("note.json"), first);
  EXPECT_EQ(Pass(), 0);

  EXPECT_EQ(Items().size(), 2u);
  EXPECT_EQ(files::Read(InDrop("processed/note.json")), first);
  EXPECT_EQ(files::Read(InDrop("processed/note-2.json")), second);
  EXPECT_EQ(files::Read(InDrop("processed/note-3.json")), first);
  EXPECT_FALSE(files::Exists(InDrop("note.json")));
}

TEST_F(SourceImportCaptureTest, ADeletedImportedItemStaysDeletedAfterARestartUntilItsFileChanges) {
  SignIn("user-1");
  Write(InFolder("a.txt"), "apples");
  Write(InFolder("b.txt"), "bananas");
  EXPECT_EQ(Pass(), 2);
  const std::string deleted_id = MemoryItemRepository(std::string("user-1"))
                                     .FindIdBySourceRef("folder:" + folder_ + ":" + InFolder("a.txt"))
                                     .value_or("");
  const auto deleted = MemoryItemRepository(std::string("user-1")).GetById(deleted_id);
  ASSERT_TRUE(deleted);
  Capture().DeleteItem(*deleted);
  Capture().WaitForBackgroundTasks();

  Restart();
  EXPECT_EQ(Pass(), 0);
  EXPECT_EQ(Contents(), std::vector<std::string>{"bananas"});

  // A new content is a new item, with an id of its own.
  Write(InFolder("a.txt"), "apricots");
  EXPECT_EQ(Pass(), 1);
  EXPECT_EQ(Contents(), (std::vector<std::string>{"apricots", "bananas"}));
  EXPECT_FALSE(MemoryItemRepository(std::string("user-1")).GetById(deleted_id));
}

// Earlier versions put a file's name before its text: a file whose memory
// was deleted then stays deleted, and a memory still held takes the text
// without the name.
TEST_F(SourceImportCaptureTest, FilesRecordedWithTheirNameInTheTextKeepTheirState) {
  SignIn("user-1");
  ImportLedger ledger(std::string("user-1"));
  const SourceDocument gone = FolderDocument("gone.txt", "old words");
  ledger.Record(item_text::DocumentSourceRef(gone), "gone-id", item_text::HashHex("gone\nold words"), true);
  const SourceDocument kept = FolderDocument("kept.txt", "kept words");
  MemoryItem held;
  held.Id = "kept-id";
  held.Title = "kept";
  held.Content = "kept\nkept words";
  held.Status = "imported";
  held.SourceRef = item_text::DocumentSourceRef(kept);
  held.OwnerId = "user-1";
  ASSERT_TRUE(MemoryItemRepository(std::string("user-1")).InsertIfNew(held));
  ledger.Record(*held.SourceRef, held.Id, item_text::HashHex("kept\nkept words"), false);
  Write(InFolder("gone.txt"), "old words");
  Write(InFolder("kept.txt"), "kept words");

  EXPECT_EQ(Pass(), 0);
  EXPECT_EQ(Contents(), std::vector<std::string>{"kept words"});
  Restart();
  EXPECT_EQ(Pass(), 0);
  EXPECT_EQ(Contents(), std::vector<std::string>{"kept words"});
}

TEST_F(SourceImportCaptureTest, AFileIsImportedOnceSettledAndAChangedFileUpdatesItsItem) {
  // An item of an earlier version (its id from the reference alone) is
  // still the file's item.
  SignIn("user-1");
  MemoryItemRepository repository(std::string("user-1"));
  const SourceDocument legacy_document = FolderDocument("old.txt", "old words");
  MemoryItem legacy;
  legacy.Id = crypto::DerivedId(item_text::DocumentSourceRef(legacy_document));
  legacy.Title = "Imported document";
  legacy.Content = "old\nold words";
  legacy.Status = "imported";
  legacy.SourceRef = item_text::DocumentSourceRef(legacy_document);
  legacy.OwnerId = "user-1";
  ASSERT_TRUE(repository.InsertIfNew(legacy));
  Write(InFolder("old.txt"), "old words");

  // Half written at the first look, complete at the second: not yet.
  Write(InFolder("growing.txt"), "first half");
  worker_ = nullptr;
  Restart();
  EXPECT_EQ(worker_->RunOnceAsync({}), 0);
  Write(InFolder("growing.txt"), "first half, second half");
  clock_.Advance(SourceStableDelay);
  EXPECT_EQ(worker_->RunOnceAsync({}), 0);
  clock_.Advance(SourceStableDelay);
  EXPECT_EQ(worker_->RunOnceAsync({}), 1);
  Capture().WaitForBackgroundTasks();
  // The file's text is the item's; its name is the title of the local
  // analysis (no AI service here).
  EXPECT_EQ(Contents(), (std::vector<std::string>{"first half, second half", "old\nold words"}));

  // Edited files update their items in place.
  const std::string growing_id =
      repository.FindIdBySourceRef("folder:" + folder_ + ":" + InFolder("growing.txt")).value_or("");
  Write(InFolder("growing.txt"), "rewritten");
  Write(InFolder("old.txt"), "new words");
  EXPECT_EQ(Pass(), 0);
  EXPECT_EQ(Contents(), (std::vector<std::string>{"new words", "rewritten"}));
  ASSERT_TRUE(repository.GetById(growing_id));
  EXPECT_EQ(repository.GetById(growing_id)->Title, "growing");
  EXPECT_EQ(repository.GetById(growing_id)->FileName, "growing.txt");
  EXPECT_TRUE(repository.GetById(legacy.Id));
}

// The account the helper process imports for.
constexpr std::string_view kImportRunUser = "import-run-user";

// Counts the items in a database another process writes; 0 while it is
// not there yet.
int CountItemsIn(const std::string& database) {
  try {
    sql::Database db = sql::Database::Open(database, SQLITE_OPEN_READONLY);
    auto query = db.Prepare("SELECT count(*) FROM memory_items");
    return query.Step() ? static_cast<int>(query.Int64(0)) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

TEST_F(SourceImportCaptureTest, AKillDuringAnImportLeavesEveryFileOnceAfterTheRestart) {
  constexpr int kFiles = 400, kDrops = 100;
  for (int i = 0; i < kFiles; ++i) Write(InFolder("file" + std::to_string(i) + ".txt"), "text " + std::to_string(i));
  for (int i = 0; i < kDrops; ++i) {
    Write(InDrop("drop" + std::to_string(i) + ".json"),
          R"({"author": "Ann", "content": "record )" + std::to_string(i) + R"(", "timestamp": 1714564800})");
  }
  const std::string data = dir_.File("child");
  const std::string helper =
      (fs::read_symlink("/proc/self/exe").parent_path() / "source_import_run").string();
  std::string helper_arg = helper, data_arg = data, folder_arg = folder_, drop_arg = drop_;
  char* argv[] = {helper_arg.data(), data_arg.data(), folder_arg.data(), drop_arg.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, helper.c_str(), nullptr, nullptr, argv, environ), 0);
  // Killed in the middle of its first import.
  const std::string database = files::Join(data, LocalDatabase::DatabaseFileName);
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       CountItemsIn(database) < kFiles / 4 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  const int before = CountItemsIn(database);
  ASSERT_GE(before, kFiles / 4) << "the child imported too little";
  ASSERT_LT(before, kFiles + kDrops) << "the kill came after the whole import";

  // The restart: the same folders into the same data, for the same account.
  capture_.reset();
  LocalDatabase::Initialize(data);
  SignIn(std::string(kImportRunUser));
  Restart();
  Pass();
  EXPECT_EQ(worker_->RunOnceAsync({}), 0);  // nothing left
  const std::vector<MemoryItem> items = Items();
  std::set<std::string> refs;
  for (const auto& item : items) refs.insert(item.SourceRef.value_or(""));
  EXPECT_EQ(items.size(), static_cast<std::size_t>(kFiles + kDrops));
  EXPECT_EQ(refs.size(), items.size());  // no duplicates
  std::size_t processed = 0, left = 0;
  for (const auto& entry : fs::directory_iterator(drop_)) left += entry.is_regular_file() ? 1 : 0;
  for (const auto& entry : fs::directory_iterator(files::Join(drop_, "processed"))) {
    processed += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(processed, static_cast<std::size_t>(kDrops));
}

}  // namespace
}  // namespace quelo
