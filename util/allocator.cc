/*
 * Sets glibc's malloc limits, reads its free and used byte counts, and runs a periodic trim that
 * is skipped while little is free or nothing has changed.
 */
#include "util/allocator.h"

#include <malloc.h>

namespace quelo {

void ConfigureAllocator() {
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
}

HeapUse MeasureHeap() {
  const struct mallinfo2 info = mallinfo2();
  return {info.fordblks, info.uordblks};
}

void TrimFreeMemory() { malloc_trim(0); }

FreeMemoryTrimmer::FreeMemoryTrimmer(Scheduler& scheduler, std::chrono::milliseconds period, std::size_t keep)
    : keep_(keep), timer_(scheduler) {
  timer_.StartPeriodic(period, period, [this] { TrimIfDue(); });
}

bool FreeMemoryTrimmer::TrimIfDue() {
  std::lock_guard lock(mu_);
  const HeapUse now = MeasureHeap();
  // Unchanged since the last trim: its free pages are given back already.
  if (now.free_bytes <= keep_ || (now.free_bytes == last_.free_bytes && now.used_bytes == last_.used_bytes)) {
    return false;
  }
  TrimFreeMemory();
  // Measured again because the trim itself changes the figures; the next tick must compare with
  // what the trim left.
  last_ = MeasureHeap();
  return true;
}

}  // namespace quelo
