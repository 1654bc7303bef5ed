/*
 * Answers a question from stored items: it gathers candidate ids from vector similarity, text
 * search, the parsed intent and, for related queries, item links, fuses their ranks into one
 * score, and asks the chat client to word an answer from the best items. SearchAsync runs these
 * steps in order and collects their findings in a SearchContext, which then scores, filters and
 * describes the items. Finished responses go into a short-lived cache guarded by cache_mu_. A
 * search source that fails counts as having found nothing, while a cancel ends the whole search.
 */
#include "engine/recall_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "accounts/account_service.h"
#include "engine/prompt_dates.h"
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
    // This handler has to precede the general one, which could otherwise log a cancel and carry on
    // with the search.
    throw;
  } catch (const std::exception& e) {
    ConsoleLine("Recall: {} failed: {}\n", source, e.what());
    return {};
  }
}

const Regex& SplitPattern() {
  static const Regex pattern(RecallEngine::KeywordSplitPattern);
  return pattern;
}

using RankMap = std::unordered_map<std::string, int>;

// Ranks start at 1, and emplace keeps the first place of a repeated id: a, b, a gives a=1, b=2.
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

// Item points into the vector of loaded items, which must stay unchanged while candidates are in
// use.
struct Candidate {
  const MemoryItem* Item;
  double Score;
  double Similarity;
  bool InTextResults;
};

// The working state of one search.
struct SearchContext {
  RankMap VectorRanks, TextRanks, IntentRanks, LinkRanks;
  std::vector<std::string> Keywords;
  std::unordered_map<std::string, double> SimilarityById;
  std::unordered_map<std::string, std::string> ChunkIdById, ChunkTextById;
  std::unordered_map<std::string, int32_t> ChunkIndexById;
  QueryIntent Intent;

  double FusedRank(const std::string& id) const {
    return RankFusion::Score(Find(VectorRanks, id), Find(TextRanks, id), Find(IntentRanks, id), Find(LinkRanks, id),
                             RecallEngine::FusionK);
  }
  double SimilarityOf(const std::string& id) const {
    const auto it = SimilarityById.find(id);
    return it == SimilarityById.end() ? 0 : it->second;
  }
  Candidate Score(const MemoryItem& item) const {
    // Keyword points only nudge the fused rank: a title match (4) plus a match elsewhere (1) adds
    // 0.0005.
    return {&item, FusedRank(item.Id) + 0.0001 * RecallEngine::KeywordScore(item, Keywords), SimilarityOf(item.Id),
            TextRanks.count(item.Id) > 0};
  }
  // For recent items that no source ranked: the bare keyword score decides, and InTextResults is
  // false, so such a hit cannot raise confidence through a text rank.
  Candidate KeywordOnly(const MemoryItem& item) const {
    return {&item, static_cast<double>(RecallEngine::KeywordScore(item, Keywords)), 0, false};
  }
  bool Passes(const Candidate& c) const {
    const std::string& id = c.Item->Id;
    // An intent is a hard filter: if its search failed or found nothing, no candidate passes.
    // Without one, a text match, enough similarity or a link is each sufficient.
    if (!Intent.IsEmpty() && !IntentRanks.count(id)) return false;
    if (c.InTextResults) return true;
    if (c.Similarity >= RecallEngine::SimilarityFloor) return true;
    if (IntentRanks.count(id)) return true;
    return LinkRanks.count(id) > 0;
  }
  RecallHit MakeHit(const MemoryItem& item) const {
    RecallHit hit;
    hit.Item = item;
    if (auto it = ChunkIdById.find(item.Id); it != ChunkIdById.end()) hit.ChunkId = it->second;
    if (auto it = ChunkIndexById.find(item.Id); it != ChunkIndexById.end()) hit.ChunkIndex = it->second;
    if (auto it = ChunkTextById.find(item.Id); it != ChunkTextById.end()) hit.ChunkText = it->second;
    hit.Similarity = SimilarityOf(item.Id);
    return hit;
  }
};

// Highest score first; equal scores newest first.
void SortCandidates(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Item->CreatedAt > b.Item->CreatedAt;
  });
}

// "yyyy-MM-dd HH:mm" of the stored UTC time.
std::string FormatItemDate(UtcTime time) { return prompt_dates::FormatDateTime(time.ToCivilUtc()); }

}  // namespace

