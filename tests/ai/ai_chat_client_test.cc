/*
 * Runs the AI client against a local HTTP server and checks both sides of every exchange: what was
 * sent and what the caller gets back. The fixture's POST handler records a request under a mutex,
 * then answers with the chat or embeddings handler the test has set. Clients read their settings
 * through a callback, so a test can change address, key or model between calls without building a
 * new client. Waits on the network run in real time, while the quiet and absence periods are moved
 * by a fake clock. Handlers that hang are let go in TearDown, which has to happen before the
 * server is destroyed.
 */
#include "ai/ai_chat_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_server.h"
#include "util/errors.h"
#include "util/text.h"

namespace quelo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = json::Json;

// One recorded request. The time is taken before the handler runs, so the difference between two
// entries is the gap between arrivals, with no answering time in it.
struct Seen {
  std::string path;
  std::string authorization;
  std::string body;
  Clock::time_point at;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Status and body are captured by value, because the handler runs later on a server thread, after
// the arguments are gone.
Handler Reply(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

// The content goes in as raw JSON, so a text must bring its own quotes: R"("ok")" gives the string
// ok, while null and 5 give content that is no string.
std::string ChatReply(const std::string& content_json) {
  return R"({"choices":[{"index":0,"message":{"role":"assistant","content":)" + content_json + "}}]}";
}

// A fake AI service on 127.0.0.1 that records every request; the answer
// is the handler the test sets for the path's last segment.
class AiChatClientTest : public ::testing::Test {
 protected:
  // The route is registered before Start, and both handlers may still be empty then: they are
  // looked up per request, not at registration.
  void SetUp() override {
    fake_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        // The lock covers the recording and the copy of the handler, not the answer. Held while a
        // handler hangs, it would block SeenRequests and SetChat in the test thread.
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, req.get_header_value("Authorization"), req.body, Clock::now()});
        handler = text::EndsWith(req.path, "/embeddings") ? embeddings_ : chat_;
      }
      // With no handler set the request is still recorded, so an unexpected call shows up in the
      // counts.
      if (handler) handler(req, res);
    });
    fake_.server().set_keep_alive_max_count(1);  // a quick stop at the end
    fake_.Start();
    settings_->UseHostedService = false;
    settings_->ApiKey = "test-key";
    // The surplus slashes are part of the test: the recorded path must come out as
    // /v1/chat/completions, with one separator.
    settings_->ApiBaseUrl = fake_.BaseUrl() + "/v1///";
    settings_->ChatModel = "chat-model";
    settings_->EmbeddingModel = "embed-model";
    // The key provider belongs to the class, not to one client, so a token set by an earlier test
    // would otherwise still be in force here.
    AiChatClient::SetKeyProvider(nullptr);
  }
  // Setting release_ ends the loops started by Hang. It must come before the members are
  // destroyed, since those loops run on server threads and would otherwise never return.
  void TearDown() override {
    release_ = true;
    AiChatClient::SetKeyProvider(nullptr);
  }

  // The callback hands out the fixture's own settings object, not a copy. A change to settings_ is
  // therefore seen by the next call of a client that already exists. The client must not outlive
  // the fixture, because the callback captures this.
  AiChatClient Client(AiClientLimits limits = {}) {
    return AiChatClient([this] { return std::shared_ptr<const AppSettings>(settings_); }, limits);
  }
  void SetChat(Handler h) {
    std::lock_guard lock(mu_);
    chat_ = std::move(h);
  }
  void SetEmbeddings(Handler h) {
    std::lock_guard lock(mu_);
    embeddings_ = std::move(h);
  }
  // Gives a copy, so the test can index into it while server threads go on adding entries.
  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Blocks until the test ends: a service that never answers.
  Handler Hang() {
    // The 503 is set after the release, when the test is over; during the test the client sees
    // silence and no status.
    return [this](const httplib::Request&, httplib::Response& res) {
      while (!release_) std::this_thread::sleep_for(5ms);
      res.status = 503;
    };
  }
  // Calling it again with another token stands for a new session. The provider ignores its
  // argument and gives the token for whatever it is asked.
  void UseHostedMode(const std::string& token) {
    settings_->UseHostedService = true;
    settings_->CustomServerUrl = fake_.BaseUrl() + "/hosted//";
    AiChatClient::SetKeyProvider([token](const std::string&) { return std::optional<std::string>(token); });
  }

  // Changed in place by the tests between calls, without a lock.
  std::shared_ptr<AppSettings> settings_ = std::make_shared<AppSettings>();
  // Atomic because the test thread sets it while server threads poll it.
  std::atomic<bool> release_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  Handler chat_;
  Handler embeddings_;
  testing::FakeHttpServer fake_;  // last: stopped first
};

