#pragma once
// The process's allocator setup, made once at program start before any
// thread starts (the program and the benchmarks that stand for it), and
// the trimmer that gives the heaps' free memory back to the system.
//
// ConfigureAllocator is not thread-safe: call it first in main.
// TrimFreeMemory and FreeMemoryTrimmer are safe from any thread.

#include <chrono>
#include <cstddef>
#include <mutex>

#include "util/scheduler.h"

namespace quelo {

// How many malloc arenas the process may use. glibc's default (8 per core)
// lets each of the server's many short-lived request threads grow an arena
// of its own, so the first requests after start-up pay for new heaps and
// memory stays spread over them; a few shared arenas keep allocations
// warm. The figure comes from the search-over-HTTP benchmark.
inline constexpr int kMallocArenas = 2;

// How much free memory at the top of a heap is kept instead of given back.
// Fixing the mmap threshold also fixes glibc's trim threshold at 128 KiB, so
// an answer of a few hundred KiB went back to the system after each request
// and was faulted in again by the next one (13-25 % of the review routes).
inline constexpr int kMallocTrimThreshold = 32 << 20;

// Caps the arenas; large blocks are mapped on their own (request bodies of
// up to 16 MiB come and go, and their memory goes back to the system).
void ConfigureAllocator();

// The bytes the heaps hold free (not given back to the system), and the
// bytes in use.
struct HeapUse {
  std::size_t free_bytes = 0;
  std::size_t used_bytes = 0;
};
HeapUse MeasureHeap();

// Gives the free pages of every heap back to the system (also those between
// blocks in use, which glibc keeps: it returns only what lies at a heap's
// top). The free memory stays free to the allocator.
void TrimFreeMemory();

// Trims the heaps every `period` once they hold more than `keep` bytes free
// and have changed since the last trim: the memory that many requests at
// once used and freed, scattered between blocks still in use, goes back to
// the system when they are over instead of staying with the process. Stops
// on destruction.
class FreeMemoryTrimmer {
 public:
  explicit FreeMemoryTrimmer(Scheduler& scheduler = Scheduler::Shared(),
                             std::chrono::milliseconds period = std::chrono::seconds(5),
                             std::size_t keep = kMallocTrimThreshold);
  FreeMemoryTrimmer(const FreeMemoryTrimmer&) = delete;
  FreeMemoryTrimmer& operator=(const FreeMemoryTrimmer&) = delete;
  // Trims now when due (the timer's tick); true when it trimmed.
  bool TrimIfDue();

 private:
  const std::size_t keep_;
  std::mutex mu_;
  HeapUse last_;  // guarded by mu_: the heap after the last trim
  // Last: stopped first on destruction.
  Timer timer_;
};

}  // namespace quelo
