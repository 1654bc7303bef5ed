#pragma once
// The checksums of the vector index's files: a 64-bit checksum over a
// stream of bytes (StreamChecksum), and the parted form that cuts large
// files into parts summed on several threads (PartedChecksum). They tell a
// changed or damaged file from an unchanged one; they are not
// cryptographic digests.
//
// Thread-safety: a checksum object is used by one thread at a time; the
// free functions are safe from any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace quelo::vectors {

// A fast 64-bit checksum over a stream of bytes cut anywhere (the rounds
// and mixing of the well-known xxHash64): it tells a changed file from an
// unchanged one, it is not a cryptographic digest.
class StreamChecksum {
 public:
  void Update(std::string_view bytes) {
    if (bytes.empty()) return;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    total_ += n;
    if (buffered_ > 0) {
      const std::size_t take = std::min(n, sizeof buffer_ - buffered_);
      std::memcpy(buffer_ + buffered_, p, take);
      buffered_ += take;
      p += take;
      n -= take;
      if (buffered_ < sizeof buffer_) return;
      Stripe(buffer_);
      buffered_ = 0;
    }
    for (; n >= sizeof buffer_; p += sizeof buffer_, n -= sizeof buffer_) Stripe(p);
    std::memcpy(buffer_, p, n);
    buffered_ = n;
  }

  uint64_t Finish() const {
    uint64_t h = Rotl(lanes_[0], 1) + Rotl(lanes_[1], 7) + Rotl(lanes_[2], 12) + Rotl(lanes_[3], 18);
    for (const uint64_t lane : lanes_) h = (h ^ Round(0, lane)) * kP1 + kP4;
    h += total_;
    std::size_t i = 0;
    for (; i + 8 <= buffered_; i += 8) h = Rotl(h ^ Round(0, Word(buffer_ + i)), 27) * kP1 + kP4;
    for (; i < buffered_; ++i) h = Rotl(h ^ (buffer_[i] * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
  }

 private:
  static constexpr uint64_t kP1 = 11400714785074694791ULL;
  static constexpr uint64_t kP2 = 14029467366897019727ULL;
  static constexpr uint64_t kP3 = 1609587929392839161ULL;
  static constexpr uint64_t kP4 = 9650029242287828579ULL;
  static constexpr uint64_t kP5 = 2870177450012600261ULL;
  static uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static uint64_t Round(uint64_t acc, uint64_t input) { return Rotl(acc + input * kP2, 31) * kP1; }
  static uint64_t Word(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  void Stripe(const unsigned char* p) {
    for (int k = 0; k < 4; ++k) lanes_[k] = Round(lanes_[k], Word(p + 8 * k));
  }

  uint64_t lanes_[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  unsigned char buffer_[32];
  std::size_t buffered_ = 0;
  uint64_t total_ = 0;
};

// The checksum of a file or of the snapshot's items: the bytes cut into
// parts of kChecksumPart, each part's StreamChecksum, and the StreamChecksum
// of those part sums in order. The parts can be summed on several threads.
constexpr std::size_t kChecksumPart = std::size_t{8} << 20;

uint64_t CombinePartSums(const std::vector<uint64_t>& sums);

// The checksum of part `part` of `bytes`.
uint64_t PartSum(std::string_view bytes, std::size_t part);

// The same checksum over bytes that arrive in pieces cut anywhere.
class PartedChecksum {
 public:
  void Update(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), kChecksumPart - in_part_);
      current_.Update(bytes.substr(0, take));
      in_part_ += take;
      bytes.remove_prefix(take);
      if (in_part_ == kChecksumPart) {
        sums_.push_back(current_.Finish());
        current_ = StreamChecksum();
        in_part_ = 0;
      }
    }
  }
  uint64_t Finish() const {
    std::vector<uint64_t> sums = sums_;
    if (in_part_ > 0) sums.push_back(current_.Finish());
    return CombinePartSums(sums);
  }

 private:
  std::vector<uint64_t> sums_;
  StreamChecksum current_;
  std::size_t in_part_ = 0;
};

}  // namespace quelo::vectors
