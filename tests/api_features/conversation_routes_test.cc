// Conversation routes: body refusals, the chat log (derived ids, history
// order and limit, clear, per-account scope), a memory the answer proposes,
// and the memory extracted from the last exchange.

#include <algorithm>
#include <condition_variable>
#include <map>

#include "http/loopback_server.h"
#include "recall/recall_ask.h"
#include "tests/api_features/features_fixture.h"
#include "tests/http/http_test_client.h"

namespace quelo::testing {
namespace {

using Json = json::Json;

class ConversationTest : public FeaturesTest {
 protected:
  json::Json Chat(const std::string& question) {
    const ApiResponse response = Post("/api/chat", {{"messages", {{{"role", "user"}, {"content", question}}}}});
    EXPECT_EQ(response.StatusCode, 200) << response.Body;
    return BodyJson(response);
  }
  std::vector<MemoryItem> ItemsWithContent(const std::string& content) {
    std::vector<MemoryItem> found;
    for (const MemoryItem& item : items_->ListRecent(100)) {
      if (item.Content == content) found.push_back(item);
    }
    return found;
  }
};

TEST_F(ConversationTest, RefusesBodiesWithoutAQuestion) {
  const struct {
    std::string body;
    std::string_view message;
  } cases[] = {
      {"not json", api::kInvalidChatBodyMessage},
      {"{}", api::kMessagesRequiredMessage},
      {R"({"messages":"hello"})", api::kMessagesRequiredMessage},
      {R"({"messages":[{"role":"system","content":"be brief"},{"role":"system","content":"x"}]})",
       api::kNoMessagesMessage},
      {R"({"messages":[{"role":"user","content":""},"hello",{"role":"User","content":"hi"}]})",
       api::kNoMessagesMessage},
  };
  for (const auto& c : cases) {
    const ApiResponse response = PostRaw("/api/chat", c.body);
    EXPECT_EQ(response.StatusCode, 400) << c.body;
    EXPECT_EQ(ErrorOf(response), c.message) << c.body;
  }
  EXPECT_TRUE(Prompts().empty());
}

// A message over 8,000 UTF-16 units (earlier ones included) is refused
// before any search or AI call; 8,000 units pass.
TEST_F(ConversationTest, OverlongMessagesAre413BeforeAnyAiCall) {
  const std::string long_question(8001, 'q');
  for (const json::Json& messages : {
           json::Json{{{"role", "user"}, {"content", long_question}}},
           json::Json{{{"role", "assistant"}, {"content", long_question}}, {{"role", "user"}, {"content", "and?"}}},
       }) {
    const ApiResponse response = Post("/api/chat", {{"messages", messages}});
    EXPECT_EQ(response.StatusCode, 413);
    EXPECT_EQ(ErrorOf(response), api::kMessageTooLongMessage);
  }
  EXPECT_TRUE(Prompts().empty());
  Chat(std::string(8000, 'q'));
  EXPECT_EQ(Prompts().size(), 1u);
}

// The page leaves while its chat waits on an AI service that never
// answers: the request's cancellation ends the wait at once, long before
// the AI limit.
TEST_F(ConversationTest, AClientLeavingDuringAChatEndsTheAiWait) {
  // Shared with the fake service's thread, which outlives this body.
  struct Held {
    std::mutex m;
    std::condition_variable cv;
    bool asked = false, released = false, ended = false;
    CancelReason seen = CancelReason::kNone;
  };
  const auto held = std::make_shared<Held>();
  // Last: the held AI request goes before the fake service stops.
  const std::shared_ptr<void> release(nullptr, [held](void*) {
    {
      std::lock_guard lock(held->m);
      held->released = true;
    }
    held->cv.notify_all();
  });
  Reply("Where did I park?", [held](const std::string&) {
    std::unique_lock lock(held->m);
    held->asked = true;
    held->cv.notify_all();
    held->cv.wait(lock, [&] { return held->released; });
    return std::string("Too late.");
  });
  LocalApiServer* api = api_.get();
  http::LoopbackServerOptions options;
  options.head_check = [api](const ApiRequest& request) { return api->PlanBody(request); };
  auto record = [held](const CancellationToken& token) {
    {
      std::lock_guard lock(held->m);
      held->seen = token.Reason();
      held->ended = true;
    }
    held->cv.notify_all();
  };
  http::LoopbackServer server(
      [api, record](const ApiRequest& request, const CancellationToken& token) {
        try {
          ApiResponse response = api->HandleRequest(request, token);
          record(token);
          return response;
        } catch (...) {
          record(token);
          throw;
        }
      },
      0, options);
  server.Start();
  api_->SetBaseUrl(server.BaseUrl());

  const std::string body = Json{{"messages", {{{"role", "user"}, {"content", "Where did I park?"}}}}}.dump();
  UniqueFd client = ConnectLoopback(server.Port());
  SendAll(client.get(), "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n" +
                            std::string(api::kTokenHeader) + ": " + api_->AccessToken() +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body);
  {
    std::unique_lock lock(held->m);
    held->cv.wait(lock, [&] { return held->asked; });
  }
  client.Reset();  // the page goes away
  std::unique_lock lock(held->m);
  held->cv.wait(lock, [&] { return held->ended; });
  // Ended by the request's cancellation, while the AI service still held
  // the call.
  EXPECT_EQ(held->seen, CancelReason::kCancelled);
  EXPECT_FALSE(held->released);
}

TEST_F(ConversationTest, SameExchangeTwiceKeepsTwoEntriesUnderDerivedIds) {
  Reply("Where is the key?", "Under the mat.");
  EXPECT_EQ(Chat("Where is the key?")["answer"], "Under the mat.");
  EXPECT_EQ(Chat("Where is the key?")["answer"], "Under the mat.");

  // sha256sum of "chat-user:Where is the key?" and of
  // "chat-answer:Where is the key?\nUnder the mat.", first 32 characters.
  std::vector<std::string> ids;
  for (const SyncEntry& entry : LocalApiServer::ChatLog()->ListEntries(10)) ids.push_back(entry.Id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"782af9e34d4b1ce37adbeaa2f2937408", "be74bd09caca1480ff2adf8611619728"}));

