// A full disk: writes refused by the database or by a media file answer
// 507 with our message and store nothing; reads keep working; writes
// succeed again once space is back.
//
// The disk is "full" by injection: the database's files go through a
// SQLite file layer of this test that refuses writes with SQLITE_FULL, and
// write(2) to one folder (the media folder, or the temporary folder where
// request bodies are spooled and uploads copied) fails with ENOSPC through
// an interposed write() of this test program. Where the test may mount
// one, a small file system fills up for real.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "capture/media_files.h"
#include "http/loopback_server.h"
#include "routes_fixture.h"
#include "store/app_settings.h"
#include "tests/http/http_test_client.h"
#include "tests/support/small_filesystem.h"
#include "util/files.h"

namespace {

std::atomic<bool> g_database_full{false};
// Writes to files under this folder fail with ENOSPC while it is set.
std::mutex g_media_mu;
std::string g_full_folder;

bool UnderFullFolder(const std::string& path) {
  std::lock_guard lock(g_media_mu);
  return !g_full_folder.empty() && path.rfind(g_full_folder + "/", 0) == 0;
}

bool UnderFullFolder(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  return UnderFullFolder(std::string(target, static_cast<std::size_t>(n)));
}

}  // namespace

// The program's link(): a new name in a full folder may need a block too.
extern "C" int link(const char* from, const char* to) noexcept {
  using LinkFunction = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<LinkFunction>(::dlsym(RTLD_NEXT, "link"));
  if (UnderFullFolder(std::string(to))) {
    errno = ENOSPC;
    return -1;
  }
  return real(from, to);
}

// The program's write(): the media writes of the product code call it.
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  using WriteFunction = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<WriteFunction>(::dlsym(RTLD_NEXT, "write"));
  if (UnderFullFolder(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buffer, count);
}

namespace quelo::testing {
namespace {

// A file layer over the default one whose writes fail with SQLITE_FULL
// while g_database_full is set. Its files are the default layer's files
// with one method replaced.
struct FullVfs {
  // The default layer's method tables (database, journal and log files
  // differ) and their copies with the write replaced.
  struct Methods {
    const sqlite3_io_methods* real = nullptr;
    sqlite3_io_methods patched{};
  };
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  std::mutex mu;
  std::array<Methods, 8> methods;

  static FullVfs& Get() {
    static FullVfs* instance = [] {
      auto* v = new FullVfs;
      v->real = sqlite3_vfs_find(nullptr);
      v->vfs = *v->real;
      v->vfs.zName = "quelo-test-full";
      v->vfs.pAppData = v;
      v->vfs.xOpen = &Open;
      sqlite3_vfs_register(&v->vfs, 1);
      return v;
    }();
    return *instance;
  }

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<FullVfs*>(vfs->pAppData);
    const int rc = self->real->xOpen(self->real, name, file, flags, out_flags);
    if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
    std::lock_guard lock(self->mu);
    for (Methods& m : self->methods) {
      if (m.real == nullptr) {
        m.real = file->pMethods;
        m.patched = *file->pMethods;
        m.patched.xWrite = &Write;
      }
      if (m.real == file->pMethods) {
        file->pMethods = &m.patched;
        return rc;
      }
    }
    return rc;  // more tables than expected: writes stay unchecked
  }

  static int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (g_database_full) return SQLITE_FULL;
    FullVfs& self = Get();
    const sqlite3_io_methods* real = nullptr;
    {
      std::lock_guard lock(self.mu);
      for (const Methods& m : self.methods) {
        if (&m.patched == file->pMethods) real = m.real;
      }
    }
    return real->xWrite(file, data, amount, offset);
  }
};

class DiskFullTest : public RoutesTest {
 protected:
  void SetUp() override {
    FullVfs::Get();
    RoutesTest::SetUp();
    // Connections opened from here on use the test's file layer.
    LocalDatabase::CloseIdleConnections();
  }
  void TearDown() override {
    SetFull(false);
    RoutesTest::TearDown();
  }
  void SetFull(bool full) {
    g_database_full = full;
    SetFullFolder(full ? MediaDir() : std::string());
  }
  static void SetFullFolder(std::string folder) {
    std::lock_guard lock(g_media_mu);
    g_full_folder = std::move(folder);
  }
  ApiResponse Upload(const Form& form) {
    ApiRequest request = Request("POST", "/api/upload");
    request.Headers["Content-Type"] = "multipart/form-data; boundary=b0undary";
    request.Body = form.Body();
    return Send(request);
  }
};