TEST_F(AiChatClientTest, ChatSendsTheWireFormWithOneSeparatorAndReadsTheReply) {
  // The content is a JSON string that itself holds JSON. Reading the reply undoes one level of
  // escaping, and the caller gets the text {"a":1}, not a parsed object.
  SetChat(Reply(200, ChatReply(R"("{\"a\":1}")")));
  AiChatClient client = Client();
  // The byte FF is never valid in UTF-8. The client must still send a well-formed body, so the
  // check below expects the replacement character U+FFFD (bytes EF BF BD) in its place.
  const std::string reply = client.CompleteChatAsync({{"system", "Be brief."}, {"user", "Hi \xff"}}, true, {});
  EXPECT_EQ(reply, R"({"a":1})");

  const auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer test-key");
  // The ordered type keeps the keys as they arrived; with the sorting one the check of their order
  // would mean nothing.
  const json::OrderedJson body = json::OrderedJson::parse(seen[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "temperature", "messages", "response_format"}));
  EXPECT_EQ(body["model"], "chat-model");
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.2);
  EXPECT_EQ(body["messages"].dump(),
            R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Hi )"
            "\xEF\xBF\xBD"
            R"("}])");
  EXPECT_EQ(body["response_format"].dump(), R"({"type":"json_object"})");

  // Without the JSON flag the field is left out altogether, not sent as null.
  client.CompleteChatAsync({{"user", "plain"}}, false, {});
  EXPECT_FALSE(Json::parse(SeenRequests().back().body).contains("response_format"));
}

