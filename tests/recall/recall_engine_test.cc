#include "recall/recall_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/memory_link_repository.h"
#include "tests/recall/recall_fixture.h"
#include "util/text.h"

namespace quelo {
namespace {

using testing::RecallTest;
using namespace std::chrono_literals;

TEST(RecallKeywordsTest, WordsThenIdeographPairs) {
  // Three adjacent ideographs, a space, a two-letter word; a one-letter word
  // is dropped, case is kept, duplicates go.
  EXPECT_EQ(RecallEngine::ExtractKeywords("咖啡机 Ab c Ab"),
            (std::vector<std::string>{"咖啡机", "Ab", "咖啡", "啡机"}));
  EXPECT_EQ(RecallEngine::ExtractKeywords("买了咖啡，today!"),
            (std::vector<std::string>{"买了咖啡", "today", "买了", "了咖", "咖啡"}));
  EXPECT_TRUE(RecallEngine::ExtractKeywords("a ! b").empty());
}

TEST(RecallKeywordsTest, ScoreTitleFourElsewhereOne) {
  MemoryItem item;
  item.Title = "Coffee Grinder";
  item.Content = "burr settings";
  item.Tags = {"kitchen"};
  item.FollowUp = "descale";
  EXPECT_EQ(RecallEngine::KeywordScore(item, {"coffee"}), 4);
  EXPECT_EQ(RecallEngine::KeywordScore(item, {"BURR"}), 1);
  EXPECT_EQ(RecallEngine::KeywordScore(item, {"kitchen", "descale", "", "tea"}), 2);
  EXPECT_EQ(RecallEngine::KeywordScore(item, {"tea"}), 0);
}

TEST(RecallKeywordsTest, IntentKeyTellsIntentsApart) {
  QueryIntent a, b;
  a.Kind = "image";
  b.SourceType = "image";
  EXPECT_NE(RecallEngine::IntentKey(a), RecallEngine::IntentKey(b));
  QueryIntent flagged;
  flagged.Flagged = true;
  EXPECT_NE(RecallEngine::IntentKey(flagged), RecallEngine::IntentKey(QueryIntent{}));
  QueryIntent t1, t2;
  t1.Start = UtcTime::FromUnixMicros(1);
  t2.Start = UtcTime::FromUnixMicros(2);
  EXPECT_NE(RecallEngine::IntentKey(t1), RecallEngine::IntentKey(t2));
}

TEST_F(RecallTest, BlankQueryAnswersAtOnce) {
  for (const std::optional<std::string>& q : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    auto r = engine_->SearchAsync(q, 5, CancellationToken::None());
    EXPECT_EQ(r->Answer, RecallEngine::BlankQueryMessage);
    EXPECT_TRUE(r->Items.empty());
    EXPECT_FALSE(r->Confident);
    EXPECT_FALSE(r->Hits.has_value());
    EXPECT_EQ(r->Mode, RecallEngine::AskModeText);
  }
  EXPECT_EQ(engine_->CacheSizeForTesting(), 0u);
  EXPECT_EQ(embedder_->calls, 0);
}

TEST_F(RecallTest, FusesFiltersAndAnswers) {
  Query("coffee grinder");
  Add("sim90", "Roasts", "dark roast notes", 1, 0.9);
  Add("sim1501", "Shots", "espresso shots", 2, 0.1501);
  Add("sim1499", "Art", "latte art", 3, 0.1499);
  Add("both", "Coffee grinder", "coffee grinder burrs", 4, 0.5);
  Add("text", "Broken", "my coffee grinder broke", 5);
  Add("none", "Garden", "tulips", 6);

  auto r = engine_->SearchAsync(std::string("  coffee grinder "), 10, CancellationToken::None());
  // Similarity 0.15 and up survives, below is dropped; unrelated items
  // never appear. Newest first.
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"text", "both", "sim1501", "sim90"}));
  EXPECT_TRUE(r->Confident);
  EXPECT_EQ(r->Mode, "general");
  EXPECT_EQ(r->Answer, "From your notes: yes.");
  ASSERT_TRUE(r->Hits);
  ASSERT_EQ(r->Hits->size(), 4u);
  const RecallHit& text_hit = (*r->Hits)[0];
  EXPECT_EQ(text_hit.Item.Id, "text");
  EXPECT_EQ(text_hit.Similarity, 0);
  EXPECT_FALSE(text_hit.ChunkId.has_value());
  EXPECT_FALSE(text_hit.ChunkText.has_value());
  EXPECT_EQ(text_hit.ChunkIndex, 0);
  const RecallHit& both_hit = (*r->Hits)[1];
  EXPECT_EQ(both_hit.ChunkText, "coffee grinder burrs");
  EXPECT_EQ(both_hit.ChunkId, "both:0");
  EXPECT_NEAR(both_hit.Similarity, 0.5, 1e-6);

  // The AI request: instruction with the confident hint; the question and
  // one numbered line per item (date of the stored UTC time, title, best
  // chunk or content).
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto body = json::Json::parse(bodies[0]);
  const auto& messages = body["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[0]["content"],
            std::string(RecallEngine::AnswerInstruction) + std::string(RecallEngine::ConfidentHint));
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_EQ(messages[1]["content"], "Question: coffee grinder\n\nNotes:\n"
                                    "[1] 2024-05-01 17:00 Broken - my coffee grinder broke\n"
                                    "[2] 2024-05-01 16:00 Coffee grinder - coffee grinder burrs\n"
                                    "[3] 2024-05-01 14:00 Shots - espresso shots\n"
                                    "[4] 2024-05-01 13:00 Roasts - dark roast notes");

  // Fusion (k = 60): an item ranked by two sources beats the best
  // similarity alone (1/61 < 1/62 + 1/(60 + text rank)).
  auto one = engine_->SearchAsync(std::string("coffee grinder"), 1, CancellationToken::None());
  EXPECT_EQ(Ids(*one), (std::vector<std::string>{"both"}));
}