  const Json history = GetJson("/api/chat/history");
  ASSERT_EQ(history["count"], 2);
  EXPECT_EQ(history["items"][0]["role"], "user");
  EXPECT_EQ(history["items"][0]["content"], "Where is the key?");
  EXPECT_EQ(history["items"][1]["role"], "assistant");
  EXPECT_EQ(history["items"][1]["content"], "Under the mat.");
}

// The log keeps the memories an answer drew on, so a reopened thread shows
// them (and which were deleted since); an answer of an earlier version
// that pointed at notes says they were not kept.
TEST_F(ConversationTest, HistoryKeepsTheMemoriesAnAnswerUsed) {
  const MemoryItem bench = Store("Garden bench", "Build a bench for the garden.");
  const MemoryItem roses = Store("Roses", "Water the roses in the garden.");
  Reply("garden", "You plan a bench [1] and the roses [2].");
  const Json answer = Chat("What about the garden?");
  ASSERT_EQ(answer["items"].size(), 2u);
  ASSERT_TRUE(items_->Delete(roses.Id));

  const auto log = LocalApiServer::ChatLog();
  const UtcTime earlier = clock_.Now() - std::chrono::hours(1);
  log->UpsertEntry("old-1", "assistant", std::string(recall_ask::AskEarlierAnswersWithNotes[1]), earlier);
  log->UpsertEntry("old-2", "assistant", "It was sunny.", earlier + Micros(1));

  const Json history = GetJson("/api/chat/history");
  ASSERT_EQ(history["count"], 4) << history.dump();
  EXPECT_EQ(history["items"][0]["notesLost"], true);
  EXPECT_FALSE(history["items"][1].contains("notesLost"));
  EXPECT_FALSE(history["items"][1].contains("notes"));
  const Json& used = history["items"][3];
  EXPECT_EQ(used["content"], "You plan a bench [1] and the roses [2].");
  ASSERT_EQ(used["notes"].size(), 2u) << used.dump();
  std::map<std::string, std::pair<std::string, bool>> notes;
  for (const Json& note : used["notes"]) {
    notes[note["id"].get<std::string>()] = {note["title"].get<std::string>(), note["deleted"].get<bool>()};
  }
  EXPECT_EQ(notes[bench.Id], (std::pair<std::string, bool>{"Garden bench", false}));
  EXPECT_EQ(notes[roses.Id], (std::pair<std::string, bool>{"Roses", true}));

  // Asking the same again replaces the notes with the answer's, not adds.
  Chat("What about the garden?");
  EXPECT_EQ(GetJson("/api/chat/history")["count"], 4);
}

TEST_F(ConversationTest, ProposedMemoryIsStoredAndLeftOutOfTheAnswer) {
  Reply("milk", "Noted. [[remember: Buy oat milk on Friday. ]] Anything else?");
  Reply("weather", "It was sunny.");
  const int before = items_->CountItems();

  const Json answer = Chat("Do we need milk?");
  EXPECT_EQ(answer["answer"], "Noted.  Anything else?");
  ASSERT_EQ(ItemsWithContent("Buy oat milk on Friday").size(), 1u);
  EXPECT_EQ(answer["memory"]["id"], ItemsWithContent("Buy oat milk on Friday")[0].Id);

  // An answer without a block is returned as it is and stores nothing more.
  const Json plain = Chat("How was the weather?");
  EXPECT_EQ(plain["answer"], "It was sunny.");
  EXPECT_FALSE(plain.contains("memory"));
  EXPECT_EQ(items_->CountItems(), before + 1);
}

