#pragma once
// RecordingCoordinator: runs one voice recording from start to stop. It
// owns the recorder and turns its output into a transcript by one of two
// paths: live (the recorder's PCM goes to the transcription pipeline, whose
// final sentences become the transcript; the WAV chunks are dropped) or
// chunk (every WAV chunk is queued and transcribed one at a time, in
// capture order). The chunk path takes over for good when the live path
// fails (the pipeline is then stopped). Every recognised piece is appended
// and reported; after every SummaryEverySegments pieces a summary is made
// (at most one at a time; a request while one runs is skipped). Stop ends
// the recording and returns the transcript at once (with the last periodic
// summary), so the caller can store it before the final summary, which
// SummarizeFinal makes afterwards (waiting for a running one).
//
// Abort (any thread, at any time) gives up every wait of the recording:
// the chunk transcription in flight, its retries, the chunks still queued,
// the live session's last results and the summaries. A stop then returns
// what was recognised so far, and the audio given up is kept for the
// owner (UntranscribedChunks) to transcribe later: on the chunk path the
// chunk in flight, the queued ones, those cut after the abort and the
// final one; on the live path the audio after the last recognised end, as
// far as the last chunk cut while live reaches back.
//
// The chunk path starts where the live path stopped. Chunks are placed in
// the recording by their PCM bytes, and live sentences carry where they
// end; after a live failure the coordinator waits for the failed live
// path's last results, then sends only the audio after the last recognised
// end (the chunks dropped while live that reach past it, up to the last
// minute of audio, are kept for that and sent too). A stop on the live
// path stops the microphone first, waits for the live path's last results
// only briefly (SpeechLimits::live_stop_wait), and sends the audio the
// live path reports as unheard (UncoveredFrom) to the chunks. When the live results gave no end for
// the last sentence, the chunk dropped while live is not sent (where the
// live path stopped in it is unknown) and the first chunk's text drops the
// start that the transcript already ends with instead.
//
// State belongs to one recording: a coordinator is made per recording and
// disposed after its stop.
//
// Thread-safety: Start/Stop/Dispose from one owner; events are raised on
// the recorder's, worker's, summary and live threads. The destructor stops
// a running recording and joins every task it started.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_chat_client.h"
#include "util/event.h"
#include "util/thread_pool.h"
#include "voice/audio_recorder.h"
#include "voice/remote_audio_api_client.h"
#include "voice/streaming_recognizer.h"
#include "voice/transcript_summarizer.h"
#include "voice/voice_context.h"
#include "voice/voice_support.h"

namespace quelo::voice {

class RecordingCoordinator {
 public:
  static constexpr int ChunkAttemptLimit = 3;
  enum StateValue : int32_t { kIdle = 0, kRecording = 1, kStopping = 2 };

  // The coordinator the page controller uses: an AudioRecorder, the given
  // transcriber or a RemoteAudioApiClient, a TranscriptSummarizer and, when
  // the AI client is configured, a TranscriptionPipeline. Throws
  // std::invalid_argument without an AI client.
  static std::unique_ptr<RecordingCoordinator> Create(const RecorderOptions& options, std::shared_ptr<AiChatClient> ai,
                                                      std::shared_ptr<IRemoteTranscriber> transcriber,
                                                      const VoiceContext& context);

  RecordingCoordinator(RecorderOptions options, std::shared_ptr<IAudioRecorder> recorder,
                       std::shared_ptr<IRemoteTranscriber> transcriber, std::shared_ptr<ITranscriptSummarizer> summarizer,
                       std::shared_ptr<IStreamingRecognizer> pipeline, VoiceContext context);
  ~RecordingCoordinator();
  RecordingCoordinator(const RecordingCoordinator&) = delete;
  RecordingCoordinator& operator=(const RecordingCoordinator&) = delete;

  // Throws InvalidOperationError when not idle; a recorder failure
  // propagates (the live path undone; the state stays recording until
  // stopped or disposed).
  void StartAsync(const CancellationToken& token);
  // Ends the recording: the recorder stops, the queued chunks are
  // transcribed (none after Abort), and the transcript record comes back
  // (Summary: the last periodic summary, or ""). Throws
  // InvalidOperationError when idle; a recorder-stop failure propagates.
  TranscriptSegment StopAsync();
  // The final summary record over the whole transcript, after StopAsync.
  // Summarizer failures propagate; after Abort it throws OperationCanceled.
  TranscriptSegment SummarizeFinal();
  // Gives up every wait of the recording; thread-safe, idempotent.
  void Abort();
  bool IsAborted() const { return abort_.IsCancelled(); }
  void DisposeAsync();

  // The chunks given up by Abort, in recording order: the transcript's
  // untranscribed rest. Complete once StopAsync has returned.
  std::vector<AudioChunk> UntranscribedChunks() const;
  const RecorderOptions& Options() const { return options_; }

  std::string GetTranscript() const;
  UtcTime StartedAt() const { return started_at_; }
  int32_t State() const { return state_.load(); }
  std::optional<TranscriptSegment> LastSummary() const;
  bool IsLive() const { return live_.load(std::memory_order_acquire); }

