/*
 * Writes the header of 16-bit mono PCM and reads WAV data by walking its chunk list. The three
 * readers share one walk: start at byte 12, read a tag and a size, step over the chunk. They
 * differ in strictness: FindDataOffset looks only for the data tag, CheckPcmWav refuses a wrong
 * format with a reason, and AnalyzeWav measures what it finds and otherwise keeps the defaults.
 */
#include "util/wav_format.h"

#include <algorithm>

#include <cmath>
#include <cstring>
#include <string>

namespace quelo {
namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool TagIs(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

constexpr int32_t kMinPcmSampleRate = 4000;
constexpr int32_t kMaxPcmSampleRate = 192000;

std::string FormatProblem(int format, int channels, int bits) {
  return "it is not 16-bit mono PCM (format " + std::to_string(format) + ", " + std::to_string(channels) +
         " channels, " + std::to_string(bits) + " bits)";
}

}  // namespace

// pad_bytes moves the samples to a chosen offset: 4044 puts the first one at 44 + 8 + 4044 = 4096.
// It must be even, since the readers below expect an extra byte after an odd chunk and none is
// written.
std::vector<uint8_t> WavHeader(int32_t sample_rate, uint32_t data_bytes, uint32_t pad_bytes) {
  const std::size_t pad_chunk = pad_bytes > 0 ? 8 + static_cast<std::size_t>(pad_bytes) : 0;
  std::vector<uint8_t> out(kWavHeaderBytes + pad_chunk, 0);
  uint8_t* h = out.data();
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes: 32000 data bytes give 32036. The sum is 64-bit so
  // that a data_bytes of 0xFFFFFFFF is capped instead of wrapping.
  PutUint32Le(h + 4, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{data_bytes} + out.size() - 8, 0xFFFFFFFFu)));
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  PutUint32Le(h + 16, 16);
  PutU16(h + 20, 1);  // PCM
  PutU16(h + 22, 1);  // mono
  PutUint32Le(h + 24, static_cast<uint32_t>(sample_rate));
  // Bytes per second, then bytes per sample frame: a mono sample takes 2.
  PutUint32Le(h + 28, static_cast<uint32_t>(sample_rate) * 2);
  PutU16(h + 32, 2);
  PutU16(h + 34, 16);
  if (pad_chunk > 0) {
    std::memcpy(h + 36, "LIST", 4);
    PutUint32Le(h + 40, pad_bytes);
  }
  uint8_t* data = h + 36 + pad_chunk;
  std::memcpy(data, "data", 4);
  PutUint32Le(data + 4, data_bytes);
  return out;
}

std::vector<uint8_t> BuildWav(std::span<const uint8_t> pcm, int32_t sample_rate) {
  std::vector<uint8_t> out = WavHeader(sample_rate, static_cast<uint32_t>(pcm.size()));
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
    // Tested before the size, because a growing file's 0xFFFFFFFF reads as -1 and would end the
    // walk. With an unpadded header the walk goes from 12 to 36 and returns 44, which equals count
    // when no sample has arrived.
    if (TagIs(chunk, "data")) return position + 8;
    if (size < 0) return -1;
    // Chunks start at even offsets, so an odd size is followed by one more byte: size 5 advances
    // by 14.
    position += 8 + static_cast<int64_t>(size) + (size % 2);
  }
  return -1;
}

PcmWavCheck CheckPcmWav(std::span<const uint8_t> wav) {
  PcmWavCheck check;
  const auto length = static_cast<int64_t>(wav.size());
  if (length < 12 || !TagIs(wav.data(), "RIFF") || !TagIs(wav.data() + 8, "WAVE")) {
    check.problem = "not a WAV file";
    return check;
  }
  bool format_seen = false;
  int64_t position = 12;
  while (position + 8 <= length) {
    const uint8_t* chunk = wav.data() + position;
    const int32_t size = ReadInt32Le(chunk + 4);
    if (TagIs(chunk, "fmt ")) {
      // The fields below reach up to chunk[23], so 16 bytes must be present whatever the size
      // claims.
      if (size < 16 || position + 8 + 16 > length) {
        check.problem = "its format chunk is cut short";
        return check;
      }
      const int format = chunk[8] | (chunk[9] << 8);
      const int channels = chunk[10] | (chunk[11] << 8);
      const int32_t rate = ReadInt32Le(chunk + 12);
      const int bits = chunk[22] | (chunk[23] << 8);
      if (format != 1 || channels != 1 || bits != 16) {
        check.problem = FormatProblem(format, channels, bits);
        return check;
      }
      if (rate < kMinPcmSampleRate || rate > kMaxPcmSampleRate) {
        check.problem = "its sample rate of " + std::to_string(rate) + " Hz cannot be right";
        return check;
      }
      check.sample_rate = rate;
      format_seen = true;
    } else if (TagIs(chunk, "data")) {
      if (!format_seen) {
        check.problem = "it has no format chunk before its samples";
        return check;
      }
      check.data_offset = position + 8;
      // Taken as unsigned, 0xFFFFFFFF is a huge claim, so the bytes present win. An odd last byte,
      // half a sample, is left out.
      const int64_t claimed = static_cast<int64_t>(static_cast<uint32_t>(size));
      const int64_t present = length - check.data_offset;
      check.data_bytes = std::min(claimed, present);
      check.data_bytes -= check.data_bytes % 2;
      return check;
    }
    if (size < 0) break;
    position += 8 + static_cast<int64_t>(size) + (size % 2);
  }
  check.problem = format_seen ? "it holds no data chunk" : "it holds no format chunk";
  return check;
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
    if (TagIs(chunk, "fmt ")) {
      if (position + 16 <= length) result.sample_rate = ReadInt32Le(chunk + 12);
    } else if (TagIs(chunk, "data")) {
      const int64_t start = position + 8;
      const int64_t n = std::min<int64_t>(size, length - start);
      // Without one whole sample the mean below would divide by zero.
      if (n < 2) break;
      const int64_t samples = n / 2;
      int64_t peak = 0;
      int64_t sum = 0;
      const uint8_t* p = wav.data() + start;
      for (int64_t i = 0; i < samples; ++i) {
        const int64_t v = ReadInt16Le(p + 2 * i);
        const int64_t magnitude = v < 0 ? -v : v;
        if (magnitude > peak) peak = magnitude;
        // Cannot overflow: a square is at most 2^30, and a positive 32-bit size holds fewer than
        // 2^30 samples.
        sum += v * v;
      }
      result.peak = static_cast<int32_t>(peak);
      // Samples 3 and -4 give a sum of 25, a peak of 4 and an rms of 3 (the root of 12.5, cut).
      result.rms = static_cast<int32_t>(std::sqrt(static_cast<double>(sum) / static_cast<double>(samples)));
      result.seconds = result.sample_rate > 0 ? static_cast<double>(samples) / result.sample_rate : 0.0;
      break;
    }
    position += 8 + static_cast<int64_t>(size) + (size % 2);
  }
  return result;
}

}  // namespace quelo
