/*
 * Answers a question over the user's memory items by merging several searches and, where possible,
 * letting the AI service word the result. One SearchState travels through the steps of
 * SearchAsync: matched ids from similar chunks, text and intent, then linked ids, loaded items,
 * ranked candidates and the final answer. The order is fixed, because each step reads what the
 * earlier ones wrote, and candidates and results are pointers into the state's loaded items.
 * Across searches the engine keeps a short-lived response cache and the times until which a
 * timed-out AI step is skipped, each under its own mutex.
 */
#include "recall/recall_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "accounts/account_service.h"
#include "ai/prompt_dates.h"
#include "capture/item_text.h"
#include "store/memory_link_repository.h"
#include "store/rank_fusion.h"
#include "util/console.h"
#include "util/regex.h"
#include "util/text.h"

namespace quelo {
namespace {

// Runs one optional search source: a failure (other than a cancel) writes
// "Recall: <source> failed: <reason>" on standard output and gives none.
template <typename F>
auto Guarded(std::string_view source, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const OperationCanceled&) {
    // A cancel has to pass through: turned into an empty result it would let the search run on
    // with sources missing.
    throw;
  } catch (const std::exception& e) {
    ConsoleLine("Recall: {} failed: {}\n", source, e.what());
    return {};
  }
}

const Regex& SplitPattern() {
  // Built on first use and then shared; C++ makes the initialization of a function-local static
  // thread-safe.
  static const Regex pattern(RecallEngine::KeywordSplitPattern);
  return pattern;
}

using RankMap = std::unordered_map<std::string, int>;

// Ranks start at 1. A repeated id keeps its first rank but still uses up a position: a, b, a, c
// gives a=1, b=2, c=4.
RankMap Ranks(const std::vector<std::string>& ids) {
  RankMap ranks;
  for (std::size_t i = 0; i < ids.size(); ++i) ranks.emplace(ids[i], static_cast<int>(i) + 1);
  return ranks;
}

std::optional<int> Find(const RankMap& ranks, const std::string& id) {
  const auto it = ranks.find(id);
  if (it == ranks.end()) return std::nullopt;
  return it->second;
}

// Item points into SearchState::Items, so that vector must not grow or be replaced while
// candidates are in use.
struct Candidate {
  const MemoryItem* Item;
  double Score;
  double Similarity;
  bool InTextResults;
};


// Highest score first; equal scores newest first.
void SortCandidates(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Scores are compared exactly; with the score and the time both equal, the stable sort keeps
    // the order in which the items were loaded.
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Item->CreatedAt > b.Item->CreatedAt;
  });
}

// "yyyy-MM-dd HH:mm" of the stored UTC time.
std::string FormatItemDate(UtcTime time) { return prompt_dates::FormatDateTime(time.ToCivilUtc()); }

}  // namespace

// The working state of one search.
struct RecallEngine::SearchState {
  QueryKind Kind = QueryKind::General;
  // When it is not empty it is a hard filter, not a hint: see Passes.
  QueryIntent Intent;
  // Matched ids per source, then every matched id once, then the ids
  // reached by links from them (related queries).
  std::vector<std::string> SimilarIds, TextIds, IntentIds, MatchedIds, LinkedIds;
  // An id absent from a map was not found by that source, which is different from a poor rank.
  RankMap VectorRanks, TextRanks, IntentRanks, LinkRanks;
  // Filled by RankCandidates; MakeHit and the HoldsEveryKeyword check read it afterwards.
  std::vector<std::string> Keywords;
  // The vector index was still loading the collection: no similar chunks.
  bool SimilarityLoading = false;
  // The question's embedding was left out: the AI service is not answering.
  bool SimilarityLeftOut = false;
  // The score of the item's best chunk. The three chunk maps are written together with it, so all
  // four describe the same chunk.
  std::unordered_map<std::string, double> SimilarityById;
  std::unordered_map<std::string, std::string> ChunkIdById, ChunkTextById;
  std::unordered_map<std::string, int32_t> ChunkIndexById;
  // The loaded candidates, and those that pass, best first.
  std::vector<MemoryItem> Items;
  // Points into Items, which stays unchanged once ranking starts.
  std::vector<Candidate> Ranked;

