// An account server that offers no AI service (the default start: the dev
// server and hosted mode): the first capture learns it, and the following
// ones use the local analysis without asking again and plan no indexing
// retry, until the session changes.

#include "capture/capture_texts.h"
#include "tests/capture/capture_fixture.h"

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

}  // namespace
}  // namespace quelo