TEST_F(RecallTest, LimitIsClamped) {
  Query("pebble");
  for (int i = 0; i < 12; ++i) Add("p" + std::to_string(i), "Pebble " + std::to_string(i), "a pebble", i);
  auto zero = engine_->SearchAsync(std::string("pebble"), 0, CancellationToken::None());
  EXPECT_EQ(zero->Items.size(), 1u);
  // 0 and 1 are the same search: the same cached response.
  EXPECT_EQ(engine_->SearchAsync(std::string("pebble"), 1, CancellationToken::None()), zero);
  auto many = engine_->SearchAsync(std::string("pebble"), 25, CancellationToken::None());
  EXPECT_EQ(many->Items.size(), 10u);
  EXPECT_EQ(engine_->SearchAsync(std::string("pebble"), 10, CancellationToken::None()), many);
}

TEST_F(RecallTest, FailingVectorSourceStillGivesTextHits) {
  Query("harbour walk");
  Add("v", "Boats", "sailing boats", 1, 0.9);
  Add("t", "Walk", "a harbour walk at dusk", 2);
  embedder_->fail = true;
  auto r = engine_->SearchAsync(std::string("harbour walk"), 5, CancellationToken::None());
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"t"}));
  EXPECT_TRUE(r->Confident);  // first text result
  EXPECT_EQ(r->Hits->at(0).Similarity, 0);
}