TEST_F(ConversationTest, HistoryShowsTheNewest500OldestFirstAndClears) {
  const auto log = LocalApiServer::ChatLog();
  const UtcTime start = clock_.Now();
  for (int i = 0; i < 502; ++i) {
    log->UpsertEntry("entry-" + std::to_string(i), "user", "message " + std::to_string(i), start + Micros(i * 1000));
  }
  const Json history = GetJson("/api/chat/history");
  ASSERT_EQ(history["count"], 500);
  EXPECT_EQ(history["items"][0]["content"], "message 2");
  EXPECT_EQ(history["items"][499]["content"], "message 501");

  const Json cleared = BodyJson(Post("/api/chat/history/clear", Json::object()));
  EXPECT_EQ(cleared["ok"], true);
  EXPECT_EQ(cleared["deleted"], 502);
  EXPECT_EQ(GetJson("/api/chat/history")["count"], 0);
}

TEST_F(ConversationTest, EachAccountSeesOnlyItsOwnChat) {
  Reply("first", "Answer one.");
  Chat("first question");
  AccountService::SetSession({std::string("user-2"), "token-2", std::nullopt, std::nullopt});
  EXPECT_EQ(GetJson("/api/chat/history")["count"], 0);
  EXPECT_EQ(BodyJson(Post("/api/chat/history/clear", Json::object()))["deleted"], 0);

  AccountService::SetSession({std::string(kUser), "session-token", std::nullopt, std::nullopt});
  EXPECT_EQ(GetJson("/api/chat/history")["count"], 2);
}

TEST_F(ConversationTest, ExtractionStartsOnlyForTheFixedPhrases) {
  const struct {
    std::optional<std::string> text;
    bool extract;
  } cases[] = {
      {"remember this", true}, {"  Remember this  ", true}, {"Remember this!!", false},
      {"abc", false},          {std::nullopt, false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalApiServer::ShouldExtractMemory(c.text), c.extract) << c.text.value_or("-");

  // "This" is what the last exchange was about: the extraction request
  // carries that exchange, and the answer names the memory it stored.
  Reply("The user asked to keep", R"(Here: {"save": true, "content": " The car is on level 3. "})");
  const Json messages = {{{"role", "user"}, {"content", "Where did I park?"}},
                         {{"role", "assistant"}, {"content", "In the station garage."}},
                         {{"role", "user"}, {"content", "remember this"}}};
  const Json answer = BodyJson(Post("/api/chat", {{"messages", messages}}));
  const auto stored = ItemsWithContent("The car is on level 3.");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(answer["memory"]["id"], stored[0].Id);
  EXPECT_EQ(answer["memory"]["content"], "The car is on level 3.");
  // The history keeps what the answer said it saved, also once deleted.
  const auto saved_in_history = [this] {
    const Json history = GetJson("/api/chat/history");
    return history["items"][history["count"].get<int>() - 1].value("memory", Json());
  };
  EXPECT_EQ(saved_in_history(),
            (Json{{"id", stored[0].Id}, {"content", "The car is on level 3."}, {"deleted", false}}));
  ASSERT_TRUE(items_->Delete(stored[0].Id));
  EXPECT_EQ(saved_in_history()["deleted"], true);
  const std::vector<std::string> prompts = Prompts();
  const auto extraction = std::find_if(prompts.begin(), prompts.end(), [](const std::string& prompt) {
    return prompt.find("The user asked to keep") != std::string::npos;
  });
  ASSERT_NE(extraction, prompts.end());
  EXPECT_NE(extraction->find("Question: Where did I park?\nAnswer: In the station garage.\nRequest: remember this"),
            std::string::npos)
      << *extraction;

  // When nothing is stored the answer names no memory and says why.
  ClearReplies();
  Reply("The user asked to keep", R"({"save": false, "content": ""})");
  Json refused = Chat("note that");
  EXPECT_FALSE(refused.contains("memory"));
  EXPECT_TRUE(refused["answer"].get<std::string>().ends_with(
      "Nothing was saved: the AI service found nothing in this exchange to remember."))
      << refused;
  SetAiConfigured(false);
  const std::size_t prompts_before = Prompts().size();
  const Json without_service = Chat("remember this");
  EXPECT_FALSE(without_service.contains("memory"));
  // The answer has said that no service is set up: the fact once.
  EXPECT_EQ(without_service["answer"], std::string(recall_ask::AskNotConfiguredLead) +
                                           std::string(recall_ask::AskNoNotesTail) + "\n\nNothing was saved.")
      << without_service;
  EXPECT_EQ(Prompts().size(), prompts_before);
}

}  // namespace
}  // namespace quelo::testing
