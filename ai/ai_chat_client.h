#pragma once
// AiChatClient: the system's only client of the remote AI service. Chat
// completion (role/content messages in, one text out), image
// understanding (one user message whose content the caller builds), text
// embeddings (texts in, one float vector per text out) and a connection
// test, in the usual chat-completions and embeddings wire forms.
//
// The mode is chosen by the settings at every call: hosted mode sends every
// request to the account server in use (AppSettings::BaseUrl) with the
// session token that server issued (from KeyProvider); direct mode sends to the
// configured AI endpoints with the configured keys. The client reads the
// current settings snapshot at each call, so an edit takes effect at the
// next request. Functions named "...Async" block the calling thread and
// observe the caller's CancellationToken; a cancellation or time limit
// surfaces as OperationCanceled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "services/app_settings.h"
#include "store/image_format.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/http_client.h"
#include "util/json.h"

namespace quelo {

// One chat message: role as the wire form names it (system, user,
// assistant) and its text.
struct ChatMessage {
  std::string Role;
  std::string Content;

  bool operator==(const ChatMessage&) const = default;
};

// A failure of the AI service told in the program's own words: what() is a
// sentence the user may see (with the server's own message, cleaned and
// cut, when its answer carried one); detail() keeps the underlying cause
// for the log. Status is the HTTP status, or 0 when there was no answer.
class AiServiceError : public std::runtime_error {
 public:
  AiServiceError(const std::string& message, std::string detail, long status = 0)
      : std::runtime_error(message), detail_(std::move(detail)), status_(status) {}
  const std::string& detail() const { return detail_; }
  long status() const { return status_; }

 private:
  std::string detail_;
  long status_;
};

// Outcome of AiChatClient::TestConnectionAsync.
struct ConnectionTestResult {
  bool Ok = false;
  int64_t ElapsedMs = 0;
  std::string Message;
};

// What the AI service did at a call: answered with a usable reply, or not
// (Message: the sentence the user may see).
struct AiCallOutcome {
  bool Answered = false;
  std::string Message;
  long Status = 0;  // the HTTP status of an answer that was not usable; 0 for none
};

// Turns texts into vectors, one per text in input order; throws when no
// vectors can be had. The vector index asks through this, so tests and
// benchmarks can embed without a service.
class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  virtual std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                             const CancellationToken& token) = 0;
};

// Time limits of AiChatClient; tests shorten them.
struct AiClientLimits {
  // One embedding attempt: request, reply and parsing.
  std::chrono::milliseconds embedding_attempt_timeout{4000};
  // The wait between the two embedding attempts.
  std::chrono::milliseconds embedding_retry_delay{300};
  // The connection test waits as long as any chat a person waits for.
  std::chrono::milliseconds connection_test_timeout{8000};
  // How long a chat that a person waits for (a route's request) may wait
  // for the answer.
  std::chrono::milliseconds request_chat_timeout{8000};
};

class AiChatClient : public TextEmbedder {
 public:
  // Returns the session token for hosted mode when the account server at
  // server_address (AppSettings::ServerAddress) issued it, or none.
  using KeyProviderFunction = std::function<std::optional<std::string>(const std::string& server_address)>;

  using Limits = AiClientLimits;