TEST_F(DiskFullTest, RefusedWritesAnswer507AndStoreNothingUntilSpaceIsBack) {
  const MemoryItem kept = Store("kept note");
  SetFull(true);

  const ApiResponse note = Upload(Form{std::string("a note"), std::nullopt, ""});
  const ApiResponse edit = Put("/api/items/" + kept.Id, R"({"title":"changed"})");
  {
    // The media file alone is refused (the database has room).
    g_database_full = false;
    const ApiResponse image = Upload(Form{std::nullopt, "a.png", PngBytes()});
    EXPECT_EQ(image.StatusCode, 507);
    EXPECT_EQ(ErrorOf(image), api::kDiskFullMessage);
    g_database_full = true;
  }
  for (const ApiResponse* response : {&note, &edit}) {
    EXPECT_EQ(response->StatusCode, 507);
    EXPECT_EQ(ErrorOf(*response), api::kDiskFullMessage);
  }
  // Reads keep working, and nothing was saved.
  const ApiResponse list = Get("/api/items");
  EXPECT_EQ(list.StatusCode, 200);
  EXPECT_EQ(items_->CountItems(), 1);
  EXPECT_EQ(items_->GetById(kept.Id)->Title, "kept note");
  EXPECT_TRUE(std::filesystem::is_empty(MediaDir()));

  SetFull(false);
  EXPECT_EQ(Upload(Form{std::nullopt, "a.png", PngBytes()}).StatusCode, 202);
  EXPECT_EQ(Put("/api/items/" + kept.Id, R"({"title":"changed"})").StatusCode, 200);
  EXPECT_EQ(items_->CountItems(), 2);
}

// A settings save is a write like any other: a full disk is 507, and no
// failure's message names a path.
TEST_F(DiskFullTest, ASettingsSaveOnAFullDiskAnswers507AndNoMessageNamesAPath) {
  AppServices::SetDataDirectory(DataDir());
  struct Reset {
    ~Reset() { AppServices::SetDataDirectory(""); }
  } reset;
  const std::string path = SettingsFile::SettingsPath(DataDir());
  const std::optional<std::string> before = files::Read(path);
  const json::Json change{{"remindersEnabled", !AppServices::Settings()->RemindersEnabled}};
  SetFullFolder(DataDir());
  const ApiResponse full = Post("/api/settings", change);
  SetFullFolder("");
  EXPECT_EQ(full.StatusCode, 507);
  EXPECT_EQ(ErrorOf(full), api::kDiskFullMessage);
  EXPECT_EQ(files::Read(path), before);
  EXPECT_EQ(files::ListTempFiles(DataDir()), std::vector<std::string>{});

  // Another file failure: its cause, without the folder.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path + "/taken");
  const ApiResponse other = Post("/api/settings", change);
  EXPECT_EQ(other.StatusCode, 500);
  EXPECT_EQ(ErrorOf(other).find(DataDir()), std::string::npos) << ErrorOf(other);
  EXPECT_EQ(ErrorOf(other).rfind(api::kSettingsFailedPrefix, 0), 0u) << ErrorOf(other);
}

TEST_F(DiskFullTest, AMergeWithoutRoomForItsMediaChangesNothing) {
  std::vector<std::string> ids;
  for (const char* name : {"a.png", "b.png"}) {
    const ApiResponse image = Upload(Form{std::nullopt, name, PngBytes()});
    ASSERT_EQ(image.StatusCode, 202) << image.Body;
    ids.push_back(BodyJson(image)["id"].get<std::string>());
  }
  capture_->WaitForBackgroundTasks();
  auto media_of = [&](const std::string& id) { return *MediaFiles::PathFor(MediaDir(), items_->GetById(id)->MediaPath); };
  SetFullFolder(MediaDir());
  const ApiResponse refused = Post("/api/items/merge", {{"ids", ids}});
  EXPECT_EQ(refused.StatusCode, 507);
  EXPECT_EQ(ErrorOf(refused), api::kDiskFullMessage);
  // The sources and their images are all still there.
  EXPECT_EQ(items_->CountItems(), 2);
  for (const std::string& id : ids) EXPECT_TRUE(std::filesystem::exists(media_of(id))) << id;

  SetFull(false);
  const ApiResponse merged = Post("/api/items/merge", {{"ids", ids}});
  ASSERT_EQ(merged.StatusCode, 200) << merged.Body;
  EXPECT_TRUE(std::filesystem::exists(media_of(BodyJson(merged)["id"].get<std::string>())));
}