  double FusedRank(const std::string& id) const {
    return RankFusion::Score(Find(VectorRanks, id), Find(TextRanks, id), Find(IntentRanks, id), Find(LinkRanks, id),
                             RecallEngine::FusionK);
  }
  double SimilarityOf(const std::string& id) const {
    const auto it = SimilarityById.find(id);
    return it == SimilarityById.end() ? 0 : it->second;
  }
  Candidate Score(const MemoryItem& item) const {
    // Keywords only nudge the fused rank: one title word (4) and one content word (1) add 5 *
    // 0.0001 = 0.0005.
    return {&item, FusedRank(item.Id) + 0.0001 * RecallEngine::KeywordScore(item, Keywords), SimilarityOf(item.Id),
            TextRanks.count(item.Id) > 0};
  }
  // Scores here are whole keyword points, on another scale than those of Score, so the two must
  // not be mixed in one ranking.
  Candidate KeywordOnly(const MemoryItem& item) const {
    return {&item, static_cast<double>(RecallEngine::KeywordScore(item, Keywords)), 0, false};
  }
  bool Passes(const Candidate& c) const {
    const std::string& id = c.Item->Id;
    // With a filter set, being among the intent matches decides alone: a strong text or similarity
    // match outside them is dropped. Items reached by links are dropped too, because ExpandLinks
    // leaves out every id that already matched. The tests below therefore choose only among
    // unfiltered results.
    if (!Intent.IsEmpty() && !IntentRanks.count(id)) return false;
    if (c.InTextResults) return true;
    if (c.Similarity >= RecallEngine::SimilarityFloor) return true;
    if (IntentRanks.count(id)) return true;
    return LinkRanks.count(id) > 0;
  }
  // Call it only after RankCandidates, as the found words come from Keywords. An item without a
  // similar chunk keeps its chunk fields unset and gets similarity 0.
  RecallHit MakeHit(const MemoryItem& item) const {
    RecallHit hit;
    hit.Item = item;
    if (auto it = ChunkIdById.find(item.Id); it != ChunkIdById.end()) hit.ChunkId = it->second;
    if (auto it = ChunkIndexById.find(item.Id); it != ChunkIndexById.end()) hit.ChunkIndex = it->second;
    if (auto it = ChunkTextById.find(item.Id); it != ChunkTextById.end()) hit.ChunkText = it->second;
    hit.Similarity = SimilarityOf(item.Id);
    // Why the item is here: the filter it passed, the words it shares, a
    // similar chunk, a link.
    const bool by_intent = !Intent.IsEmpty() && IntentRanks.count(item.Id) > 0;
    // A span open at one end counts as well: either Start or End is enough.
    hit.Match.InTimeSpan = by_intent && (Intent.Start || Intent.End);
    hit.Match.OpenFollowUp = by_intent && Intent.Flagged;
    hit.Match.Filters = by_intent && (!text::IsBlank(Intent.Kind) || !text::IsBlank(Intent.SourceType) ||
                                      !text::IsBlank(Intent.Text) || !text::IsBlank(Intent.LabelA) ||
                                      !text::IsBlank(Intent.LabelB));
    hit.Match.Words = RecallEngine::FoundWords(item, Keywords);
    hit.Match.Meaning = hit.Similarity >= RecallEngine::SimilarityFloor;
    hit.Match.CloseMeaning = hit.Similarity >= RecallEngine::ConfidentSimilarity;
    hit.Match.Linked = LinkRanks.count(item.Id) > 0;
    hit.Passage = item_text::Passage(item, hit.Match.Words, hit.ChunkText.value_or(std::string()));
    return hit;
  }
};