TEST_F(AiChatClientTest, ChatReplyShapesAndFailuresGiveTheProgramsOwnSentences) {
  AiChatClient client = Client();
  // A null content counts as an empty answer, not as an unreadable one; the number 5 among the
  // cases below is the unreadable kind.
  SetChat(Reply(200, ChatReply("null")));
  EXPECT_EQ(client.CompleteChatAsync({{"user", "x"}}, false, {}), "");

  // The last character takes four bytes in UTF-8 and two units in UTF-16, so the whole is 402
  // units long. The limit is counted in UTF-16 units, while the result must stay valid UTF-8.
  const std::string long_message = std::string(400, 'x') + "\xF0\x9F\x98\x80";
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // An error object fails the call even with status 200, and then the sentence names no status.
  // With an error status the server's message is added if one can be read, with its line break
  // turned into a space. A body that looks like a good chat reply does not rescue a 500, and its
  // content is not shown.
  const Case cases[] = {
      {200, R"({"choices":[]})", std::string(AiChatClient::NoChoicesText)},
      {200, R"({"nothing":1})", std::string(AiChatClient::NoChoicesText)},
      {200, R"({"object":"chat.completion"})", std::string(AiChatClient::NoChoicesText)},
      {200, ChatReply("5"), std::string(AiChatClient::UnreadableReplyText)},
      {200, "not json", std::string(AiChatClient::UnreadableReplyText)},
      // Nested far past any reply's shape: refused before it is read.
      {200, R"({"choices":[{"message":{"content":"x","extra":)" + std::string(200'000, '[') +
                std::string(200'000, ']') + "}}]}",
       std::string(AiChatClient::UnreadableReplyText)},
      {200, R"({"error":{"message":"model is loading"}})", "The AI service answered with an error: model is loading"},
      {401, R"({"error":{"message":"Incorrect API key\nprovided.","type":"invalid_request_error"}})",
       "The AI service answered with status 401: Incorrect API key provided."},
      {404, R"({"error":"model 'x' not found"})", "The AI service answered with status 404: model 'x' not found"},
      {500, ChatReply(R"("ignored")"), "The AI service answered with status 500."},
      {503, "<html>busy</html>", "The AI service answered with status 503."},
  };
  // One client serves all cases. It is in direct mode, where a 404 is not remembered, so the cases
  // after the 404 still reach the server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SetChat(Reply(c.status, c.body));
    try {
      client.CompleteChatAsync({{"user", "x"}}, false, {});
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no failure";
    } catch (const AiServiceError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.status(), c.status);
      // The detail names the status even where the sentence does not, as in the cases with 200.
      EXPECT_NE(e.detail().find(std::to_string(c.status)), std::string::npos);
    }
    // The connection test shows the same sentence.
    EXPECT_EQ(client.TestConnectionAsync({}).Message, c.message);
  }

  // A long server message is cut on a code point boundary and marked.
  SetChat(Reply(400, json::Compact(Json{{"error", {{"message", long_message}}}})));
  // This is the full sentence with its prefix, so the length limit is checked separately on
  // ServerMessage, which gives the server's part alone.
  const std::string cut = client.TestConnectionAsync({}).Message;
  EXPECT_TRUE(text::IsValidUtf8(cut));
  EXPECT_TRUE(text::EndsWith(cut, "\u2026"));
  EXPECT_LE(text::Utf16Length(AiChatClient::ServerMessage(json::Compact(Json{{"error", {{"message", long_message}}}}))),
            AiChatClient::ServerMessageMaxLength);

  // No answer at all.
  settings_->ApiBaseUrl = "http://127.0.0.1:1/v1";
  // Nothing is expected to listen on port 1, so the connection itself fails. The connection test
  // reports that as a result and does not throw.
  const ConnectionTestResult unreachable = client.TestConnectionAsync({});
  EXPECT_FALSE(unreachable.Ok);
  EXPECT_EQ(unreachable.Message, AiChatClient::UnreachableText);
}

TEST_F(AiChatClientTest, WithoutAKeyNothingIsSent) {
  // A key made of blanks counts as no key.
  settings_->ApiKey = "  ";
  AiChatClient client = Client();
  EXPECT_THROW(client.CompleteChatAsync({{"user", "x"}}, false, {}), InvalidOperationError);
  // The plain embedding call treats a missing key as "no vectors", while the required form and the
  // chat throw.
  EXPECT_FALSE(client.EmbedAsync({"x"}, {}).has_value());
  EXPECT_THROW(client.EmbedRequiredAsync({"x"}, {}), InvalidOperationError);
  const ConnectionTestResult test = client.TestConnectionAsync({});
  EXPECT_FALSE(test.Ok);
  // No request was timed, so the elapsed time stays zero.
  EXPECT_EQ(test.ElapsedMs, 0);
  EXPECT_EQ(test.Message, AiChatClient::NotConfiguredText);

  // The same client now reads hosted settings. A blank token and, further down, a provider that
  // gives none must both be refused, even though a provider is set.
  UseHostedMode("  ");
  EXPECT_FALSE(client.IsConfigured());
  EXPECT_THROW(client.CompleteChatAsync({{"user", "x"}}, false, {}), InvalidOperationError);
  AiChatClient::SetKeyProvider([](const std::string&) { return std::optional<std::string>(); });
  EXPECT_THROW(client.CompleteChatAsync({{"user", "x"}}, false, {}), InvalidOperationError);
  // Checked last, so it covers every call above in both modes.
  EXPECT_TRUE(SeenRequests().empty());
}

