// RecallEngine::AskAsync: one conversation turn grounded in the user's
// memory items. Never cached.

#include "recall/recall_ask.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "recall/recall_engine.h"
#include "services/app_services.h"
#include "services/app_settings.h"
#include "util/console.h"
#include "util/regex.h"
#include "util/text.h"

namespace quelo {
namespace {

using namespace recall_ask;

constexpr std::string_view kUserRole = "user";
constexpr std::string_view kSystemRole = "system";

const Regex& WidePattern() {
  static const Regex pattern(WideContextPattern);
  return pattern;
}

// What the listed notes of a fixed answer are.
enum class ListedNotes { kNone, kSharedWords, kSimilar, kNewest };

// The fixed answer without the service's: why there is none, then what the
// listed notes are.
std::string FixedAnswer(std::string_view lead, ListedNotes notes) {
  std::string_view tail = AskNoNotesTail;
  if (notes == ListedNotes::kSharedWords) tail = AskSharedWordsTail;
  if (notes == ListedNotes::kSimilar) tail = AskSimilarTail;
  if (notes == ListedNotes::kNewest) tail = AskNewestTail;
  return std::string(lead) + std::string(tail);
}

std::string FailedAnswer(bool none_offered, ListedNotes notes) {
  return FixedAnswer(none_offered ? AskNoHostedServiceLead : AskFailedLead, notes);
}

// The ids of the notes holding the question's keywords, each looked up on
// its own (the text index for a word, the substring scan for an ideograph
// pair), in first-found order.
std::vector<std::string> KeywordMatchIds(const MemoryItemRepository& repository,
                                         const std::vector<std::string>& keywords) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> found;
  std::size_t lookups = 0;
  for (const std::string& keyword : keywords) {
    if (lookups >= KeywordLookups) break;
    const std::vector<char32_t> cps = text::CodePoints(keyword);
    const bool cjk_pair = cps.size() == 2 && RecallEngine::IsCjk(cps[0]) && RecallEngine::IsCjk(cps[1]);
    if (!cjk_pair && text::Utf16Length(keyword) < KeywordLookupMin) continue;
    ++lookups;
    for (std::string& id : repository.SearchIdsMatchingText(keyword, FocusedSearchLimit)) {
      if (found.insert(id).second) ids.push_back(std::move(id));
    }
  }
  return ids;
}

std::shared_ptr<const RecallResponse> Respond(std::string answer, std::vector<MemoryItem> items) {
  const bool confident = !items.empty();
  return std::make_shared<const RecallResponse>(RecallResponse{std::move(answer), std::move(items), confident,
                                                               std::nullopt, std::string(RecallEngine::AskModeText)});
}

}  // namespace

