#pragma once
// IStreamingRecognizer: live recognition of a stream of 16-bit PCM frames:
// start, feed frames, stop; partial text, final sentences and errors come
// back through three events, which the interface holds and each
// implementation raises. One live connection (StreamingRecognitionClient)
// and the rotating pipeline (TranscriptionPipeline) implement it.
//
// Thread-safety: EnqueueAudio may be called from any thread and never
// blocks; the events are raised on the implementation's threads.

#include <exception>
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

 protected:
  // Raised by the implementation.
  Event<const std::string&> partial_text_received_;
  Event<const RecognizedSentence&> sentence_completed_;
  Event<const std::exception_ptr&> error_raised_;
};

}  // namespace quelo::voice
