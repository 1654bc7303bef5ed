#pragma once
// The records a recording passes between the recorder, the transcription
// clients, the coordinator and the page controller, and the options of one
// recording derived from the settings. Plain values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/app_settings.h"
#include "util/utc_time.h"

namespace quelo::voice {

// One PCM frame of the live stream, shared (never copied) from the
// recorder to the session's send queue.
using AudioFrame = std::shared_ptr<const std::vector<uint8_t>>;

// One cut of the recording as a complete WAV file.
struct AudioChunk {
  int32_t Index = 0;
  std::vector<uint8_t> Data;  // 44-byte header and 16-bit mono PCM
  double DurationSeconds = 0;
  UtcTime CapturedAt;
};

// One recognised piece of transcript (a chunk's text or a live sentence).
struct RecognizedSentence {
  int32_t Index = 0;
  UtcTime Time;
  double Seconds = 0;
  std::string Text;
  int64_t ElapsedMilliseconds = 0;
  // Live sentences: where the sentence ends in the audio, in milliseconds
  // of the live stream (one session counts from its first frame, the
  // pipeline from the recording's first frame); none when the service gave
  // no usable end.
  std::optional<int64_t> EndMilliseconds;
};

// The transcript of one recording with its summary.
struct TranscriptSegment {
  UtcTime CreatedAt;
  int32_t SegmentCount = 0;
  std::string Text;
  std::string Summary;
  bool IsFinal = false;
};

struct RecorderOptions {
  static constexpr std::string_view DefaultLanguage = AppSettings::DefaultTranscriptionLanguage;
  static constexpr std::string_view DefaultModel = AppSettings::DefaultTranscriptionModel;

  int32_t SampleRate = 16000;
  int32_t ChunkSeconds = 20;
  int32_t SummaryEverySegments = 2;
  std::string Language{DefaultLanguage};
  std::string Model{DefaultModel};

  // Sample rate unchanged; chunk length clamped to 5..120 s, summary
  // interval to 1..20; blank language or model give the defaults.
  static RecorderOptions FromSettings(const AppSettings& settings);
};

}  // namespace quelo::voice