std::shared_ptr<const RecallResponse> RecallEngine::AskAsync(const std::vector<ChatMessage>& conversation,
                                                             const CancellationToken& token) {
  // The newest user message is the question.
  std::string question;
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    if (it->Role == kUserRole) {
      question = text::Trim(it->Content);
      break;
    }
  }
  if (question.empty()) return Respond(std::string(AskBlankMessage), {});
  const auto answer_deadline = AnswerDeadline();

  // A question asking for an overview gets the wide context.
  const bool wide = WidePattern().Search(question);
  const std::size_t max_items = wide ? WideMaxItems : NarrowMaxItems;
  const std::size_t recent_quota = wide ? WideRecentQuota : NarrowRecentQuota;
  const std::size_t focused_max = FocusedItems;
  std::vector<MemoryItem> items;
  std::unordered_set<std::string> seen;

  // Focused items: similar chunks, then text matches.
  const std::vector<std::string> keywords = ExtractKeywords(question);
  bool similarity_left_out = false;
  // What put the focused items in: the question's words, or its meaning.
  bool shared_words = false, similar = false;
  try {
    bool loading = false;
    const std::vector<VectorSearchHit> hits =
        SimilarChunks(question, FocusedSearchLimit, token, &loading, &similarity_left_out);
    std::vector<const VectorSearchHit*> best;
    std::unordered_map<std::string, std::size_t> best_at;
    for (const VectorSearchHit& hit : hits) {
      const auto it = best_at.find(hit.ItemId);
      if (it == best_at.end()) {
        best_at.emplace(hit.ItemId, best.size());
        best.push_back(&hit);
      } else if (hit.Score > best[it->second]->Score) {
        best[it->second] = &hit;
      }
    }
    std::stable_sort(best.begin(), best.end(),
                     [](const VectorSearchHit* a, const VectorSearchHit* b) { return a->Score > b->Score; });
    if (!best.empty()) {
      std::vector<std::string> ids;
      for (const VectorSearchHit* hit : best) ids.push_back(hit->ItemId);
      std::vector<MemoryItem> loaded = repository_->GetByIds(ids);
      for (const VectorSearchHit* hit : best) {
        if (items.size() >= focused_max) break;
        const auto found =
            std::find_if(loaded.begin(), loaded.end(), [&](const MemoryItem& item) { return item.Id == hit->ItemId; });
        if (found != loaded.end() && seen.insert(found->Id).second) {
          items.push_back(*found);
          similar = true;
        }
      }
    }
    // The notes holding the whole question, then those holding its
    // keywords, the most keywords first.
    std::vector<std::string> ids = repository_->SearchIdsMatchingText(question, FocusedSearchLimit);
    if (!ids.empty() && items.size() < focused_max) {
      std::vector<MemoryItem> loaded = repository_->GetByIds(ids);
      for (const std::string& id : ids) {
        if (items.size() >= focused_max) break;
        if (seen.count(id)) continue;
        const auto found =
            std::find_if(loaded.begin(), loaded.end(), [&](const MemoryItem& item) { return item.Id == id; });
        if (found != loaded.end()) {
          seen.insert(id);
          items.push_back(*found);
          shared_words = true;
        }
      }
    }
    if (items.size() < focused_max && !keywords.empty()) {
      const std::vector<std::string> keyword_ids = KeywordMatchIds(*repository_, keywords);
      std::vector<MemoryItem> loaded = keyword_ids.empty() ? std::vector<MemoryItem>{}
                                                           : repository_->GetByIds(keyword_ids);
      std::vector<std::pair<int32_t, MemoryItem*>> scored;
      for (MemoryItem& item : loaded) {
        if (seen.count(item.Id)) continue;
        const int32_t score = KeywordScore(item, keywords);
        if (score > 0) scored.emplace_back(score, &item);
      }
      std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second->CreatedAt > b.second->CreatedAt;
      });
      for (const auto& [score, item] : scored) {
        if (items.size() >= focused_max) break;
        seen.insert(item->Id);
        items.push_back(std::move(*item));
        shared_words = true;
      }
    }
  } catch (const OperationCanceled&) {
    throw;
  } catch (const std::exception& e) {
    ConsoleLine("Recall ask: focused context failed: {}\n", e.what());
  }

  // Recent items fill the rest, from the newest recent_quota × RecentPoolFactor.
  try {
    std::vector<MemoryItem> recent = repository_->ListRecent(RecentListLimit);
    std::stable_sort(recent.begin(), recent.end(),
                     [](const MemoryItem& a, const MemoryItem& b) { return a.CreatedAt > b.CreatedAt; });
    if (recent.size() > recent_quota * RecentPoolFactor) recent.resize(recent_quota * RecentPoolFactor);
    for (MemoryItem& item : recent) {
      if (items.size() >= max_items) break;
      if (seen.insert(item.Id).second) items.push_back(std::move(item));
    }
  } catch (const OperationCanceled&) {
    throw;
  } catch (const std::exception& e) {
    ConsoleLine("Recall ask: recent context failed: {}\n", e.what());
  }

  // Fallback when nothing was gathered (errors reach the caller).
  if (items.empty()) {
    std::vector<std::string> ids = repository_->SearchIdsMatchingText(question, static_cast<int>(max_items));
    if (!ids.empty()) items = repository_->GetByIds(ids);
    if (items.empty() && !keywords.empty()) {
      std::vector<MemoryItem> recent = repository_->ListRecent(FallbackRecentLimit);
      std::vector<std::pair<int32_t, MemoryItem*>> scored;
      for (MemoryItem& item : recent) {
        const int32_t score = KeywordScore(item, keywords);
        if (score > 0) scored.emplace_back(score, &item);
      }
      std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second->CreatedAt > b.second->CreatedAt;
      });
      for (std::size_t i = 0; i < std::min(scored.size(), max_items); ++i) items.push_back(*scored[i].second);
    }
    shared_words = !items.empty();
  }
  ListedNotes listed = ListedNotes::kNone;
  if (shared_words) {
    listed = ListedNotes::kSharedWords;
  } else if (similar) {
    listed = ListedNotes::kSimilar;
  } else if (!items.empty()) {
    listed = ListedNotes::kNewest;
  }

  // The context block: one numbered line per item, oldest first.
  std::stable_sort(items.begin(), items.end(),
                   [](const MemoryItem& a, const MemoryItem& b) { return a.CreatedAt < b.CreatedAt; });
  std::string context_block;
  if (!items.empty()) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < items.size(); ++i) {
      lines.push_back(fmt::format(AskContextLineFormat, i + 1, items[i].Title, items[i].Content));
    }
    // The search path's line separator (RecallEngine::LineSeparator).
    context_block = std::string(ContextHeader) + text::Join(lines, LineSeparator);
  }

  // The system prompt, then the whole conversation unchanged.
  std::string system_prompt(AskInstruction);
  if (AppServices::Settings()->PromptExtraEnabled) system_prompt += AskExtraInstruction;
  if (!context_block.empty()) {
    system_prompt += LineSeparator;
    system_prompt += context_block;
  }
  std::vector<ChatMessage> messages;
  messages.reserve(conversation.size() + 1);
  messages.push_back({std::string(kSystemRole), std::move(system_prompt)});
  messages.insert(messages.end(), conversation.begin(), conversation.end());

  // The answer: the AI service's, or a fixed text without it.
  std::string answer;
  if (!ai_client_->IsConfigured()) {
    answer = FixedAnswer(AskNotConfiguredLead, listed);
  } else if (similarity_left_out || IsQuiet(AiStep::kAnswer)) {
    // The AI service is not answering lately: no wait for it; its last
    // call says whether it is there at all.
    const auto last = AiChatClient::LastCall();
    answer = FailedAnswer(last && !last->Answered && OffersNone(last->Status), listed);
  } else {
    try {
      // The turn's own limit, and no longer than any request waits for a
      // chat answer.
      const auto deadline = std::min(answer_deadline, CancellationToken::Clock::now() + ai_client_->RequestChatTimeout());
      answer = ai_client_->CompleteChatAsync(messages, false, token.WithDeadline(deadline));
    } catch (const OperationCanceled&) {
      // The caller's cancel ends the turn; the deadline is an AI failure.
      if (token.IsCancelled()) throw;
      ConsoleLine("Recall ask: AI answer failed: {}\n", AiChatClient::TimeoutText);
      MarkTimedOut(AiStep::kAnswer);
      answer = FailedAnswer(false, listed);
    } catch (const AiServiceError& e) {
      ConsoleLine("Recall ask: AI answer failed: {}\n", e.what());
      answer = FailedAnswer(OffersNone(e.status()), listed);
    } catch (const std::exception& e) {
      ConsoleLine("Recall ask: AI answer failed: {}\n", e.what());
      answer = FailedAnswer(false, listed);
    }
  }
  return Respond(std::move(answer), std::move(items));
}

}  // namespace quelo
