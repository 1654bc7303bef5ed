// The program with an AI service that accepts every call and never
// answers: shutdown ends every kind of background AI call at once (the
// reminder planner, the automatic review, the finishing of items, the
// digest summary and the suggestion routes), and a search answers from the
// text side within 3 s.
//
// The program runs in this process (start-up and shutdown as the program
// does them) so that the test can sign in and move the clock; the SIGTERM
// path of the real program is covered by program_stop_ai_test.cc.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "host/app_lifecycle.h"
#include "recall/recall_engine.h"
#include "reminders/reminder_scheduler.h"
#include "reminders/review_planning.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/memory_item_repository.h"
#include "tests/host/program_fixture.h"
#include "tests/http/http_test_client.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_timing.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "user-9";

// Takes every call and answers none until released; remembers the texts of
// the chat messages it was sent.
class HangingAiService {
 public:
  // answer_embeddings: embeddings answer at once (one small vector per
  // input); only chat calls hang.
  explicit HangingAiService(bool answer_embeddings = false) {
    server_.server().Post(".*", [this, answer_embeddings](const httplib::Request& req, httplib::Response& res) {
      if (answer_embeddings && req.path.ends_with("/embeddings")) {
        const json::Json body = json::ParseOrDiscarded(req.body);
        json::Json data = json::Json::array();
        const std::size_t n = body.is_object() && body.contains("input") && body["input"].is_array() ? body["input"].size() : 1;
        for (std::size_t i = 0; i < n; ++i) data.push_back({{"index", i}, {"embedding", {1.0, 0.5, 0.25}}});
        res.set_content(json::Json{{"data", data}}.dump(), "application/json");
        return;
      }
      std::string texts = req.path;
      try {
        const json::Json body = json::Json::parse(req.body);
        for (const auto& message : body.value("messages", json::Json::array())) {
          if (message.contains("content") && message["content"].is_string()) texts += message["content"].get<std::string>();
        }
      } catch (const std::exception&) {
      }
      std::unique_lock lock(mu_);
      calls_.push_back(texts);
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      res.status = 503;
    });
    server_.Start();
  }
  ~HangingAiService() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.Stop();
  }
  std::string BaseUrl() const { return server_.BaseUrl(); }
  // Waits until a call whose texts hold `marker` came.
  bool AwaitCall(const std::string& marker, std::chrono::milliseconds timeout = Scaled(30s)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const std::string& call : calls_) {
        if (call.find(marker) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  FakeHttpServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool released_ = false;
};

class HangingAiServiceTest : public ProgramTest {
 public:
  // Starts the program on a new data folder over a new hanging service,
  // signed in, with one note of the account created `age` before now.
  void Start(const std::string& folder, std::chrono::hours age = 1h, bool answer_embeddings = false,
             std::optional<std::chrono::milliseconds> request_chat_timeout = std::nullopt) {
    ai_ = std::make_unique<HangingAiService>(answer_embeddings);
    const std::string data = dir_.File(folder);
    files::EnsureDirectory(data);
    AppSettings settings;
    settings.UseHostedService = false;
    settings.ApiKey = "test-key";
    settings.ApiBaseUrl = ai_->BaseUrl() + "/v1";
    settings.PromptExtraEnabled = true;
    settings.PeriodicAnalysisEnabled = true;
    SettingsFile::Save(settings, data);
    StartupOptions options;
    options.data_directory = data;
    options.port = 0;
    options.clock = &clock_;
    options.request_notifications = false;
    if (request_chat_timeout) options.ai_limits.request_chat_timeout = *request_chat_timeout;
    AppLifecycle::Initialize(options);
    ASSERT_TRUE(AppLifecycle::IsReady()) << AppLifecycle::StartupError();
    AccountService::ApplyRemoteSession(AccountService::ServerUrl(), "token-9", kUser, "nine", std::nullopt,
                                       std::nullopt);
    MemoryItemRepository items;
    items.SetScope(std::string(kUser));
    MemoryItem note;
    note.Id = "note-1";
    note.Title = "Kayak trip";
    note.Content = "Kayak trip on the lake with Ana, bring the dry bag.";
    note.Summary = note.Content;
    note.CreatedAt = note.UpdatedAt = clock_.Now() - age;
    items.Save(note);
    port_ = std::stoi(AppLifecycle::BaseUrl().substr(17));
    token_ = AppServices::Api()->AccessToken();
  }

  // One API request through the loopback server; gives the whole answer.
  std::string Request(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nX-Quelo-Token: " + token_ + "\r\nConnection: close\r\n";
    if (method == "POST") {
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return Exchange(port_, request + "\r\n" + body, false);
  }

  // How long shutdown takes.
  static std::chrono::steady_clock::duration TimedShutdown() {
    const auto start = std::chrono::steady_clock::now();
    AppLifecycle::Shutdown();
    return std::chrono::steady_clock::now() - start;
  }

  void TearDown() override {
    ProgramTest::TearDown();
    ai_.reset();
  }

  std::unique_ptr<HangingAiService> ai_;
  FakeClock clock_{UtcTime::Now()};
  int port_ = 0;
  std::string token_;
};

struct BackgroundCall {
  std::string name;
  // Where the call's texts differ from every other call's.
  std::string marker;
  std::chrono::hours note_age;
  // Makes the program call the AI service.
  std::function<void(HangingAiServiceTest&, std::vector<std::thread>&)> start;
};

TEST_F(HangingAiServiceTest, ShutdownEndsEveryKindOfBackgroundCallAtOnce) {
  const std::vector<BackgroundCall> calls = {
      {"reminder planning", std::string(review_planning::PlanInstruction).substr(0, 40), 1h,
       [](HangingAiServiceTest&, std::vector<std::thread>&) { AppServices::Scheduler()->RunSoon(0); }},
      {"automatic review", "keep their notes tidy", 24h * 40,
       [](HangingAiServiceTest& t, std::vector<std::thread>& helpers) {
         // The review comes 3 minutes after the start on the program's
         // clock; the time moves on until the loop has taken it.
         helpers.emplace_back([&t] {
           for (int i = 0; i < 300 && !t.ai_->AwaitCall("keep their notes tidy", 20ms); ++i) {
             t.clock_.Advance(std::chrono::minutes(api::kAutoReviewStartMinutes) + 1s);
           }
         });
       }},
      {"finishing", "/v1/embeddings", 1h,
       [](HangingAiServiceTest&, std::vector<std::thread>&) { AppServices::Capture()->Finisher().RunNow(); }},
      {"digest summary", "summary (3 to 5 sentences) of the user's week", 1h,
       [](HangingAiServiceTest& t, std::vector<std::thread>& requests) {
         requests.emplace_back([&t] { t.Request("POST", std::string(api::kDigestSummaryPath), "{}"); });
       }},
      {"suggestion", "one short, friendly remark", 1h,
       [](HangingAiServiceTest& t, std::vector<std::thread>& requests) {
         requests.emplace_back([&t] { t.Request("GET", std::string(api::kSuggestionPath)); });
       }},
  };
  for (const BackgroundCall& call : calls) {
    SCOPED_TRACE(call.name);
    Start(call.name, call.note_age);
    if (HasFatalFailure()) return;
    std::vector<std::thread> requests;
    call.start(*this, requests);
    const bool called = ai_->AwaitCall(call.marker);
    const auto took = TimedShutdown();
    for (std::thread& request : requests) request.join();
    ASSERT_TRUE(called) << "the program never made the call";
    EXPECT_LT(took, Scaled(3s)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    AccountService::ResetForTesting();
    ai_.reset();
  }
}

// Embeds every text as the same vector, in this process.
class SameVectorEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0, 0});
  }
};