TEST_F(RecallTest, ASearchDuringTheIndexLoadAnswersAtOnceWithTheTextMatches) {
  Query("harbour walk");
  Add("v", "Boats", "sailing boats", 1, 0.9);
  Add("t", "Walk", "a harbour walk at dusk", 2);
  index_->Flush();
  // The next start: the collection loads in the background and is held
  // at its first item until released.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  VectorIndexOptions options;
  options.inline_load_bytes = 0;
  options.load_progress = [&](const CancellationToken& stop) {
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    while (!released && !stop.IsCancelled()) cv.wait_for(lock, 2ms);
  };
  auto index = std::make_shared<VectorIndexStore>(dir_.File("data"), options);
  RecallEngine engine(repository_, index, ai_, embedder_, &clock_);
  const int embeddings = embedder_->calls;

  auto r = engine.SearchAsync(std::string("harbour walk"), 5, CancellationToken::None());
  EXPECT_TRUE(r->SimilarityLoading);
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"t"}));
  EXPECT_EQ(embedder_->calls, embeddings);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
    released = true;
  }
  index->WaitLoaded(RecallEngine::CurrentCollection(), CancellationToken::None());
  // The answer without similarity was not cached.
  r = engine.SearchAsync(std::string("harbour walk"), 5, CancellationToken::None());
  EXPECT_FALSE(r->SimilarityLoading);
  auto ids = Ids(*r);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"t", "v"}));
}

TEST_F(RecallTest, ConfidenceFromSimilarityOrTextRank) {
  // A two-letter query skips the full-text index: the substring search
  // ranks newest first, so t1 has text rank 1 ... t4 rank 4.
  Query("zq");
  for (int i = 1; i <= 4; ++i) Add("t" + std::to_string(i), "Note", "zq " + std::to_string(i), 10 - i);
  const std::string collection = RecallEngine::CurrentCollection();
  auto index_with = [&](const std::string& id, const std::string& text, double s) {
    {
      std::lock_guard lock(embedder_->mu);
      embedder_->similarity[text] = s;
    }
    index_->UpsertAsync(*embedder_, collection, id, text, CancellationToken::None(), "m", 1);
    engine_->ClearCache();
  };
  auto confident = [&] { return engine_->SearchAsync(std::string("zq"), 5, CancellationToken::None())->Confident; };

  index_with("t3", "third chunk", 0.2);  // t3 on top, text rank 3
  EXPECT_TRUE(confident());
  index_->DeleteAsync(collection, "t3", CancellationToken::None());
  index_with("t4", "fourth chunk", 0.2);  // t4 on top, text rank 4
  EXPECT_FALSE(confident());
  index_with("t4", "close chunk", 0.3501);
  EXPECT_TRUE(confident());
  index_with("t4", "near chunk", 0.3499);
  EXPECT_FALSE(confident());
}

TEST_F(RecallTest, CacheReturnsSameResponseUntilClearedOrExpired) {
  Query("tide table");
  Add("a", "Tides", "tide table for june", 1, 0.8);

  auto first = engine_->SearchAsync(std::string("tide table"), 5, CancellationToken::None());
  const int embeds = embedder_->calls;
  const std::size_t chats = ChatBodies().size();
  clock_.Advance(std::chrono::microseconds(14'999'999));
  EXPECT_EQ(engine_->SearchAsync(std::string("tide table"), 5, CancellationToken::None()), first);
  EXPECT_EQ(embedder_->calls, embeds);
  EXPECT_EQ(ChatBodies().size(), chats);

  clock_.Advance(std::chrono::microseconds(1));  // 15 s: recomputed
  auto second = engine_->SearchAsync(std::string("tide table"), 5, CancellationToken::None());
  EXPECT_NE(second, first);
  EXPECT_EQ(*second, *first);

  // The capture service's change listener clears it.
  engine_->ClearCache();
  EXPECT_EQ(engine_->CacheSizeForTesting(), 0u);
  EXPECT_NE(engine_->SearchAsync(std::string("tide table"), 5, CancellationToken::None()), second);

  // Expired entries go when another is stored.
  clock_.Advance(std::chrono::microseconds(16'000'000));
  engine_->SearchAsync(std::string("tide"), 5, CancellationToken::None());
  EXPECT_EQ(engine_->CacheSizeForTesting(), 1u);
}

