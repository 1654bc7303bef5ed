#pragma once
// TranscriptionPipeline: the live transcript of one recording. Frames are
// streamed to a StreamingRecognitionClient; every flush interval (3 s) the
// session is closed (so the service finalises what it heard) and a fresh
// one opened. Frames arriving during the swap wait in a bounded queue
// (1000 frames; later ones are dropped) and are replayed, in order, into
// the new session before any newer frame. Each final sentence is merged
// against the end of the accepted text (overlap up to 6 characters, 80
// characters of context) and only its new part is passed on.
//
// A configuration error (refused credentials) ends the rotation: it is
// reported once and never retried.
//
// Sentence end times are passed on in the recording's time base: each
// session counts from its own first frame, so the pipeline notes where in
// the stream that frame was and adds it. (Frames dropped from a full swap
// queue are not heard by any session; times after such a gap come out
// early, which makes a later resend err towards repeating audio.)
//
// Thread-safety: EnqueueAudio from any thread; StartAsync/StopAsync from
// one owner. One gate guards the session, the queue, the rotation flag and
// the context tail. The destructor stops and joins everything.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/thread_pool.h"
#include "voice/streaming_recognition_client.h"
#include "voice/voice_context.h"
#include "voice/voice_support.h"

namespace quelo::voice {

class TranscriptionPipeline final : public IStreamingRecognizer {
 public:
  static constexpr std::size_t MaxPendingFrames = 1000;
  static constexpr std::size_t ContextTailLength = 80;
  static constexpr std::chrono::milliseconds DefaultFlushInterval{3000};

  TranscriptionPipeline(VoiceContext context, std::string model,
                        std::optional<std::chrono::milliseconds> flush_interval = std::nullopt);
  ~TranscriptionPipeline() override;
  TranscriptionPipeline(const TranscriptionPipeline&) = delete;
  TranscriptionPipeline& operator=(const TranscriptionPipeline&) = delete;

  // Connects the first session (its failures propagate) and starts the
  // rotation. A second call returns at once.
  void StartAsync(const std::string& language, const CancellationToken& token) override;
  void EnqueueAudio(const AudioFrame& frame) override;
  // Ends the rotation and closes the current session (its last results
  // still arrive). The pipeline is not started again.
  void StopAsync(const CancellationToken& token) override;

  bool IsRunning() const { return running_; }
  std::size_t PendingFrames() const;
  std::string ContextTail() const;

 private:
  // Where a session's first frame was in the stream (-1 until it has one).
  struct SessionStart {
    int64_t first_byte = -1;
  };
  struct PendingFrame {
    AudioFrame frame;
    int64_t at = 0;
  };
  std::shared_ptr<StreamingRecognitionClient> Connect(const std::shared_ptr<SessionStart>& start,
                                                      const CancellationToken& token);
  // Hands a frame to the current session; the gate is held.
  void SendLocked(const AudioFrame& frame, int64_t at);
  void FlushLoop(const CancellationToken& token);
  // False when the rotation must end (configuration error).
  bool RotateSession(const CancellationToken& token);
  void UpdateTranscript(const RecognizedSentence& sentence, const SessionStart& start);

  const VoiceContext context_;
  const std::string model_;
  const std::chrono::milliseconds flush_interval_;
  std::string language_;

  mutable std::mutex gate_;
  std::deque<PendingFrame> pending_frames_;
  std::shared_ptr<StreamingRecognitionClient> recognizer_;
  std::shared_ptr<SessionStart> recognizer_start_;
  int64_t stream_bytes_ = 0;  // bytes of every frame taken, dropped ones too
  bool rotating_ = false;
  std::string context_tail_;

  CancellationSource source_;
  Completion flush_done_;
  std::atomic<bool> running_{false};
  std::atomic<bool> loop_started_{false};
  std::atomic<bool> stopped_{false};

  TaskGroup tasks_;  // last: joins the flush loop and closing sessions first
};

}  // namespace quelo::voice
