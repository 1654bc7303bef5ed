#pragma once
// The process's allocator setup, made once at program start before any
// thread starts (the program and the benchmarks that stand for it).
//
// Not thread-safe: call it first in main.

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

}  // namespace quelo
