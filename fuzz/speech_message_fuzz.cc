// Arbitrary speech service messages for the message reader and the
// sentence readers: the reader's own error, never a crash.

#include <string_view>

#include "voice/speech_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace speech = quelo::voice::speech;
  try {
    const speech::ServiceMessage message =
        speech::ParseServiceMessage(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)speech::FailureOf(message);
    if (const auto* sentence = speech::SentenceOf(message)) {
      (void)speech::Int32Member(*sentence, speech::SentenceIndex);
      (void)speech::TextMember(*sentence, "text");
      (void)speech::BoolMember(*sentence, "sentence_end");
    }
  } catch (const quelo::voice::SpeechMessageError&) {
  }
  return 0;
}