RecallEngine::RecallEngine(std::shared_ptr<MemoryItemRepository> repository,
                           std::shared_ptr<VectorIndexStore> vector_index, std::shared_ptr<AiChatClient> ai_client,
                           std::shared_ptr<TextEmbedder> embedder, const Clock* clock)
    : repository_(std::move(repository)),
      vector_index_(std::move(vector_index)),
      ai_client_(std::move(ai_client)),
      embedder_(std::move(embedder)),
      clock_(clock) {
  // The check reads the members, because the parameters have already been moved from.
  if (!repository_ || !vector_index_ || !ai_client_) throw std::invalid_argument("RecallEngine needs its services");
}

void RecallEngine::ClearCache() {
  std::lock_guard lock(cache_mu_);
  cache_.clear();
}

std::size_t RecallEngine::CacheSizeForTesting() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

// The response is shared, not copied: the cache and the callers hold the same const object, so
// nobody may change it after this call.
void RecallEngine::Store(const std::string& key, std::shared_ptr<const RecallResponse> response) {
  std::lock_guard lock(cache_mu_);
  const UtcTime now = clock_->Now();
  // Expired entries go on every insert, so the cache holds at most the
  // keys of the last 15 seconds.
  std::erase_if(cache_, [&](const auto& entry) { return !(now - entry.second.StoredAt < CacheLifetime); });
  cache_[key] = RecallCacheEntry{now, std::move(response)};
}

// With nobody signed in, the default account's id names the collection to search.
std::string RecallEngine::CurrentCollection() {
  return AccountService::CurrentUserId().value_or(AccountService::DefaultAccountId);
}

// Each field is closed by a separator even when it is unset, so a value keeps its position: a Kind
// of "x" and a SourceType of "x" give different keys. A new field in QueryIntent that changes the
// results must be added here, or searches that differ only in it would share a cached response.
std::string RecallEngine::IntentKey(const QueryIntent& intent) {
  std::string key;
  auto time = [&](const std::optional<UtcTime>& t) {
    if (t) key += t->ToText();
    key += KeySeparator;
  };
  auto str = [&](const std::optional<std::string>& s) {
    if (s) key += *s;
    key += KeySeparator;
  };
  time(intent.Start);
  time(intent.End);
  str(intent.Kind);
  str(intent.SourceType);
  str(intent.Text);
  key += intent.Flagged ? "true" : "false";
  key += KeySeparator;
  str(intent.LabelA);
  if (intent.LabelB) key += *intent.LabelB;
  return key;
}

// Gives the split pieces first, then every pair of neighbouring CJK characters, each once.
// Duplicates are compared exactly, so "Plan" and "plan" stay two keywords here; FoundWords is
// where they become one.
std::vector<std::string> RecallEngine::ExtractKeywords(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string word) {
    if (seen.insert(word).second) out.push_back(std::move(word));
  };
  for (std::string& piece : SplitPattern().Split(text)) {
    // Length is counted in UTF-16 units: a single letter or ideograph is dropped, while a
    // character outside the basic plane counts as two and stays.
    if (text::Utf16Length(piece) > 1) add(std::move(piece));
  }
  const std::vector<char32_t> cps = text::CodePoints(text);
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
    // CJK text is written without spaces, so a split can leave a whole sentence as one piece.
    // Overlapping pairs let parts of it match: 会议记录 adds 会议, 议记 and 记录.
    if (IsCjk(cps[i]) && IsCjk(cps[i + 1])) {
      std::string pair;
      text::AppendUtf8(pair, cps[i]);
      text::AppendUtf8(pair, cps[i + 1]);
      add(std::move(pair));
    }
  }
  return out;
}

namespace {

// The lower-case text a keyword is looked for in.
std::string KeywordHaystack(const MemoryItem& item) {
  // The separator stands between the fields so that the end of one and the start of the next do
  // not read as one word, such as a title ending in "note" before content starting with "book".
  const std::string_view sep = MemoryItem::TagSeparator;
  std::string haystack = item.Title;
  haystack += sep;
  haystack += item.Content;
  haystack += sep;
  haystack += item.Summary;
  haystack += sep;
  haystack += text::Join(item.Tags, sep);
  haystack += sep;
  haystack += item.FollowUp.value_or("");
  return text::ToLower(haystack);
}

}  // namespace