TEST_F(RecallTest, TwoAccountsKeptApart) {
  Query("apple pie");
  Add("a1", "Apple pie", "apple pie recipe", 1, 0.9);
  auto a = engine_->SearchAsync(std::string("apple pie"), 5, CancellationToken::None());
  EXPECT_EQ(Ids(*a), (std::vector<std::string>{"a1"}));

  AccountService::SetSession({std::string(kAccountB), std::nullopt, std::nullopt, std::nullopt});
  repository_->SetScope(std::string(kAccountB));
  auto empty = engine_->SearchAsync(std::string("apple pie"), 5, CancellationToken::None());
  EXPECT_TRUE(empty->Items.empty());
  EXPECT_EQ(empty->Answer, RecallEngine::NothingFoundMessage);

  Add("b1", "Apple pie", "apple pie from grandma", 2, 0.7);
  engine_->ClearCache();
  auto b = engine_->SearchAsync(std::string("apple pie"), 5, CancellationToken::None());
  EXPECT_EQ(Ids(*b), (std::vector<std::string>{"b1"}));
}

TEST_F(RecallTest, IntentDecidesWhatSurvives) {
  testing::ScopedTimeZone tz("UTC");
  const CivilTime today = clock_.Now().ToCivilUtc();
  const UtcTime midnight = UtcTime::FromCivil(today.year, today.month, today.day);
  auto add_at = [&](const std::string& id, const std::string& content, UtcTime created,
                    std::optional<std::string> type = std::nullopt) {
    MemoryItem item;
    item.Id = id;
    item.Title = "Note";
    item.Content = content;
    item.ContentType = type;
    item.CreatedAt = created;
    item.UpdatedAt = created;
    repository_->Save(item);
  };
  add_at("yesterday", "notes from yesterday meeting", midnight - 12h);
  add_at("older", "notes from yesterday recap", midnight - 72h);
  add_at("photo", "whiteboard photo", midnight - 72h, "image/png");

  // The parsed range keeps only what the intent search returned.
  auto parsed = engine_->SearchAsync(std::string("notes from yesterday"), 5, CancellationToken::None());
  EXPECT_EQ(parsed->Mode, "timerange");
  EXPECT_EQ(Ids(*parsed), (std::vector<std::string>{"yesterday"}));

  // Caller filters replace the parsed intent as a whole.
  QueryIntent images;
  images.Kind = "image";
  auto filtered = engine_->SearchAsync(std::string("notes from yesterday"), 5, CancellationToken::None(), images);
  EXPECT_EQ(Ids(*filtered), (std::vector<std::string>{"photo"}));

  // An intent that finds nothing empties the result, text hits or not.
  QueryIntent audio;
  audio.Kind = "audio";
  auto none = engine_->SearchAsync(std::string("notes from yesterday"), 5, CancellationToken::None(), audio);
  EXPECT_TRUE(none->Items.empty());
  EXPECT_EQ(none->Answer, RecallEngine::NothingFoundMessage);
}

TEST_F(RecallTest, KeywordOnlyFallbackOverRecentItems) {
  SetAiKey("");  // not configured
  Add("bread", "Banana bread", "flour and sugar", 1);
  Add("fruit", "Shopping", "fruit: banana, kiwi", 2);
  Add("tulip", "Garden", "tulips", 3);
  auto r = engine_->SearchAsync(std::string("banana smoothie"), 5, CancellationToken::None());
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"fruit", "bread"}));
  EXPECT_FALSE(r->Confident);
  EXPECT_EQ(r->Answer, RecallEngine::AiNotConfiguredMessage);
  EXPECT_TRUE(ChatBodies().empty());
}

