/*
 * Keeps one recognition client fed while replacing it at intervals, and puts the sentences of
 * successive sessions in order. Audio goes from EnqueueAudio to the current client, or through
 * pending_frames_ when there is none; sentences come back through UpdateTranscript to Emit, or
 * wait in their SessionRecord until Resolve releases them. FlushLoop drives RotateSession on a
 * task, and a client taken out of use goes through Close, which resolves its record.
 * sentence_completed_ is raised with emit_mu_ held but gate_ free.
 */
#include "voice/transcription_pipeline.h"

#include "services/app_services.h"
#include "util/text.h"
#include "voice/voice_texts.h"

namespace quelo::voice {

TranscriptionPipeline::TranscriptionPipeline(VoiceContext context, std::string model,
                                             std::optional<std::chrono::milliseconds> flush_interval)
    : context_(VoiceContext::Defaults(std::move(context))),
      model_(std::move(model)),
      flush_interval_(flush_interval.value_or(DefaultFlushInterval)),
      language_(RecorderOptions::DefaultLanguage) {}

TranscriptionPipeline::~TranscriptionPipeline() {
  StopAsync(CancellationToken::None());
  tasks_.Wait();
}

void TranscriptionPipeline::StartAsync(const std::string& language, const CancellationToken& token) {
  if (running_ || stopped_) return;
  language_ = text::IsBlank(language) ? std::string(RecorderOptions::DefaultLanguage) : language;
  source_ = CancellationSource(token);
  auto record = std::make_shared<SessionRecord>();
  {
    std::lock_guard lock(gate_);
    context_tail_.clear();
    // The record is queued before connecting, because a sentence may arrive as soon as the
    // handlers are subscribed, and UpdateTranscript compares its record with the front of
    // sessions_.
    sessions_.push_back(record);
  }
  std::shared_ptr<StreamingRecognitionClient> client;
  try {
    client = Connect(record, source_.Token());
  } catch (...) {
    std::lock_guard lock(gate_);
    sessions_.clear();
    throw;
  }
  {
    std::lock_guard lock(gate_);
    recognizer_ = std::move(client);
    recognizer_record_ = std::move(record);
  }
  // Set only once recognizer_ is in place: frames offered earlier are ignored and not counted, so
  // stream offset 0 is the first frame taken after this point.
  running_ = true;
  loop_started_ = true;
  const CancellationToken loop_token = source_.Token();
  tasks_.Post([this, loop_token] {
    FlushLoop(loop_token);
    flush_done_.Set();
  });
  AppServices::Log("Live pipeline: started, sessions rotate every {:.1f} s",
                   std::chrono::duration<double>(flush_interval_).count());
}

std::shared_ptr<StreamingRecognitionClient> TranscriptionPipeline::Connect(const std::shared_ptr<SessionRecord>& record,
                                                                           const CancellationToken& token) {
  auto client = std::make_shared<StreamingRecognitionClient>(context_, model_);
  // The pipeline outlives every client: it stops and drops each before it
  // goes, so the handlers may hold `this`.
  client->PartialTextReceived().Subscribe([this](const std::string& text) { partial_text_received_.Raise(text); });
  client->SentenceCompleted().Subscribe(
      [this, record](const RecognizedSentence& sentence) { UpdateTranscript(sentence, record); });
  client->ErrorRaised().Subscribe([this](const std::exception_ptr& error) { error_raised_.Raise(error); });
  client->StartAsync(language_, token);
  return client;
}

void TranscriptionPipeline::EnqueueAudio(const AudioFrame& frame) {
  if (!running_ || !frame || frame->empty()) return;
  bool broke = false;
  {
    std::lock_guard lock(gate_);
    const int64_t at = stream_bytes_;
    stream_bytes_ += static_cast<int64_t>(frame->size());
    if (recognizer_ && !rotating_) {
      SendLocked(frame, at);
    } else if (stopped_ && !rotating_) {
      // After the stop has taken the last session: no one hears it.
      broke = BreakAtLocked(at);
    } else if (pending_frames_.size() < MaxPendingFrames) {
      // Besides a swap, this covers the time after a rotation that failed to connect: rotating_ is
      // false then but recognizer_ is empty, so frames queue up until a later rotation connects.
      pending_frames_.push_back(PendingFrame{frame, at});
    } else {
      broke = BreakAtLocked(at);
    }
  }
  if (broke) RaiseBreak();
}

void TranscriptionPipeline::SendLocked(const AudioFrame& frame, int64_t at) {
  if (recognizer_record_ && recognizer_record_->first_byte < 0) recognizer_record_->first_byte = at;
  recognizer_->EnqueueAudio(frame);
}

void TranscriptionPipeline::FlushLoop(const CancellationToken& token) {
  try {
    auto started = context_.clock->MonotonicNow();
    while (!token.IsCancelled()) {
      const auto elapsed = context_.clock->MonotonicNow() - started;
      const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(flush_interval_ - elapsed);
      if (remaining.count() > 0 && context_.clock->WaitFor(remaining, token)) return;
      // The interval restarts before the swap, so the swap's own time counts towards it: at 3 s, a
      // rotation of 1.2 s leaves a wait of 1.8 s, and one longer than 3 s is followed by the next
      // without a wait.
      started = context_.clock->MonotonicNow();
      if (!RotateSession(token)) {
        AppServices::Log("Live pipeline: rotation ended after a configuration error");
        return;
      }
    }
  } catch (const std::exception& e) {
    AppServices::Log("Live pipeline: rotation loop failed: {}", e.what());
  }
}

void TranscriptionPipeline::Close(const std::shared_ptr<StreamingRecognitionClient>& client,
                                  const std::shared_ptr<SessionRecord>& record, const CancellationToken& token) {
  try {
    client->StopAsync(token);
  } catch (const std::exception& e) {
    AppServices::Log("Live pipeline: closing a session failed: {}", e.what());
  }
  // Runs after a failed stop too; an unresolved record would keep later sessions' sentences held.
  Resolve(record, client->Finished());
}

bool TranscriptionPipeline::RotateSession(const CancellationToken& token) {
  std::shared_ptr<StreamingRecognitionClient> old;
  std::shared_ptr<SessionRecord> old_record;
  {
    std::lock_guard lock(gate_);
    if (rotating_) return true;
    rotating_ = true;
    old = std::move(recognizer_);
    old_record = std::move(recognizer_record_);
    recognizer_.reset();
    recognizer_record_.reset();
  }
  // Close the old session on the side; its last results still arrive. A
  // stop hurries it.
  auto closing = std::make_shared<Completion>();
  if (old) {
    // The close gets hurry_, not the loop's token: a stop cancels the loop's token at once, which
    // would cut off last results that the stop's own token still leaves time for.
    const CancellationToken hurry = hurry_.Token();
    if (!tasks_.Post([this, old, old_record, closing, hurry] {
          Close(old, old_record, hurry);
          closing->Set();
        })) {
      Close(old, old_record, hurry);
      closing->Set();
    }
  } else {
    closing->Set();
  }
  std::exception_ptr error;
  if (!token.IsCancelled()) {
    auto record = std::make_shared<SessionRecord>();
    record->at_seam = true;
    {
      std::lock_guard lock(gate_);
      sessions_.push_back(record);
    }
    try {
      auto client = Connect(record, token);
      std::lock_guard lock(gate_);
      recognizer_ = std::move(client);
      recognizer_record_ = record;
      // The gate stays held from storing the client to clearing rotating_, so no newer frame can
      // slip in between the queued ones.
      while (!pending_frames_.empty()) {
        SendLocked(pending_frames_.front().frame, pending_frames_.front().at);
        pending_frames_.pop_front();
      }
      rotating_ = false;
    } catch (...) {
      error = std::current_exception();
      // Never connected: it heard nothing.
      Resolve(record, true);
    }
  }
  // The new session already takes frames while this waits; the next rotation starts only after
  // this close has ended.
  closing->Wait();
  old.reset();
  {
    std::lock_guard lock(gate_);
    // Without a new client, after a failed or cancelled connect, the flag is still set; clearing
    // it lets the next rotation try again instead of returning at the check above.
    if (!recognizer_) rotating_ = false;
  }
  // A connect cut short by the stop is no error. Other failures are reported, then rethrown to
  // tell them apart by type: a ConfigurationError ends the loop, the rest are tried again at the
  // next interval.
  if (error && !(IsCancellation(error) && token.IsCancelled())) {
    error_raised_.Raise(error);
    try {
      std::rethrow_exception(error);
    } catch (const ConfigurationError&) {
      return false;
    } catch (...) {
    }
  }
  return true;
}

// emit_mu_ is held from the order check through Emit, so Resolve cannot release a later session's
// sentences in between.
void TranscriptionPipeline::UpdateTranscript(RecognizedSentence sentence, const std::shared_ptr<SessionRecord>& record) {
  std::lock_guard emit(emit_mu_);
  {
    std::lock_guard lock(gate_);
    // Into the recording's time base while the session's start is at hand.
    if (sentence.EndMilliseconds && record->first_byte >= 0) {
      // A sentence ending 1500 ms into a session whose first frame lies 6000 ms into the stream
      // gets 7500 ms.
      sentence.EndMilliseconds = record->first_byte / speech::BytesPerMillisecond + *sentence.EndMilliseconds;
    } else {
      sentence.EndMilliseconds.reset();
    }
    if (uncovered_from_) {
      AppServices::Log("Live pipeline: a sentence after the end of the live path is left to the chunks");
      return;
    }
    if (sessions_.empty() || sessions_.front() != record) {
      // An earlier session may still answer: this one waits for it.
      record->held.push_back(std::move(sentence));
      return;
    }
  }
  Emit(std::move(sentence), *record);
}

void TranscriptionPipeline::Emit(RecognizedSentence sentence, SessionRecord& record) {
  std::string delta;
  {
    std::lock_guard lock(gate_);
    delta = AcceptFinalSentence(context_tail_, sentence.Text, record.at_seam);
    record.at_seam = false;
    if (sentence.EndMilliseconds) {
      // The end time is already in the recording's time base, so the product is a stream offset.
      // It moves on for a fully repeated sentence too, since that audio was heard, and max keeps
      // it from going back.
      record.covered_until = std::max(record.covered_until, *sentence.EndMilliseconds * speech::BytesPerMillisecond);
    }
    if (delta.empty()) return;
  }
  sentence.Text = std::move(delta);
  // Handlers run under emit_mu_, so they must not call StopAsync: it can reach Resolve, which
  // takes the same lock.
  sentence_completed_.Raise(sentence);
}

void TranscriptionPipeline::Resolve(const std::shared_ptr<SessionRecord>& record, bool finished) {
  bool broke = false;
  {
    std::lock_guard emit(emit_mu_);
    std::vector<std::pair<std::shared_ptr<SessionRecord>, std::vector<RecognizedSentence>>> released;
    {
      std::lock_guard lock(gate_);
      record->resolved = true;
      // An unset covered_until is -1, so the maximum falls back to the first frame: 96000 and -1
      // give 96000, 96000 and 150000 give 150000. A session that got no frame breaks nothing.
      if (!finished && record->first_byte >= 0) {
        // What it heard after its last sentence may be unheard words.
        broke = BreakAtLocked(std::max(record->first_byte, record->covered_until));
      }
    }
    // The sessions at the front that have ended go; the next one's held
    // sentences come out, in order, unless the live path is over.
    for (;;) {
      std::shared_ptr<SessionRecord> front;
      std::vector<RecognizedSentence> held;
      {
        std::lock_guard lock(gate_);
        // A front session with held sentences is emptied first and popped on the next pass if it
        // has ended. With A ended and B open holding two, A goes, B's two come out, and the next
        // pass stops at B.
        while (!sessions_.empty() && sessions_.front()->resolved && sessions_.front()->held.empty()) {
          sessions_.pop_front();
        }
        if (sessions_.empty() || sessions_.front()->held.empty()) break;
        front = sessions_.front();
        held = std::move(front->held);
        front->held.clear();
        if (uncovered_from_) continue;  // dropped: past the end of the live path
      }
      for (auto& sentence : held) Emit(std::move(sentence), *front);
    }
  }
  if (broke) RaiseBreak();
}

bool TranscriptionPipeline::BreakAtLocked(int64_t offset) {
  if (uncovered_from_) {
    // An earlier gap found later moves the start back: 64000, then 48000, gives 48000. Returning
    // false keeps the error from being raised twice.
    uncovered_from_ = std::min(*uncovered_from_, offset);
    return false;
  }
  uncovered_from_ = offset;
  AppServices::Log("Live pipeline: the live path ends; audio from {:.2f} s on is left to the chunks",
                   static_cast<double>(offset) / (speech::BytesPerMillisecond * 1000.0));
  return true;
}

void TranscriptionPipeline::RaiseBreak() {
  error_raised_.Raise(std::make_exception_ptr(RequestFailedError(std::string(texts::LiveStoppedAnswering))));
}

void TranscriptionPipeline::StopAsync(const CancellationToken& token) {
  if (stopped_.exchange(true)) return;
  source_.Cancel();
  if (loop_started_) {
    // A rotation may be waiting for a closing session: the stop's token
    // bounds that wait too.
    if (!flush_done_.WaitFor(std::chrono::hours(24), token)) hurry_.Cancel();
    // After this no rotation runs, so none can put a new client into recognizer_ behind the code
    // below.
    flush_done_.Wait();
  }
  std::shared_ptr<StreamingRecognitionClient> current;
  std::shared_ptr<SessionRecord> current_record;
  bool broke = false;
  {
    std::lock_guard lock(gate_);
    current = std::move(recognizer_);
    current_record = std::move(recognizer_record_);
    recognizer_.reset();
    recognizer_record_.reset();
    // Frames that no session took (a swap the stop gave up) were heard by
    // no one.
    if (!pending_frames_.empty()) broke = BreakAtLocked(pending_frames_.front().at);
    pending_frames_.clear();
  }
  if (broke) RaiseBreak();
  // The token cuts short the wait for the session's last results.
  if (current) Close(current, current_record, token);
}

std::optional<int64_t> TranscriptionPipeline::UncoveredFrom() const {
  std::lock_guard lock(gate_);
  return uncovered_from_;
}
std::size_t TranscriptionPipeline::PendingFrames() const {
  std::lock_guard lock(gate_);
  return pending_frames_.size();
}

std::string TranscriptionPipeline::ContextTail() const {
  std::lock_guard lock(gate_);
  return context_tail_;
}

}  // namespace quelo::voice
