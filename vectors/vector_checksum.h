#pragma once
// The checksums of the vector index's files: XXH3's 64-bit hash (from the
// xxhash library) over a stream of bytes (StreamChecksum), and the parted
// form that cuts large files into parts summed on several threads
// (PartedChecksum). They tell a changed or damaged file from an unchanged
// one; they are not cryptographic digests.
//
// Journals of format version 1 carry an earlier, hand-written checksum
// (xxHash64's rounds with another ending): EarlierChecksum reads them.
//
// Thread-safety: a checksum object is used by one thread at a time; the
// free functions are safe from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quelo::vectors {

// XXH3 64-bit of the bytes (no seed).
uint64_t Checksum(std::string_view bytes);
// The checksum that version-1 journals carry.
uint64_t EarlierChecksum(std::string_view bytes);

// Checksum over bytes that arrive in pieces cut anywhere.
class StreamChecksum {
 public:
  StreamChecksum();
  ~StreamChecksum();
  StreamChecksum(StreamChecksum&&) noexcept;
  StreamChecksum& operator=(StreamChecksum&&) noexcept;

  void Update(std::string_view bytes);
  uint64_t Finish() const;
  // Starts again from no bytes.
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The checksum of a file or of the snapshot's items: the bytes cut into
// parts of kChecksumPart, each part's Checksum, and the Checksum of those
// part sums in order. The parts can be summed on several threads.
constexpr std::size_t kChecksumPart = std::size_t{8} << 20;

uint64_t CombinePartSums(const std::vector<uint64_t>& sums);
// The checksum of part `part` of `bytes`.
uint64_t PartSum(std::string_view bytes, std::size_t part);

// The parted checksum over bytes that arrive in pieces cut anywhere.
class PartedChecksum {
 public:
  void Update(std::string_view bytes);
  uint64_t Finish() const;

 private:
  std::vector<uint64_t> sums_;
  StreamChecksum current_;
  std::size_t in_part_ = 0;
};

}  // namespace quelo::vectors
