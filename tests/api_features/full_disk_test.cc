// A full disk for real: the data folder on a small file system filled to
// its last byte. A chat turn whose log cannot be written and a review
// completed, snoozed or rated that was not kept answer 507, never a
// success; once space is back the same requests are kept.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "tests/api_features/features_fixture.h"
#include "tests/support/small_filesystem.h"

namespace quelo::testing {
namespace {

using Json = json::Json;

class FullDiskTest : public FeaturesTest {
 protected:
  void SetUp() override {
    files::EnsureDirectory(DataDir());
    disk_ = std::make_unique<SmallFilesystem>(DataDir(), std::size_t{16} << 20);
    if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(disk_->error());
    FeaturesTest::SetUp();
  }
  void TearDown() override {
    if (disk_->mounted()) FeaturesTest::TearDown();
    disk_.reset();
  }

  // Writes a filler file until the file system refuses another byte.
  void Fill() {
    const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    std::size_t size = block.size();
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      ASSERT_EQ(errno, ENOSPC);
      if (size == 1) break;
      size = 1;  // the last partial block, byte by byte
    }
    ::close(fd);
  }
  void Free() { std::filesystem::remove(Filler()); }
  std::string Filler() const { return files::Join(DataDir(), "filler"); }

  std::unique_ptr<SmallFilesystem> disk_;
};

TEST_F(FullDiskTest, AWriteThatWasNotKeptIsAnswered507) {
  const MemoryItem a = Store("Alpha", "alpha walk by the river");
  const MemoryItem b = Store("Beta", "beta notes");
  Reply("alpha", "From your notes: the river.");
  const Json chat{{"messages", Json::array({Json{{"role", "user"}, {"content", "where was the alpha walk?"}}})}};
  const struct {
    const char* path;
    Json body;
  } writes[] = {
      {"/api/chat", chat},
      {"/api/reviews/complete", {{"itemId", a.Id}}},
      {"/api/reviews/snooze", {{"ids", {a.Id, b.Id}}, {"minutes", 77}}},
      {"/api/review/action", {{"itemId", b.Id}, {"action", "rate"}, {"rating", "good"}}},
      {"/api/digest/summary", Json::object()},
  };

  Fill();
  for (const auto& write : writes) {
    SCOPED_TRACE(write.path);
    const ApiResponse refused = Post(write.path, write.body);
    EXPECT_EQ(refused.StatusCode, 507) << refused.Body;
    EXPECT_EQ(ErrorOf(refused), api::kDiskFullMessage);
  }
  Free();
  // Nothing of them was kept.
  EXPECT_EQ(GetJson("/api/chat/history")["count"], 0);
  for (const MemoryItem* item : {&a, &b}) EXPECT_FALSE(scheduler_->GetState(item->Id).has_value()) << item->Title;

  for (const auto& write : writes) {
    SCOPED_TRACE(write.path);
    const ApiResponse kept = Post(write.path, write.body);
    EXPECT_EQ(kept.StatusCode, 200) << kept.Body;
  }
  EXPECT_EQ(GetJson("/api/chat/history")["count"], 2);
  EXPECT_TRUE(scheduler_->GetState(a.Id)->CompletedAt.has_value());
  EXPECT_TRUE(scheduler_->GetState(b.Id)->SnoozedUntil.has_value());
}

}  // namespace
}  // namespace quelo::testing
