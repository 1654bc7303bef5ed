/*
 * Builds a mono 16-bit WAV in memory and reads WAV bytes back by walking their RIFF chunks. Both
 * readers start at offset 12, past the RIFF header whose tags they don't check, and step from
 * chunk to chunk by the stored sizes.
 */
#include "voice/wav_format.h"

#include <cmath>
#include <cstring>

namespace quelo::voice {
namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

bool TagIs(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

}  // namespace

std::vector<uint8_t> BuildWav(std::span<const uint8_t> pcm, int32_t sample_rate) {
  std::vector<uint8_t> out;
  out.reserve(kWavHeaderBytes + pcm.size());
  const auto length = static_cast<uint32_t>(pcm.size());
  PutTag(out, "RIFF");
  // The RIFF size leaves out its own tag and size field: 44 header bytes less 8 is 36, so 1000
  // bytes of samples give 1036.
  PutU32(out, length + 36);
  PutTag(out, "WAVE");
  PutTag(out, "fmt ");
  PutU32(out, 16);
  PutU16(out, 1);  // PCM
  PutU16(out, 1);  // mono
  PutU32(out, static_cast<uint32_t>(sample_rate));
  PutU32(out, static_cast<uint32_t>(sample_rate) * 2);
  PutU16(out, 2);
  PutU16(out, 16);
  PutTag(out, "data");
  PutU32(out, length);
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

int64_t FindDataOffset(std::span<const uint8_t> bytes) {
  const auto count = static_cast<int64_t>(bytes.size());
  if (count < 20) return -1;
  int64_t position = 12;
  while (position + 8 <= count) {
    const uint8_t* chunk = bytes.data() + position;
    const int32_t size = ReadInt32Le(chunk + 4);
    // Tested before the size check, so a data chunk whose size reads as negative still yields its
    // offset.
    if (TagIs(chunk, "data")) return position + 8;
    if (size < 0) return -1;
    // Chunks start on even offsets: a size of 5 advances 8 + 5 + 1 = 14 bytes.
    position += 8 + static_cast<int64_t>(size) + (size % 2);
  }
  return -1;
}

WavAnalysis AnalyzeWav(std::span<const uint8_t> wav) {
  WavAnalysis result;
  const auto length = static_cast<int64_t>(wav.size());
  if (length < static_cast<int64_t>(kWavHeaderBytes)) return result;
  int64_t position = 12;
  while (position + 8 <= length) {
    const uint8_t* chunk = wav.data() + position;
    const int32_t size = ReadInt32Le(chunk + 4);
    if (size < 0) break;
    // The rate must come before the data chunk, because the walk ends there and the duration needs
    // it.
    if (TagIs(chunk, "fmt ")) {
      if (position + 16 <= length) result.sample_rate = ReadInt32Le(chunk + 12);
    } else if (TagIs(chunk, "data")) {
      const int64_t start = position + 8;
      // A size larger than what is left is cut to the bytes present, so a truncated recording is
      // still measured.
      const int64_t n = std::min<int64_t>(size, length - start);
      if (n < 2) break;
      const int64_t samples = n / 2;
      // 64 bits hold the magnitude of -32768 and the sum of squares, each up to 2^30.
      int64_t peak = 0;
      int64_t sum = 0;
      const uint8_t* p = wav.data() + start;
      for (int64_t i = 0; i < samples; ++i) {
        const int64_t v = ReadInt16Le(p + 2 * i);
        const int64_t magnitude = v < 0 ? -v : v;
        if (magnitude > peak) peak = magnitude;
        sum += v * v;
      }
      result.peak = static_cast<int32_t>(peak);
      result.rms = static_cast<int32_t>(std::sqrt(static_cast<double>(sum) / static_cast<double>(samples)));
      result.seconds = result.sample_rate > 0 ? static_cast<double>(samples) / result.sample_rate : 0.0;
      break;
    }
    position += 8 + static_cast<int64_t>(size) + (size % 2);
  }
  return result;
}

}  // namespace quelo::voice