TEST_F(RecallTest, RelatedQueriesAddLinkedItems) {
  Query("related to the xylophone");
  Query("the xylophone lesson");
  Add("x1", "Lesson", "xylophone lesson", 1, 0.8);
  Add("y1", "Teacher", "music teacher contact", 2);
  Add("z1", "Other", "unrelated note", 3);
  MemoryLinkRepository links;
  links.SetScope(std::string(kAccountA));
  ASSERT_TRUE(links.AddLink("x1", "y1", "related", std::nullopt, std::nullopt));

  auto related = engine_->SearchAsync(std::string("related to the xylophone"), 5, CancellationToken::None());
  EXPECT_EQ(related->Mode, "related");
  EXPECT_EQ(Ids(*related), (std::vector<std::string>{"y1", "x1"}));
  auto plain = engine_->SearchAsync(std::string("the xylophone lesson"), 5, CancellationToken::None());
  EXPECT_EQ(Ids(*plain), (std::vector<std::string>{"x1"}));
}

TEST_F(RecallTest, AnswerFailureStillReturnsItems) {
  SetChatStatus(500);
  Query("kayak");
  Add("k", "Kayak", "kayak trip", 1, 0.9);
  auto r = engine_->SearchAsync(std::string("kayak"), 5, CancellationToken::None());
  EXPECT_EQ(r->Answer, RecallEngine::AnswerFailedMessage);
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"k"}));
  EXPECT_EQ(engine_->CacheSizeForTesting(), 1u);
}

// A service that never answers: the deadline gives the matches with the
// failure text; the caller's own cancel still ends the search.
TEST_F(RecallTest, HangingAiServiceFailsAtTheDeadlineAndCallerCancelStillEnds) {
  Hang();
  Query("kayak");
  Add("k", "Kayak", "kayak trip", 1, 0.9);
  engine_->SetAnswerTimeLimit(std::chrono::milliseconds(200));
  auto r = engine_->SearchAsync(std::string("kayak"), 5, CancellationToken::None());
  EXPECT_EQ(r->Answer, RecallEngine::AnswerFailedMessage);
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"k"}));

  engine_->ClearCache();
  clock_.Advance(RecallEngine::AiQuietPeriod + std::chrono::seconds(1));
  // Only the caller's cancel ends this one. Every step gets all the time
  // it wants: on a busy machine the question's embedding alone can pass
  // its 2 s, and a search without it leaves the answer out.
  engine_->SetAnswerTimeLimit(std::chrono::minutes(10));
  engine_->SetSearchAnswerTimeLimit(std::chrono::minutes(10));
  engine_->SetEmbeddingTimeLimit(std::chrono::minutes(10));
  // The first search's request may never have reached the service before
  // its deadline: the next request is the one counted so far plus one.
  CancellationSource caller;
  std::thread canceller = CancelAtChatRequest(caller, ChatBodies().size() + 1);
  EXPECT_THROW(engine_->SearchAsync(std::string("kayak"), 5, caller.Token()), OperationCanceled);
  canceller.join();
  EXPECT_EQ(engine_->CacheSizeForTesting(), 0u);
}

TEST_F(RecallTest, ConcurrentSearchesAndClears) {
  SetAiKey("");
  Query("lantern");
  Query("lantern festival");
  Add("l1", "Lantern", "paper lantern", 1, 0.8);
  Add("l2", "Festival", "lantern festival night", 2, 0.6);
  std::atomic<bool> stop{false};
  std::thread clearer([&] {
    while (!stop) {
      engine_->ClearCache();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> searchers;
  for (int t = 0; t < 4; ++t) {
    searchers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = engine_->SearchAsync(std::string(t % 2 ? "lantern" : "lantern festival"), 5,
                                      CancellationToken::None());
        EXPECT_FALSE(r->Items.empty());
      }
    });
  }
  for (auto& s : searchers) s.join();
  stop = true;
  clearer.join();
  auto r = engine_->SearchAsync(std::string("lantern"), 5, CancellationToken::None());
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"l2", "l1"}));
}

}  // namespace
}  // namespace quelo