// Matching is by substring, so "art" is found in "party". Blank keywords are skipped, and a list
// with nothing else in it gives false, not true.
bool RecallEngine::HoldsEveryKeyword(const MemoryItem& item, const std::vector<std::string>& keywords) {
  const std::string haystack = KeywordHaystack(item);
  bool any = false;
  for (const std::string& keyword : keywords) {
    const std::string k = text::ToLower(text::Trim(keyword));
    if (k.empty()) continue;
    if (haystack.find(k) == std::string::npos) return false;
    any = true;
  }
  return any;
}

// Works in two passes: first the keywords present in the item, in their given spelling and once
// per lower-case form, then the removal of those that are part of a longer found one. With "meet"
// and "meeting" both found, only "meeting" is returned. The cap applies to what remains, so
// removed words use up no place.
std::vector<std::string> RecallEngine::FoundWords(const MemoryItem& item, const std::vector<std::string>& keywords) {
  const std::string haystack = KeywordHaystack(item);
  std::vector<std::string> found, lower;
  for (const std::string& keyword : keywords) {
    const std::string k = text::ToLower(text::Trim(keyword));
    if (k.empty() || haystack.find(k) == std::string::npos) continue;
    if (std::find(lower.begin(), lower.end(), k) != lower.end()) continue;
    found.push_back(text::Trim(keyword));
    // Kept in step with the list of original spellings: the same index means the same word in
    // both, which the second pass relies on.
    lower.push_back(k);
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < found.size() && out.size() < MatchWordsMax; ++i) {
    const bool inside_another = std::any_of(lower.begin(), lower.end(), [&](const std::string& other) {
      return other.size() > lower[i].size() && other.find(lower[i]) != std::string::npos;
    });
    if (!inside_another) out.push_back(found[i]);
  }
  return out;
}

// A keyword counts once however often it occurs, and a title hit gives 4 in place of 1, not on top
// of it. For "trip" and "hotel", an item titled "Trip plan" with a hotel in its content scores 4 +
// 1 = 5.
int32_t RecallEngine::KeywordScore(const MemoryItem& item, const std::vector<std::string>& keywords) {
  const std::string haystack = KeywordHaystack(item);
  const std::string title = text::ToLower(item.Title);
  int32_t score = 0;
  for (const std::string& keyword : keywords) {
    if (keyword.empty()) continue;
    const std::string k = text::ToLower(keyword);
    if (haystack.find(k) != std::string::npos) score += title.find(k) != std::string::npos ? 4 : 1;
  }
  return score;
}

std::shared_ptr<const RecallResponse> RecallEngine::SearchAsync(const std::optional<std::string>& raw_query,
                                                                int32_t limit, const CancellationToken& token,
                                                                const std::optional<QueryIntent>& filters) {
  // A missing query and one of only whitespace are treated alike and return before any search or
  // cache access.
  const std::string query = text::Trim(raw_query.value_or(std::string()));
  if (query.empty()) {
    return std::make_shared<const RecallResponse>(
        RecallResponse{std::string(BlankQueryMessage), {}, false, std::nullopt, std::string(AskModeText)});
  }
  // Clamped before the cache key is built, so two limits beyond the same bound share one entry.
  limit = std::clamp<int32_t>(limit, MinLimit, MaxLimit);
  // A fixed point in time, taken before the sources run, so the time they use is taken off the
  // wait for the answer.
  const auto answer_deadline = AnswerDeadline();

  // The caller's filters replace the intent parsed from the query.
  SearchState state;
  // The kind always comes from the query text, even when the caller's filters replace the intent,
  // so a related query with filters still reaches ExpandLinks.
  state.Kind = QueryIntentParser::Classify(query);
  state.Intent =
      (filters && !filters->IsEmpty()) ? *filters : QueryIntentParser::Parse(state.Kind, query, clock_->Now());

  // The scope is part of the key so that one scope's response is not given to a search in another.
  const std::string key = CacheKey(repository_->ScopeOrEmpty(), query, limit, state.Intent);
  if (auto cached = Cached(key)) return cached;

  FindMatches(state, query, limit, token);
  ExpandLinks(state);
  LoadCandidates(state);
  RankCandidates(state, query);
  const bool confident = IsConfident(state, limit);
  const std::vector<const MemoryItem*> result = TopNewestFirst(state, limit);
  bool answer_left_out = false;
  std::string answer = Answer(state, query, result, confident, token, answer_deadline, &answer_left_out);

  auto response = std::make_shared<RecallResponse>();
  response->Answer = std::move(answer);
  response->Confident = confident;
  response->Mode = QueryKindName(state.Kind);
  response->SimilarityLoading = state.SimilarityLoading;
  response->SimilarityLeftOut = state.SimilarityLeftOut;
  response->AnswerLeftOut = answer_left_out;
  response->Hits.emplace();
  // Items are copied here because the result pointers lead into the local state, which ends with
  // this call.
  for (const MemoryItem* item : result) {
    response->Items.push_back(*item);
    response->Hits->push_back(state.MakeHit(*item));
    // One listed item holding all the keywords is enough to set the flag for the whole response.
    if (HoldsEveryKeyword(*item, state.Keywords)) response->HoldsEveryWord = true;
  }
  std::shared_ptr<const RecallResponse> shared = std::move(response);
  // An answer without the similar chunks or without the AI service's words
  // is not kept for later searches.
  if (!shared->SimilarityLoading && !shared->SimilarityLeftOut && !shared->AnswerLeftOut) Store(key, shared);
  return shared;
}