RecallEngine::RecallEngine(std::shared_ptr<MemoryItemRepository> repository,
                           std::shared_ptr<VectorIndexStore> vector_index, std::shared_ptr<AiChatClient> ai_client,
                           std::shared_ptr<TextEmbedder> embedder)
    : repository_(std::move(repository)),
      vector_index_(std::move(vector_index)),
      ai_client_(std::move(ai_client)),
      embedder_(std::move(embedder)) {
  if (!repository_ || !vector_index_ || !ai_client_) throw std::invalid_argument("RecallEngine needs its services");
}

void RecallEngine::SetClockForTesting(std::function<UtcTime()> clock) {
  std::lock_guard lock(cache_mu_);
  clock_ = std::move(clock);
}

void RecallEngine::ClearCache() {
  std::lock_guard lock(cache_mu_);
  cache_.clear();
}

std::size_t RecallEngine::CacheSizeForTesting() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

void RecallEngine::Store(const std::string& key, std::shared_ptr<const RecallResponse> response) {
  std::lock_guard lock(cache_mu_);
  // Read anew once the answer is ready, so the time spent searching does not shorten the entry's
  // life.
  const UtcTime now = clock_ ? clock_() : UtcTime::Now();
  // Expired entries go on every insert, so the cache holds at most the
  // keys of the last 15 seconds.
  std::erase_if(cache_, [&](const auto& entry) { return !(now - entry.second.StoredAt < CacheLifetime); });
  cache_[key] = RecallCacheEntry{now, std::move(response)};
}

std::string RecallEngine::CurrentCollection() {
  return AccountService::CurrentUserId().value_or(AccountService::DefaultAccountId);
}

// Fields go in fixed order and an absent one still writes its separator: an intent with only Kind
// set begins with two separators, then the kind. A new QueryIntent field must be added here, or
// searches that differ in it would share a cached response.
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

// Keywords are the split pieces longer than one UTF-16 unit plus the overlapping pairs of
// neighbouring CJK characters, since such text often has no spaces between words. A run of three
// such characters adds two pairs: first with second, second with third.
std::vector<std::string> RecallEngine::ExtractKeywords(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string word) {
    if (seen.insert(word).second) out.push_back(std::move(word));
  };
  for (std::string& piece : SplitPattern().Split(text)) {
    if (text::Utf16Length(piece) > 1) add(std::move(piece));
  }
  const std::vector<char32_t> cps = text::CodePoints(text);
  // Comparing i + 1 with size() avoids size() - 1, which would wrap around for empty text.
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
    if (IsCjk(cps[i]) && IsCjk(cps[i + 1])) {
      std::string pair;
      text::AppendUtf8(pair, cps[i]);
      text::AppendUtf8(pair, cps[i + 1]);
      add(std::move(pair));
    }
  }
  return out;
}

int32_t RecallEngine::KeywordScore(const MemoryItem& item, const std::vector<std::string>& keywords) {
  // A separator between fields keeps a keyword from matching across the end of one field and the
  // start of the next.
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
  haystack = text::ToLower(haystack);
  const std::string title = text::ToLower(item.Title);
  int32_t score = 0;
  for (const std::string& keyword : keywords) {
    if (keyword.empty()) continue;
    const std::string k = text::ToLower(keyword);
    // Each keyword counts once, however often it occurs. For "tax" and "letter", a title "Tax
    // 2023" with "letter" in the content scores 4 + 1 = 5.
    if (haystack.find(k) != std::string::npos) score += title.find(k) != std::string::npos ? 4 : 1;
  }
  return score;
}

