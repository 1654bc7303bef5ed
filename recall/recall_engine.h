#pragma once
// RecallEngine: answers the user's recall questions over the memory items
// of the signed-in account.
//
// A search gathers up to four ranked candidate lists (similar chunks from
// the vector index, a text search of the store, the structured search of
// the query's intent, and for "related" queries the items linked to those
// candidates), fuses them by reciprocal rank (k = 60) plus a small keyword
// bonus, drops weak candidates, keeps the best `limit` items and, when the
// AI service is configured, asks it for a short answer grounded in them.
// Responses are cached for 15 seconds per account, query, limit and
// intent; the capture service clears the cache after every change of the
// stored items (the items_changed hook of its ChangeListener).
//
// Ask (recall_ask.cc) answers one turn of a conversation from a small
// context of the user's items; its responses are never cached.
//
// Functions named "...Async" block the calling thread and observe the
// caller's token. Every candidate source and the AI answer fail alone (one
// line on standard output); other failures reach the caller. Any number of
// searches may run at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/ai_chat_client.h"
#include "recall/query_intent_parser.h"
#include "services/app_services.h"
#include "store/memory_item.h"
#include "store/memory_item_repository.h"
#include "store/query_intent.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/utc_time.h"
#include "vectors/vector_index_store.h"

namespace quelo {

// What put an item among a search's results, so the page can say why in
// words that agree with the numbers.
struct RecallMatch {
  // The search's time span (a question naming days, or a date filter)
  // holds the item's creation time.
  bool InTimeSpan = false;
  // The search asked for open follow-ups and the item has one.
  bool OpenFollowUp = false;
  // The search's other filters (kind, source, tag, link labels) hold.
  bool Filters = false;
  // The question's words found in the item (title, text, summary, tags,
  // follow-up), in the question's order; a word inside a longer one found
  // is left out.
  std::vector<std::string> Words;
  // A chunk of the item is at least RecallEngine::SimilarityFloor similar
  // to the question.
  bool Meaning = false;
  // ... and at least RecallEngine::ConfidentSimilarity: a close match.
  bool CloseMeaning = false;
  // Linked to a matched item (related questions).
  bool Linked = false;

  bool operator==(const RecallMatch&) const = default;
};

// One result item with its best-matching index chunk (none, 0, none, 0
// when the item had no similarity hit), what matched, and the stretch of
// its own text to show (item_text::Passage).
struct RecallHit {
  MemoryItem Item;
  std::optional<std::string> ChunkId;
  int32_t ChunkIndex = 0;
  std::optional<std::string> ChunkText;
  double Similarity = 0;
  RecallMatch Match;
  std::string Passage;

  bool operator==(const RecallHit&) const = default;
};

struct RecallResponse {
  std::string Answer;
  std::vector<MemoryItem> Items;
  // A strong match (search), or a non-empty context (ask).
  bool Confident = false;
  // One hit per item, same order; none for a blank query and for ask.
  std::optional<std::vector<RecallHit>> Hits;
  // The query kind's name (search) or AskModeText (blank query, ask).
  std::string Mode;
  // The search answered while the vector index was still loading the
  // account's collection: text and intent matches only.
  bool SimilarityLoading = false;
  // The AI service was not answering: the question's embedding (so the
  // similar chunks), or the written answer, was left out, because that
  // step timed out now or within the last AiQuietPeriod.
  bool SimilarityLeftOut = false;
  bool AnswerLeftOut = false;
  // A result holds every word of the question (search), wherever in it:
  // a close match to the reader even when not Confident.
  bool HoldsEveryWord = false;

  bool operator==(const RecallResponse&) const = default;
};

struct RecallCacheEntry {
  UtcTime StoredAt;
  std::shared_ptr<const RecallResponse> Response;
};

class RecallEngine {
 public:
  // ---- Fixed texts ----
  static constexpr std::string_view BlankQueryMessage = "Type a question to search your memories.";
  static constexpr std::string_view NothingFoundMessage = "Nothing in your memories matches this question.";
  static constexpr std::string_view AiNotConfiguredMessage =
      "These memories match your question. Connect the AI service to get a written answer.";
  static constexpr std::string_view AnswerFailedMessage =
      "These memories match your question; the AI service could not write an answer right now.";
  // The account server's hosted AI service answered "not found": it offers
  // none, which is no passing fault.
  static constexpr std::string_view NoHostedServiceMessage =
      "These memories match your question; your account server offers no AI service to write an answer.";
  static constexpr std::string_view AskModeText = "chat";
  static constexpr std::string_view AnswerInstruction =
      "You answer questions about the user's own notes. Use only the numbered notes below; cite them as [n]. "
      "Answer briefly, in the language of the question. If the notes do not answer the question, say so.";
  static constexpr std::string_view ConfidentHint = " The notes are a close match.";
  static constexpr std::string_view TentativeHint =
      " The notes are only a loose match; answer tentatively and say what is uncertain.";
  static constexpr std::string_view QuestionLead = "Question: ";
  static constexpr std::string_view ContextLead = "\n\nNotes:\n";
  // One numbered note of the answer prompt: "[<n>] <date> <title> - <snippet>"
  // (7 characters of fixed text together).
  static constexpr std::string_view ContextLineFormat = "[{}] {} {} - {}";
  static constexpr std::string_view LineSeparator = "\n";
  // Joins the parts of a cache key and of IntentKey.
  static constexpr char KeySeparator = '\x1f';
  // Splits a query into words: white space, punctuation and symbols.
  static constexpr std::string_view KeywordSplitPattern = "[\\s\\p{P}\\p{S}]+";