std::string RecallEngine::CacheKey(const std::string& scope, const std::string& query, int32_t limit,
                                   const QueryIntent& intent) {
  std::string key = scope;
  key += KeySeparator;
  key += query;
  key += KeySeparator;
  key += std::to_string(limit);
  key += KeySeparator;
  key += IntentKey(intent);
  return key;
}

std::shared_ptr<const RecallResponse> RecallEngine::Cached(const std::string& key) const {
  // The age test is the same strict one as in Store: an entry exactly CacheLifetime old no longer
  // counts. It is not removed here, as the method is const; the next Store does that.
  std::lock_guard lock(cache_mu_);
  const auto it = cache_.find(key);
  const UtcTime now = clock_->Now();
  if (it != cache_.end() && now - it->second.StoredAt < CacheLifetime) return it->second.Response;
  return nullptr;
}

void RecallEngine::FindMatches(SearchState& state, const std::string& query, int32_t limit,
                               const CancellationToken& token) {
  // Similar chunks.
  const int32_t top_k = std::max(MinSimilarChunks, limit * SimilarChunksPerResult);
  const std::vector<VectorSearchHit> vector_hits =
      SimilarChunks(query, top_k, token, &state.SimilarityLoading, &state.SimilarityLeftOut);

  // Text matches: full-text phrase, else substring where the index cannot answer.
  state.TextIds = Guarded("text search", [&] { return repository_->SearchIdsMatchingText(query, TextSearchLimit); });

  // Intent matches.
  if (!state.Intent.IsEmpty()) {
    // If this search fails, IntentIds stays empty while the intent is still set, so Passes rejects
    // every item: the result is empty, not unfiltered.
    state.IntentIds =
        Guarded("intent search", [&] { return repository_->SearchIdsByIntent(state.Intent, IntentSearchLimit); });
  }

  // The best chunk per item (an equal score keeps the earlier hit), items
  // in first-hit order.
  for (const VectorSearchHit& hit : vector_hits) {
    const auto it = state.SimilarityById.find(hit.ItemId);
    if (it == state.SimilarityById.end()) state.SimilarIds.push_back(hit.ItemId);
    // The iterator is tested for the end first, as it may only be read for a known item. Chunks of
    // one item scoring 0.6, 0.8 and 0.8 leave the second chunk's data and a single entry in
    // SimilarIds.
    if (it == state.SimilarityById.end() || hit.Score > it->second) {
      state.SimilarityById[hit.ItemId] = hit.Score;
      state.ChunkTextById[hit.ItemId] = hit.Text;
      state.ChunkIdById[hit.ItemId] = hit.Id;
      state.ChunkIndexById[hit.ItemId] = hit.ChunkIndex;
    }
  }

  // Ranks of each source; similarity ranks by best chunk.
  std::vector<std::string> by_similarity = state.SimilarIds;
  std::stable_sort(by_similarity.begin(), by_similarity.end(), [&](const std::string& a, const std::string& b) {
    // Every id sorted here has a score already, so the lookup inserts nothing.
    return state.SimilarityById[a] > state.SimilarityById[b];
  });
  state.VectorRanks = Ranks(by_similarity);
  state.TextRanks = Ranks(state.TextIds);
  state.IntentRanks = Ranks(state.IntentIds);

  // Every matched id once, in source order.
  std::unordered_set<std::string> seen;
  // The order of the lists matters beyond this loop: ExpandLinks follows only the first
  // LinkExpansionIds ids, so similar items are expanded before text and intent matches.
  for (const auto* list : {&state.SimilarIds, &state.TextIds, &state.IntentIds}) {
    for (const std::string& id : *list) {
      if (seen.insert(id).second) state.MatchedIds.push_back(id);
    }
  }
}

