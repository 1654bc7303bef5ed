/*
 * Picks one candidate signature from the first byte and then checks the rest of that signature, so
 * a file is compared with at most one format and only its leading bytes are looked at.
 */
#include "store/image_format.h"

#include <cstdint>
#include <utility>

namespace quelo {
namespace {

// Instances must stay namespace-scope constants: the list only refers to its array, which would be
// gone if a function built a Signature and returned it.
struct Signature {
  // Tested bytes as (position, value) pairs; the first pair is position 0.
  std::initializer_list<std::pair<int, uint8_t>> bytes;
  std::string_view mime_type;
  std::string_view extension;
};

const Signature kBmp{{{0, 0x42}, {1, 0x4D}}, "image/bmp", ".bmp"};
const Signature kGif{{{0, 0x47}, {1, 0x49}, {2, 0x46}}, "image/gif", ".gif"};
// RIFF, four size bytes that are not examined, WEBP.
const Signature kWebp{{{0, 0x52}, {1, 0x49}, {2, 0x46}, {3, 0x46}, {8, 0x57}, {9, 0x45}, {10, 0x42}, {11, 0x50}},
                      "image/webp",
                      ".webp"};
const Signature kPng{{{0, 0x89}, {1, 0x50}, {2, 0x4E}, {3, 0x47}, {4, 0x0D}, {5, 0x0A}, {6, 0x1A}, {7, 0x0A}},
                     "image/png",
                     ".png"};
const Signature kJpeg{{{0, 0xFF}, {1, 0xD8}, {2, 0xFF}}, "image/jpeg", ".jpg"};

// The one format that can begin with this byte.
const Signature* ByFirstByte(uint8_t first) {
  switch (first) {
    case 0x42: return &kBmp;
    case 0x47: return &kGif;
    case 0x52: return &kWebp;
    case 0x89: return &kPng;
    case 0xFF: return &kJpeg;
    default: return nullptr;
  }
}

}  // namespace

ImageInfo ImageFormat::Detect(std::string&& bytes) {
  // Position 11, in the WEBP signature, is the highest one tested, so twelve bytes keep every read
  // below in range.
  if (bytes.size() < MinimumLength) throw UnsupportedImageError(std::string(TooShortImageText));
  // Where char is signed, 0x89 would read as -119 without the cast and never match.
  const auto at = [&](int i) { return static_cast<uint8_t>(bytes[static_cast<std::size_t>(i)]); };
  const Signature* format = ByFirstByte(at(0));
  if (format == nullptr) throw UnsupportedImageError(std::string(UnsupportedFormatText));
  for (const auto& [position, value] : format->bytes) {
    if (at(position) != value) throw UnsupportedImageError(std::string(UnsupportedFormatText));
  }
  // The move comes after the last throw, which keeps a refused buffer intact.
  return ImageInfo{std::move(bytes), std::string(format->mime_type), std::string(format->extension)};
}

}  // namespace quelo
