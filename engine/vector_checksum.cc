/*
 * Computes a parted checksum: PartSum sums one part of the bytes, and CombinePartSums sums the raw
 * bytes of those results, so their order matters.
 */
#include "engine/vector_checksum.h"

namespace quelo::vectors {

uint64_t CombinePartSums(const std::vector<uint64_t>& sums) {
  StreamChecksum total;
  total.Update(std::string_view(reinterpret_cast<const char*>(sums.data()), sums.size() * sizeof(uint64_t)));
  return total.Finish();
}

uint64_t PartSum(std::string_view bytes, std::size_t part) {
  StreamChecksum checksum;
  checksum.Update(bytes.substr(part * kChecksumPart, kChecksumPart));
  return checksum.Finish();
}

}  // namespace quelo::vectors