// An empty result has several meanings that the two flags separate: the collection is still
// loading, the embedding was skipped or timed out, or, with neither set, nothing was found or the
// search failed.
std::vector<VectorSearchHit> RecallEngine::SimilarChunks(const std::string& question, int32_t top_k,
                                                         const CancellationToken& token, bool* loading,
                                                         bool* left_out) {
  if (IsQuiet(AiStep::kEmbedding)) {
    *left_out = true;
    return {};
  }
  // The step gets its own time limit on top of the caller's token, so a slow embedding costs this
  // source and not the whole search.
  const CancellationToken step = token.WithTimeout(std::chrono::milliseconds(embedding_limit_ms_.load()));
  std::vector<VectorSearchHit> hits;
  try {
    hits = Guarded("similarity search", [&] {
      return vector_index_->SearchAsync(Embedder(), CurrentCollection(), question, top_k, step, loading);
    });
  } catch (const OperationCanceled&) {
    // Only the caller's cancel goes on up; the step's own limit falls through to the check below.
    if (token.IsCancelled()) throw;
  }
  // The index reports a failed embedding as no hits; the step's own limit
  // tells a hanging service.
  token.ThrowIfCancelled();
  // The caller's cancel has already thrown, so only the time limit can be the cause here. Hits
  // that arrived just as it passed are dropped as well.
  if (step.IsCancelled()) {
    ConsoleLine("Recall: the question's embedding failed: {}\n", AiChatClient::TimeoutText);
    MarkTimedOut(AiStep::kEmbedding);
    *left_out = true;
    return {};
  }
  return hits;
}

// True while the step should be skipped; the period ends exactly at the stored time. The AI client
// is asked before the mutex is taken, so no call into it happens under the lock.
bool RecallEngine::IsQuiet(AiStep step) const {
  const UtcTime now = clock_->Now();
  // The chat service's quiet period is the AI client's, shared with every
  // other request that waits for a chat answer.
  if (step == AiStep::kAnswer && ai_client_->ChatIsQuiet()) return true;
  std::lock_guard lock(quiet_mu_);
  const std::optional<UtcTime>& until = step == AiStep::kEmbedding ? embedding_quiet_until_ : answer_quiet_until_;
  return until && now < *until;
}

// A later timeout moves the end of the period forward from the current time. Only the step that
// timed out is marked, so a slow embedding does not by itself silence answers here.
void RecallEngine::MarkTimedOut(AiStep step) {
  const UtcTime until = clock_->Now() + AiQuietPeriod;
  if (step == AiStep::kAnswer) ai_client_->MarkChatQuiet();
  std::lock_guard lock(quiet_mu_);
  (step == AiStep::kEmbedding ? embedding_quiet_until_ : answer_quiet_until_) = until;
}

