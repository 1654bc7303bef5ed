/*
 * Runs a session as two posted tasks around shared state: callers push frames into queue_ under
 * queue_mu_ for the send loop to drain, and the receive loop files each result into segment_texts_
 * or held_finals_ under gate_. Shutdown is a chain: the queue is marked complete, send_done_ shows
 * that the writer has left, the finish message goes out, and receive_done_ shows that the reader
 * has left. That order keeps one writer and one reader on the socket. Events are raised with no
 * lock held.
 */
#include "voice/streaming_recognition_client.h"

#include "services/app_services.h"
#include "util/text.h"
#include "voice/transcript_text.h"
#include "voice/voice_texts.h"

namespace quelo::voice {

StreamingRecognitionClient::StreamingRecognitionClient(VoiceContext context, std::string model)
    : context_(VoiceContext::Defaults(std::move(context))),
      model_(text::IsBlank(model) ? std::string(RecorderOptions::DefaultModel) : std::move(model)) {}

StreamingRecognitionClient::~StreamingRecognitionClient() {
  // Does nothing if the session never started or was stopped before; the lines below then cover
  // both cases, and the tasks are joined before the socket they use goes away.
  StopAsync(CancellationToken::None());
  loops_.Cancel();
  tasks_.Wait();
  CloseQuietly(socket_.get());
}

void StreamingRecognitionClient::StartAsync(const std::string& language, const CancellationToken& token) {
  // started_loops_ stays true after a stop, so a later start returns here without connecting.
  if (connected_ || started_loops_) return;
  const SpeechEndpoint endpoint = ResolveSpeechEndpoint(*context_.Settings(), context_.session_token);
  session_id_ = speech::NewSessionId();
  AppServices::Log("Live speech: connecting to {} (model {}, session {})", endpoint.url, model_,
                   session_id_.substr(0, 8));
  // Held locally until the started event has arrived, so a failed start closes it and leaves
  // socket_ null.
  std::unique_ptr<WebSocket> socket = OpenSpeechSocket(context_, endpoint, token);
  try {
    const std::string lang = text::IsBlank(language) ? std::string(RecorderOptions::DefaultLanguage) : language;
    SendJson(*socket, speech::StartMessage(session_id_, model_, lang, true, true), token);
    WaitForEvent(*socket, speech::StartedEvent, token, context_.limits.started);
  } catch (...) {
    CloseQuietly(socket.get());
    throw;
  }
  socket_ = std::move(socket);
  // The loops belong to this session, not to the caller's token: the
  // pipeline cancels its own token when it stops, and the session must
  // still send what is queued and hear the last results after the finish.
  loops_ = CancellationSource();
  // Frames are accepted from here on; those offered earlier are dropped by EnqueueAudio.
  connected_ = true;
  started_loops_ = true;
  const CancellationToken loop_token = loops_.Token();
  tasks_.Post([this, loop_token] {
    SendLoop(loop_token);
    send_done_.Set();
  });
  tasks_.Post([this, loop_token] {
    ReceiveLoop(loop_token);
    receive_done_.Set();
  });
}

void StreamingRecognitionClient::EnqueueAudio(const AudioFrame& frame) {
  if (!connected_ || !frame || frame->empty()) return;
  {
    std::lock_guard lock(queue_mu_);
    // Checked under the lock because StopAsync may have begun after the test of connected_ above.
    // No frame can join the queue once it is complete.
    if (queue_completed_) return;
    queue_.push_back(frame);
  }
  queue_cv_.notify_one();
  const int64_t queued = ++frames_queued_;
  // Counts 0.08 s for each frame, so the first of these lines reports 50 frames as 4.00 s.
  if (queued % 50 == 0) AppServices::Log("Live speech: {} frames queued ({:.2f} s)", queued, queued * 0.08);
}

void StreamingRecognitionClient::SendLoop(const CancellationToken& token) {
  try {
    for (;;) {
      AudioFrame frame;
      {
        std::unique_lock lock(queue_mu_);
        while (queue_.empty()) {
          // Looked at only when the queue is empty, so completing the queue still lets every
          // waiting frame be taken first. The wait is cut to 50 ms because cancelling the token
          // does not notify queue_cv_.
          if (queue_completed_ || token.IsCancelled()) return;
          queue_cv_.wait_for(lock, std::chrono::milliseconds(50));
        }
        frame = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!socket_ || !socket_->IsOpen()) return;
      try {
        socket_->SendBinary(frame->data(), frame->size(), token);
      } catch (const WebSocketError& e) {
        throw RequestFailedError(std::string(texts::ConnectionLost) + e.what());
      }
      const int64_t sent = ++frames_sent_;
      if (sent == 1) AppServices::Log("Live speech: first frame sent ({} bytes)", frame->size());
      if (sent % 50 == 0) AppServices::Log("Live speech: {} frames sent", sent);
    }
  } catch (const OperationCanceled&) {
  } catch (...) {
    if (stopping_) {
      AppServices::Log("Live speech: session {} stopped sending: {}", session_id_.substr(0, 8),
                       MessageOf(std::current_exception()));
      return;
    }
    OnLoopError(std::current_exception());
  }
}

void StreamingRecognitionClient::ReceiveLoop(const CancellationToken& token) {
  try {
    while (!token.IsCancelled()) {
      const std::string text = ReceiveText(*socket_, token, context_.limits.receive_idle);
      const speech::ServiceMessage message = speech::ParseServiceMessage(text);
      // A message that names another session is not ours.
      if (message.session_id && *message.session_id != session_id_) continue;
      if (message.event == speech::ResultEvent) {
        HandleMessage(message);
      } else if (message.event == speech::FinishedEvent) {
        // Raised before finished_ is set, so an owner that sees Finished() has already been given
        // the held sentences.
        ReleaseFinals(true);
        finished_ = true;
        AppServices::Log("Live speech: session {} finished", session_id_.substr(0, 8));
        return;
      } else if (message.event == speech::FailedEvent) {
        OnLoopError(FailureEventError(message));
        return;
      }
    }
  } catch (const OperationCanceled&) {
  } catch (...) {
    if (token.IsCancelled()) return;
    if (stopping_) {
      // Ending anyway: the owner sees that the session did not finish.
      AppServices::Log("Live speech: session {} ended while stopping: {}", session_id_.substr(0, 8),
                       MessageOf(std::current_exception()));
      return;
    }
    OnLoopError(std::current_exception());
  }
}

void StreamingRecognitionClient::HandleMessage(const speech::ServiceMessage& message) {
  const json::Json* sentence = speech::SentenceOf(message);
  if (!sentence) return;
  if (speech::BoolMember(*sentence, speech::Heartbeat).value_or(false)) return;
  const int32_t index = speech::Int32Member(*sentence, speech::SentenceIndex).value_or(0);
  const std::string text = NormalizeWhitespace(text::SanitizeUtf8(speech::TextMember(*sentence, speech::SentenceText)));
  const bool is_final = speech::BoolMember(*sentence, speech::IsFinal).value_or(false);
  const int64_t count = ++messages_received_;
  if (count < 4 || is_final) {
    AppServices::Log("Live speech: result {} (final {}): {}", count, is_final, text::CutUtf16(text, 80));
  }
  std::string partial;
  {
    std::lock_guard lock(gate_);
    if (is_final) {
      // A final ends its sentence even when its text is blank: nothing is reported for it, but it
      // no longer holds back the finals above it.
      segment_texts_.erase(index);
      if (!text::IsBlank(text)) held_finals_[index] = HeldFinal{text, speech::EndTimeOf(*sentence)};
    } else {
      segment_texts_[index] = text;
    }
    // The map is ordered by index, so the partial text reads in sentence order. Finals being held
    // are not part of it.
    for (const auto& [_, value] : segment_texts_) partial += value;
  }
  // Finals go out before the partial text, so a listener gets the completed sentence before the
  // partial that no longer contains it.
  if (is_final) ReleaseFinals(false);
  partial_text_received_.Raise(partial);
}

void StreamingRecognitionClient::ReleaseFinals(bool all) {
  for (;;) {
    HeldFinal held;
    {
      std::lock_guard lock(gate_);
      if (held_finals_.empty()) return;
      const auto first = held_finals_.begin();
      // Comparing the lowest index of each map is enough. With sentence 1 in progress and 2 and 3
      // held, 1 < 2 stops the release; once 1 is final and nothing lower is in progress, 1, 2 and
      // 3 go out in one run.
      if (!all && !segment_texts_.empty() && segment_texts_.begin()->first < first->first) return;
      held = std::move(first->second);
      held_finals_.erase(first);
    }
    RecognizedSentence recognized;
    recognized.Text = std::move(held.text);
    recognized.EndMilliseconds = held.end_ms;
    // Numbers the reported sentences from 0, independently of the service's index, so a blank
    // final leaves no gap.
    recognized.Index = final_count_++;
    recognized.Time = context_.clock->Now();
    sentence_completed_.Raise(recognized);
  }
}

void StreamingRecognitionClient::OnLoopError(const std::exception_ptr& error) {
  AppServices::Log("Live speech: session {} failed: {}", session_id_.substr(0, 8), MessageOf(error));
  error_raised_.Raise(error);
}

void StreamingRecognitionClient::StopAsync(const CancellationToken& token) {
  // The exchange lets one call through; a repeated stop, such as the destructor's, returns at
  // once.
  if (!connected_.exchange(false)) return;
  // Set before the loops wind down, so that errors caused by the ending are logged, not raised.
  stopping_ = true;
  {
    std::lock_guard lock(queue_mu_);
    queue_completed_ = true;
  }
  queue_cv_.notify_all();
  // The queued frames go out first, unless the caller gives up: a service
  // that stops reading must not hold the stop.
  if (!send_done_.WaitFor(std::chrono::hours(24), token)) loops_.Cancel();
  // Past this point the send loop no longer writes, which leaves the socket's single writer role
  // free for the finish message.
  send_done_.Wait();
  try {
    if (socket_ && socket_->IsOpen() && !token.IsCancelled()) {
      SendJson(*socket_, speech::FinishMessage(session_id_), token);
      // The receive loop also completes this when it fails, so a lost connection does not use up
      // the whole finish limit.
      if (!receive_done_.WaitFor(context_.limits.finish_wait, token) && !token.IsCancelled()) {
        AppServices::Log("Live speech: session {} gave no final answer in time", session_id_.substr(0, 8));
      }
    }
  } catch (const OperationCanceled&) {
  } catch (const std::exception& e) {
    AppServices::Log("Live speech: finishing session {} failed: {}", session_id_.substr(0, 8), e.what());
  }
  loops_.Cancel();
  // With the receive loop gone, the release below cannot interleave with its events.
  receive_done_.Wait();
  // Finals still held for a sentence that never completed are not lost.
  ReleaseFinals(true);
  CloseQuietly(socket_.get());
  AppServices::Log("Live speech: session {} closed ({} frames queued, {} sent, {} results)", session_id_.substr(0, 8),
                   frames_queued_.load(), frames_sent_.load(), messages_received_.load());
}

}  // namespace quelo::voice