  Event<const RecognizedSentence&>& SegmentAdded() { return segment_added_; }
  Event<const TranscriptSegment&>& SummaryUpdated() { return summary_updated_; }
  Event<const std::exception_ptr&>& Failed() { return failed_; }
  Event<const std::string&>& PartialTextChanged() { return partial_text_changed_; }
  // The recorder reached a bound of the recording (the text says which);
  // the owner should stop it.
  Event<const std::string&>& LimitReached() { return recorder_->LimitReached(); }

 private:
  // A chunk and where its first sample is in the recording's PCM.
  struct QueuedChunk {
    AudioChunk chunk;
    int64_t begin = 0;
    bool dropped_while_live = false;
  };
  // What the live path recognised, for the seam after its failure.
  struct LiveCoverage {
    int64_t recognized_until = -1;  // PCM bytes; -1: no end known
    bool any_sentence = false;
    bool last_end_known = true;
  };

  void OnChunkReady(const AudioChunk& chunk);
  QueuedChunk PlaceChunk(AudioChunk chunk);  // the queue lock is held
  void EnqueueChunk(QueuedChunk chunk);
  // After Abort: the chunk is kept untranscribed. The queue lock is held.
  void KeepUntranscribed(QueuedChunk chunk);
  // After a live failure: waits for the live path's last results, then
  // cuts the chunk to its unrecognised audio. None when nothing is left;
  // the chunk whole when Abort gives the wait up.
  std::optional<AudioChunk> AfterSeam(QueuedChunk queued, bool& cut_text);
  // A stop after Abort on the live path: keeps the audio after the last
  // recognised end from the chunk held and the final one (nothing when
  // the last sentence's end is unknown).
  void KeepLiveRest(std::optional<AudioChunk> last);
  // Keeps a chunk dropped while live; the queue lock is held.
  void HoldWhileLive(QueuedChunk chunk);
  // A stop on the live path that left audio unheard: the chunks held and
  // the final one, from `from` (PCM bytes) on, go to the chunk worker.
  void SendUncovered(int64_t from, std::optional<AudioChunk> last);
  static constexpr std::chrono::seconds kLiveAudioKept{60};
  void WorkerLoop(const CancellationToken& token);
  std::optional<RecognizedSentence> TranscribeChunk(const AudioChunk& chunk, const CancellationToken& retries);
  void OnAudioAvailable(const AudioFrame& frame);
  void OnPartialText(const std::string& text);
  void OnSegmentText(const RecognizedSentence& sentence);
  void OnFailure(const std::exception_ptr& error);
  void AppendSegment(const RecognizedSentence& sentence);
  void MaybeScheduleSummary();
  // None when a periodic request found another summary running.
  std::optional<TranscriptSegment> UpdateSummary(bool is_final, const CancellationToken& token);
  void SubscribeAudio();
  void UnsubscribeAudio();
  // Cancels the run and waits for the worker (it empties the queue first
  // unless aborted).
  void EndRun();

  const RecorderOptions options_;
  const VoiceContext context_;
  std::shared_ptr<IAudioRecorder> recorder_;
  std::shared_ptr<IRemoteTranscriber> transcriber_;
  std::shared_ptr<ITranscriptSummarizer> summarizer_;
  std::shared_ptr<IStreamingRecognizer> pipeline_;

  mutable std::mutex segments_mu_;
  std::vector<RecognizedSentence> segments_;
  std::mutex counter_mu_;
  int32_t summary_counter_ = 0;
  std::mutex chunk_gate_;
  std::mutex summary_gate_;
  mutable std::mutex last_summary_mu_;
  std::optional<TranscriptSegment> last_summary_;

  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<QueuedChunk> queue_;
  int64_t chunk_bytes_ = 0;               // PCM bytes of the chunks so far
  // The chunks dropped while live that the live path may not have heard
  // all of yet, oldest first (HoldWhileLive).
  std::deque<QueuedChunk> held_chunks_;
  std::vector<QueuedChunk> untranscribed_;  // given up by Abort

  std::mutex coverage_mu_;
  LiveCoverage coverage_;
  std::atomic<bool> live_failed_{false};
  Completion live_stopped_;  // set once the failed live path is stopped
  // Set by the live failure (under the queue lock, before live_failed_),
  // then read and cleared by the worker only.
  bool seam_text_pending_ = false;

  std::mutex run_mu_;          // guards source_ against Abort
  CancellationSource source_;  // the run: cancelled at stop and at Abort
  CancellationSource abort_;   // never replaced
  std::shared_ptr<Completion> worker_done_;
  std::mutex audio_mu_;
  std::optional<uint64_t> audio_subscription_;
  std::vector<uint64_t> recorder_subscriptions_;
  std::vector<uint64_t> pipeline_subscriptions_;
  bool disposed_ = false;

  std::atomic<bool> live_{false};
  std::atomic<int32_t> partial_count_{0};
  std::atomic<int32_t> state_{kIdle};
  UtcTime started_at_;

  Event<const RecognizedSentence&> segment_added_;
  Event<const TranscriptSegment&> summary_updated_;
  Event<const std::exception_ptr&> failed_;
  Event<const std::string&> partial_text_changed_;
  TaskGroup tasks_;  // last: the worker and summaries are joined first
};

}  // namespace quelo::voice
