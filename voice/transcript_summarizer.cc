/*
 * Builds a system and a user message from the transcript and any earlier summary, and returns the
 * reply unchanged.
 */
#include "voice/transcript_summarizer.h"

#include "util/text.h"

namespace quelo::voice {

// Pins the fixed text of an update request to 17 + 21 + 19 = 57 bytes, so an edit to one part
// fails the build until this sum is changed too.
static_assert(TranscriptSummarizer::UpdateBefore.size() + TranscriptSummarizer::UpdateMiddle.size() +
                  TranscriptSummarizer::UpdateAfter.size() ==
              57);

std::string TranscriptSummarizer::UserText(const std::string& transcript, const std::optional<std::string>& previous) {
  // Presence decides, not content: an empty earlier summary still gives the update form.
  if (previous) {
    return std::string(UpdateBefore) + *previous + std::string(UpdateMiddle) + transcript + std::string(UpdateAfter);
  }
  return std::string(FirstPrefix) + transcript;
}

std::string TranscriptSummarizer::SummarizeAsync(const std::string& transcript,
                                                 const std::optional<std::string>& previous,
                                                 const CancellationToken& token) {
  if (!ai_ || !ai_->IsConfigured()) return {};
  if (text::IsBlank(transcript)) return {};
  const std::vector<ChatMessage> messages = {{"system", std::string(Instruction)},
                                             {"user", UserText(transcript, previous)}};
  return ai_->CompleteChatAsync(messages, false, token);
}

}  // namespace quelo::voice