  static constexpr std::string_view ChatCompletionsPath = "/chat/completions";
  static constexpr std::string_view EmbeddingsPath = "/embeddings";
  static constexpr std::string_view AuthorizationScheme = "Bearer";
  static constexpr std::string_view DefaultEmbeddingModel = "text-embedding-3-small";
  static constexpr std::string_view NotConfiguredText = "The AI service is not configured.";
  static constexpr std::string_view TimeoutText = "The AI service did not answer in time.";
  static constexpr std::string_view ChatNotConfiguredError = "No AI key is configured for chat requests.";
  static constexpr std::string_view VisionNotConfiguredError = "No AI model or key is configured for image requests.";
  static constexpr std::string_view NoSessionTokenError = "Hosted AI requests need a signed-in account.";
  static constexpr std::string_view NoVectorsError = "The AI service returned no embeddings.";
  // The sentences of AiServiceError.
  static constexpr std::string_view UnreachableText = "The AI service could not be reached.";
  static constexpr std::string_view StatusText = "The AI service answered with status {}.";
  static constexpr std::string_view StatusWithMessageText = "The AI service answered with status {}: {}";
  static constexpr std::string_view ErrorReplyText = "The AI service answered with an error: {}";
  static constexpr std::string_view UnreadableReplyText = "The AI service's answer could not be read.";
  static constexpr std::string_view NoChoicesText = "The AI service's answer holds no reply.";
  static constexpr std::string_view UnreadableEmbeddingsText = "The AI service's embeddings could not be read.";
  static constexpr std::string_view TestFailedText = "The AI service test failed; the log has the details.";
  // Most UTF-16 units of a server's own message that a sentence quotes.
  static constexpr std::size_t ServerMessageMaxLength = 300;

  // The server's own message in an answer body (error.message, or an
  // error text), cleaned of control characters and cut on a code point
  // boundary; empty when the body holds none.
  static std::string ServerMessage(std::string_view body);
  // A failure for a log line: its text, and for an AiServiceError also its
  // detail.
  static std::string LogText(const std::exception& failure);

  // After a chat that a person waited for ran out of time, the following
  // ones are left out for this long instead of waiting again.
  static constexpr std::chrono::minutes QuietPeriod{1};

  explicit AiChatClient(SettingsSource settings = PublishedSettings(), AiClientLimits limits = AiClientLimits(),
                        const Clock* clock = &Clock::System());
  ~AiChatClient() override = default;

  // The settings snapshot the next call would use.
  std::shared_ptr<const AppSettings> Settings() const;

  // The hosted-mode key: set once by start-up (to AccountService::TokenFor), read
  // on every hosted request. Guarded; any thread may set or read it.
  static void SetKeyProvider(KeyProviderFunction provider);
  static KeyProviderFunction KeyProvider();

  // The outcome of the last chat, image or embedding call of this process
  // (any client), none before the first. A call cancelled by its caller
  // leaves it as it was. Guarded; any thread.
  static std::optional<AiCallOutcome> LastCall();
  static void ForgetLastCall();

  // The shared HTTP clients (60 s overall limit each): chat, the connection
  // test and embeddings use ChatHttp; image requests VisionHttp.
  static const HttpClient& ChatHttp();
  static const HttpClient& VisionHttp();

  // Profile values; never throw.
  std::string GetApiKey() const;
  std::string GetServiceBaseUrl() const;
  bool IsConfigured() const;
  // In hosted mode, the account server answered "not found" for the AI
  // service with these settings and this session within
  // AbsentServiceRecheck: chat, image and embedding calls are not made
  // (chat and image calls throw the 404's AiServiceError, embeddings give
  // none) until the server address, the session or the settings' AI
  // values change, the period ends, or the connection test (which always
  // asks) gets an answer. Any thread.
  bool HostedServiceAbsent() const;
  // The same for the embeddings alone (EmbedAsync gives none without a
  // call).
  bool HostedEmbeddingsAbsent() const;
  // How long from now the remembered absence (of chat or embeddings, the
  // later) still holds; none when none is remembered for these settings.
  std::optional<std::chrono::microseconds> HostedAbsenceLeft() const;
  // Whether an embedding call would be made now (configured, and the
  // embeddings not known to be absent).
  bool CanEmbed() const;
  static constexpr std::chrono::minutes AbsentServiceRecheck{5};
  std::string GetVisionApiKey() const;
  std::string GetVisionBaseUrl() const;
  std::string GetVisionModel() const;
  bool IsVisionConfigured() const;
  std::string GetEmbeddingModel() const;

