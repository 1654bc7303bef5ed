// An account server that offers no AI service (the default start: the dev
// server and hosted mode): the first capture learns it, and the following
// ones use the local analysis without asking again and plan no indexing
// retry, until the session changes; once the remembered absence runs out
// and the service answers, what was left for want of it is finished.

#include <thread>

#include "capture/capture_texts.h"
#include "tests/capture/capture_fixture.h"
#include "tests/support/fake_clock.h"
#include "util/scheduler.h"
#include "util/thread_pool.h"

namespace quelo {
namespace {

class AbsentServiceTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    AccountService::SetSession({"alice", "token", std::nullopt, std::nullopt});
    Capture().Repository().SetScope("alice");
    SetChat(ReplyWith(404, R"({"error":"Not found"})"));
    SetEmbeddings(ReplyWith(404, R"({"error":"Not found"})"));
    UpdateSettings([this](AppSettings& s) {
      s.UseHostedService = true;
      s.CustomServerUrl = fake_.BaseUrl() + "/hosted";
    });
    UseSession("token-a");
  }
  void TearDown() override {
    CaptureTest::TearDown();
    AiChatClient::SetKeyProvider(nullptr);
  }
  static void UseSession(const std::string& token) {
    AiChatClient::SetKeyProvider([token](const std::string&) { return std::optional<std::string>(token); });
  }
  MemoryItem CaptureNote(const std::string& text) {
    std::optional<std::string> error;
    const auto item = Capture().ImportFile(text, std::nullopt, error);
    EXPECT_TRUE(item) << error.value_or("");
    Capture().WaitForBackgroundTasks();
    return item ? Stored(item->Id) : MemoryItem{};
  }
};

TEST_F(AbsentServiceTest, CapturesAskAnAbsentServiceOnceUntilTheSessionChanges) {
  const MemoryItem first = CaptureNote("Call the dentist about the crown on Monday.");
  EXPECT_EQ(ChatBodies().size(), 1u);
  EXPECT_EQ(EmbeddingRequests(), 1u);
  EXPECT_EQ(first.IndexError, capture_texts::kNoHostedServiceReason);

  for (const char* text : {"Buy oat milk and coffee beans.", "Book the train to Lyon for the weekend."}) {
    SCOPED_TRACE(text);
    const MemoryItem note = CaptureNote(text);
    EXPECT_EQ(note.IndexError, capture_texts::kNoHostedServiceReason);
    EXPECT_NE(note.Title, CaptureService::NewItemTitle);  // the local analysis
  }
  EXPECT_EQ(ChatBodies().size(), 1u);
  EXPECT_EQ(EmbeddingRequests(), 1u);
  EXPECT_EQ(LogText().find("Indexing retried"), std::string::npos) << LogText();

  // Another session may be offered the service: asked again.
  UseSession("token-b");
  CaptureNote("Water the plants on Sunday.");
  EXPECT_EQ(ChatBodies().size(), 2u);
}

// The account server starts offering the service (as a relay turned on):
// the notes captured when it was found absent and during the remembered
// absence are analysed and indexed by a pass that nobody asked for, just
// after the absence runs out.
TEST_F(AbsentServiceTest, NotesLeftForWantOfTheServiceAreFinishedOnceItAnswers) {
  testing::FakeClock clock;
  ThreadPool pool(2);
  Scheduler scheduler(clock, pool);
  CaptureOptions options;
  options.clock = &clock;
  options.scheduler = &scheduler;
  capture_.reset();  // the one of SetUp, on the real clock
  Capture(options).Repository().SetScope("alice");
  // Ends the service before the scheduler it plans on.
  struct Release {
    std::shared_ptr<CaptureService>& capture;
    ~Release() { capture.reset(); }
  } release{capture_};

  const MemoryItem found_absent = CaptureNote("Call the dentist about the crown on Monday.");
  // Each move waits for the scheduler to sleep on its planned pass first
  // (one planned at a time older than the move would never wake).
  clock.Advance(std::chrono::minutes(2), 1);
  const MemoryItem during_absence = CaptureNote("Buy oat milk and coffee beans.");
  ASSERT_EQ(ChatBodies().size(), 1u);
  for (const MemoryItem* note : {&found_absent, &during_absence}) {
    ASSERT_EQ(note->IndexError, capture_texts::kNoHostedServiceReason);
  }

  SetChat(ChatJson({{"title", "Analysed by the service"}}));
  SetEmbeddings(EmbedEverything());
  const int64_t passes = Capture().Finisher().CompletedPasses();
  clock.Advance(AiChatClient::AbsentServiceRecheck, 1);
  // A pass ends on its own (real seconds: the fake clock stands still).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Capture().Finisher().CompletedPasses() == passes && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(Capture().Finisher().CompletedPasses(), passes) << "no pass ran after the absence";
  Capture().WaitForBackgroundTasks();
  for (const MemoryItem* note : {&found_absent, &during_absence}) {
    const MemoryItem finished = Stored(note->Id);
    EXPECT_EQ(finished.Title, "Analysed by the service");
    EXPECT_EQ(finished.IndexStatus, CaptureService::IndexStatusOk);
    EXPECT_TRUE(Indexed(note->Id));
  }
}

}  // namespace
}  // namespace quelo
