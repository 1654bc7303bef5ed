#pragma once
// TranscriptionPipeline: the live transcript of one recording. Frames are
// streamed to a StreamingRecognitionClient; every flush interval (3 s) the
// session is closed (so the service finalises what it heard) and a fresh
// one opened. Frames arriving during the swap wait in a bounded queue
// (1000 frames; later ones are dropped) and are replayed, in order, into
// the new session before any newer frame. A session that follows a
// rotation may repeat what the one before it heard: its first final
// sentence is merged against the end of the accepted text (overlap up to
// 6 characters, 80 characters of context) and only its new part is passed
// on. Every other final sentence is passed on whole: a word really said
// twice is kept twice.
//
// A configuration error (refused credentials) ends the rotation: it is
// reported once and never retried.
//
// Sentence end times are passed on in the recording's time base: each
// session counts from its own first frame, so the pipeline notes where in
// the stream that frame was and adds it.
//
// Every word once, in order: a session's final sentences are passed on
// only once every earlier session has ended, so a late answer never comes
// after a later session's words. A session that ends without the service's
// finished event (a service that stops answering, a lost connection, a
// stop that could not wait longer) may have left words unheard: from there
// on the live path is over. The pipeline reports an error, passes on no
// sentence of any later session, and UncoveredFrom says where the audio
// that no final result covered begins (after the last passed-on sentence
// of that session, else at its first frame). Frames that no session took
// (a full swap queue, a stop during a swap) count the same way.
//
// Stop ends promptly: the rotation stops, sessions that are still closing
// are hurried when the stop's token ends (cancel or deadline), and the
// current session waits for its last results only as long as that token
// allows.
//
// Thread-safety: EnqueueAudio from any thread; StartAsync/StopAsync from
// one owner. One gate guards the sessions, the queue, the rotation flag and
// the context tail; sentences are passed on under a second lock, taken
// before the gate, so they come out in order. The destructor stops and
// joins everything.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/thread_pool.h"
#include "voice/streaming_recognition_client.h"
#include "voice/transcript_text.h"
#include "voice/voice_context.h"
#include "voice/voice_support.h"

namespace quelo::voice {

class TranscriptionPipeline final : public IStreamingRecognizer {
 public:
  static constexpr std::size_t MaxPendingFrames = 1000;
  static constexpr std::size_t ContextTailLength = kContextTailLength;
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
  // Ends the rotation and closes the current session; its last results
  // still arrive while the token allows (a cancel or a deadline ends the
  // waits). The pipeline is not started again.
  void StopAsync(const CancellationToken& token) override;

  std::optional<int64_t> UncoveredFrom() const override;

  bool IsRunning() const { return running_; }
  std::size_t PendingFrames() const;
  std::string ContextTail() const;

 private:
  // One session and where its audio is in the stream.
  struct SessionRecord {
    int64_t first_byte = -1;  // its first frame's stream offset; -1: none yet
    bool resolved = false;    // it has ended (or never connected)
    // It follows a rotation and none of its final sentences has been
    // passed on yet: the next one may repeat the seam.
    bool at_seam = false;
    // Stream offset of the end of its last sentence passed on; -1: none.
    int64_t covered_until = -1;
    std::vector<RecognizedSentence> held;  // waiting for an earlier session
  };
  struct PendingFrame {
    AudioFrame frame;
    int64_t at = 0;
  };
  std::shared_ptr<StreamingRecognitionClient> Connect(const std::shared_ptr<SessionRecord>& record,
                                                      const CancellationToken& token);
  // Hands a frame to the current session; the gate is held.
  void SendLocked(const AudioFrame& frame, int64_t at);
  void FlushLoop(const CancellationToken& token);
  // False when the rotation must end (configuration error).
  bool RotateSession(const CancellationToken& token);
  // A session's final sentence: passed on, held or dropped.
  void UpdateTranscript(RecognizedSentence sentence, const std::shared_ptr<SessionRecord>& record);
  // Merges and passes on one sentence; emit_mu_ is held, not the gate.
  void Emit(RecognizedSentence sentence, SessionRecord& record);
  // A session has ended, finished by the service or not.
  void Resolve(const std::shared_ptr<SessionRecord>& record, bool finished);
  // The live path is over from the stream offset on; true the first time.
  // The gate is held.
  bool BreakAtLocked(int64_t offset);
  void RaiseBreak();
  // Stops a session and resolves it.
  void Close(const std::shared_ptr<StreamingRecognitionClient>& client, const std::shared_ptr<SessionRecord>& record,
             const CancellationToken& token);

  const VoiceContext context_;
  const std::string model_;
  const std::chrono::milliseconds flush_interval_;
  std::string language_;

  std::mutex emit_mu_;  // before the gate: sentences come out one at a time
  mutable std::mutex gate_;
  std::deque<PendingFrame> pending_frames_;
  std::shared_ptr<StreamingRecognitionClient> recognizer_;
  std::shared_ptr<SessionRecord> recognizer_record_;
  // Sessions not yet resolved and the resolved ones after them, oldest
  // first: the front one's sentences are passed on at once.
  std::deque<std::shared_ptr<SessionRecord>> sessions_;
  int64_t stream_bytes_ = 0;  // bytes of every frame taken, dropped ones too
  bool rotating_ = false;
  std::string context_tail_;
  std::optional<int64_t> uncovered_from_;  // set once the live path is over

  CancellationSource source_;
  CancellationSource hurry_;  // ends the closing sessions' waits at a stop
  Completion flush_done_;
  std::atomic<bool> running_{false};
  std::atomic<bool> loop_started_{false};
  std::atomic<bool> stopped_{false};

  TaskGroup tasks_;  // last: joins the flush loop and closing sessions first
};

}  // namespace quelo::voice