TEST_F(AiChatClientTest, VisionInHostedModeUsesTheServiceAddressAndTokenWithTheVisionModel) {
  SetChat(Reply(200, ChatReply(R"("a cat")")));
  UseHostedMode("session-token");
  // Address and key are decoys: hosted mode must ignore both, and a call to this address would not
  // reach the fake server. The vision model set below is used in hosted mode too.
  settings_->VisionBaseUrl = "http://127.0.0.1:9/never";
  settings_->VisionApiKey = "vision-key";
  settings_->VisionModel = "vision-model";
  AiChatClient client = Client();
  // Brace lists of pairs that start with a string become objects, so this is an array of two
  // parts, a text and an image. It must arrive unchanged as the content of the single user
  // message.
  const json::OrderedJson content = json::OrderedJson::array(
      {{{"type", "text"}, {"text", "What is this?"}},
       {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}}});

  // A token limit of 0 means no limit, like nullopt: the key list checked below has no max_tokens
  // for this call, while the second call sends 500.
  EXPECT_EQ(client.CompleteVisionAsync(content, true, 0, {}), "a cat");
  client.CompleteVisionAsync(content, false, 500, {});
  client.CompleteVisionAsync(content, false, std::nullopt, {});

  const auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/hosted" + std::string(AppSettings::ServerApiSuffix) + "/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer session-token");
  const json::OrderedJson first = json::OrderedJson::parse(seen[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "temperature", "messages", "stream", "response_format"}));
  EXPECT_EQ(first["model"], "vision-model");
  EXPECT_EQ(first["messages"][0]["role"], "user");
  EXPECT_EQ(first["messages"][0]["content"], content);
  EXPECT_EQ(first["stream"], false);
  EXPECT_EQ(Json::parse(seen[1].body)["max_tokens"], 500);
  EXPECT_FALSE(Json::parse(seen[2].body).contains("max_tokens"));
}

TEST_F(AiChatClientTest, VisionInDirectModeUsesTheVisionProfileWithFallbacks) {
  SetChat(Reply(200, ChatReply(R"("ok")")));
  // Blanks around the address and the doubled slash must both go, which leaves
  // /vision/chat/completions.
  settings_->VisionBaseUrl = " " + fake_.BaseUrl() + "/vision// ";
  settings_->VisionApiKey = "vision-key";
  AiChatClient client = Client();
  EXPECT_TRUE(client.IsVisionConfigured());
  client.CompleteVisionAsync("just text", false, std::nullopt, {});
  const auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/vision/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer vision-key");
  EXPECT_EQ(Json::parse(seen[0].body)["model"], "chat-model");  // no vision model: the chat model

  // Both keys are cleared, so neither the vision key nor the general one is left to send, and the
  // call is refused before any request.
  settings_->VisionApiKey = "";
  settings_->ApiKey = "";
  EXPECT_THROW(client.CompleteVisionAsync("x", false, std::nullopt, {}), InvalidOperationError);
}

