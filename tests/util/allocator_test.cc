// The heap trimmer: memory freed between blocks still in use goes back to
// the system, and an unchanged heap is not trimmed again.

#include "util/allocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace quelo {
namespace {

// Resident bytes of this process.
std::size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A sanitizer's allocator replaces glibc's heaps, which the trimmer works on.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeaps = false;
#else
constexpr bool kGlibcHeaps = true;
#endif

TEST(AllocatorTest, TheTrimmerGivesBackMemoryFreedBetweenBlocksInUseOnceAndOnlyWhenItChanged) {
  if (!kGlibcHeaps) GTEST_SKIP() << "a sanitizer's allocator holds the heap";
  constexpr std::size_t kBlock = 1000;           // below the mmap threshold: heap memory
  constexpr std::size_t kBlocks = 150 * 1000;    // about 150 MB
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::fill_n(blocks.back().get(), kBlock, static_cast<char>(i));  // resident
  }
  // One block in 64 stays: nothing at the heap's top is free, so glibc
  // alone keeps every freed page.
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % 64 != 0) blocks[i].reset();
  }
  const std::size_t before = ResidentBytes();
  ASSERT_GT(MeasureHeap().free_bytes, std::size_t{100} << 20);

  FreeMemoryTrimmer trimmer(Scheduler::Shared(), std::chrono::hours(1));
  EXPECT_TRUE(trimmer.TrimIfDue());
  const std::size_t after = ResidentBytes();
  EXPECT_LT(after + (std::size_t{80} << 20), before) << before << " -> " << after;
  // Nothing changed since: no second walk over the heaps.
  EXPECT_FALSE(trimmer.TrimIfDue());
  // Kept blocks are intact.
  for (std::size_t i = 0; i < kBlocks; i += 64) ASSERT_EQ(blocks[i][kBlock - 1], static_cast<char>(i));
}

TEST(AllocatorTest, AHeapWithLittleFreeIsLeftAlone) {
  FreeMemoryTrimmer trimmer(Scheduler::Shared(), std::chrono::hours(1), std::size_t{1} << 40);
  EXPECT_FALSE(trimmer.TrimIfDue());
}

}  // namespace
}  // namespace quelo
