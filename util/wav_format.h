#pragma once
// WAV (RIFF/WAVE) helpers of the recorder and the voice path: the header
// around 16-bit mono PCM (the one writer of it), the offset of the first
// sample in a growing file, and the level analysis of a chunk for the
// silence gate. Every walk over
// the RIFF chunk list uses 64-bit positions and checks the bounds before
// each read: a truncated or hostile file ends the walk, never a read
// outside the buffer.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quelo {

inline constexpr std::size_t kWavHeaderBytes = 44;

// The header of 16-bit mono PCM: RIFF, format chunk, an optional padding
// ("LIST") chunk of `pad_bytes`, and the data chunk's header claiming
// `data_bytes` (0xFFFFFFFF for a file still growing). The RIFF size follows
// from them, at most 0xFFFFFFFF. Without padding it is kWavHeaderBytes long.
std::vector<uint8_t> WavHeader(int32_t sample_rate, uint32_t data_bytes, uint32_t pad_bytes = 0);

// The 44-byte PCM header (1 channel, 16 bits) followed by the samples.
std::vector<uint8_t> BuildWav(std::span<const uint8_t> pcm, int32_t sample_rate);

// The offset of the first sample byte of the data chunk within the first
// `bytes`, or -1 when the header is not complete there (fewer than 20
// bytes, no data chunk yet, or a negative chunk size).
int64_t FindDataOffset(std::span<const uint8_t> bytes);

struct WavAnalysis {
  double seconds = 0;
  int32_t peak = 0;  // 0..32768
  int32_t rms = 0;
  int32_t sample_rate = 16000;
};

// Measures the data chunk over the bytes present (a claimed size beyond
// the end counts what is there); every 16-bit value is one sample; the
// sample rate comes from a format chunk before the data chunk.
WavAnalysis AnalyzeWav(std::span<const uint8_t> wav);

// What a stored recording's header says, checked against what this
// program records: RIFF/WAVE, a PCM format chunk of one channel at 16 bits
// and a sample rate of 4,000..192,000 Hz, then a data chunk. `problem` is
// empty when it holds; otherwise it says, for the log, what does not.
// The samples are the bytes after the data chunk's header, whole samples
// only, up to its claimed size (a growing file's 0xFFFFFFFF claims all).
struct PcmWavCheck {
  std::string problem;
  int32_t sample_rate = 0;
  int64_t data_offset = 0;
  int64_t data_bytes = 0;
  bool ok() const { return problem.empty(); }
};
PcmWavCheck CheckPcmWav(std::span<const uint8_t> wav);

// Little-endian writer and readers; the caller has checked the bounds.
inline void PutUint32Le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline int32_t ReadInt32Le(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
inline int16_t ReadInt16Le(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0]) | (static_cast<uint16_t>(p[1]) << 8));
}

}  // namespace quelo