TEST_F(AiChatClientTest, EmbeddingsGoToTheSpeechEndpointAndComeBackAsFloats) {
  // This address has no version segment and the client adds it: /speech/ becomes
  // /speech/v1/embeddings. The chat address brings its own /v1.
  settings_->SpeechBaseUrl = fake_.BaseUrl() + "/speech/";
  // The vectors differ in length on purpose. Their number must match the number of texts, but
  // their lengths need not match each other.
  SetEmbeddings(Reply(200, R"({"data":[{"embedding":[0.5,-1,3e-3]},{"embedding":[1]}]})"));
  AiChatClient client = Client();
  const auto vectors = client.EmbedAsync({"one", "two"}, {});
  ASSERT_TRUE(vectors.has_value());
  EXPECT_EQ(*vectors, (std::vector<std::vector<float>>{{0.5f, -1.0f, 0.003f}, {1.0f}}));
  const auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/speech/v1/embeddings");
  EXPECT_EQ(seen[0].authorization, "Bearer test-key");
  // Compared as text, which pins the key order and the compact form as well as the values.
  EXPECT_EQ(seen[0].body, R"({"model":"embed-model","input":["one","two"]})");

  // The speech address is still set, but in hosted mode the embeddings go to the account server
  // with the session token.
  UseHostedMode("session-token");
  ASSERT_TRUE(client.EmbedAsync({"one", "two"}, {}).has_value());
  EXPECT_EQ(SeenRequests().back().path, "/hosted" + std::string(AppSettings::ServerApiSuffix) + "/embeddings");
  EXPECT_EQ(SeenRequests().back().authorization, "Bearer session-token");

  // An empty list gives none without a request, so the count stays at two.
  EXPECT_FALSE(client.EmbedAsync({}, {}).has_value());
  EXPECT_EQ(SeenRequests().size(), 2u);

  // The number of vectors is right but one value is a string. That throws, unlike the refusals and
  // wrong counts of the next test, which give none.
  SetEmbeddings(Reply(200, R"({"data":[{"embedding":["x"]},{"embedding":[1]}]})"));
  EXPECT_THROW(client.EmbedAsync({"one", "two"}, {}), AiServiceError);  // an unreadable successful reply fails
}

TEST_F(AiChatClientTest, EmbeddingFailuresGiveNoneAfterAtMostOneRetry) {
  struct Case {
    std::string name;
    Handler handler;
    // How many requests a single EmbedAsync call may cause, the retry included.
    std::size_t requests;
    std::string console;  // the one diagnostic line after retries
  };
  // Every case sends three texts, so two vectors in a successful reply are a mismatch: the result
  // is none, and asking again is not tried.
  const std::vector<Case> cases = {
      {"503 is retried once", Reply(503, "busy"), 2, "Embedding error 503"},
      {"429 is retried once", Reply(429, "slow down"), 2, "Embedding error 429"},
      {"404 is not retried", Reply(404, "no such model"), 1, ""},
      {"400 is not retried", Reply(400, "bad"), 1, ""},
      {"3 texts, 2 vectors", Reply(200, R"({"data":[{"embedding":[1]},{"embedding":[2]}]})"), 1, ""},
  };
  AiChatClient client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record grows over all cases, so each one counts from where the last ended.
    const std::size_t before = SeenRequests().size();
    SetEmbeddings(c.handler);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(client.EmbedAsync({"a", "b", "c"}, {}).has_value());
    const std::string console = ::testing::internal::GetCapturedStdout();
    const auto seen = SeenRequests();
    ASSERT_EQ(seen.size() - before, c.requests);
    if (c.requests == 2) {
      // The client pauses before its second attempt. The bounds check that there is a real pause
      // and that it stays short.
      const auto gap = seen.back().at - seen[seen.size() - 2].at;
      EXPECT_GE(gap, 280ms);
      EXPECT_LT(gap, 1000ms);
    }
    if (c.console.empty()) {
      EXPECT_EQ(console, "");
    } else {
      EXPECT_NE(console.find(c.console), std::string::npos) << console;
      // Two failed attempts still write a single line.
      EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1);
    }
  }
  // The required form turns the missing result into an exception.
  SetEmbeddings(Reply(503, "busy"));
  EXPECT_THROW(client.EmbedRequiredAsync({"a"}, {}), InvalidOperationError);
}

