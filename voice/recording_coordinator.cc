/*
 * Routes each finished WAV chunk and each live audio frame of one recording to a recogniser and
 * collects the text in segments_. StartAsync posts the chunk worker, tries the live path and only
 * then starts the recorder; live_ decides where audio goes, and whoever flips it from true to
 * false has to shut the live path down. Both paths share one scale, PCM bytes since the start of
 * the recording, so a sentence's end can be compared with a chunk's position. queue_mu_ guards the
 * queued, held and given-up chunks. StopAsync drains the worker before it reads the transcript.
 */
#include "voice/recording_coordinator.h"

#include <algorithm>

#include "services/app_services.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/wav_format.h"
#include "voice/pending_dictations.h"
#include "voice/transcription_pipeline.h"
#include "voice/transcript_text.h"
#include "voice/voice_texts.h"

namespace quelo::voice {
namespace {

// Cuts a chunk whose first sample is at `begin` (PCM bytes of the
// recording) to its audio after `until` (none when negative). The bytes
// cut off, or -1 when nothing is left.
int64_t CutToAudioAfter(AudioChunk& chunk, int64_t begin, int64_t until) {
  // Example: begin 32000 and until 48001 give 16001 recognised bytes, so 16000 are skipped. With
  // 40000 PCM bytes at 16000 Hz, 24000 remain and the new duration is 0.75 s.
  const int64_t recognized = until - begin;
  // Returning 0 leaves the chunk whole. That covers no known end, an end at or before the chunk's
  // first sample, and a chunk that holds no more than a header.
  if (until < 0 || recognized <= 0 || chunk.Data.size() <= kWavHeaderBytes) return 0;
  const std::span<const uint8_t> pcm(chunk.Data.data() + kWavHeaderBytes, chunk.Data.size() - kWavHeaderBytes);
  // Samples are two bytes wide, so an odd count is rounded down; cutting inside a sample would
  // shift every sample after it.
  const auto skip = static_cast<std::size_t>(recognized - recognized % 2);
  // The chunk is not changed here, so a caller that gets -1 must drop it itself.
  if (skip >= pcm.size()) return -1;
  const int32_t sample_rate = AnalyzeWav(chunk.Data).sample_rate;
  // The new WAV is built in its own vector because pcm still points into chunk.Data. Once the data
  // is replaced, only the span's size may be used.
  std::vector<uint8_t> rest = BuildWav(pcm.subspan(skip), sample_rate);
  chunk.Data = std::move(rest);
  chunk.DurationSeconds = static_cast<double>(pcm.size() - skip) / (sample_rate * 2.0);
  return static_cast<int64_t>(skip);
}

}  // namespace

std::unique_ptr<RecordingCoordinator> RecordingCoordinator::Create(const RecorderOptions& options,
                                                                   std::shared_ptr<AiChatClient> ai,
                                                                   std::shared_ptr<IRemoteTranscriber> transcriber,
                                                                   const VoiceContext& context) {
  if (!ai) throw std::invalid_argument("The AI client is missing.");
  const VoiceContext full = VoiceContext::Defaults(context);
  auto recorder = std::make_shared<AudioRecorder>(options, full);
  // Removed by the owner once the dictation is stored (StoreDictation).
  recorder->KeepWorkingFileAtStop();
  if (!transcriber) transcriber = std::make_shared<RemoteAudioApiClient>(full, options.Model);
  auto summarizer = std::make_shared<TranscriptSummarizer>(ai);
  std::shared_ptr<IStreamingRecognizer> pipeline;
  // Without a pipeline StartAsync skips the live attempt, and the whole recording goes through the
  // chunk queue.
  if (ai->IsConfigured()) pipeline = std::make_shared<TranscriptionPipeline>(full, options.Model);
  return std::make_unique<RecordingCoordinator>(options, std::move(recorder), std::move(transcriber),
                                                std::move(summarizer), std::move(pipeline), full);
}

RecordingCoordinator::RecordingCoordinator(RecorderOptions options, std::shared_ptr<IAudioRecorder> recorder,
                                           std::shared_ptr<IRemoteTranscriber> transcriber,
                                           std::shared_ptr<ITranscriptSummarizer> summarizer,
                                           std::shared_ptr<IStreamingRecognizer> pipeline, VoiceContext context)
    : options_(std::move(options)),
      context_(VoiceContext::Defaults(std::move(context))),
      recorder_(std::move(recorder)),
      transcriber_(std::move(transcriber)),
      summarizer_(std::move(summarizer)),
      pipeline_(std::move(pipeline)) {
  // The order of these subscriptions matters: DisposeAsync unsubscribes by position, 0 for chunks
  // and 1 for failures. The handlers capture this, so they must be gone before the object is.
  recorder_subscriptions_.push_back(recorder_->ChunkReady().Subscribe([this](const AudioChunk& c) { OnChunkReady(c); }));
  recorder_subscriptions_.push_back(
      recorder_->RecordingFailed().Subscribe([this](const std::exception_ptr& e) { failed_.Raise(e); }));
  if (pipeline_) {
    // Positions 0, 1 and 2 are partial text, sentences and errors, and DisposeAsync relies on that
    // order too.
    pipeline_subscriptions_.push_back(
        pipeline_->PartialTextReceived().Subscribe([this](const std::string& t) { OnPartialText(t); }));
    pipeline_subscriptions_.push_back(
        pipeline_->SentenceCompleted().Subscribe([this](const RecognizedSentence& s) { OnSegmentText(s); }));
    pipeline_subscriptions_.push_back(
        pipeline_->ErrorRaised().Subscribe([this](const std::exception_ptr& e) { OnFailure(e); }));
  }
}

RecordingCoordinator::~RecordingCoordinator() { DisposeAsync(); }

void RecordingCoordinator::StartAsync(const CancellationToken& token) {
  int32_t expected = kIdle;
  // The exchange lets one of several concurrent starts through; the others find a state other than
  // idle and throw before touching anything.
  if (!state_.compare_exchange_strong(expected, kRecording)) throw InvalidOperationError(std::string(texts::AlreadyRecording));
  started_at_ = context_.clock->Now();
  // The journal before the audio: a crash from here on leaves a working
  // file that start-up turns into a pending dictation.
  const std::string directory = context_.data_directory();
  if (!directory.empty()) {
    try {
      PendingDictations(directory).BeginRecording(
          DictationJournal{started_at_, CaptureService::CurrentOwnerId(), options_.Language});
    } catch (const std::exception& e) {
      AppServices::Log("Recording: an earlier recording could not be kept: {}", e.what());
      // Neither the worker, the pipeline nor the recorder has been started yet, so going back to
      // idle is enough to allow another start.
      state_ = kIdle;
      throw RecorderError(std::string(texts::EarlierRecordingNotKept));
    }
  }
  CancellationToken run;
  {
    std::lock_guard lock(run_mu_);
    // Abort cancels abort_ first and takes this lock afterwards. So either it cancels the new
    // source, or the check below sees abort_ cancelled; an abort that races with the start is not
    // lost.
    source_ = CancellationSource(token);
    if (abort_.IsCancelled()) source_.Cancel();
    run = source_.Token();
  }
  auto done = std::make_shared<Completion>();
  worker_done_ = done;
  if (!tasks_.Post([this, run, done] {
        WorkerLoop(run);
        done->Set();
      })) {
    // EndRun waits on this completion, so it has to be set even when no worker could be posted;
    // otherwise a stop would hang.
    done->Set();
  }
  // Live frames come from IRecordingSession; a recorder that does not implement it can only serve
  // the chunk path.
  if (pipeline_ && dynamic_cast<IRecordingSession*>(recorder_.get())) {
    try {
      pipeline_->StartAsync(options_.Language, run);
      SubscribeAudio();
      // Set before the recorder starts, because OnAudioAvailable drops frames while live_ is false
      // and OnChunkReady would queue the first chunk for a second transcription.
      live_.store(true, std::memory_order_release);
      AppServices::Log("Recording: live transcription in use");
    } catch (const ConfigurationError& e) {
      // A setting is wrong (a key, a certificate): the page says so at
      // once, not only after the first chunk fails the same way.
      live_ = false;
      AppServices::Log("Recording: live transcription unavailable, chunks are transcribed instead: {}", e.what());
      failed_.Raise(std::current_exception());
    } catch (const std::exception& e) {
      live_ = false;
      AppServices::Log("Recording: live transcription unavailable, chunks are transcribed instead: {}", e.what());
    }
  }
  try {
    recorder_->StartAsync(run);
  } catch (...) {
    // Nothing was recorded: the journal goes.
    if (!directory.empty()) PendingDictations(directory).EndRecording();
    // The exchange keeps this undo and OnFailure from both shutting down the live path: only the
    // one that reads true does it.
    if (live_.exchange(false)) {
      UnsubscribeAudio();
      try {
        pipeline_->StopAsync(CancellationToken::None());
      } catch (...) {
      }
    }
    throw;
  }
}

void RecordingCoordinator::SubscribeAudio() {
  auto* session = dynamic_cast<IRecordingSession*>(recorder_.get());
  if (!session) return;
  std::lock_guard lock(audio_mu_);
  // A second call keeps the existing subscription, so a frame is not delivered twice.
  if (!audio_subscription_) {
    audio_subscription_ = session->AudioAvailable().Subscribe([this](const AudioFrame& f) { OnAudioAvailable(f); });
  }
}

void RecordingCoordinator::UnsubscribeAudio() {
  auto* session = dynamic_cast<IRecordingSession*>(recorder_.get());
  std::lock_guard lock(audio_mu_);
  if (session && audio_subscription_) session->AudioAvailable().Unsubscribe(*audio_subscription_);
  // Clearing the id makes repeated calls harmless; a failure, a stop and the disposal may each
  // come through here.
  audio_subscription_.reset();
}

// Gives the chunk its offset and moves the running total on. With chunks of 320000 PCM bytes the
// offsets are 0, 320000, 640000. Every chunk must pass through here once and in capture order,
// also those the live path covers, or later offsets no longer match the live sentence ends.
RecordingCoordinator::QueuedChunk RecordingCoordinator::PlaceChunk(AudioChunk chunk) {
  // The size has to be read before the chunk is moved into the queued entry below.
  const auto size = static_cast<int64_t>(chunk.Data.size());
  const int64_t pcm = std::max<int64_t>(0, size - static_cast<int64_t>(kWavHeaderBytes));
  QueuedChunk queued{std::move(chunk), chunk_bytes_};
  chunk_bytes_ += pcm;
  return queued;
}

void RecordingCoordinator::HoldWhileLive(QueuedChunk chunk) {
  held_chunks_.push_back(std::move(chunk));
  // A live session is known to have heard its audio only once it has
  // ended, which may take a while after a rotation: the chunks after the
  // last recognised end are kept, up to the last kLiveAudioKept of audio.
  int64_t recognized = -1;
  {
    // coverage_mu_ is taken here while the caller holds queue_mu_. Code that needs both must keep
    // this order; KeepLiveRest releases the first lock before it takes the other.
    std::lock_guard lock(coverage_mu_);
    recognized = coverage_.recognized_until;
  }
  const int64_t window = static_cast<int64_t>(kLiveAudioKept.count()) * speech::BytesPerMillisecond;
  // Example in seconds, with 30 s chunks and four of them cut: if speech is recognised up to 40,
  // keep_from is max(40, 120 - 60) = 60, and the chunks ending at 30 and 60 go. If it is
  // recognised up to 95, the one ending at 90 goes too.
  const int64_t keep_from = std::max(recognized, chunk_bytes_ - window);
  // The newest chunk stays whatever the coverage says. Chunks are in recording order, so the first
  // one that reaches past keep_from ends the search.
  while (held_chunks_.size() > 1) {
    const QueuedChunk& oldest = held_chunks_.front();
    const int64_t end = oldest.begin + std::max<int64_t>(0, static_cast<int64_t>(oldest.chunk.Data.size()) -
                                                                static_cast<int64_t>(kWavHeaderBytes));
    if (end > keep_from) break;
    held_chunks_.pop_front();
  }
}

void RecordingCoordinator::OnChunkReady(const AudioChunk& chunk) {
  {
    // Under the queue lock, so a live failure either finds this chunk held
    // or comes before it and it is queued.
    std::lock_guard lock(queue_mu_);
    // Placed before the path is chosen, so that chunk_bytes_ also advances for chunks that are
    // only held or given up.
    QueuedChunk queued = PlaceChunk(chunk);
    if (live_.load(std::memory_order_acquire)) {
      // Kept in case the live path ends before it has recognised it all.
      HoldWhileLive(std::move(queued));
      return;
    }
    if (abort_.IsCancelled()) {
      KeepUntranscribed(std::move(queued));
      return;
    }
    queue_.push_back(std::move(queued));
  }
  queue_cv_.notify_one();
}

void RecordingCoordinator::EnqueueChunk(QueuedChunk chunk) {
  {
    std::lock_guard lock(queue_mu_);
    // Checked under the queue lock because Abort cancels first and drains the queue under the same
    // lock. A chunk is therefore either kept here or found by that drain, and does not stay behind
    // in a queue nobody reads.
    if (abort_.IsCancelled()) {
      KeepUntranscribed(std::move(chunk));
      return;
    }
    queue_.push_back(std::move(chunk));
  }
  queue_cv_.notify_one();
}

void RecordingCoordinator::KeepUntranscribed(QueuedChunk chunk) { untranscribed_.push_back(std::move(chunk)); }

std::vector<AudioChunk> RecordingCoordinator::UntranscribedChunks() const {
  std::vector<QueuedChunk> kept;
  {
    std::lock_guard lock(queue_mu_);
    kept = untranscribed_;
  }
  // Chunks are given up by the worker, by Abort and by late arrivals, so they are not stored in
  // order. Index breaks ties: a chunk without PCM has the same begin as the one after it. Sorting
  // a copy keeps the lock short.
  std::sort(kept.begin(), kept.end(), [](const QueuedChunk& a, const QueuedChunk& b) {
    return std::pair(a.begin, a.chunk.Index) < std::pair(b.begin, b.chunk.Index);
  });
  std::vector<AudioChunk> chunks;
  for (auto& queued : kept) chunks.push_back(std::move(queued.chunk));
  return chunks;
}

std::optional<AudioChunk> RecordingCoordinator::AfterSeam(QueuedChunk queued, bool& cut_text) {
  cut_text = false;
  // Chunks from SendUncovered pass straight through here as well; they were already cut, and
  // live_failed_ is not set after a regular live stop.
  if (!live_failed_.load(std::memory_order_acquire)) return std::move(queued.chunk);
  // The live path's last results still arrive while it stops; given up,
  // the chunk stays whole.
  if (!live_stopped_.WaitFor(std::chrono::hours(24), abort_.Token())) return std::move(queued.chunk);
  LiveCoverage coverage;
  {
    std::lock_guard lock(coverage_mu_);
    coverage = coverage_;
  }
  const bool ends_unknown = coverage.any_sentence && !coverage.last_end_known;
  // Tested before the seam flag is consumed, so a skipped chunk leaves the flag for the first
  // chunk that is really sent.
  if (queued.dropped_while_live && ends_unknown) return std::nullopt;
  if (seam_text_pending_) {
    seam_text_pending_ = false;
    cut_text = ends_unknown;
  }
  AudioChunk& chunk = queued.chunk;
  // begin still refers to the uncut chunk, which is why the cut may be made only once per queued
  // entry.
  const int64_t cut = CutToAudioAfter(chunk, queued.begin, coverage.recognized_until);
  if (cut < 0) {
    AppServices::Log("Recording: chunk {} was recognised live, it is not sent again", chunk.Index);
    return std::nullopt;
  }
  // The logged time is bytes over bytes per second: 48000 bytes cut at 16000 Hz are 1.50 s.
  if (cut > 0) {
    AppServices::Log("Recording: chunk {} is sent from {:.2f} s on, after the live sentences", chunk.Index,
                     static_cast<double>(cut) / (AnalyzeWav(chunk.Data).sample_rate * 2.0));
  }
  return std::move(chunk);
}

void RecordingCoordinator::KeepLiveRest(std::optional<AudioChunk> last) {
  LiveCoverage coverage;
  {
    std::lock_guard lock(coverage_mu_);
    coverage = coverage_;
  }
  std::lock_guard lock(queue_mu_);
  std::vector<QueuedChunk> candidates(std::make_move_iterator(held_chunks_.begin()),
                                     std::make_move_iterator(held_chunks_.end()));
  held_chunks_.clear();
  // The final chunk is placed after the held ones, as its offset is the sum of all chunks before
  // it.
  if (last) candidates.push_back(PlaceChunk(std::move(*last)));
  // Where a sentence without an end stopped is unknown: nothing is kept
  // that might repeat it.
  if (coverage.any_sentence && !coverage.last_end_known) return;
  for (QueuedChunk& queued : candidates) {
    // Zero keeps the chunk whole, a positive result keeps its cut rest, and -1 drops it. With
    // nothing recognised live, recognized_until is -1 and every candidate is kept whole.
    if (CutToAudioAfter(queued.chunk, queued.begin, coverage.recognized_until) >= 0) {
      KeepUntranscribed(std::move(queued));
    }
  }
}

void RecordingCoordinator::SendUncovered(int64_t from, std::optional<AudioChunk> last) {
  std::vector<QueuedChunk> candidates;
  {
    // The chunks are moved out under the lock and queued after it is released, because
    // EnqueueChunk takes the same non-recursive mutex.
    std::lock_guard lock(queue_mu_);
    candidates.assign(std::make_move_iterator(held_chunks_.begin()), std::make_move_iterator(held_chunks_.end()));
    held_chunks_.clear();
    if (last) candidates.push_back(PlaceChunk(std::move(*last)));
  }
  for (QueuedChunk& queued : candidates) {
    const int64_t cut = CutToAudioAfter(queued.chunk, queued.begin, from);
    if (cut < 0) continue;
    AppServices::Log("Recording: chunk {} holds audio the live path did not hear, it is transcribed", queued.chunk.Index);
    EnqueueChunk(std::move(queued));
  }
}

void RecordingCoordinator::WorkerLoop(const CancellationToken& token) {
  for (;;) {
    QueuedChunk queued;
    {
      std::unique_lock lock(queue_mu_);
      // Abort is checked before the queue, so a given-up recording sends nothing more. Branches
      // below that keep a chunk after an abort continue to this point, where the loop ends.
      if (abort_.IsCancelled()) {
        for (auto& left : queue_) KeepUntranscribed(std::move(left));
        queue_.clear();
        return;
      }
      while (queue_.empty()) {
        // The cancelled run token counts only once the queue is empty. That is how a stop still
        // gets every queued chunk transcribed.
        if (token.IsCancelled() || abort_.IsCancelled()) return;
        // EndRun cancels without holding queue_mu_, so its notification can fall between the check
        // above and this wait. The time limit makes the worker look again within half a second.
        queue_cv_.wait_for(lock, std::chrono::milliseconds(500));
      }
      queued = std::move(queue_.front());
      queue_.pop_front();
    }
    bool cut_text = false;
    // Saved before queued is moved away; a chunk given up later needs its position for the sort in
    // UntranscribedChunks.
    const int64_t begin = queued.begin;
    std::optional<AudioChunk> chunk = AfterSeam(std::move(queued), cut_text);
    if (chunk && abort_.IsCancelled()) {
      std::lock_guard lock(queue_mu_);
      KeepUntranscribed(QueuedChunk{std::move(*chunk), begin});
      continue;
    }
    if (!chunk) continue;
    std::optional<RecognizedSentence> result = TranscribeChunk(*chunk, token);
    // Only a chunk without a result is kept. If the text arrived despite the abort, it is still
    // appended, so the same audio is not transcribed again later.
    if (!result && abort_.IsCancelled()) {
      std::lock_guard lock(queue_mu_);
      KeepUntranscribed(QueuedChunk{std::move(*chunk), begin});
      continue;
    }
    if (result && cut_text) {
      const std::string rest = CutRepeatedStart(GetTranscript(), result->Text);
      if (rest.size() != result->Text.size()) {
        AppServices::Log("Recording: chunk {} repeated the live transcript's end, the repeat is dropped", chunk->Index);
      }
      result->Text = rest;
    }
    if (result && !text::IsBlank(result->Text)) {
      AppendSegment(*result);
    }
  }
}

std::optional<RecognizedSentence> RecordingCoordinator::TranscribeChunk(const AudioChunk& chunk,
                                                                        const CancellationToken& retries) {
  // Held over all attempts and the waits between them, so a later chunk cannot overtake one that
  // is being retried.
  std::lock_guard gate(chunk_gate_);
  std::exception_ptr last_error;
  // With a limit of 3 there is one immediate attempt and up to two retries. The run token ends
  // only the retries: a chunk first taken up after the stop still gets its first attempt.
  for (int attempt = 0; attempt < ChunkAttemptLimit; ++attempt) {
    if (attempt > 0) {
      // No retry once the user stopped; the wait ends at a stop.
      if (retries.IsCancelled()) break;
      AppServices::Log("Recording: chunk {} attempt {} of {} in {} s", chunk.Index, attempt + 1, ChunkAttemptLimit,
                       std::chrono::duration_cast<std::chrono::seconds>(context_.limits.coordinator_retry).count());
      if (context_.clock->WaitFor(std::chrono::duration_cast<std::chrono::microseconds>(context_.limits.coordinator_retry),
                                  retries)) {
        break;
      }
    }
    // Restarted for each attempt, so ElapsedMilliseconds leaves out failed attempts and the waits.
    const auto started = context_.clock->MonotonicNow();
    try {
      std::string text = transcriber_->TranscribeChunkAsync(chunk.Data, options_.Language, abort_.Token(), retries);
      RecognizedSentence sentence;
      sentence.Text = std::move(text);
      sentence.Index = chunk.Index;
      sentence.Time = chunk.CapturedAt;
      sentence.Seconds = chunk.DurationSeconds;
      sentence.ElapsedMilliseconds =
          std::chrono::duration_cast<std::chrono::milliseconds>(context_.clock->MonotonicNow() - started).count();
      return sentence;
    } catch (const RequestFailedError& e) {
      last_error = std::current_exception();
      AppServices::Log("Recording: chunk {} failed, can retry: {}", chunk.Index, e.what());
    } catch (...) {
      last_error = std::current_exception();
      // Only RequestFailedError is worth another attempt; other errors end the loop at once.
      break;
    }
  }
  // Given up on purpose: not a failure to show.
  if (abort_.IsCancelled()) return std::nullopt;
  // Reported once per chunk with the last error, not once per attempt. The worker then goes on
  // with the next chunk.
  if (last_error) {
    AppServices::Log("Recording: chunk {} gave no text", chunk.Index);
    failed_.Raise(last_error);
  }
  return std::nullopt;
}

void RecordingCoordinator::OnAudioAvailable(const AudioFrame& frame) {
  if (!live_.load(std::memory_order_acquire)) return;
  try {
    // An exception from here would travel into the recorder's event, so a refused frame is logged
    // and the recording goes on.
    pipeline_->EnqueueAudio(frame);
  } catch (const std::exception& e) {
    AppServices::Log("Recording: a live frame was not taken: {}", e.what());
  }
}

void RecordingCoordinator::OnPartialText(const std::string& text) {
  const int32_t count = ++partial_count_;
  if (count <= 3 && !text.empty()) AppServices::Log("Recording: partial text {}", text::CutUtf16(text, 80));
  // Partial text is only passed on; it does not enter segments_ or the coverage.
  partial_text_changed_.Raise(text);
}

void RecordingCoordinator::OnSegmentText(const RecognizedSentence& sentence) {
  RecognizedSentence normalized = sentence;
  normalized.Text = NormalizeWhitespace(sentence.Text);
  // A blank sentence returns before the coverage is touched, so it does not mark audio as
  // recognised.
  if (text::IsBlank(normalized.Text)) return;
  AppServices::Log("Recording: sentence {}", text::CutUtf16(normalized.Text, 80));
  {
    std::lock_guard lock(coverage_mu_);
    coverage_.any_sentence = true;
    // Only the latest sentence counts: one without an end makes the seam unknown, and a later one
    // with an end makes it known again.
    coverage_.last_end_known = sentence.EndMilliseconds.has_value();
    if (sentence.EndMilliseconds) {
      // The maximum keeps the mark from moving back when an earlier end arrives late. At 32 bytes
      // per millisecond, an end at 1500 ms would be byte 48000.
      coverage_.recognized_until =
          std::max(coverage_.recognized_until, *sentence.EndMilliseconds * speech::BytesPerMillisecond);
    }
  }
  AppendSegment(normalized);
}

void RecordingCoordinator::AppendSegment(const RecognizedSentence& sentence) {
  {
    std::lock_guard lock(segments_mu_);
    // Pieces stand in order of arrival. After a live failure that is still recording order,
    // because AfterSeam holds the worker back until the pipeline has stopped and delivered its
    // last sentences.
    segments_.push_back(sentence);
  }
  // Raised outside segments_mu_, so a subscriber may call GetTranscript without blocking on a lock
  // its own thread holds.
  segment_added_.Raise(sentence);
  MaybeScheduleSummary();
}

void RecordingCoordinator::OnFailure(const std::exception_ptr& error) {
  AppServices::Log("Recording: live transcription failed: {}", MessageOf(error));
  // Only the first failure ends the live path and reaches the page; the
  // pipeline is stopped so it opens no further sessions.
  {
    // The chunk path takes over from here; the chunk that was dropped last
    // may hold audio the live path never finished. Under the queue lock, so
    // no chunk is queued after the switch without the seam marked.
    std::lock_guard lock(queue_mu_);
    if (!live_.exchange(false)) return;
    seam_text_pending_ = true;
    live_failed_.store(true, std::memory_order_release);
    // Every chunk still held, oldest first: the live path's last results
    // decide how much of each is sent (AfterSeam).
    for (auto held = held_chunks_.rbegin(); held != held_chunks_.rend(); ++held) {
      held->dropped_while_live = true;
      if (abort_.IsCancelled()) {
        KeepUntranscribed(std::move(*held));
      } else {
        // Walking backwards and pushing to the front keeps the order: held chunks A, B, C are
        // pushed as C, B, A and end up as A, B, C ahead of anything already queued.
        queue_.push_front(std::move(*held));
      }
    }
    held_chunks_.clear();
  }
  queue_cv_.notify_one();
  UnsubscribeAudio();
  failed_.Raise(error);
  auto pipeline = pipeline_;
  // Stopped on the side: this runs on the failed session's own thread,
  // which the stop waits for. Without a task the disposal stops it.
  if (!tasks_.Post([this, pipeline] {
        try {
          pipeline->StopAsync(abort_.Token());
        } catch (...) {
        }
        // Set after a failed stop as well, since the worker waits for it in AfterSeam. It comes
        // after StopAsync so that the last results are in coverage_ by then.
        live_stopped_.Set();
      })) {
    live_stopped_.Set();
  }
}

void RecordingCoordinator::MaybeScheduleSummary() {
  bool due = false;
  {
    std::lock_guard lock(counter_mu_);
    // With SummaryEverySegments at 5, the fifth and tenth pieces are due. The counter restarts
    // even if the summary is then skipped, so the next chance comes a full round later.
    if (++summary_counter_ >= options_.SummaryEverySegments) {
      summary_counter_ = 0;
      due = true;
    }
  }
  if (!due) return;
  // Runs as its own task so that a slow summary does not hold up the live or worker thread that
  // appended the piece.
  tasks_.Post([this] {
    try {
      UpdateSummary(false, abort_.Token());
    } catch (...) {
      if (!abort_.IsCancelled()) failed_.Raise(std::current_exception());
    }
  });
}

std::optional<TranscriptSegment> RecordingCoordinator::UpdateSummary(bool is_final, const CancellationToken& token) {
  // The gate stays locked through the summarizer call, so the previous summary read below cannot
  // be replaced before the new one is stored.
  std::unique_lock gate(summary_gate_, std::defer_lock);
  if (is_final) {
    gate.lock();
  } else if (!gate.try_lock()) {
    AppServices::Log("Recording: a summary is running, this one is skipped");
    return std::nullopt;
  }
  const std::string transcript = GetTranscript();
  std::optional<TranscriptSegment> previous = LastSummary();
  // Nothing to summarise: the summarizer is not called, last_summary_ is left alone and no event
  // is raised.
  if (text::IsBlank(transcript)) {
    if (previous) return previous;
    TranscriptSegment empty;
    empty.CreatedAt = context_.clock->Now();
    empty.Text = transcript;
    empty.IsFinal = is_final;
    return empty;
  }
  const std::optional<std::string> previous_text =
      previous ? std::optional<std::string>(previous->Summary) : std::nullopt;
  std::string summary = summarizer_->SummarizeAsync(transcript, previous_text, token);
  TranscriptSegment result;
  result.CreatedAt = context_.clock->Now();
  {
    std::lock_guard lock(segments_mu_);
    result.SegmentCount = static_cast<int32_t>(segments_.size());
  }
  result.Text = transcript;
  result.Summary = std::move(summary);
  result.IsFinal = is_final;
  {
    std::lock_guard lock(last_summary_mu_);
    last_summary_ = result;
  }
  // last_summary_mu_ is free again here, but summary_gate_ is still held: a subscriber may read
  // LastSummary but must not call SummarizeFinal on this thread.
  summary_updated_.Raise(result);
  return result;
}

TranscriptSegment RecordingCoordinator::StopAsync() {
  int32_t expected = kRecording;
  if (!state_.compare_exchange_strong(expected, kStopping)) throw InvalidOperationError(std::string(texts::NotRecording));
  if (live_.load(std::memory_order_acquire)) {
    // The microphone stops first, at once; its last audio still goes to
    // the live path.
    std::optional<AudioChunk> last;
    try {
      // live_ is still true during this call, so frames delivered while the recorder stops reach
      // the pipeline. A failure here is swallowed, and the stop goes on with the live text.
      last = recorder_->StopAsync();
    } catch (...) {
    }
    // Settles the race with OnFailure. If this reads false, the failure has already queued the
    // held chunks, and only the final chunk remains to be added.
    if (live_.exchange(false)) {
      UnsubscribeAudio();
      try {
        // The live path's last results are awaited for a short while, less
        // when the stop is hurried.
        pipeline_->StopAsync(abort_.Token().WithTimeout(context_.limits.live_stop_wait));
      } catch (const std::exception& e) {
        AppServices::Log("Recording: stopping live transcription failed: {}", e.what());
      }
      if (abort_.IsCancelled()) {
        // Given up before the live path's last results: the audio after
        // the last recognised end that is still at hand is kept.
        KeepLiveRest(std::move(last));
      } else if (const std::optional<int64_t> uncovered = pipeline_->UncoveredFrom()) {
        // The live path did not hear it all: what it left goes to the chunks.
        SendUncovered(*uncovered, std::move(last));
      }
    } else if (last) {
      // The live path failed meanwhile: the chunk path has taken over.
      QueuedChunk queued;
      {
        std::lock_guard lock(queue_mu_);
        queued = PlaceChunk(std::move(*last));
      }
      EnqueueChunk(std::move(queued));
    }
  } else {
    std::optional<AudioChunk> last;
    try {
      last = recorder_->StopAsync();
    } catch (...) {
      // What was recognised stays: the state returns to idle so the
      // transcript can still be taken, and the failure goes to the caller.
      EndRun();
      state_ = kIdle;
      throw;
    }
    if (last) {
      QueuedChunk queued;
      {
        std::lock_guard lock(queue_mu_);
        queued = PlaceChunk(std::move(*last));
      }
      EnqueueChunk(std::move(queued));
    }
  }
  // The final chunk must be queued before this call, as the worker leaves once the run is
  // cancelled and the queue is empty. The transcript is read after it, when no more chunk text can
  // arrive.
  EndRun();
  TranscriptSegment result;
  result.CreatedAt = context_.clock->Now();
  result.Text = GetTranscript();
  {
    std::lock_guard lock(segments_mu_);
    result.SegmentCount = static_cast<int32_t>(segments_.size());
  }
  // The periodic summary may be older than the transcript beside it and cover only its earlier
  // pieces.
  if (std::optional<TranscriptSegment> previous = LastSummary()) result.Summary = previous->Summary;
  result.IsFinal = true;
  state_ = kIdle;
  return result;
}

void RecordingCoordinator::EndRun() {
  {
    std::lock_guard lock(run_mu_);
    source_.Cancel();
  }
  queue_cv_.notify_all();
  // Waits without holding run_mu_, so Abort can still get in and cut the draining short.
  if (worker_done_) worker_done_->Wait();
}

TranscriptSegment RecordingCoordinator::SummarizeFinal() {
  abort_.Token().ThrowIfCancelled();
  std::optional<TranscriptSegment> result = UpdateSummary(true, abort_.Token());
  // The result has a value here: only a periodic request returns none, while a final one waits for
  // the gate.
  return *result;
}

void RecordingCoordinator::Abort() {
  // Must come before the queue is drained, because EnqueueChunk and OnChunkReady check it under
  // queue_mu_ to decide whether a chunk may still be queued.
  abort_.Cancel();
  {
    std::lock_guard lock(run_mu_);
    source_.Cancel();
  }
  {
    std::lock_guard lock(queue_mu_);
    // Takes only what is waiting. The worker keeps the chunk in flight itself, and held live
    // chunks stay for StopAsync, which knows the last recognised end.
    for (auto& left : queue_) KeepUntranscribed(std::move(left));
    queue_.clear();
  }
  queue_cv_.notify_all();
}

void RecordingCoordinator::DisposeAsync() {
  if (disposed_) return;
  disposed_ = true;
  if (state_ != kIdle) {
    try {
      StopAsync();
    } catch (...) {
    }
  }
  {
    std::lock_guard lock(run_mu_);
    source_.Cancel();
  }
  queue_cv_.notify_all();
  if (pipeline_) {
    try {
      // Repeated here for a failed live path whose stop could not be posted as a task.
      pipeline_->StopAsync(CancellationToken::None());
    } catch (...) {
    }
  }
  // Joins the worker, summary and stop tasks, which all use this object. The disposal must
  // therefore not run on one of them, for instance from an event handler they raise.
  tasks_.Wait();
  UnsubscribeAudio();
  recorder_->ChunkReady().Unsubscribe(recorder_subscriptions_[0]);
  recorder_->RecordingFailed().Unsubscribe(recorder_subscriptions_[1]);
  if (pipeline_) {
    pipeline_->PartialTextReceived().Unsubscribe(pipeline_subscriptions_[0]);
    pipeline_->SentenceCompleted().Unsubscribe(pipeline_subscriptions_[1]);
    pipeline_->ErrorRaised().Unsubscribe(pipeline_subscriptions_[2]);
  }
}

std::string RecordingCoordinator::GetTranscript() const {
  std::lock_guard lock(segments_mu_);
  std::string transcript;
  // Rebuilt from all pieces on each call. The caller must not hold segments_mu_.
  for (const auto& segment : segments_) AppendPiece(transcript, segment.Text);
  return transcript;
}

std::optional<TranscriptSegment> RecordingCoordinator::LastSummary() const {
  std::lock_guard lock(last_summary_mu_);
  return last_summary_;
}

}  // namespace quelo::voice