namespace quelo::testing {
namespace {

// An AI step that timed out is left out by the searches of the next
// minute, which say so; after the minute it is asked again. An embedding
// that timed out leaves the answer out too.
TEST_F(RecallTest, AStepThatTimedOutIsLeftOutForAMinute) {
  Query("kayak");
  Add("k", "Kayak", "kayak trip", 1, 0.9);
  engine_->SetEmbeddingTimeLimit(std::chrono::milliseconds(100));
  embedder_->hang = true;
  const int embeddings = embedder_->calls;
  auto first = engine_->SearchAsync(std::string("kayak"), 5, CancellationToken::None());
  EXPECT_TRUE(first->SimilarityLeftOut);
  EXPECT_TRUE(first->AnswerLeftOut);
  EXPECT_EQ(first->Answer, RecallEngine::AnswerFailedMessage);
  EXPECT_EQ(Ids(*first), (std::vector<std::string>{"k"}));  // the text match
  EXPECT_EQ(embedder_->calls, embeddings + 1);
  EXPECT_TRUE(ChatBodies().empty());
  EXPECT_EQ(engine_->CacheSizeForTesting(), 0u);  // a search without its AI steps is not kept

  clock_.Advance(RecallEngine::AiQuietPeriod - std::chrono::seconds(1));
  auto quiet = engine_->SearchAsync(std::string("kayak"), 5, CancellationToken::None());
  EXPECT_TRUE(quiet->SimilarityLeftOut);
  EXPECT_TRUE(quiet->AnswerLeftOut);
  EXPECT_EQ(embedder_->calls, embeddings + 1);
  EXPECT_TRUE(ChatBodies().empty());

  // After the minute both are asked again.
  embedder_->hang = false;
  clock_.Advance(std::chrono::seconds(2));
  auto again = engine_->SearchAsync(std::string("kayak"), 5, CancellationToken::None());
  EXPECT_FALSE(again->SimilarityLeftOut);
  EXPECT_FALSE(again->AnswerLeftOut);
  EXPECT_EQ(again->Answer, "From your notes: yes.");
  EXPECT_EQ(embedder_->calls, embeddings + 2);
  EXPECT_EQ(ChatBodies().size(), 1u);

  // An answer that timed out leaves only the answer out.
  engine_->ClearCache();
  Hang();
  engine_->SetSearchAnswerTimeLimit(std::chrono::milliseconds(100));
  auto slow = engine_->SearchAsync(std::string("kayak"), 5, CancellationToken::None());
  EXPECT_FALSE(slow->SimilarityLeftOut);
  EXPECT_TRUE(slow->AnswerLeftOut);
  EXPECT_EQ(slow->Answer, RecallEngine::AnswerFailedMessage);
  auto next = engine_->SearchAsync(std::string("kayak"), 5, CancellationToken::None());
  EXPECT_FALSE(next->SimilarityLeftOut);
  EXPECT_TRUE(next->AnswerLeftOut);
  EXPECT_EQ(embedder_->calls, embeddings + 4);
  EXPECT_EQ(ChatBodies().size(), 2u);  // only the one that timed out
}

// The caller's cancel during the embedding ends the search; it is no time
// limit of the service, so nothing is left out afterwards.
TEST_F(RecallTest, CallerCancelDuringTheEmbeddingEndsTheSearch) {
  Query("kayak");
  Add("k", "Kayak", "kayak trip", 1, 0.9);
  embedder_->hang = true;
  CancellationSource caller;
  std::thread canceller([&] {
    while (embedder_->calls < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    caller.Cancel();
  });
  EXPECT_THROW(engine_->SearchAsync(std::string("kayak"), 5, caller.Token()), OperationCanceled);
  canceller.join();
  embedder_->hang = false;
  auto r = engine_->SearchAsync(std::string("kayak"), 5, CancellationToken::None());
  EXPECT_FALSE(r->SimilarityLeftOut);
  EXPECT_FALSE(r->AnswerLeftOut);
}

}  // namespace
}  // namespace quelo::testing
