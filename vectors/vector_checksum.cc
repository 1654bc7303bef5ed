/*
 * Computes 64-bit checksums of bytes given whole, as a stream or in parts of kChecksumPart bytes.
 * StreamChecksum wraps xxHash's running state and gives the same sum as Checksum over the joined
 * bytes. PartedChecksum uses one for the open part, keeps the sums of the finished parts, and
 * hashes that list into the total; each kept sum equals PartSum for the same part.
 */
#include "vectors/vector_checksum.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quelo::vectors {

uint64_t Checksum(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

uint64_t EarlierChecksum(std::string_view bytes) {
  // xxHash64's stripes and lane merge, then every tail byte on its own and
  // the lanes merged whatever the length (where xxHash64 takes a tail of
  // four bytes as one word and short inputs without lanes).
  constexpr uint64_t kP1 = 11400714785074694791ULL;
  constexpr uint64_t kP2 = 14029467366897019727ULL;
  constexpr uint64_t kP3 = 1609587929392839161ULL;
  constexpr uint64_t kP4 = 9650029242287828579ULL;
  constexpr uint64_t kP5 = 2870177450012600261ULL;
  const auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  const auto round = [&](uint64_t acc, uint64_t input) { return rotl(acc + input * kP2, 31) * kP1; };
  // memcpy allows any alignment. The bytes are taken in the machine's own order, so the sum
  // depends on it.
  const auto word = [](const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  uint64_t lanes[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  for (; n >= 32; p += 32, n -= 32) {
    for (int k = 0; k < 4; ++k) lanes[k] = round(lanes[k], word(p + 8 * k));
  }
  uint64_t h = rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18);
  for (const uint64_t lane : lanes) h = (h ^ round(0, lane)) * kP1 + kP4;
  // The full length, not the n bytes left over.
  h += bytes.size();
  std::size_t i = 0;
  // An input of 45 bytes makes one 32-byte stripe, then one word here, then five single bytes.
  for (; i + 8 <= n; i += 8) h = rotl(h ^ round(0, word(p + i)), 27) * kP1 + kP4;
  for (; i < n; ++i) h = rotl(h ^ (p[i] * kP5), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

struct StreamChecksum::State {
  State() : xxh(XXH3_createState()) {
    if (xxh == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(xxh);
  }
  ~State() { XXH3_freeState(xxh); }
  XXH3_state_t* xxh;
};

StreamChecksum::StreamChecksum() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete, as deleting it requires. A moved-from object has no
// state and must be assigned a new one before use.
StreamChecksum::~StreamChecksum() = default;
StreamChecksum::StreamChecksum(StreamChecksum&&) noexcept = default;
StreamChecksum& StreamChecksum::operator=(StreamChecksum&&) noexcept = default;

void StreamChecksum::Update(std::string_view bytes) {
  if (!bytes.empty()) XXH3_64bits_update(state_->xxh, bytes.data(), bytes.size());
}

uint64_t StreamChecksum::Finish() const { return XXH3_64bits_digest(state_->xxh); }

void StreamChecksum::Reset() { XXH3_64bits_reset(state_->xxh); }

uint64_t CombinePartSums(const std::vector<uint64_t>& sums) {
  return Checksum(std::string_view(reinterpret_cast<const char*>(sums.data()), sums.size() * sizeof(uint64_t)));
}

// The last part may be shorter. substr throws std::out_of_range when the part would start past the
// end.
uint64_t PartSum(std::string_view bytes, std::size_t part) {
  return Checksum(bytes.substr(part * kChecksumPart, kChecksumPart));
}

void PartedChecksum::Update(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kChecksumPart - in_part_);
    current_.Update(bytes.substr(0, take));
    in_part_ += take;
    bytes.remove_prefix(take);
    // A part is closed as soon as it is full, so in_part_ stays below kChecksumPart between calls,
    // and how the caller splits the bytes does not change the sums.
    if (in_part_ == kChecksumPart) {
      sums_.push_back(current_.Finish());
      current_.Reset();
      in_part_ = 0;
    }
  }
}

uint64_t PartedChecksum::Finish() const {
  // Works on a copy, so more bytes can follow. Input of exactly two parts gives two sums; ten
  // bytes more give a third.
  std::vector<uint64_t> sums = sums_;
  if (in_part_ > 0) sums.push_back(current_.Finish());
  return CombinePartSums(sums);
}

}  // namespace quelo::vectors