  // Never throws: (false, 0, NotConfiguredText) without a key; after 8 s
  // without an answer (false, ms, TimeoutText); the caller's cancel and
  // the service's failures give their own sentences, anything else
  // TestFailedText (the log has the cause).
  ConnectionTestResult TestConnectionAsync(const CancellationToken& token);

  // The reply's text ("" when the reply's content is null). Throws
  // InvalidOperationError when not configured, OperationCanceled, and
  // AiServiceError for no answer, a failure status and a reply of another
  // shape.
  std::string CompleteChatAsync(const std::vector<ChatMessage>& messages, bool json_mode,
                                const CancellationToken& token);

  // CompleteChatAsync for a request that a person waits on: bounded by
  // request_chat_timeout, and left out at once (OperationCanceled with
  // CancelReason::kDeadline, as a time limit) while the chat service is
  // quiet. Running out of time starts a quiet period; any chat answer ends
  // it. The caller's own cancel is OperationCanceled with its reason.
  std::string CompleteChatForRequestAsync(const std::vector<ChatMessage>& messages, bool json_mode,
                                          const CancellationToken& token);
  // Whether chat requests are left out now (a chat that a person waited
  // for ran out of time within QuietPeriod). Any thread.
  bool ChatIsQuiet() const;
  // A chat that a person waited for ran out of time (also the recall
  // engine's): starts a quiet period.
  void MarkChatQuiet();
  // How long CompleteChatForRequestAsync waits.
  std::chrono::milliseconds RequestChatTimeout() const { return limits_.request_chat_timeout; }

  // One user message whose content is `content` unchanged (for example a
  // list of a text part and an image part). max_tokens below 1 sends none.
  std::string CompleteVisionAsync(const json::OrderedJson& content, bool json_mode, std::optional<int32_t> max_tokens,
                                  const CancellationToken& token);

  // The shared sender of chat and image requests. In hosted mode base_url
  // and api_key are ignored.
  std::string PostChatCompletionAsync(const json::OrderedJson& payload, const HttpClient& client,
                                      const CancellationToken& token, std::optional<std::string> base_url = {},
                                      std::optional<std::string> api_key = {});

  // One vector per text, or none for every expected failure (not
  // configured, no texts, service errors after one retry, a count
  // mismatch). Throws only OperationCanceled for the caller's cancel and
  // AiServiceError for an unreadable successful reply.
  std::optional<std::vector<std::vector<float>>> EmbedAsync(const std::vector<std::string>& texts,
                                                            const CancellationToken& token);

  // EmbedAsync, with InvalidOperationError where it gives none.
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken& token) override;

 private:
  std::string ChatWith(const AppSettings& settings, const std::vector<ChatMessage>& messages, bool json_mode,
                       const CancellationToken& token);
  std::string PostWith(const AppSettings& settings, const json::OrderedJson& payload, const HttpClient& client,
                       const CancellationToken& token, std::optional<std::string> base_url,
                       std::optional<std::string> api_key);

  SettingsSource settings_;
  Limits limits_;
  // What identifies the hosted service of these settings (base URL,
  // models and session token); empty outside hosted mode or without a
  // token.
  static std::string HostedIdentity(const AppSettings& settings);
  enum class HostedPart { kChat, kEmbeddings };
  bool AbsentFor(const AppSettings& settings, HostedPart part = HostedPart::kChat) const;
  // absent false forgets both parts (the service answered).
  void RememberAbsent(const AppSettings& settings, HostedPart part, bool absent);
  // The remembered answer as an error, for calls not made.
  static AiServiceError AbsentError();

  const Clock* clock_;
  mutable std::mutex quiet_mu_;
  std::optional<UtcTime> chat_quiet_until_;  // under quiet_mu_
  // The hosted service found absent: its identity, and when (under
  // quiet_mu_). Kept in memory only.
  struct Absence {
    std::string identity;
    UtcTime since{};
  };
  Absence absent_chat_, absent_embeddings_;
};

}  // namespace quelo
