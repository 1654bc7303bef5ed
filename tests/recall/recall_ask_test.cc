#include "recall/recall_ask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "recall/recall_engine.h"
#include "tests/recall/recall_fixture.h"

namespace quelo {
namespace {

using testing::RecallTest;

class RecallAskTest : public RecallTest {
 protected:
  // 30 items, one per hour (s0 oldest ... s29 newest): s0..s2 are similar
  // to the questions (0.9, 0.8, 0.7); s5..s14 contain both questions'
  // phrase as text.
  void Seed() {
    Query("my project zeta plan");
    Query("all my project zeta plan");
    for (int i = 0; i < 30; ++i) {
      const std::string id = "s" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      if (i < 3) {
        Add(id, "Similar " + std::to_string(i), "similar chunk " + std::to_string(i), i, 0.9 - 0.1 * i);
      } else if (i >= 5 && i < 15) {
        Add(id, "Plan " + std::to_string(i), "notes on all my project zeta plan", i);
      } else {
        Add(id, "Other " + std::to_string(i), "weather and errands", i);
      }
    }
  }
  static std::vector<ChatMessage> Ask(const std::string& question) {
    return {{"user", "hello"}, {"assistant", "Hi, what do you want to recall?"}, {"user", question}};
  }
  static std::set<std::string> Set(std::vector<std::string> ids) { return {ids.begin(), ids.end()}; }
  // A fixed answer: why there is no AI answer, then what is listed.
  static std::string Fixed(std::string_view lead, std::string_view tail) {
    return std::string(lead) + std::string(tail);
  }
};

TEST_F(RecallAskTest, NoUserQuestionMeansNoAiCall) {
  Seed();
  const int embeds = embedder_->calls;
  const std::vector<std::vector<ChatMessage>> conversations = {
      {}, {{"assistant", "hello"}}, {{"user", "old question"}, {"assistant", "answer"}, {"user", "  \n"}}};
  for (const auto& conversation : conversations) {
    auto r = engine_->AskAsync(conversation, CancellationToken::None());
    EXPECT_EQ(r->Answer, recall_ask::AskBlankMessage);
    EXPECT_TRUE(r->Items.empty());
    EXPECT_FALSE(r->Confident);
    EXPECT_FALSE(r->Hits.has_value());
    EXPECT_EQ(r->Mode, RecallEngine::AskModeText);
  }
  EXPECT_TRUE(ChatBodies().empty());
  EXPECT_EQ(embedder_->calls, embeds);
}

TEST_F(RecallAskTest, FourFocusedThenFourRecentOldestFirst) {
  Seed();
  auto r = engine_->AskAsync(Ask("my project zeta plan"), CancellationToken::None());
  const std::vector<std::string> ids = Ids(*r);
  ASSERT_EQ(ids.size(), 8u);
  // Focused: the three similar items and one text match; then the four
  // newest items.
  EXPECT_EQ(ids[0], "s00");
  EXPECT_EQ(ids[1], "s01");
  EXPECT_EQ(ids[2], "s02");
  EXPECT_GE(ids[3], "s05");
  EXPECT_LE(ids[3], "s14");
  EXPECT_EQ(Set({ids.begin() + 4, ids.end()}), Set({"s26", "s27", "s28", "s29"}));
  EXPECT_TRUE(r->Confident);
  EXPECT_EQ(r->Answer, "From your notes: yes.");
  EXPECT_FALSE(r->Hits.has_value());
  EXPECT_EQ(r->Mode, RecallEngine::AskModeText);
  EXPECT_TRUE(std::is_sorted(r->Items.begin(), r->Items.end(),
                             [](const MemoryItem& a, const MemoryItem& b) { return a.CreatedAt < b.CreatedAt; }));

  // The request: system prompt with the numbered context (oldest first),
  // then the conversation unchanged.
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto messages = json::Json::parse(bodies[0])["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["role"], "system");
  const std::string system = messages[0]["content"];
  SCOPED_TRACE(system);
  EXPECT_EQ(system.rfind(std::string(recall_ask::AskInstruction) + "\n" + std::string(recall_ask::ContextHeader) +
                             "#1 Similar 0: similar chunk 0\n#2 Similar 1: similar chunk 1\n",
                         0),
            0u);
  EXPECT_NE(system.find("\n#8 Other 29: weather and errands"), std::string::npos);
  EXPECT_EQ(system.find(recall_ask::AskExtraInstruction), std::string::npos);
  EXPECT_EQ(messages[1], (json::Json{{"role", "user"}, {"content", "hello"}}));
  EXPECT_EQ(messages[2], (json::Json{{"role", "assistant"}, {"content", "Hi, what do you want to recall?"}}));
  EXPECT_EQ(messages[3], (json::Json{{"role", "user"}, {"content", "my project zeta plan"}}));
}

TEST_F(RecallAskTest, WideQuestionTakesTenRecent) {
  Seed();
  auto r = engine_->AskAsync(Ask("all my project zeta plan"), CancellationToken::None());
  const std::vector<std::string> ids = Ids(*r);
  ASSERT_EQ(ids.size(), 14u);
  EXPECT_EQ(Set({ids.begin() + 4, ids.end()}),
            Set({"s20", "s21", "s22", "s23", "s24", "s25", "s26", "s27", "s28", "s29"}));
}

TEST_F(RecallAskTest, RecentItemsAloneWhenNothingMatches) {
  Seed();
  embedder_->fail = true;  // no similar items
  auto r = engine_->AskAsync(Ask("quantum chromodynamics"), CancellationToken::None());
  // The newest items fill the whole context.
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"s22", "s23", "s24", "s25", "s26", "s27", "s28", "s29"}));
}

