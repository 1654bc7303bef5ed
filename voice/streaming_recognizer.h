#pragma once
// IStreamingRecognizer: live recognition of a stream of 16-bit PCM frames:
// start, feed frames, stop; partial text, final sentences and errors come
// back through three events, which the interface holds and each
// implementation raises. One live connection (StreamingRecognitionClient)
// and the rotating pipeline (TranscriptionPipeline) implement it.
//
// Thread-safety: EnqueueAudio may be called from any thread and never
// blocks; the events are raised on the implementation's threads.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "util/cancellation.h"
#include "util/event.h"
#include "voice/recording_records.h"

namespace quelo::voice {

class IStreamingRecognizer {
 public:
  virtual ~IStreamingRecognizer() = default;

  Event<const std::string&>& PartialTextReceived() { return partial_text_received_; }
  Event<const RecognizedSentence&>& SentenceCompleted() { return sentence_completed_; }
  Event<const std::exception_ptr&>& ErrorRaised() { return error_raised_; }

  virtual void StartAsync(const std::string& language, const CancellationToken& token) = 0;
  virtual void EnqueueAudio(const AudioFrame& frame) = 0;
  virtual void StopAsync(const CancellationToken& token) = 0;
  // Where the audio that no final result covers begins, in bytes of the
  // stream handed to EnqueueAudio; none while all of it is covered (or
  // still being heard). Complete once StopAsync has returned; the
  // recognizer reports no sentence past this point.
  virtual std::optional<int64_t> UncoveredFrom() const { return std::nullopt; }

 protected:
  // Raised by the implementation.
  Event<const std::string&> partial_text_received_;
  Event<const RecognizedSentence&> sentence_completed_;
  Event<const std::exception_ptr&> error_raised_;
};

}  // namespace quelo::voice