TEST_F(HangingAiServiceTest, SearchesAnswerFromTheTextSideWithinThreeSeconds) {
  Start("search");
  // The note has vectors, so a search asks for the question's embedding.
  SameVectorEmbedder embedder;
  AppServices::Capture()->VectorIndex().UpsertAsync(embedder, kUser, "note-1", "Kayak trip on the lake",
                                                    CancellationToken::None(), "test-model", 1);
  // The first search waits for the embedding's own limit and leaves the
  // answer out; the next ones leave both out at once.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = Request("POST", std::string(api::kSearchPath), R"({"query":"kayak trip"})");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, Scaled(3s)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    const json::Json body = json::Json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    ASSERT_EQ(body["items"].size(), 1u) << body.dump();
    EXPECT_EQ(body["items"][0]["id"], "note-1");
    EXPECT_EQ(body["answer"], RecallEngine::AnswerFailedMessage);
    EXPECT_EQ(body[api::kAiNotAnsweringMember], api::kAiNotAnsweringSimilarity);
  }
}

// Embeddings answer and chat never does: a merge answers within the
// request limit by the local rules and says that the AI did not answer; the
// requests after it (the weekly summary, a search's answer) leave the chat
// out at once for a minute and say so too.
TEST_F(HangingAiServiceTest, RequestsWaitingOnAHangingChatAnswerWithinTheLimitAndSaySo) {
  // A shorter wait than the program's 8 s keeps the test's time and its
  // margin under load; the program's own limit is the AI client's test.
  Start("merge", 1h, /*answer_embeddings=*/true, /*request_chat_timeout=*/1500ms);
  {
    MemoryItemRepository items;
    items.SetScope(std::string(kUser));
    MemoryItem note;
    note.Id = "note-2";
    note.Title = "Dry bag";
    note.Content = "Buy a second dry bag for the kayak trip.";
    note.Summary = note.Content;
    note.CreatedAt = note.UpdatedAt = clock_.Now() - 1h;
    items.Save(note);
  }
  auto timed = [&](const std::string& path, const std::string& body, std::string& answer) {
    const auto start = std::chrono::steady_clock::now();
    answer = Request("POST", path, body);
    return std::chrono::steady_clock::now() - start;
  };
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

  std::string merged;
  const auto merge_took = timed(std::string(api::kMergePath), R"({"ids":["note-1","note-2"]})", merged);
  EXPECT_TRUE(ai_->AwaitCall("/v1/chat/completions", 0ms)) << "the merge never asked the AI service";
  EXPECT_LT(merge_took, Scaled(10s)) << ms(merge_took) << " ms";
  ASSERT_EQ(merged.rfind("HTTP/1.1 200", 0), 0u) << merged;
  const json::Json item = json::Json::parse(BodyOf(merged));
  EXPECT_TRUE(item["title"].get<std::string>().ends_with("(merged from 2)")) << item.dump();  // the local rules
  EXPECT_EQ(item[api::kAiNotAnsweringMember], api::kAiNotAnsweringAnswer);

  std::string summary;
  const auto summary_took = timed(std::string(api::kDigestSummaryPath), "{}", summary);
  EXPECT_LT(summary_took, Scaled(2s)) << ms(summary_took) << " ms";
  ASSERT_EQ(summary.rfind("HTTP/1.1 200", 0), 0u) << summary;
  const json::Json digest = json::Json::parse(BodyOf(summary));
  EXPECT_TRUE(digest["summary"].get<std::string>().starts_with("This week you kept")) << digest.dump();
  EXPECT_EQ(digest[api::kAiNotAnsweringMember], api::kAiNotAnsweringAnswer);
}

}  // namespace
}  // namespace quelo::testing