TEST_F(AiChatClientTest, AnEmbeddingAttemptThatHangsIsCutAtItsLimitAndRetried) {
  SetEmbeddings(Hang());
  AiClientLimits limits;
  // The limit holds per attempt: two attempts take about 1.2 s, and with a pause of under a second
  // between them the call stays below the 3 s checked here.
  limits.embedding_attempt_timeout = 600ms;
  AiChatClient client = Client(limits);
  const auto start = Clock::now();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(client.EmbedAsync({"a"}, {}).has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_LT(Clock::now() - start, 3s);
  // The client gives up on the second attempt at its limit, which can come
  // before a slow server thread has recorded that request: wait for it.
  for (int i = 0; i < 300 && SeenRequests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(SeenRequests().size(), 2u);

  // The caller's own cancel is not swallowed.
  CancellationSource caller;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    caller.Cancel();
  });
  // A timeout gives none, but a cancel by the caller must come out as an exception. EXPECT_THROW
  // goes on after a failure, so the join below is reached; destroying a thread that was not joined
  // would end the whole program.
  EXPECT_THROW(Client().EmbedAsync({"a"}, caller.Token()), OperationCanceled);
  canceller.join();
}

TEST_F(AiChatClientTest, ConnectionTestOutcomes) {
  // The blanks and the line break around the answer are trimmed before it is shown.
  SetChat(Reply(200, ChatReply(R"("  OK \n")")));
  AiChatClient client = Client();
  ConnectionTestResult ok = client.TestConnectionAsync({});
  EXPECT_TRUE(ok.Ok);
  EXPECT_EQ(ok.Message, "OK");

  // The body is valid JSON without a message, so the sentence ends after the status.
  SetChat(Reply(401, "{}"));
  ConnectionTestResult refused = client.TestConnectionAsync({});
  EXPECT_FALSE(refused.Ok);
  EXPECT_EQ(refused.Message, "The AI service answered with status 401.");

  SetChat(Hang());
  CancellationSource caller;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    caller.Cancel();
  });
  // Here a cancel is not thrown: it comes back as a failed result that carries the exception's
  // text.
  ConnectionTestResult cancelled = client.TestConnectionAsync(caller.Token());
  canceller.join();
  EXPECT_FALSE(cancelled.Ok);
  EXPECT_EQ(cancelled.Message, OperationCanceled(CancelReason::kCancelled).what());
  // The canceller starts its 200 ms before the call begins, so the measured time may be a little
  // shorter; 150 leaves room for that.
  EXPECT_GE(cancelled.ElapsedMs, 150);
  EXPECT_LT(cancelled.ElapsedMs, 5000);
}

// Runs the real 8 s limit once (the wait of every chat a person waits for).
TEST_F(AiChatClientTest, ConnectionTestGivesUpAfterEightSeconds) {
  SetChat(Hang());
  const ConnectionTestResult result = Client().TestConnectionAsync({});
  EXPECT_FALSE(result.Ok);
  EXPECT_EQ(result.Message, AiChatClient::TimeoutText);
  // The lower bound shows that the wait ran its course, with 100 ms of slack for the timers.
  EXPECT_GE(result.ElapsedMs, 7900);
  EXPECT_LT(result.ElapsedMs, 10000);
}

TEST_F(AiChatClientTest, EachCallReadsTheCurrentSettings) {
  SetChat(Reply(200, ChatReply(R"("ok")")));
  // A shared pointer to a shared pointer: the client's callback reads the inner one at each call,
  // and the test can swap it without touching the client.
  auto current = std::make_shared<std::shared_ptr<const AppSettings>>(std::make_shared<AppSettings>(*settings_));
  std::mutex current_mu;
  AiChatClient client([&] {
    std::lock_guard lock(current_mu);
    return *current;
  });
  client.CompleteChatAsync({{"user", "x"}}, false, {});
  {
    // The settings are copied, changed and swapped in, never edited in place, so a call that still
    // holds the old object keeps a consistent view.
    auto edited = std::make_shared<AppSettings>(**current);
    edited->ChatModel = "edited-model";
    std::lock_guard lock(current_mu);
    *current = edited;
  }
  client.CompleteChatAsync({{"user", "x"}}, false, {});
  const auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Json::parse(seen[0].body)["model"], "chat-model");
  EXPECT_EQ(Json::parse(seen[1].body)["model"], "edited-model");
}

