#pragma once
// TranscriptSummarizer: one chat request that turns the running transcript
// of a recording into a short summary (a title line first). Later requests
// send the earlier summary along so the service updates it.
//
// Thread-safety: no state of its own; the coordinator keeps one request of
// a recording in flight at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_chat_client.h"
#include "util/cancellation.h"

namespace quelo::voice {

class ITranscriptSummarizer {
 public:
  virtual ~ITranscriptSummarizer() = default;
  virtual std::string SummarizeAsync(const std::string& transcript, const std::optional<std::string>& previous,
                                     const CancellationToken& token) = 0;
};

class TranscriptSummarizer final : public ITranscriptSummarizer {
 public:
  static constexpr std::string_view Instruction =
      "You summarise a voice note while it is dictated. Answer with a first line 'Title: ' followed by a short "
      "title, then the key points in a few short sentences, in the language of the transcript.";
  static constexpr std::string_view FirstPrefix = "Transcript so far:\n";
  static constexpr std::string_view UpdateBefore = "Earlier summary:\n";
  static constexpr std::string_view UpdateMiddle = "\n\nTranscript so far:\n";
  static constexpr std::string_view UpdateAfter = "\nUpdate the summary";

  explicit TranscriptSummarizer(std::shared_ptr<AiChatClient> ai) : ai_(std::move(ai)) {}

  // "" without an AI configuration or for a blank transcript (no request);
  // otherwise the service's reply exactly. Failures propagate.
  std::string SummarizeAsync(const std::string& transcript, const std::optional<std::string>& previous,
                             const CancellationToken& token) override;

  // The user message of a request.
  static std::string UserText(const std::string& transcript, const std::optional<std::string>& previous);

 private:
  std::shared_ptr<AiChatClient> ai_;
};

}  // namespace quelo::voice
