#pragma once
// StreamingRecognitionClient: one live recognition session with the speech
// service over one WebSocket connection. Frames queued by EnqueueAudio go
// out as binary messages from a send loop; a receive loop reads the
// service's events (those naming another session are ignored), keeps the
// text of every sentence not final yet, and raises the partial text, each
// final sentence (in sentence-index order: a final waits while a sentence
// of a lower index is still in progress, at most until the session ends)
// and errors. A client serves one connection: after StopAsync it is never
// started again.
//
// Thread-safety: EnqueueAudio from any thread (never blocks); StartAsync and
// StopAsync from one owner. Events are raised on the receive loop's thread
// (errors also on the send loop's, held finals also on StopAsync's). Errors
// once StopAsync has begun are only logged: Finished() tells the owner
// whether the session ended with the service's finished event. The
// destructor stops and joins.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/thread_pool.h"
#include "voice/speech_session.h"
#include "voice/streaming_recognizer.h"
#include "voice/voice_context.h"
#include "voice/voice_support.h"

namespace quelo::voice {

class StreamingRecognitionClient final : public IStreamingRecognizer {
 public:
  StreamingRecognitionClient(VoiceContext context, std::string model);
  ~StreamingRecognitionClient() override;
  StreamingRecognitionClient(const StreamingRecognitionClient&) = delete;
  StreamingRecognitionClient& operator=(const StreamingRecognitionClient&) = delete;

  // Connects, sends the start message and waits for the started event.
  // Throws ConfigurationError, RequestFailedError, SpeechMessageError or
  // OperationCanceled; a failed start leaves the client disconnected.
  void StartAsync(const std::string& language, const CancellationToken& token) override;
  void EnqueueAudio(const AudioFrame& frame) override;
  // Sends what is queued, then the finish message, waits up to the finish
  // limit for the last results and closes normally. Never fails.
  void StopAsync(const CancellationToken& token) override;

  bool IsConnected() const { return connected_; }
  // The service ended the session with its finished event: every final
  // result of the audio it was sent has been reported.
  bool Finished() const { return finished_; }
  const std::string& SessionId() const { return session_id_; }
  int64_t FramesQueued() const { return frames_queued_; }
  int64_t FramesSent() const { return frames_sent_; }

 private:
  void SendLoop(const CancellationToken& token);
  void ReceiveLoop(const CancellationToken& token);
  void HandleMessage(const speech::ServiceMessage& message);
  // Reports the held finals that no lower sentence in progress precedes
  // (all of them when `all`), in index order.
  void ReleaseFinals(bool all);
  void OnLoopError(const std::exception_ptr& error);

  const VoiceContext context_;
  const std::string model_;

  // Outgoing frames: many writers, one reader (the send loop).
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<AudioFrame> queue_;
  bool queue_completed_ = false;

  std::mutex gate_;  // guards segment_texts_ and held_finals_
  std::map<int32_t, std::string> segment_texts_;
  // Final sentences waiting for a sentence of a lower index that is still
  // in progress: sentences are reported in index order.
  struct HeldFinal {
    std::string text;
    std::optional<int64_t> end_ms;
  };
  std::map<int32_t, HeldFinal> held_finals_;

  std::unique_ptr<WebSocket> socket_;
  CancellationSource loops_;
  Completion send_done_;
  Completion receive_done_;
  std::string session_id_;

  std::atomic<int32_t> final_count_{0};
  std::atomic<int64_t> frames_queued_{0};
  std::atomic<int64_t> frames_sent_{0};
  std::atomic<int64_t> messages_received_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stopping_{false};  // StopAsync has begun
  std::atomic<bool> started_loops_{false};
  TaskGroup tasks_;  // last: joins the loops first
};

}  // namespace quelo::voice