// A request's chat waits the request limit; once that ran out, the
// following ones are left out at once for a minute (no request reaches the
// service), and an answer ends that at once. The caller's own cancel is
// not the service's silence.
TEST_F(AiChatClientTest, RequestChatsWaitTheirLimitThenLeaveAHangingServiceOutForAMinute) {
  SetChat(Hang());
  // Moves only through Advance, so the quiet minute cannot run out by itself; the 300 ms limit
  // below is a real wait.
  testing::FakeClock clock(UtcTime::Now());
  AiClientLimits limits;
  limits.request_chat_timeout = 300ms;
  AiChatClient client([this] { return std::shared_ptr<const AppSettings>(settings_); }, limits, &clock);
  const std::vector<ChatMessage> ask{{"user", "Sum up my week."}};

  // The caller's cancel while the service holds the request: its own
  // reason, and the service is not left out for it. (A client of the
  // default limit, so only the cancel can end this wait.)
  {
    AiChatClient patient([this] { return std::shared_ptr<const AppSettings>(settings_); }, AiClientLimits{}, &clock);
    CancellationSource caller;
    std::thread cut([&] {
      // The cancel must arrive while the service holds the request, so the thread waits until it
      // has been recorded, for at most 2000 times 5 ms, or 10 s.
      for (int i = 0; i < 2000 && SeenRequests().empty(); ++i) std::this_thread::sleep_for(5ms);
      caller.Cancel();
    });
    try {
      patient.CompleteChatForRequestAsync(ask, false, caller.Token());
      ADD_FAILURE() << "no cancel";
    } catch (const OperationCanceled& e) {
      EXPECT_EQ(e.reason(), CancelReason::kCancelled);
    }
    cut.join();
    EXPECT_EQ(SeenRequests().size(), 1u);
    // A cancel says nothing about the service, so it must not start the quiet period.
    EXPECT_FALSE(patient.ChatIsQuiet());
  }
  EXPECT_FALSE(client.ChatIsQuiet());

  const auto start = Clock::now();
  try {
    client.CompleteChatForRequestAsync(ask, false, {});
    ADD_FAILURE() << "a hanging service answered";
  } catch (const OperationCanceled& e) {
    // The reason separates the client's own time limit from the caller's cancel, which gave
    // kCancelled above.
    EXPECT_EQ(e.reason(), CancelReason::kDeadline);
  }
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(client.ChatIsQuiet());
  const std::size_t asked = SeenRequests().size();
  // One request from the cancelled client and one from this call: a chat that ran out of time is
  // not tried again.
  EXPECT_EQ(asked, 2u);
  // Left out at once, by every request form that waits for a chat.
  EXPECT_THROW(client.CompleteChatForRequestAsync(ask, true, {}), OperationCanceled);
  // The count has not moved, so the exception above came without asking the service.
  EXPECT_EQ(SeenRequests().size(), asked);

  // After the minute the service is asked again; an answer ends the quiet.
  clock.Advance(AiChatClient::QuietPeriod + 1s);
  // The quiet ends by time alone, before any new request is made.
  EXPECT_FALSE(client.ChatIsQuiet());
  SetChat(Reply(200, ChatReply(R"("fine")")));
  EXPECT_EQ(client.CompleteChatForRequestAsync(ask, false, {}), "fine");
  EXPECT_EQ(SeenRequests().size(), asked + 1);
  // Starts the same quiet state by hand, without a timeout.
  client.MarkChatQuiet();
  EXPECT_TRUE(client.ChatIsQuiet());
  EXPECT_EQ(client.CompleteChatAsync(ask, false, {}), "fine");  // a background chat still asks, and its answer counts
  EXPECT_FALSE(client.ChatIsQuiet());
}

