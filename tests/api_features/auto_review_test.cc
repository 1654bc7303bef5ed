// The automatic review: which notes are candidates, which ids the answer
// may delete, the retention days, the skips, a note edited while the AI
// service answers, the chat scope, and the background loop that ends with
// the server.

#include <thread>

#include "tests/api_features/features_fixture.h"

namespace quelo::testing {
namespace {

using Json = json::Json;
using std::chrono::hours;
using std::chrono::minutes;

// The review's prompt is recognised by this text when a reply is chosen for it.
constexpr char kInstructionStart[] = "You help the user keep their notes tidy";
// Old enough to make a plain note a candidate; a note of 29 days is still too young.
const auto kOld = hours(24 * 40);

class AutoReviewTest : public FeaturesTest {
 protected:
  // The result is written out and parsed again so that it can be compared with plain Json values.
  Json Run() { return Json::parse(api_->RunAutoReviewAsync(CancellationToken()).dump()); }
  // Earlier replies are dropped first, so a test can change its answer between runs.
  void Answer(const std::string& reply) {
    ClearReplies();
    Reply(kInstructionStart, reply);
  }
  // Polls (in real time) until the condition holds or 10 s have passed.
  template <typename Condition>
  static bool Eventually(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the final sleep, in case the condition came true during it.
    return condition();
  }
};

TEST_F(AutoReviewTest, DeletesOnlyCandidatesAmongTheFirstThreeIds) {
  std::vector<MemoryItem> notes;
  for (int i = 0; i < 5; ++i) notes.push_back(Store("Old note " + std::to_string(i), "old text", kOld));
  // These three stay out for different reasons: one is too young, one has an open follow-up, one
  // is a digest. That leaves 5 candidates out of 8 notes.
  const MemoryItem young = Store("Young", "x", hours(24 * 29));
  const MemoryItem pending = Store("Pending", "x", kOld, [](MemoryItem& item) { item.FollowUp = "call back"; });
  const MemoryItem digest =
      Store("Summary", "x", kOld, [](MemoryItem& item) { item.Source = std::string(api::kDigestSource); });

  Answer(Json{{"days", 14},
              {"items",
               {{{"id", young.Id}, {"keep", false}},
                {{"id", notes[0].Id}, {"keep", false}},
                {{"id", notes[1].Id}, {"keep", "false"}},
                {{"id", notes[2].Id}, {"keep", false}},
                {{"id", notes[3].Id}, {"keep", false}}}}}
             .dump());
  // The id of the young note takes none of the three places, so they go to notes 0, 1 and 2. Note
  // 1 uses up its place although it is kept, since only a real false deletes. That makes two
  // deletions and leaves note 3 out.
  const Json result = Run();
  EXPECT_EQ(result, (Json{{"ok", true}, {"days", 14}, {"pruned", 0}, {"deleted", 2}, {"candidates", 5}}));
  EXPECT_FALSE(items_->GetById(notes[0].Id));
  EXPECT_TRUE(items_->GetById(notes[1].Id));  // keep was the string "false"
  EXPECT_FALSE(items_->GetById(notes[2].Id));
  EXPECT_TRUE(items_->GetById(notes[3].Id));  // fourth listed id
  EXPECT_TRUE(items_->GetById(young.Id));     // never a candidate

  // Note 4 is missing from the answer but was offered to the service; the three excluded notes
  // were not.
  const std::string prompt = Prompts().back();
  EXPECT_NE(prompt.find(notes[4].Id), std::string::npos);
  for (const MemoryItem& item : {young, pending, digest}) EXPECT_EQ(prompt.find(item.Id), std::string::npos);
  EXPECT_EQ(api_->LastAutoReviewAt(), clock_.Now());
  // The clock has not moved since the successful run, so the next one is refused.
  EXPECT_EQ(Run(), (Json{{"ok", false}, {"reason", "too soon"}}));
}

TEST_F(AutoReviewTest, RetentionDays) {
  Store("Old note", "old text", kOld);
  // Numbers outside the range are pulled to its ends, 3 to 7 and 365 to 90, and 60 is taken as it
  // is. A quoted number, a missing one and the huge 1e12 all give the default of 30.
  const struct {
    std::string days;
    int expected;
  } cases[] = {{"3", 7}, {"365", 90}, {"\"45\"", 30}, {"", 30}, {"60", 60}, {"1e12", 30}};
  for (const auto& c : cases) {
    Answer(c.days.empty() ? R"({"items": []})" : R"({"days": )" + c.days + R"(, "items": []})");
    // Without this step every run after the first would be refused as too soon.
    clock_.Advance(hours(6));
    EXPECT_EQ(Run()["days"], c.expected) << c.days;
  }
}

TEST_F(AutoReviewTest, SkipsAndFailuresLeaveTheLastReviewTime) {
  // Nothing to review: no candidate and a short chat log.
  Store("Recent", "x", hours(1));
  EXPECT_EQ(Run(), (Json{{"ok", false}, {"reason", "nothing to review"}}));
  // Now there is something to review, so the refusals below come from the AI setup and the switch.
  Store("Old note", "old text", kOld);
  SetAiConfigured(false);
  EXPECT_EQ(Run(), (Json{{"ok", false}, {"reason", "AI not configured"}}));
  SetAiConfigured(true, [](AppSettings& settings) { settings.PeriodicAnalysisEnabled = false; });
  EXPECT_EQ(Run(), (Json{{"ok", false}, {"reason", "disabled"}}));
  SetAiConfigured(true, [](AppSettings& settings) { settings.PeriodicAnalysisEnabled = true; });
  Answer("No opinion.");
  const Json failed = Run();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["reason"], "failed");
  EXPECT_EQ(failed["error"], "The answer held no JSON object.");
  // The minimum value means that no review was recorded, so even the failed run does not hold back
  // the next one.
  EXPECT_TRUE(api_->LastAutoReviewAt().IsMin());
}

TEST_F(AutoReviewTest, ANoteEditedWhileTheServiceAnswersIsKept) {
  const MemoryItem note = Store("Old note", "old text", kOld);
  // This runs while the review waits for its answer, after the note was chosen as a candidate. It
  // edits the note and then asks for its deletion, and the edit must win.
  Reply(kInstructionStart, [this, note](const std::string&) {
    MemoryItem edited = *items_->GetById(note.Id);
    edited.Title = "Still needed";
    capture_->UpdateItem(edited);
    return Json{{"days", 30}, {"items", {{{"id", note.Id}, {"keep", false}}}}}.dump();
  });
  EXPECT_EQ(Run()["deleted"], 0);
  ASSERT_TRUE(items_->GetById(note.Id));
  EXPECT_EQ(items_->GetById(note.Id)->Title, "Still needed");
}

TEST_F(AutoReviewTest, PrunesOnlyTheSignedInAccountsChat) {
  // Fetched before the session changes, so it goes on pointing at the first account's log.
  const auto first_log = LocalApiServer::ChatLog();
  for (int i = 0; i < 120; ++i) {
    // All entries are 60 days old, past the 30 days of the answer. The microsecond steps give them
    // a definite order, so the newest 100 are well defined.
    first_log->UpsertEntry("old-" + std::to_string(i), "user", "hi", clock_.Now() - hours(24 * 60) + Micros(i));
  }
  Answer(R"({"days": 30, "items": []})");
  AccountService::SetSession({std::string("user-2"), "token-2", std::nullopt, std::nullopt});
  // The second account has no long chat of its own, and the 120 entries of the first must not
  // count for it.
  EXPECT_EQ(Run()["reason"], "nothing to review");
  EXPECT_EQ(first_log->CountEntries(), 120);

  AccountService::SetSession({std::string(kUser), "session-token", std::nullopt, std::nullopt});
  EXPECT_EQ(Run()["pruned"], 20);  // the newest 100 stay
  EXPECT_EQ(first_log->CountEntries(), 100);
}

TEST_F(AutoReviewTest, TheLoopRunsAfterThreeMinutesAndEndsWithTheServer) {
  const MemoryItem note = Store("Old note", "old text", kOld);
  Answer(Json{{"days", 30}, {"items", {{{"id", note.Id}, {"keep", false}}}}}.dump());
  api_->StartBackgroundTask();
  api_->StartBackgroundTask();  // started once
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop begins its first wait
  clock_.Advance(minutes(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Two of the three minutes have passed, so nothing may have been asked yet.
  EXPECT_TRUE(Prompts().empty());
  clock_.Advance(minutes(1));
  EXPECT_TRUE(Eventually([&] { return !items_->GetById(note.Id); }));
  // Two starts, but one prompt: the second start added no other loop.
  EXPECT_EQ(Prompts().size(), 1u);

  // The loop now waits six hours; stopping the server ends the wait.
  const auto before = std::chrono::steady_clock::now();
  // The fake clock stands still here, so the six hours cannot run out; the wait has to be woken by
  // the shutdown itself.
  api_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

TEST_F(AutoReviewTest, SwitchedOffTheLoopOnlyWaits) {
  SetAiConfigured(true, [](AppSettings& settings) { settings.PeriodicAnalysisEnabled = false; });
  const MemoryItem note = Store("Old note", "old text", kOld);
  Answer(Json{{"days", 30}, {"items", {{{"id", note.Id}, {"keep", false}}}}}.dump());
  api_->StartBackgroundTask();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clock_.Advance(minutes(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The first step passed the three minutes of the first wait, this one the six hours of the next.
  // Neither may send a prompt while the switch is off.
  clock_.Advance(hours(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Prompts().empty());
  EXPECT_TRUE(items_->GetById(note.Id));
}

}  // namespace
}  // namespace quelo::testing