// Over the wire, through the loopback server wired as start-up wires it:
// every write an upload makes (its spooled body, its temporary copy, its
// media file, its row) answers 507 when refused for want of space, stores
// nothing and leaves no file behind.
class DiskFullOverTheWireTest : public DiskFullTest {
 protected:
  void SetUp() override {
    DiskFullTest::SetUp();
    http::LoopbackServerOptions options;
    options.head_check = [this](const ApiRequest& request) { return api_->PlanBody(request); };
    options.failure_answer = &LocalApiServer::FailureAnswer;
    server_ = std::make_unique<http::LoopbackServer>(
        [this](const ApiRequest& request, const CancellationToken& token) { return api_->HandleRequest(request, token); },
        0, options);
    server_->Start();
    api_->SetBaseUrl(server_->BaseUrl());
  }
  void TearDown() override {
    server_.reset();
    DiskFullTest::TearDown();
  }

  // (status, error message) of an upload of the form.
  std::pair<int, std::string> UploadOverTheWire(const Form& form) {
    const std::string body = form.Body();
    const std::string answer = Exchange(
        server_->Port(), "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->Port()) +
                             "\r\n" + std::string(api::kTokenHeader) + ": " + api_->AccessToken() +
                             "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::size_t space = answer.find(' ');
    if (space == std::string::npos) return {0, answer};
    const json::Json error = json::Json::parse(BodyOf(answer), nullptr, false);
    return {std::atoi(answer.c_str() + space + 1),
            error.is_object() ? error.value(std::string(kErrorProperty), std::string()) : std::string()};
  }

  // Nothing stored, no file left in the temporary or the media folder.
  void ExpectNothingSaved() {
    EXPECT_EQ(items_->CountItems(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(TempFolder()));
    EXPECT_TRUE(std::filesystem::is_empty(MediaDir()));
  }

  std::unique_ptr<http::LoopbackServer> server_;
};

TEST_F(DiskFullOverTheWireTest, EveryWriteOfAnUploadAnswers507) {
  // Bodies over 64 KiB are spooled to a file; smaller ones stay in memory.
  const Form spooled{std::nullopt, "big.png", PngBytes(200 * 1024)};
  const Form small{std::nullopt, "small.png", PngBytes(1024)};
  const struct {
    const char* name;
    Form form;
    bool temp_full, media_full, database_full;
  } cases[] = {
      {"the spooled body", spooled, true, false, false},
      {"the upload's temporary copy", small, true, false, false},
      {"the media file", small, false, true, false},
      {"the item's row", Form{std::string("a note"), std::nullopt, ""}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetFullFolder(c.temp_full ? TempFolder() : c.media_full ? MediaDir() : std::string());
    g_database_full = c.database_full;
    EXPECT_EQ(UploadOverTheWire(c.form), std::make_pair(507, std::string(api::kDiskFullMessage)));
    SetFull(false);
    ExpectNothingSaved();
  }
  EXPECT_EQ(UploadOverTheWire(spooled).first, 202);
  EXPECT_EQ(items_->CountItems(), 1);
}

TEST_F(DiskFullOverTheWireTest, ASmallFileSystemThatFillsUpAnswers507) {
  // The temporary folder (spooled bodies, upload copies) on 48 KiB.
  SmallFilesystem small_folder(TempFolder(), 48 * 1024);
  if (!small_folder.mounted()) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(small_folder.error());
  }
  for (const std::size_t size : {std::size_t{200 * 1024}, std::size_t{60 * 1024}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(UploadOverTheWire(Form{std::nullopt, "a.png", PngBytes(size)}),
              std::make_pair(507, std::string(api::kDiskFullMessage)));
    ExpectNothingSaved();
  }
  // What fits is taken.
  EXPECT_EQ(UploadOverTheWire(Form{std::nullopt, "a.png", PngBytes(16 * 1024)}).first, 202);
}

}  // namespace
}  // namespace quelo::testing