// Without embeddings a natural question matches no note as one phrase: its
// keywords find the notes that hold them (the most keywords first; short
// words only add to the score), the newest notes fill the places left, and
// the answer says which notes it lists.
TEST_F(RecallAskTest, KeywordsFindTheNotesAndTheAnswerSaysWhatIsListed) {
  SetAiKey("");
  embedder_->fail = true;
  Add("bike", "Lock code", "The bike lock code is 7391 and the bike is the green one.", 0);
  Add("rack", "Garage", "Where the garden hose hangs.", 1);
  for (int i = 2; i < 12; ++i) Add("n" + std::to_string(i + 10), "Note " + std::to_string(i), "an errand to run", i);
  struct Case {
    std::string question;
    std::vector<std::string> first;  // the focused notes among the items
    std::string_view tail;
  };
  const std::vector<Case> cases = {
      {"Where is my bike?", {"bike", "rack"}, recall_ask::AskSharedWordsTail},
      {"BIKE", {"bike"}, recall_ask::AskSharedWordsTail},
      {"zebra xylophone quantum", {}, recall_ask::AskNewestTail},
      {"is my", {}, recall_ask::AskNewestTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    auto r = engine_->AskAsync(Ask(c.question), CancellationToken::None());
    EXPECT_EQ(r->Answer, Fixed(recall_ask::AskNotConfiguredLead, c.tail));
    const std::vector<std::string> ids = Ids(*r);
    ASSERT_EQ(ids.size(), 8u);
    for (const std::string& id : c.first) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    // The newest notes fill the rest.
    for (const std::string& id : {"n21", "n20", "n19", "n18"}) {
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    }
  }
  EXPECT_TRUE(recall_ask::ListsNotes(Fixed(recall_ask::AskFailedLead, recall_ask::AskNewestTail)));
  EXPECT_TRUE(recall_ask::ListsNotes(recall_ask::AskEarlierAnswersWithNotes[0]));
  EXPECT_FALSE(recall_ask::ListsNotes(Fixed(recall_ask::AskFailedLead, recall_ask::AskNoNotesTail)));
}

TEST_F(RecallAskTest, ExtraInstructionNotConfiguredAndFailure) {
  Seed();
  AppServices::UpdateSettings([](AppSettings& s) { s.PromptExtraEnabled = true; });
  engine_->AskAsync(Ask("my project zeta plan"), CancellationToken::None());
  const std::string system = json::Json::parse(ChatBodies().at(0))["messages"][0]["content"];
  EXPECT_EQ(system.rfind(std::string(recall_ask::AskInstruction) + std::string(recall_ask::AskExtraInstruction) +
                             "\n" + std::string(recall_ask::ContextHeader),
                         0),
            0u);

  SetChatStatus(503);
  auto failed = engine_->AskAsync(Ask("my project zeta plan"), CancellationToken::None());
  EXPECT_EQ(failed->Answer, Fixed(recall_ask::AskFailedLead, recall_ask::AskSharedWordsTail));
  EXPECT_EQ(failed->Items.size(), 8u);

  SetAiKey("");
  auto offline = engine_->AskAsync(Ask("my project zeta plan"), CancellationToken::None());
  EXPECT_EQ(offline->Answer, Fixed(recall_ask::AskNotConfiguredLead, recall_ask::AskSharedWordsTail));
  EXPECT_TRUE(offline->Confident);
  EXPECT_EQ(ChatBodies().size(), 2u);
}

// An account server that answers "not found" offers no AI service: the
// answer says so (also while the engine does not call it again), where a
// service that fails now says it could not answer right now.
TEST_F(RecallAskTest, AnAccountServerWithoutAiServiceIsNamedAsSuch) {
  Seed();
  {
    std::lock_guard lock(mu_);
    auto hosted = std::make_shared<AppSettings>(*settings_);
    hosted->UseHostedService = true;
    hosted->CustomServerUrl = fake_.BaseUrl();
    settings_ = hosted;
  }
  AiChatClient::SetKeyProvider([](const std::string&) { return std::optional<std::string>("session"); });
  SetChatStatus(404);
  auto none = engine_->AskAsync(Ask("my project zeta plan"), CancellationToken::None());
  EXPECT_EQ(none->Answer, Fixed(recall_ask::AskNoHostedServiceLead, recall_ask::AskSharedWordsTail));
  EXPECT_EQ(none->Items.size(), 8u);
  // The absence is remembered: the next turn asks nobody and says the same.
  SetChatStatus(503);
  auto again = engine_->AskAsync(Ask("my project zeta plan"), CancellationToken::None());
  EXPECT_EQ(again->Answer, Fixed(recall_ask::AskNoHostedServiceLead, recall_ask::AskSharedWordsTail));
  EXPECT_EQ(ChatBodies().size(), 1u);
  // A new session asks again; a service that fails now could not answer.
  AiChatClient::SetKeyProvider([](const std::string&) { return std::optional<std::string>("another session"); });
  auto failed = engine_->AskAsync(Ask("my project zeta plan"), CancellationToken::None());
  EXPECT_EQ(failed->Answer, Fixed(recall_ask::AskFailedLead, recall_ask::AskSharedWordsTail));
  EXPECT_EQ(ChatBodies().size(), 2u);
  AiChatClient::SetKeyProvider(nullptr);
}

TEST_F(RecallAskTest, HangingAiServiceFailsAtTheDeadlineAndCallerCancelStillEnds) {
  Seed();
  Hang();
  engine_->SetAnswerTimeLimit(std::chrono::milliseconds(200));
  auto r = engine_->AskAsync(Ask("my project zeta plan"), CancellationToken::None());
  EXPECT_EQ(r->Answer, Fixed(recall_ask::AskFailedLead, recall_ask::AskSharedWordsTail));
  EXPECT_EQ(r->Items.size(), 8u);
  // The next turns within a minute do not wait for the service.
  auto quiet = engine_->AskAsync(Ask("my project zeta plan"), CancellationToken::None());
  EXPECT_EQ(quiet->Answer, Fixed(recall_ask::AskFailedLead, recall_ask::AskSharedWordsTail));
  EXPECT_EQ(ChatBodies().size(), 1u);

  clock_.Advance(RecallEngine::AiQuietPeriod + std::chrono::seconds(1));
  engine_->SetAnswerTimeLimit(std::chrono::minutes(10));
  engine_->SetEmbeddingTimeLimit(std::chrono::minutes(10));
  CancellationSource caller;
  std::thread canceller = CancelAtChatRequest(caller, 2);
  EXPECT_THROW(engine_->AskAsync(Ask("my project zeta plan"), caller.Token()), OperationCanceled);
  canceller.join();
}

TEST_F(RecallAskTest, EmptyStoreHasNoContext) {
  SetAiKey("");
  auto r = engine_->AskAsync(Ask("anything at all"), CancellationToken::None());
  EXPECT_EQ(r->Answer, Fixed(recall_ask::AskNotConfiguredLead, recall_ask::AskNoNotesTail));
  EXPECT_TRUE(r->Items.empty());
  EXPECT_FALSE(r->Confident);
}

}  // namespace
}  // namespace quelo
