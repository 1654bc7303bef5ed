#include "util/allocator.h"

#include <malloc.h>

namespace quelo {

void ConfigureAllocator() {
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
}

}  // namespace quelo
