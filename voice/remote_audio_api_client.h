#pragma once
// RemoteAudioApiClient: transcribes one finished WAV chunk. The silence
// gate drops chunks shorter than 0.12 s or quieter than a peak of 800; a
// chunk that passes is sent whole over a fresh speech session (start,
// started event, audio, finish, final sentences until the finished event,
// normal close); the sentences are joined in index order, with a space
// where the script uses spaces. Transport failures are retried with waits of 2, 4, 8 and
// 16 s (five sessions at most); configuration errors never. Every failed
// session leaves a debug capture (the chunk and a note) in a private
// folder of the data directory that keeps the newest 20.
//
// Thread-safety: no shared mutable state; calls may overlap.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/cancellation.h"
#include "util/wav_format.h"
#include "voice/recording_records.h"
#include "voice/voice_context.h"

namespace quelo::voice {

class IRemoteTranscriber {
 public:
  virtual ~IRemoteTranscriber() = default;
  // The chunk's transcript, or "" for a chunk too small or silent. Throws
  // ConfigurationError, RequestFailedError, SpeechMessageError or
  // OperationCanceled. `token` ends the whole call. `retries`, when given,
  // is cancelled whenever `token` is (or earlier, when the user stops):
  // then no further attempt starts and a retry wait ends at once, with the
  // last failure.
  virtual std::string TranscribeChunkAsync(std::span<const uint8_t> wav, const std::string& language,
                                           const CancellationToken& token,
                                           const std::optional<CancellationToken>& retries = std::nullopt) = 0;
};

class RemoteAudioApiClient final : public IRemoteTranscriber {
 public:
  static constexpr double MinChunkSeconds = 0.12;
  static constexpr int32_t MinChunkPeak = 800;
  static constexpr int MaxChunkAttempts = 5;
  static constexpr std::size_t CaptureFolderLimit = 20;
  static constexpr std::string_view CaptureFolderName = "speech-captures";

  RemoteAudioApiClient(VoiceContext context, std::string model);

  std::string TranscribeChunkAsync(std::span<const uint8_t> wav, const std::string& language,
                                   const CancellationToken& token,
                                   const std::optional<CancellationToken>& retries = std::nullopt) override;

  // Writes the chunk and the note as a pair in the capture folder and
  // keeps the newest 20 pairs; never fails.
  void SaveDebugCapture(std::span<const uint8_t> wav, int32_t index, const std::string& note) const;
  std::string CaptureFolder() const;

 private:
  std::string TranscribeOverSocket(std::span<const uint8_t> wav, const std::string& language,
                                   const CancellationToken& token);

  const VoiceContext context_;
  const std::string model_;
};

}  // namespace quelo::voice
