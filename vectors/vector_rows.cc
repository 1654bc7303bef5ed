#include "vectors/vector_rows.h"

#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace quelo::vectors {

RowRegion::RowRegion(std::size_t bytes) : bytes_(bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<float*>(p);
}

RowRegion::~RowRegion() { ::munmap(data_, bytes_); }

// The dot product in single precision; four independent four-lane sums the
// compiler turns into vector instructions.
float Dot(const float* a, const float* b, std::size_t n) {
  using Lanes = float __attribute__((vector_size(16)));
  Lanes s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Lanes x0, x1, x2, x3, y0, y1, y2, y3;
    std::memcpy(&x0, a + i, sizeof x0);
    std::memcpy(&x1, a + i + 4, sizeof x1);
    std::memcpy(&x2, a + i + 8, sizeof x2);
    std::memcpy(&x3, a + i + 12, sizeof x3);
    std::memcpy(&y0, b + i, sizeof y0);
    std::memcpy(&y1, b + i + 4, sizeof y1);
    std::memcpy(&y2, b + i + 8, sizeof y2);
    std::memcpy(&y3, b + i + 12, sizeof y3);
    s0 += x0 * y0;
    s1 += x1 * y1;
    s2 += x2 * y2;
    s3 += x3 * y3;
  }
  const Lanes s = (s0 + s1) + (s2 + s3);
  float sum = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Cosine similarity as the index defines it: single-precision products
// summed in double, the norms' product plus an epsilon as divisor.
double ExactCosine(const float* a, const float* b, std::size_t n) {
  if (n == 0) return 0;
  double dot = 0, norm_a = 0, norm_b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = a[i];
    const float y = b[i];
    dot += static_cast<double>(x * y);
    norm_a += static_cast<double>(x * x);
    norm_b += static_cast<double>(y * y);
  }
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b) + VectorIndexStore::CosineEpsilon);
}

float InverseNorm(const float* v, std::size_t n) {
  double norm = 0;
  for (std::size_t i = 0; i < n; ++i) norm += static_cast<double>(v[i]) * v[i];
  return norm > 0 ? static_cast<float>(1 / std::sqrt(norm)) : 0.0f;
}

// Whether no float is infinite or NaN (exponent bits all set), in integer
// steps the compiler vectorises: adding one to an all-ones exponent
// carries into the sign bit.
bool AllFinite(const float* v, std::size_t n) {
  uint32_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, v + i, sizeof bits);
    carry |= (bits & 0x7f800000u) + 0x00800000u;
  }
  return (carry & 0x80000000u) == 0;
}

// Runs body(part) for parts 0..parts-1 on the calling thread and up to
// `helpers` pool threads, which take parts from a shared counter. Returns
// when every part is done; a helper that starts late finds nothing left
// and never touches the caller's data, so waiting can never deadlock on a
// busy pool.
void RunParts(ThreadPool& pool, std::size_t parts, std::size_t helpers, const std::function<void(std::size_t)>& body) {
  struct Job {
    std::atomic<std::size_t> next{0};
    std::size_t parts = 0;
    const std::function<void(std::size_t)>* body = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    int active = 0;
    bool closed = false;
  };
  auto job = std::make_shared<Job>();
  job->parts = parts;
  job->body = &body;
  const auto work = [](Job& j) {
    for (std::size_t part = j.next.fetch_add(1); part < j.parts; part = j.next.fetch_add(1)) (*j.body)(part);
  };
  for (std::size_t h = 0; h < helpers; ++h) {
    pool.Post([job, work] {
      {
        std::lock_guard lock(job->mu);
        if (job->closed) return;
        ++job->active;
      }
      work(*job);
      std::lock_guard lock(job->mu);
      if (--job->active == 0) job->cv.notify_all();
    });
  }
  work(*job);
  std::unique_lock lock(job->mu);
  job->closed = true;
  job->cv.wait(lock, [&] { return job->active == 0; });
}

// Pool threads that help one load or checksum.
std::size_t LoadHelpers(std::size_t parts) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({parts, kMaxScanThreads, cores}) - 1;
}

}  // namespace quelo::vectors