  static constexpr std::chrono::seconds CacheLifetime{15};
  static constexpr int FusionK = 60;
  static constexpr double SimilarityFloor = 0.15;
  static constexpr double ConfidentSimilarity = 0.35;
  // Words a result's match names at most.
  static constexpr std::size_t MatchWordsMax = 6;
  static constexpr int ConfidentTextRank = 3;
  static constexpr int TextSearchLimit = 60;
  static constexpr int IntentSearchLimit = 80;
  static constexpr int LinkExpansionIds = 40;
  static constexpr int RecentFallbackLimit = 500;
  // The result count a search may ask for.
  static constexpr int32_t MinLimit = 1;
  static constexpr int32_t MaxLimit = 10;
  // Similar chunks asked of the vector index: this many per result, at
  // least MinSimilarChunks.
  static constexpr int32_t SimilarChunksPerResult = 8;
  static constexpr int32_t MinSimilarChunks = 40;
  // The best ranked candidates the confidence check looks at (at least the
  // limit).
  static constexpr int32_t ConfidenceWindow = 8;
  // How long a search or an ask may wait for the AI service's answer,
  // counted from the start of the call. Reaching it is an AI failure: the
  // matches are answered with the fixed failure text.
  static constexpr std::chrono::seconds AnswerTimeLimit{20};
  // The limits of a search's own AI steps, each from the step's start: the
  // question's embedding (search and ask) and the search's written answer.
  static constexpr std::chrono::milliseconds EmbeddingTimeLimit{2000};
  static constexpr std::chrono::seconds SearchAnswerTimeLimit{6};
  // After an AI step of a search or an ask timed out, the following ones
  // leave that step out for this long instead of waiting for it again. An
  // embedding that timed out leaves the answer out too: the AI service is
  // taken as not answering, and the answer would wait its whole limit.
  static constexpr std::chrono::minutes AiQuietPeriod{1};

  // embedder: what turns the query into a vector; none means the AI client.
  RecallEngine(std::shared_ptr<MemoryItemRepository> repository, std::shared_ptr<VectorIndexStore> vector_index,
               std::shared_ptr<AiChatClient> ai_client, std::shared_ptr<TextEmbedder> embedder = nullptr,
               const Clock* clock = &Clock::System());
  RecallEngine(const RecallEngine&) = delete;
  RecallEngine& operator=(const RecallEngine&) = delete;

  const std::shared_ptr<MemoryItemRepository>& Repository() const { return repository_; }
  const std::shared_ptr<VectorIndexStore>& VectorIndex() const { return vector_index_; }
  const std::shared_ptr<AiChatClient>& AiClient() const { return ai_client_; }

  // limit is clamped to 1..10; filters, when not empty, replace the
  // intent parsed from the query. A cached response is returned as the
  // same object.
  std::shared_ptr<const RecallResponse> SearchAsync(const std::optional<std::string>& query, int32_t limit,
                                                    const CancellationToken& token,
                                                    const std::optional<QueryIntent>& filters = std::nullopt);
  // One conversation turn (recall_ask.cc).
  std::shared_ptr<const RecallResponse> AskAsync(const std::vector<ChatMessage>& conversation,
                                                 const CancellationToken& token);

  void ClearCache();

  // Replace AnswerTimeLimit, EmbeddingTimeLimit and SearchAnswerTimeLimit
  // (tests shorten them). Any thread.
  void SetAnswerTimeLimit(std::chrono::milliseconds limit) { answer_time_limit_ms_ = limit.count(); }
  void SetEmbeddingTimeLimit(std::chrono::milliseconds limit) { embedding_limit_ms_ = limit.count(); }
  void SetSearchAnswerTimeLimit(std::chrono::milliseconds limit) { search_answer_limit_ms_ = limit.count(); }
  std::size_t CacheSizeForTesting() const;

