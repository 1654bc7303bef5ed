/*
 * Checks the hash, GUID and comparison helpers by value, and the file helpers through their
 * effects on a real directory. Each file test makes its own TempDir and builds its paths with
 * dir.File, so the entries it counts are its own.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "tests/support/temp_dir.h"
#include "util/crypto.h"
#include "util/files.h"

namespace quelo {
namespace {

TEST(CryptoTest, Sha256MatchesKnownVectors) {
  EXPECT_EQ(crypto::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // DerivedId gives the first 32 of the 64 hex digits in the line above.
  EXPECT_EQ(crypto::DerivedId("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(CryptoTest, GuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string g = crypto::NewGuid();
    // A fatal check, because the lines below index up to g[19].
    ASSERT_EQ(g.size(), 36u);
    EXPECT_EQ(g[8], '-');
    // In the 8-4-4-4-12 layout, index 14 holds the version digit and index 19 the variant, whose
    // top bits 10 allow 8, 9, a or b.
    EXPECT_EQ(g[14], '4');
    EXPECT_NE(std::string("89ab").find(g[19]), std::string::npos);
    EXPECT_TRUE(seen.insert(g).second);
  }
}

TEST(CryptoTest, ConstantTimeEquals) {
  EXPECT_TRUE(crypto::ConstantTimeEquals("token", "token"));
  EXPECT_FALSE(crypto::ConstantTimeEquals("token", "tokem"));
  EXPECT_FALSE(crypto::ConstantTimeEquals("token", "token2"));
  EXPECT_TRUE(crypto::ConstantTimeEquals("", ""));
}

TEST(FilesTest, AtomicWriteReplacesWithModeAndLeavesNoTemp) {
  testing::TempDir dir;
  const std::string path = dir.File("settings.json");
  files::WriteAtomic(path, "one");
  // Overwrites an existing file, so the requested mode must hold for the replacement too.
  files::WriteAtomic(path, "two", 0600);
  EXPECT_EQ(files::Read(path), "two");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // A leftover temporary file would make this 2.
  EXPECT_EQ(entries, 1);
  EXPECT_THROW(files::WriteAtomic(dir.File("missing/x"), "y"), std::system_error);
}

TEST(FilesTest, EnsureDirectoryAndMoveAside) {
  testing::TempDir dir;
  const std::string deep = dir.File("a/b/c");
  files::EnsureDirectory(deep);
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  files::WriteAtomic(dir.File("f"), "damaged");
  const auto moved = files::MoveAside(dir.File("f"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(files::Exists(dir.File("f")));
  EXPECT_EQ(files::Read(*moved), "damaged");
  EXPECT_EQ(files::Join("/a/", "/b"), "/a/b");
}

}  // namespace
}  // namespace quelo
