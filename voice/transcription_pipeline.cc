#include "voice/transcription_pipeline.h"

#include "services/app_services.h"
#include "util/text.h"
#include "voice/transcript_text.h"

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
  {
    std::lock_guard lock(gate_);
    context_tail_.clear();
  }
  auto start = std::make_shared<SessionStart>();
  auto client = Connect(start, source_.Token());
  {
    std::lock_guard lock(gate_);
    recognizer_ = std::move(client);
    recognizer_start_ = std::move(start);
  }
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

std::shared_ptr<StreamingRecognitionClient> TranscriptionPipeline::Connect(const std::shared_ptr<SessionStart>& start,
                                                                           const CancellationToken& token) {
  auto client = std::make_shared<StreamingRecognitionClient>(context_, model_);
  // The pipeline outlives every client: it stops and drops each before it
  // goes, so the handlers may hold `this`.
  client->PartialTextReceived().Subscribe([this](const std::string& text) { partial_text_received_.Raise(text); });
  client->SentenceCompleted().Subscribe(
      [this, start](const RecognizedSentence& sentence) { UpdateTranscript(sentence, *start); });
  client->ErrorRaised().Subscribe([this](const std::exception_ptr& error) { error_raised_.Raise(error); });
  client->StartAsync(language_, token);
  return client;
}

void TranscriptionPipeline::EnqueueAudio(const AudioFrame& frame) {
  if (!running_ || !frame || frame->empty()) return;
  std::lock_guard lock(gate_);
  const int64_t at = stream_bytes_;
  stream_bytes_ += static_cast<int64_t>(frame->size());
  if (recognizer_ && !rotating_) {
    SendLocked(frame, at);
  } else if (pending_frames_.size() < MaxPendingFrames) {
    pending_frames_.push_back(PendingFrame{frame, at});
  }
}

void TranscriptionPipeline::SendLocked(const AudioFrame& frame, int64_t at) {
  if (recognizer_start_ && recognizer_start_->first_byte < 0) recognizer_start_->first_byte = at;
  recognizer_->EnqueueAudio(frame);
}

void TranscriptionPipeline::FlushLoop(const CancellationToken& token) {
  try {
    auto started = context_.clock->MonotonicNow();
    while (!token.IsCancelled()) {
      const auto elapsed = context_.clock->MonotonicNow() - started;
      const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(flush_interval_ - elapsed);
      if (remaining.count() > 0 && context_.clock->WaitFor(remaining, token)) return;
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

bool TranscriptionPipeline::RotateSession(const CancellationToken& token) {
  std::shared_ptr<StreamingRecognitionClient> old;
  {
    std::lock_guard lock(gate_);
    if (rotating_) return true;
    rotating_ = true;
    old = std::move(recognizer_);
    recognizer_.reset();
    recognizer_start_.reset();
  }
  // Close the old session on the side; its last results still arrive.
  auto closing = std::make_shared<Completion>();
  if (old) {
    if (!tasks_.Post([old, closing] {
          old->StopAsync(CancellationToken::None());
          closing->Set();
        })) {
      old->StopAsync(CancellationToken::None());
      closing->Set();
    }
  } else {
    closing->Set();
  }
  std::exception_ptr error;
  if (!token.IsCancelled()) {
    try {
      auto start = std::make_shared<SessionStart>();
      auto client = Connect(start, token);
      std::lock_guard lock(gate_);
      recognizer_ = std::move(client);
      recognizer_start_ = std::move(start);
      while (!pending_frames_.empty()) {
        SendLocked(pending_frames_.front().frame, pending_frames_.front().at);
        pending_frames_.pop_front();
      }
      rotating_ = false;
    } catch (...) {
      error = std::current_exception();
    }
  }
  closing->Wait();
  old.reset();
  {
    std::lock_guard lock(gate_);
    if (!recognizer_) rotating_ = false;
  }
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

void TranscriptionPipeline::UpdateTranscript(const RecognizedSentence& sentence, const SessionStart& start) {
  std::string delta;
  std::optional<int64_t> end_ms;
  {
    std::lock_guard lock(gate_);
    if (sentence.EndMilliseconds && start.first_byte >= 0) {
      end_ms = start.first_byte / speech::BytesPerMillisecond + *sentence.EndMilliseconds;
    }
    delta = text::Trim(MergeText(context_tail_, sentence.Text));
    // Separators are stripped from both ends: a seam cut can leave the
    // comma that followed the overlap at the start.
    delta = text::Trim(StripSeparatorsStart(text::Trim(StripSeparatorsEnd(delta))));
    if (delta.empty()) return;
    context_tail_ = LastCodePoints(context_tail_ + delta, ContextTailLength);
  }
  RecognizedSentence merged = sentence;
  merged.Text = std::move(delta);
  merged.EndMilliseconds = end_ms;
  sentence_completed_.Raise(merged);
}

void TranscriptionPipeline::StopAsync(const CancellationToken& token) {
  if (stopped_.exchange(true)) return;
  source_.Cancel();
  if (loop_started_) flush_done_.Wait();
  std::shared_ptr<StreamingRecognitionClient> current;
  {
    std::lock_guard lock(gate_);
    current = std::move(recognizer_);
    recognizer_.reset();
    recognizer_start_.reset();
    pending_frames_.clear();
  }
  if (current) {
    try {
      // The token cuts short the wait for the session's last results.
      current->StopAsync(token);
    } catch (const std::exception& e) {
      AppServices::Log("Live pipeline: closing the session failed: {}", e.what());
    }
  }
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