  // Words of the text (pieces between KeywordSplitPattern matches longer
  // than one character) followed by every pair of adjacent CJK ideographs,
  // without duplicates, in first-seen order; case kept.
  static std::vector<std::string> ExtractKeywords(std::string_view text);
  // 4 per keyword found in the title, 1 per keyword found only elsewhere
  // (content, summary, tags, follow-up); ignoring case.
  static int32_t KeywordScore(const MemoryItem& item, const std::vector<std::string>& keywords);
  // The intent's part of the cache key.
  static std::string IntentKey(const QueryIntent& intent);
  // The keywords found in the item (title, content, summary, tags,
  // follow-up; ignoring case), in order, at most MatchWordsMax, without
  // those inside a longer one found.
  static std::vector<std::string> FoundWords(const MemoryItem& item, const std::vector<std::string>& keywords);
  // Whether the item holds every (non-blank) keyword, ignoring case; false
  // for no keyword.
  static bool HoldsEveryKeyword(const MemoryItem& item, const std::vector<std::string>& keywords);
  // U+4E00..U+9FFF.
  static bool IsCjk(char32_t code_point) { return code_point >= 0x4E00 && code_point <= 0x9FFF; }

  // The vector collection of the signed-in account (or the default one).
  static std::string CurrentCollection();

 private:
  TextEmbedder& Embedder() const { return embedder_ ? *embedder_ : *ai_client_; }
  void Store(const std::string& key, std::shared_ptr<const RecallResponse> response);

  // The steps of SearchAsync, over the working state of one search
  // (defined in recall_engine.cc).
  struct SearchState;
  // The cache key of a search: scope, query, limit and intent.
  static std::string CacheKey(const std::string& scope, const std::string& query, int32_t limit,
                              const QueryIntent& intent);
  // The cached response of the key while it is younger than CacheLifetime.
  std::shared_ptr<const RecallResponse> Cached(const std::string& key) const;
  // Runs the similarity, text and intent searches (a failing source counts
  // as no match) and ranks each source's matches.
  void FindMatches(SearchState& state, const std::string& query, int32_t limit, const CancellationToken& token);
  // The similar chunks of the question under EmbeddingTimeLimit; none while
  // the embedding is left out (*left_out set, also when it times out now).
  std::vector<VectorSearchHit> SimilarChunks(const std::string& question, int32_t top_k,
                                             const CancellationToken& token, bool* loading, bool* left_out);

  // The AI steps that timed out lately (under quiet_mu_).
  enum class AiStep { kEmbedding, kAnswer };
  bool IsQuiet(AiStep step) const;
  void MarkTimedOut(AiStep step);
  // For related queries: the items linked to the first matches, ranked.
  void ExpandLinks(SearchState& state) const;
  // Reads the matched and linked items; with no match and no intent, the
  // recent items instead.
  void LoadCandidates(SearchState& state) const;
  // Scores the candidates by fused rank and keywords and keeps those that
  // pass, best first; with nothing matched, ranks by keywords alone.
  static void RankCandidates(SearchState& state, const std::string& query);
  // How many of the best candidates count: at most ConfidenceWindow or the
  // limit, whichever is larger.
  static std::size_t TopCount(const SearchState& state, int32_t limit);
  // Confident when a chunk is similar enough or the best candidate is
  // among the first text matches.
  static bool IsConfident(const SearchState& state, int32_t limit);
  // The best candidates up to the limit, newest first.
  static std::vector<const MemoryItem*> TopNewestFirst(const SearchState& state, int32_t limit);
  // The AI service's answer over the results, or the fixed text for no
  // result, no AI service, or a failed request (the answer deadline
  // reached included); only the caller's cancel is thrown.
  std::string Answer(const SearchState& state, const std::string& query, const std::vector<const MemoryItem*>& result,
                     bool confident, const CancellationToken& token, CancellationToken::Clock::time_point deadline,
                     bool* left_out);
  // Whether an AI answer's status means that the account server offers no
  // AI service (its hosted service answered "not found").
  bool OffersNone(long status) const;
  // The deadline of the AI answer of a call starting now.
  CancellationToken::Clock::time_point AnswerDeadline() const {
    return CancellationToken::Clock::now() + std::chrono::milliseconds(answer_time_limit_ms_.load());
  }

  std::shared_ptr<MemoryItemRepository> repository_;
  std::shared_ptr<VectorIndexStore> vector_index_;
  std::shared_ptr<AiChatClient> ai_client_;
  std::shared_ptr<TextEmbedder> embedder_;
  std::atomic<int64_t> answer_time_limit_ms_{std::chrono::milliseconds(AnswerTimeLimit).count()};
  std::atomic<int64_t> embedding_limit_ms_{EmbeddingTimeLimit.count()};
  std::atomic<int64_t> search_answer_limit_ms_{std::chrono::milliseconds(SearchAnswerTimeLimit).count()};
  mutable std::mutex quiet_mu_;
  // Until when each step is left out (UtcTime of the clock_).
  std::optional<UtcTime> embedding_quiet_until_, answer_quiet_until_;

  mutable std::mutex cache_mu_;
  std::unordered_map<std::string, RecallCacheEntry> cache_;
  const Clock* clock_;
};

}  // namespace quelo