// An account server that offers no AI service (404) is not asked again
// for every call: chat and image calls give its 404 failure, embeddings
// none, until the session, the server or the AI settings change or the
// recheck period ends; the connection test always asks.
TEST_F(AiChatClientTest, AnAbsentHostedServiceIsRememberedUntilSomethingChanges) {
  SetChat(Reply(404, R"({"error":"not found"})"));
  SetEmbeddings(Reply(404, R"({"error":"not found"})"));
  UseHostedMode("token-1");
  testing::FakeClock clock(UtcTime::Now());
  AiChatClient client([this] { return std::shared_ptr<const AppSettings>(settings_); }, {}, &clock);
  const std::vector<ChatMessage> ask{{"user", "Title this."}};
  // The outcome looks the same whether the 404 came from the server or from memory; the request
  // counts tell the two apart.
  auto chat_fails_with_404 = [&] {
    try {
      client.CompleteChatAsync(ask, true, {});
      ADD_FAILURE() << "answered";
    } catch (const AiServiceError& e) {
      EXPECT_EQ(e.status(), 404);
    }
  };
  // Matches the end of the path, so requests are counted together even after the server address
  // changes.
  auto count = [&](std::string_view ending) {
    const auto seen = SeenRequests();
    return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return text::EndsWith(s.path, ending); });
  };

  EXPECT_TRUE(client.IsConfigured());
  chat_fails_with_404();
  EXPECT_FALSE(client.EmbedAsync({"milk"}, {}).has_value());
  EXPECT_EQ(count("/chat/completions"), 1);
  EXPECT_EQ(count("/embeddings"), 1);
  // Chat and embeddings each had their own 404 by now, and each absence is reported by its own
  // method.
  EXPECT_TRUE(client.HostedServiceAbsent());
  EXPECT_TRUE(client.HostedEmbeddingsAbsent());
  EXPECT_TRUE(client.IsConfigured());  // set up as it was: its callers give the 404's words
  EXPECT_FALSE(client.CanEmbed());
  for (int i = 0; i < 3; ++i) {
    chat_fails_with_404();
    EXPECT_FALSE(client.EmbedAsync({"milk"}, {}).has_value());
    // The failure is the service's 404, not the OperationCanceled that a quiet period gives.
    EXPECT_THROW(client.CompleteChatForRequestAsync(ask, false, {}), AiServiceError);
  }
  EXPECT_EQ(count("/chat/completions"), 1);
  EXPECT_EQ(count("/embeddings"), 1);

  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  // The changes add up and are not undone. Each starts from the absence that the calls of the
  // round before have set again.
  const std::vector<Change> changes = {
      {"another session", [&] { UseHostedMode("token-2"); }},
      {"another chat model", [&] { settings_->ChatModel = "other-model"; }},
      {"another server", [&] { settings_->CustomServerUrl = fake_.BaseUrl() + "/other"; }},
      {"the recheck period", [&] { clock.Advance(AiChatClient::AbsentServiceRecheck + 1s); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const auto chats = count("/chat/completions");
    change.apply();
    // The change alone lifts the absence, before any request is made.
    EXPECT_FALSE(client.HostedServiceAbsent());
    // The first call asks and gets a fresh 404, the second is answered from memory, so the count
    // rises by one.
    chat_fails_with_404();
    chat_fails_with_404();
    EXPECT_EQ(count("/chat/completions"), chats + 1);
  }

  // The connection test asks even now; its answer ends the absence.
  SetChat(Reply(200, ChatReply(R"("OK")")));
  // The last round of the loop left the service marked absent, so this request shows that the
  // connection test passes over the mark.
  const auto chats = count("/chat/completions");
  EXPECT_TRUE(client.TestConnectionAsync({}).Ok);
  EXPECT_EQ(count("/chat/completions"), chats + 1);
  EXPECT_FALSE(client.HostedServiceAbsent());
  EXPECT_EQ(client.CompleteChatAsync(ask, false, {}), "OK");
}

}  // namespace
}  // namespace quelo
