#pragma once
// AudioRecorder: captures the microphone for one recording. The platform
// recorder writes 16-bit mono PCM into a growing WAV working file in the
// data directory; this class polls the file every 120 ms, reads what was
// appended, and hands it on twice: as PCM pieces of at most 3200 bytes
// (AudioAvailable, for live recognition) and as complete WAV chunks of
// about ChunkSeconds (ChunkReady, for chunk transcription). Stop returns
// the last, partial chunk. The working file is private (0600) and removed
// at stop unless diagnostic mode or the owner keeps it
// (KeepWorkingFileAtStop: the coordinator's owner removes it once the
// dictation is stored, see PendingDictations).
//
// A recording has bounds: at the context's maximum length, or when the data
// folder's free space runs low, the platform recorder is stopped, no audio
// beyond the bound is handed on, and LimitReached tells the owner (once)
// why, so it can stop and store the recording.
//
// Thread-safety: StartAsync/StopAsync from one owner; the poll runs on the
// pool (through the scheduler) and raises both events there. The buffer
// lock guards the chunk buffer, index and start time. The destructor stops
// the poll and waits for a running pass.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/cancellation.h"
#include "util/event.h"
#include "util/scheduler.h"
#include "voice/recording_records.h"
#include "voice/voice_context.h"

namespace quelo::voice {

class IAudioRecorder {
 public:
  virtual ~IAudioRecorder() = default;
  virtual bool IsRecording() const = 0;
  virtual Event<const AudioChunk&>& ChunkReady() = 0;
  virtual Event<const std::exception_ptr&>& RecordingFailed() = 0;
  virtual void StartAsync(const CancellationToken& token) = 0;
  virtual std::optional<AudioChunk> StopAsync() = 0;
  // The recording reached a bound (the text says which, for the user); the
  // recorder takes no more audio.
  virtual Event<const std::string&>& LimitReached() = 0;
};

class IRecordingSession {
 public:
  virtual ~IRecordingSession() = default;
  virtual Event<const AudioFrame&>& AudioAvailable() = 0;
};

class AudioRecorder final : public IAudioRecorder, public IRecordingSession {
 public:
  static constexpr int32_t DefaultSampleRate = 16000;
  static constexpr std::size_t HeaderProbeBytes = 4096;
  static constexpr std::size_t PieceBytes = 3200;
  static constexpr std::size_t DiagnosticLimitBytes = 1920000;
  static constexpr std::string_view WorkingFileName = "voice-recording.wav";
  static constexpr std::string_view DiagnosticFileName = "voice-diagnostic.wav";
  static constexpr std::string_view DiagnosticVariable = "QUELO_VOICE_DIAGNOSTICS";

  AudioRecorder(RecorderOptions options, VoiceContext context);
  ~AudioRecorder() override;
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  bool IsRecording() const override { return recording_.load(); }
  Event<const AudioChunk&>& ChunkReady() override { return chunk_ready_; }
  Event<const std::exception_ptr&>& RecordingFailed() override { return recording_failed_; }
  Event<const AudioFrame&>& AudioAvailable() override { return audio_available_; }
  Event<const std::string&>& LimitReached() override { return limit_reached_; }

  // Throws RecorderError (permission, no input, recorder refused).
  void StartAsync(const CancellationToken& token) override;
  std::optional<AudioChunk> StopAsync() override;

  const std::string& WorkingFilePath() const { return working_file_path_; }
  // The owner removes the working file itself once the recording is stored
  // (it is then the recording's only durable copy until that moment).
  void KeepWorkingFileAtStop() { keep_working_file_ = true; }
  // The diagnostic environment variable is set: working files are kept.
  static bool DiagnosticModeSet();

  // Permission steps of the script bridge and of StartAsync.
  static bool IsRecordPermissionGranted(MicrophonePermission& permission);
  static bool IsRecordPermissionDenied(MicrophonePermission& permission);
  static bool EnsureRecordPermissionAsync(MicrophonePermission& permission);

  // One pass over the working file (also the last read at stop).
  void ReadNewAudio();

 private:
  void AppendAudio(const uint8_t* bytes, std::size_t count);
  // Stops taking audio and tells the owner, once.
  void ReachLimit(std::string_view reason);
  void LogSignalLevel(const uint8_t* bytes, std::size_t count);

  const RecorderOptions options_;
  const VoiceContext context_;
  const bool diagnostic_mode_;
  bool keep_working_file_ = false;
  int32_t sample_rate_ = DefaultSampleRate;

  std::unique_ptr<PcmFileRecorder> platform_recorder_;
  std::string working_file_path_;

  std::mutex buffer_mu_;  // guards chunk_buffer_, chunk_index_, chunk_start_
  std::vector<uint8_t> chunk_buffer_;
  int32_t chunk_index_ = 0;
  UtcTime chunk_start_;

  std::mutex diagnostic_mu_;
  std::vector<uint8_t> diagnostic_copy_;

  // Touched only by the poll pass (and by stop after the poll has ended).
  int64_t read_position_ = 0;
  bool header_parsed_ = false;
  int64_t piece_count_ = 0;
  int64_t total_bytes_ = 0;
  int64_t max_bytes_ = 0;
  bool limit_reached_flag_ = false;
  Clock::MonotonicTime last_level_log_{};
  bool level_logged_ = false;

  std::atomic<bool> recording_{false};
  Event<const AudioChunk&> chunk_ready_;
  Event<const std::exception_ptr&> recording_failed_;
  Event<const AudioFrame&> audio_available_;
  Event<const std::string&> limit_reached_;
  Timer poll_;  // last: stopped (and a running pass awaited) first
};

}  // namespace quelo::voice
