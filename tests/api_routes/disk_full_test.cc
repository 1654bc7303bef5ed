// A full disk: writes refused by the database or by a media file answer
// 507 with our message and store nothing; reads keep working; writes
// succeed again once space is back.
//
// The disk is "full" by injection: the database's files go through a
// SQLite file layer of this test that refuses writes with SQLITE_FULL, and
// write(2) to the media folder fails with ENOSPC through an interposed
// write() of this test program.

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

#include "routes_fixture.h"

namespace {

std::atomic<bool> g_database_full{false};
// Writes to files under this folder fail with ENOSPC while it is set.
std::mutex g_media_mu;
std::string g_full_folder;

bool UnderFullFolder(int fd) {
  std::lock_guard lock(g_media_mu);
  if (g_full_folder.empty()) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  return std::string(target, static_cast<std::size_t>(n)).rfind(g_full_folder + "/", 0) == 0;
}

}  // namespace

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
    std::lock_guard lock(g_media_mu);
    g_full_folder = full ? MediaDir() : std::string();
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

}  // namespace
}  // namespace quelo::testing