// Blocks until the response is finished. cache_mu_ is held just for the lookup and in Store, so
// slow work blocks no other search, and two equal searches may both run. Loading the items is not
// guarded: a failure there reaches the caller.
std::shared_ptr<const RecallResponse> RecallEngine::SearchAsync(const std::optional<std::string>& raw_query,
                                                                int32_t limit, const CancellationToken& token,
                                                                const std::optional<QueryIntent>& filters) {
  // 1-2. Blank query; limit.
  const std::string query = text::Trim(raw_query.value_or(std::string()));
  if (query.empty()) {
    // Hits is unset here, while a real search sets it even when empty; nothing is cached.
    return std::make_shared<const RecallResponse>(
        RecallResponse{std::string(BlankQueryMessage), {}, false, std::nullopt, std::string(AskModeText)});
  }
  // Clamped before the key is built, so limits 10 and 50 share one cache entry.
  limit = std::clamp<int32_t>(limit, 1, 10);

  // 3-4. Kind and intent: the caller's filters replace the parsed intent.
  const QueryKind kind = QueryIntentParser::Classify(query);
  SearchContext ctx;
  // Filters that are present but empty count as none.
  ctx.Intent = (filters && !filters->IsEmpty()) ? *filters : QueryIntentParser::Parse(kind, query);
  const bool intent_empty = ctx.Intent.IsEmpty();

  // 5-6. Cache.
  const std::string scope = repository_->ScopeOrEmpty();
  // The scope leads the key so that a response built in one scope is not served in another.
  std::string key = scope;
  key += KeySeparator;
  key += query;
  key += KeySeparator;
  key += std::to_string(limit);
  key += KeySeparator;
  key += IntentKey(ctx.Intent);
  {
    std::lock_guard lock(cache_mu_);
    const auto it = cache_.find(key);
    const UtcTime now = clock_ ? clock_() : UtcTime::Now();
    if (it != cache_.end() && now - it->second.StoredAt < CacheLifetime) return it->second.Response;
  }

  // 7. Similar chunks.
  const int32_t top_k = std::max(40, limit * 8);
  const std::string collection = CurrentCollection();
  // Embedder() is called inside the guarded function so that its failure, too, costs only this
  // source.
  const std::vector<VectorSearchHit> vector_hits = Guarded(
      "similarity search", [&] { return vector_index_->SearchAsync(Embedder(), collection, query, top_k, token); });

  // 8. Text matches: full-text phrase, else substring.
  std::vector<std::string> text_ids =
      Guarded("full-text search", [&] { return repository_->SearchIdsFullText(query, TextSearchLimit); });
  // Also reached when full-text search failed, since Guarded then gives an empty list.
  if (text_ids.empty()) {
    text_ids = Guarded("text search", [&] { return repository_->SearchIdsContaining(query, TextSearchLimit); });
  }

  // 9. Intent matches.
  std::vector<std::string> intent_ids;
  if (!intent_empty) {
    intent_ids =
        Guarded("intent search", [&] { return repository_->SearchIdsByIntent(ctx.Intent, IntentSearchLimit); });
  }

  // 10. Best chunk per item (an equal score keeps the earlier hit).
  std::vector<std::string> similar_ids;  // first-hit order
  for (const VectorSearchHit& hit : vector_hits) {
    const auto it = ctx.SimilarityById.find(hit.ItemId);
    if (it == ctx.SimilarityById.end()) similar_ids.push_back(hit.ItemId);
    // Score, text, id and index are replaced together so that they describe the same chunk. Hits
    // of one item scoring 0.7, 0.9 and 0.9 keep the second.
    if (it == ctx.SimilarityById.end() || hit.Score > it->second) {
      ctx.SimilarityById[hit.ItemId] = hit.Score;
      ctx.ChunkTextById[hit.ItemId] = hit.Text;
      ctx.ChunkIdById[hit.ItemId] = hit.Id;
      ctx.ChunkIndexById[hit.ItemId] = hit.ChunkIndex;
    }
  }

  // 11. Ranks.
  std::vector<std::string> by_similarity = similar_ids;
  std::stable_sort(by_similarity.begin(), by_similarity.end(), [&](const std::string& a, const std::string& b) {
    return ctx.SimilarityById[a] > ctx.SimilarityById[b];
  });
  ctx.VectorRanks = Ranks(by_similarity);
  ctx.TextRanks = Ranks(text_ids);
  ctx.IntentRanks = Ranks(intent_ids);

  // 12. Links of the candidates, for related queries.
  std::vector<std::string> id_set;
  std::unordered_set<std::string> id_lookup;
  // The order of the lists matters: link expansion below looks at the first LinkExpansionIds ids,
  // similarity hits first.
  for (const auto* list : {&similar_ids, &text_ids, &intent_ids}) {
    for (const std::string& id : *list) {
      if (id_lookup.insert(id).second) id_set.push_back(id);
    }
  }
  std::vector<std::string> linked_ids;
  if (kind == QueryKind::Related && !id_set.empty()) {
    try {
      MemoryLinkRepository links;
      links.SetScope(repository_->Scope());
      std::unordered_set<std::string> linked_lookup;
      const std::size_t n = std::min<std::size_t>(id_set.size(), LinkExpansionIds);
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& id = id_set[i];
        for (const MemoryLink& link : links.ListForItem(id)) {
          const std::string& other = link.FromItemId == id ? link.ToItemId : link.FromItemId;
          // An item already found by another source gets no link rank, even if linked.
          if (!id_lookup.count(other) && linked_lookup.insert(other).second) linked_ids.push_back(other);
        }
      }
    } catch (const OperationCanceled&) {
      throw;
    } catch (const std::exception& e) {
      // Links gathered before the failure are kept.
      ConsoleLine("Recall: link expansion failed: {}\n", e.what());
    }
  }
  ctx.LinkRanks = Ranks(linked_ids);

  // 13. Candidate items.
  std::vector<std::string> all_ids = id_set;
  all_ids.insert(all_ids.end(), linked_ids.begin(), linked_ids.end());
  std::vector<MemoryItem> items;
  if (!all_ids.empty()) {
    items = repository_->GetByIds(all_ids);
  } else if (intent_empty) {
    // Recent items are the last resort when no source found anything; with an intent the list
    // stays empty instead, which leads to NothingFoundMessage.
    items = repository_->ListRecent(RecentFallbackLimit);
  }

  // 14-15. Keywords and ranking.
  ctx.Keywords = ExtractKeywords(query);
  // A one-letter query yields no keywords, so the query itself serves as one.
  if (ctx.Keywords.empty()) ctx.Keywords = {query};
  std::vector<Candidate> ranked;
  for (const MemoryItem& item : items) {
    Candidate c = ctx.Score(item);
    if (ctx.Passes(c)) ranked.push_back(c);
  }
  SortCandidates(ranked);
  // The same condition that loaded recent items above. They carry no rank, so a keyword must occur
  // in them; being recent is not enough.
  if (ranked.empty() && all_ids.empty() && intent_empty) {
    for (const MemoryItem& item : items) {
      Candidate c = ctx.KeywordOnly(item);
      if (c.Score > 0) ranked.push_back(c);
    }
    SortCandidates(ranked);
  }

  // 16. Confidence.
  const std::size_t top_count = std::min<std::size_t>(ranked.size(), std::max<int32_t>(limit, 8));
  double max_similarity = 0;
  for (const auto& [id, similarity] : ctx.SimilarityById) max_similarity = std::max(max_similarity, similarity);
  // The best similarity of any chunk counts, even if its item was filtered out above.
  bool confident = max_similarity >= ConfidentSimilarity;
  if (!confident && top_count > 0 && ranked[0].InTextResults) {
    confident = Find(ctx.TextRanks, ranked[0].Item->Id).value_or(999) <= ConfidentTextRank;
  }

  // 17. The result: newest first.
  std::vector<const MemoryItem*> result;
  // Score decides which items are taken; the sort by date then changes only their order. Limit 3
  // with 20 ranked gives top_count 8 and three items.
  for (std::size_t i = 0; i < std::min<std::size_t>(top_count, static_cast<std::size_t>(limit)); ++i) {
    result.push_back(ranked[i].Item);
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const MemoryItem* a, const MemoryItem* b) { return a->CreatedAt > b->CreatedAt; });

  // 18. Answer.
  std::string answer;
  if (result.empty()) {
    answer = NothingFoundMessage;
  } else if (!ai_client_->IsConfigured()) {
    answer = AiNotConfiguredMessage;
  } else {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < result.size(); ++i) {
      const MemoryItem& item = *result[i];
      std::string snippet;
      if (auto it = ctx.ChunkTextById.find(item.Id); it != ctx.ChunkTextById.end() && !it->second.empty()) {
        snippet = it->second;
      } else {
        snippet = !item.Content.empty() ? item.Content : item.Summary;
      }
      lines.push_back(fmt::format("{}{}{}{}{}{}{}{}", LinePartA, i + 1, LinePartB, FormatItemDate(item.CreatedAt),
                                  LinePartC, item.Title, LinePartD, snippet));
    }
    std::vector<ChatMessage> messages{
        {"system", std::string(AnswerInstruction) + std::string(confident ? ConfidentHint : TentativeHint)},
        {"user", fmt::format("{}{}{}{}", QuestionLead, query, ContextLead, text::Join(lines, LineSeparator))}};
    try {
      answer = ai_client_->CompleteChatAsync(messages, false, token);
    } catch (const OperationCanceled&) {
      throw;
    } catch (const std::exception& e) {
      ConsoleLine("Recall: AI answer failed: {}\n", e.what());
      answer = AnswerFailedMessage;
    }
  }

  // 19. Respond and cache.
  auto response = std::make_shared<RecallResponse>();
  response->Answer = std::move(answer);
  response->Confident = confident;
  response->Mode = QueryKindName(kind);
  response->Hits.emplace();
  // Items and Hits are filled in step, so equal positions mean the same item.
  for (const MemoryItem* item : result) {
    response->Items.push_back(*item);
    response->Hits->push_back(ctx.MakeHit(*item));
  }
  // From here the response is const, as the cache hands the same object to later callers.
  std::shared_ptr<const RecallResponse> shared = std::move(response);
  Store(key, shared);
  return shared;
}

}  // namespace quelo