void RecallEngine::ExpandLinks(SearchState& state) const {
  if (state.Kind == QueryKind::Related && !state.MatchedIds.empty()) {
    try {
      MemoryLinkRepository links;
      // The links are read in the same scope as the items.
      links.SetScope(repository_->Scope());
      const std::unordered_set<std::string> matched(state.MatchedIds.begin(), state.MatchedIds.end());
      std::unordered_set<std::string> linked_lookup;
      const std::size_t n = std::min<std::size_t>(state.MatchedIds.size(), LinkExpansionIds);
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& id = state.MatchedIds[i];
        for (const MemoryLink& link : links.ListForItem(id)) {
          // A link is followed from either end. One that joins an item to itself gives the item's
          // own id, which the matched check then drops.
          const std::string& other = link.FromItemId == id ? link.ToItemId : link.FromItemId;
          if (!matched.count(other) && linked_lookup.insert(other).second) state.LinkedIds.push_back(other);
        }
      }
    } catch (const OperationCanceled&) {
      throw;
    } catch (const std::exception& e) {
      // Links collected before the failure stay in LinkedIds and are still ranked.
      ConsoleLine("Recall: link expansion failed: {}\n", e.what());
    }
  }
  state.LinkRanks = Ranks(state.LinkedIds);
}

void RecallEngine::LoadCandidates(SearchState& state) const {
  std::vector<std::string> all_ids = state.MatchedIds;
  // The two lists share no id, since ExpandLinks skips matched ones, so no item is asked for
  // twice.
  all_ids.insert(all_ids.end(), state.LinkedIds.begin(), state.LinkedIds.end());
  if (!all_ids.empty()) {
    state.Items = repository_->GetByIds(all_ids);
  } else if (state.Intent.IsEmpty()) {
    // Nothing matched and no filter: the recent items, ranked by keywords.
    state.Items = repository_->ListRecent(RecentFallbackLimit);
  }
}

void RecallEngine::RankCandidates(SearchState& state, const std::string& query) {
  state.Keywords = ExtractKeywords(query);
  // A query of one character, such as 猫, yields neither a piece nor a pair and is used whole.
  if (state.Keywords.empty()) state.Keywords = {query};
  for (const MemoryItem& item : state.Items) {
    Candidate c = state.Score(item);
    if (state.Passes(c)) state.Ranked.push_back(c);
  }
  SortCandidates(state.Ranked);
  const bool nothing_matched = state.MatchedIds.empty() && state.LinkedIds.empty();
  // Reached with the recent items from LoadCandidates, which no source ranked. If something did
  // match but failed Passes, the list stays empty instead of being filled by keyword hits.
  if (state.Ranked.empty() && nothing_matched && state.Intent.IsEmpty()) {
    for (const MemoryItem& item : state.Items) {
      Candidate c = state.KeywordOnly(item);
      // Recent items that share no keyword are left out, so a question unrelated to all of them
      // finds nothing.
      if (c.Score > 0) state.Ranked.push_back(c);
    }
    SortCandidates(state.Ranked);
  }
}

std::size_t RecallEngine::TopCount(const SearchState& state, int32_t limit) {
  // Can exceed the limit when the limit is below ConfidenceWindow; TopNewestFirst cuts it back.
  return std::min<std::size_t>(state.Ranked.size(), std::max<int32_t>(limit, ConfidenceWindow));
}

bool RecallEngine::IsConfident(const SearchState& state, int32_t limit) {
  double max_similarity = 0;
  // The maximum runs over every item with a similar chunk, including those a filter removed from
  // Ranked.
  for (const auto& [id, similarity] : state.SimilarityById) max_similarity = std::max(max_similarity, similarity);
  if (max_similarity >= ConfidentSimilarity) return true;
  // The count is tested first because Ranked[0] may only be read when there is a candidate.
  if (TopCount(state, limit) == 0 || !state.Ranked[0].InTextResults) return false;
  const std::optional<int> text_rank = Find(state.TextRanks, state.Ranked[0].Item->Id);
  return text_rank && *text_rank <= ConfidentTextRank;
}

// The score decides which items are kept, the date only how they are ordered. With a limit of 2
// and items scored 5 from Monday, 4 from Wednesday and 3 from Friday, the result is Wednesday,
// Monday; Friday is cut although it is the newest.
std::vector<const MemoryItem*> RecallEngine::TopNewestFirst(const SearchState& state, int32_t limit) {
  std::vector<const MemoryItem*> result;
  const std::size_t count = std::min<std::size_t>(TopCount(state, limit), static_cast<std::size_t>(limit));
  for (std::size_t i = 0; i < count; ++i) result.push_back(state.Ranked[i].Item);
  std::stable_sort(result.begin(), result.end(),
                   [](const MemoryItem* a, const MemoryItem* b) { return a->CreatedAt > b->CreatedAt; });
  return result;
}

// Gives a fixed message whenever the AI service has no answer to offer, so the found items are
// still returned. Only the caller's cancel is rethrown from the call to the service.
std::string RecallEngine::Answer(const SearchState& state, const std::string& query,
                                 const std::vector<const MemoryItem*>& result, bool confident,
                                 const CancellationToken& token, CancellationToken::Clock::time_point deadline,
                                 bool* left_out) {
  if (result.empty()) return std::string(NothingFoundMessage);
  if (!ai_client_->IsConfigured()) return std::string(AiNotConfiguredMessage);
  // The AI service is not answering (this search's embedding timed out or
  // was left out, or an answer timed out lately): no wait for an answer.
  if (state.SimilarityLeftOut || IsQuiet(AiStep::kAnswer)) {
    *left_out = true;
    // Its last call says whether it is there at all.
    const auto last = AiChatClient::LastCall();
    return std::string(last && !last->Answered && OffersNone(last->Status) ? NoHostedServiceMessage
                                                                            : AnswerFailedMessage);
  }
  // Whichever comes first ends the wait: the deadline of the whole search or this step's own limit
  // counted from now.
  deadline = std::min(deadline, CancellationToken::Clock::now() +
                                    std::chrono::milliseconds(search_answer_limit_ms_.load()));
  // One numbered line per result: its best chunk, else its content, else
  // its summary.
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < result.size(); ++i) {
    const MemoryItem& item = *result[i];
    std::string snippet;
    // An empty chunk text falls through to the content, so a line does not lose its snippet while
    // the item has text.
    if (auto it = state.ChunkTextById.find(item.Id); it != state.ChunkTextById.end() && !it->second.empty()) {
      snippet = it->second;
    } else {
      snippet = !item.Content.empty() ? item.Content : item.Summary;
    }
    // Numbers start at 1 and follow the newest-first order of the result.
    lines.push_back(fmt::format(ContextLineFormat, i + 1, FormatItemDate(item.CreatedAt), item.Title, snippet));
  }
  std::vector<ChatMessage> messages{
      {"system", std::string(AnswerInstruction) + std::string(confident ? ConfidentHint : TentativeHint)},
      {"user", fmt::format("{}{}{}{}", QuestionLead, query, ContextLead, text::Join(lines, LineSeparator))}};
  try {
    return ai_client_->CompleteChatAsync(messages, false, token.WithDeadline(deadline));
  } catch (const OperationCanceled&) {
    // The caller's cancel ends the search; the deadline is a failure of
    // the AI service like any other, and the next searches leave the
    // answer out for a while.
    if (token.IsCancelled()) throw;
    ConsoleLine("Recall: AI answer failed: {}\n", AiChatClient::TimeoutText);
    MarkTimedOut(AiStep::kAnswer);
    *left_out = true;
    return std::string(AnswerFailedMessage);
  } catch (const AiServiceError& e) {
    // Unlike a timeout, an error reply starts no quiet period, so the next answer request is still
    // sent.
    ConsoleLine("Recall: AI answer failed: {}\n", e.what());
    return std::string(OffersNone(e.status()) ? NoHostedServiceMessage : AnswerFailedMessage);
  } catch (const std::exception& e) {
    ConsoleLine("Recall: AI answer failed: {}\n", e.what());
    return std::string(AnswerFailedMessage);
  }
}

// A 404 is read as "no such service" only for the hosted service; from a service the user set up
// it is reported as an ordinary failure.
bool RecallEngine::OffersNone(long status) const {
  return status == 404 && ai_client_->Settings()->UseHostedService;
}

}  // namespace quelo
