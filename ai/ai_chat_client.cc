/*
 * Sends chat, picture and embedding requests to an AI service, either with the user's own key and
 * address or, in hosted mode, through the account server with a session token. A call works on one
 * settings snapshot from start to finish, so a change of settings cannot mix two services in a
 * request. Chat and vision meet in PostWith; embeddings have their own path with one retry.
 * Outcomes go into a process-wide last-call value. Each client also remembers, under quiet_mu_, a
 * recent timeout and a hosted part that answered 404, and refuses some calls without sending.
 */
#include "ai/ai_chat_client.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "services/app_services.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/text.h"

namespace quelo {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kJsonReplyMode = "json_object";
constexpr std::string_view kTestRole = "user";
constexpr std::string_view kTestContent = "Reply with the word OK.";
// Exactly 16 characters, followed by the status code.
constexpr std::string_view kRetryErrorPrefix = "Embedding error ";
constexpr double kTemperature = 0.2;

// The key provider and the last outcome are shared by all clients in the process, each behind its
// own mutex. Local statics are built on first use, so they work even during static initialization.
std::mutex& ProviderLock() {
  static std::mutex lock;
  return lock;
}

AiChatClient::KeyProviderFunction& ProviderValue() {
  static AiChatClient::KeyProviderFunction provider;
  return provider;
}

std::mutex& LastCallLock() {
  static std::mutex lock;
  return lock;
}

std::optional<AiCallOutcome>& LastCallValue() {
  static std::optional<AiCallOutcome> outcome;
  return outcome;
}

// Overwrites the previous outcome; no history is kept. The default status 0 stands for a call that
// got no HTTP answer.
void RecordCall(bool answered, std::string message, long status = 0) {
  std::lock_guard lock(LastCallLock());
  LastCallValue() = AiCallOutcome{answered, std::move(message), status};
}

// A cancellation is the service's failure when its time limit struck, not
// when the caller gave up.
void RecordCancel(const OperationCanceled& e) {
  if (e.reason() == CancelReason::kDeadline) RecordCall(false, std::string(AiChatClient::TimeoutText));
}

HttpClient::Options SixtySecondClient() {
  HttpClient::Options options;
  options.timeout = std::chrono::seconds(60);
  return options;
}

// Paths are appended with their own leading part, so "host/v1//" becomes "host/v1" first.
std::string TrimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

int64_t ElapsedMs(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Profile values of one settings snapshot.
// The hosted-mode key for the account server of these settings: a session
// token goes only to the server that issued it.
std::string ApiKeyFromProvider(const AppSettings& s) {
  // KeyProvider returns a copy, so the provider runs without the lock held and a slow one does not
  // block SetKeyProvider.
  const AiChatClient::KeyProviderFunction provider = AiChatClient::KeyProvider();
  if (!provider) return {};
  const std::string server = s.ServerAddress();
  if (server.empty()) return {};
  return provider(server).value_or(std::string());
}

// Hosted mode needs a session token and ignores the user's own key; otherwise only that key
// counts.
bool Configured(const AppSettings& s) {
  return s.UseHostedService ? !text::IsBlank(ApiKeyFromProvider(s)) : !text::IsBlank(s.ApiKey);
}

std::string VisionApiKey(const AppSettings& s) { return text::IsBlank(s.VisionApiKey) ? s.ApiKey : s.VisionApiKey; }

std::string VisionBaseUrl(const AppSettings& s) {
  if (text::IsBlank(s.VisionBaseUrl)) return s.GetAiBaseUrl();
  return TrimTrailingSlashes(text::Trim(s.VisionBaseUrl));
}

std::string VisionModel(const AppSettings& s) { return text::IsBlank(s.VisionModel) ? s.ChatModel : s.VisionModel; }

// In hosted mode only the model is tested here. A missing session token shows up later, when
// PostWith finds no key.
bool VisionConfigured(const AppSettings& s) {
  if (text::IsBlank(VisionModel(s))) return false;
  return s.UseHostedService || !text::IsBlank(VisionApiKey(s));
}

HttpRequest JsonPost(std::string url, const std::string& key, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", std::string(AiChatClient::AuthorizationScheme) + " " + key},
                     {"Content-Type", "application/json; charset=utf-8"},
                     {"Accept", "application/json"}};
  request.body = std::move(body);
  return request;
}

// Sends, turning the client's cancel and time-limit kinds into
// OperationCanceled so every caller sees one cancellation type.
HttpResponse SendObserving(const HttpClient& client, const HttpRequest& request, const CancellationToken& token) {
  try {
    return client.Send(request, token);
  } catch (const HttpError& e) {
    // The kind is kept as the reason, because RecordCancel counts a deadline as a failure of the
    // service and ignores the caller's own cancellation.
    if (e.kind() == HttpErrorKind::kCancelled) throw OperationCanceled(CancelReason::kCancelled);
    if (e.kind() == HttpErrorKind::kDeadline) throw OperationCanceled(CancelReason::kDeadline);
    // A refused certificate is said as such: trying again will not help.
    if (e.kind() == HttpErrorKind::kCertificate) throw AiServiceError(e.what(), e.what());
    // No status is passed, as there was no answer. EmbedAsync depends on this: it tries again on
    // status 0 and rethrows any other.
    throw AiServiceError(std::string(AiChatClient::UnreachableText), e.what());
  }
}

// The start of an answer body for a log line.
std::string BodyExcerpt(std::string_view body) { return text::CutUtf16(text::SanitizeForDisplay(body), 200); }

// A failure status, with the server's own message when the body has one.
AiServiceError StatusFailure(const HttpResponse& response) {
  const std::string message = AiChatClient::ServerMessage(response.body);
  const std::string detail = fmt::format("status {}, body: {}", response.status, BodyExcerpt(response.body));
  if (message.empty()) return AiServiceError(fmt::format(AiChatClient::StatusText, response.status), detail, response.status);
  return AiServiceError(fmt::format(AiChatClient::StatusWithMessageText, response.status, message), detail,
                        response.status);
}

// The assistant's text of a successful chat-completions answer ("" for a
// null content); AiServiceError for any other shape.
std::string ReadChatReply(const HttpResponse& response) {
  const json::Json doc = json::ParseOrDiscarded(response.body);
  const std::string detail = fmt::format("status {}, body: {}", response.status, BodyExcerpt(response.body));
  if (doc.is_discarded() || !doc.is_object()) {
    throw AiServiceError(std::string(AiChatClient::UnreadableReplyText), detail, response.status);
  }
  const auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty()) {
    // Some services answer with a success status and an error body, so the server's message is
    // looked for before reporting that there are no choices.
    const std::string message = AiChatClient::ServerMessage(response.body);
    if (!message.empty()) {
      throw AiServiceError(fmt::format(AiChatClient::ErrorReplyText, message), detail, response.status);
    }
    throw AiServiceError(std::string(AiChatClient::NoChoicesText), detail, response.status);
  }
  const json::Json& first = (*choices)[0];
  // The type is tested before find and again before the iterator is used, so an array or string in
  // this place ends in NoChoicesText.
  const auto message = first.is_object() ? first.find("message") : first.end();
  if (!first.is_object() || message == first.end() || !message->is_object()) {
    throw AiServiceError(std::string(AiChatClient::NoChoicesText), detail, response.status);
  }
  const auto content = message->find("content");
  if (content == message->end() || content->is_null()) return {};
  if (!content->is_string()) throw AiServiceError(std::string(AiChatClient::UnreadableReplyText), detail, response.status);
  return content->get<std::string>();
}

// Too many requests and temporary server errors may pass by themselves. Other failures, such as
// 401, would only repeat, so EmbedAsync gives up on them at once.
bool IsRetryableStatus(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The status is 200 because the request itself succeeded; being non-zero, it makes EmbedAsync pass
// the error on without a retry.
AiServiceError UnreadableEmbeddings(std::string detail) {
  return AiServiceError(std::string(AiChatClient::UnreadableEmbeddingsText), std::move(detail), 200);
}

std::vector<std::vector<float>> ReadVectors(const json::Json& data) {
  std::vector<std::vector<float>> out;
  out.reserve(data.size());
  for (const json::Json& element : data) {
    const auto embedding = element.is_object() ? element.find("embedding") : element.end();
    if (!element.is_object() || embedding == element.end() || !embedding->is_array()) {
      throw UnreadableEmbeddings("an element holds no embedding list");
    }
    std::vector<float> vector(embedding->size());
    for (std::size_t i = 0; i < embedding->size(); ++i) {
      const json::Json& number = (*embedding)[i];
      if (!number.is_number()) throw UnreadableEmbeddings("an embedding holds a value that is not a number");
      const float value = static_cast<float>(number.get<double>());
      // Tested after narrowing, so a number that is finite as a double but too large for a float,
      // such as 1e39, is refused too.
      if (!std::isfinite(value)) throw UnreadableEmbeddings("an embedding holds a value that is not finite");
      vector[i] = value;
    }
    out.push_back(std::move(vector));
  }
  return out;
}

}  // namespace

// Looks for a string in this order: "error" itself, "message" inside an "error" object, then
// top-level "message" and "detail". For {"error":{"message":"x"},"detail":"y"} the result is x. A
// body that is not a JSON object, or has none of these, gives an empty string.
std::string AiChatClient::ServerMessage(std::string_view body) {
  const json::Json doc = json::ParseOrDiscarded(body);
  if (doc.is_discarded() || !doc.is_object()) return {};
  // Points into doc, so it must not outlive it; the text is copied into line below.
  const json::Json* found = nullptr;
  if (const auto error = doc.find("error"); error != doc.end()) {
    if (error->is_string()) {
      found = &*error;
    } else if (error->is_object()) {
      if (const auto message = error->find("message"); message != error->end() && message->is_string()) {
        found = &*message;
      }
    }
  }
  for (const char* name : {"message", "detail"}) {
    if (found != nullptr) break;
    if (const auto member = doc.find(name); member != doc.end() && member->is_string()) found = &*member;
  }
  if (found == nullptr) return {};
  // One line of display text: control characters and line breaks go.
  std::string line = text::SanitizeForDisplay(found->get_ref<const std::string&>());
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  line = text::Trim(line);
  if (text::Utf16Length(line) <= ServerMessageMaxLength) return line;
  // One unit is kept free for the ellipsis, so the result never exceeds ServerMessageMaxLength.
  return text::TrimEnd(text::CutUtf16(line, ServerMessageMaxLength - 1)) + "\u2026";
}

// Adds the detail, which is meant for the log, when the failure is an AiServiceError; other
// exceptions give just their message.
std::string AiChatClient::LogText(const std::exception& failure) {
  if (const auto* service = dynamic_cast<const AiServiceError*>(&failure)) {
    return fmt::format("{} ({})", service->what(), service->detail());
  }
  return failure.what();
}

AiChatClient::AiChatClient(SettingsSource settings, AiClientLimits limits, const Clock* clock)
    : settings_(settings ? std::move(settings) : PublishedSettings()),
      limits_(limits),
      clock_(clock ? clock : &Clock::System()) {}

// A source that returns null yields default settings, so callers can dereference the result
// without a test.
std::shared_ptr<const AppSettings> AiChatClient::Settings() const {
  std::shared_ptr<const AppSettings> s = settings_();
  return s ? s : std::make_shared<const AppSettings>();
}

void AiChatClient::SetKeyProvider(KeyProviderFunction provider) {
  std::lock_guard lock(ProviderLock());
  ProviderValue() = std::move(provider);
}

AiChatClient::KeyProviderFunction AiChatClient::KeyProvider() {
  std::lock_guard lock(ProviderLock());
  return ProviderValue();
}

std::optional<AiCallOutcome> AiChatClient::LastCall() {
  std::lock_guard lock(LastCallLock());
  return LastCallValue();
}

void AiChatClient::ForgetLastCall() {
  std::lock_guard lock(LastCallLock());
  LastCallValue().reset();
}

const HttpClient& AiChatClient::ChatHttp() {
  static const HttpClient client(SixtySecondClient());
  return client;
}

const HttpClient& AiChatClient::VisionHttp() {
  static const HttpClient client(SixtySecondClient());
  return client;
}

std::string AiChatClient::GetApiKey() const { return ApiKeyFromProvider(*Settings()); }
std::string AiChatClient::GetServiceBaseUrl() const { return Settings()->BaseUrl(); }
bool AiChatClient::IsConfigured() const { return Configured(*Settings()); }

bool AiChatClient::HostedServiceAbsent() const { return AbsentFor(*Settings(), HostedPart::kChat); }

bool AiChatClient::HostedEmbeddingsAbsent() const { return AbsentFor(*Settings(), HostedPart::kEmbeddings); }

// Both tests use the same snapshot; calling IsConfigured and HostedEmbeddingsAbsent in turn could
// see two different ones.
bool AiChatClient::CanEmbed() const {
  const auto settings = Settings();
  return Configured(*settings) && !AbsentFor(*settings, HostedPart::kEmbeddings);
}

// Everything that decides which hosted service answers, joined by line breaks. Signing in again
// with a new token or choosing another model changes the text, which ends a remembered absence.
// Empty means own-key mode or no session.
std::string AiChatClient::HostedIdentity(const AppSettings& settings) {
  if (!settings.UseHostedService) return {};
  const std::string key = ApiKeyFromProvider(settings);
  if (text::IsBlank(key)) return {};
  return fmt::format("{}\n{}\n{}\n{}\n{}", settings.BaseUrl(), settings.ChatModel, settings.VisionModel,
                     settings.EmbeddingModel, key);
}

// Gives the longer wait of the two parts: with 3 minutes left for chat and 7 for embeddings the
// result is 7. None means that neither part is marked absent.
std::optional<std::chrono::microseconds> AiChatClient::HostedAbsenceLeft() const {
  const auto settings = Settings();
  std::optional<std::chrono::microseconds> left;
  for (const HostedPart part : {HostedPart::kChat, HostedPart::kEmbeddings}) {
    // AbsentFor locks quiet_mu_ itself, so it has to be called before the lock below is taken.
    if (!AbsentFor(*settings, part)) continue;
    const UtcTime now = clock_->Now();
    std::lock_guard lock(quiet_mu_);
    const Absence& absence = part == HostedPart::kChat ? absent_chat_ : absent_embeddings_;
    const auto until = absence.since + AbsentServiceRecheck;
    const std::chrono::microseconds this_part(until.UnixMicros() - now.UnixMicros());
    // The absence can run out or be cleared between the test above and this reading, so a negative
    // rest is raised to zero.
    if (!left || this_part > *left) left = std::max(this_part, std::chrono::microseconds(0));
  }
  return left;
}

bool AiChatClient::AbsentFor(const AppSettings& settings, HostedPart part) const {
  if (!settings.UseHostedService) return false;
  {
    std::lock_guard lock(quiet_mu_);
    // With nothing remembered the answer is clear without asking the key provider, which keeps the
    // usual case cheap.
    if ((part == HostedPart::kChat ? absent_chat_ : absent_embeddings_).identity.empty()) return false;
  }
  // Built outside the lock because it calls the key provider, which is foreign code.
  const std::string identity = HostedIdentity(settings);
  const UtcTime now = clock_->Now();
  std::lock_guard lock(quiet_mu_);
  const Absence& absence = part == HostedPart::kChat ? absent_chat_ : absent_embeddings_;
  // The identity must still match and the time must lie from since up to, but not including, the
  // recheck. If the clock was set back before since, the absence no longer counts.
  return !identity.empty() && identity == absence.identity && now >= absence.since &&
         now < absence.since + AbsentServiceRecheck;
}

void AiChatClient::RememberAbsent(const AppSettings& settings, HostedPart part, bool absent) {
  if (!settings.UseHostedService) return;
  // A success on one part forgets both absences, so the other part may be asked again as well.
  if (!absent) {
    std::lock_guard lock(quiet_mu_);
    absent_chat_ = Absence();
    absent_embeddings_ = Absence();
    return;
  }
  std::string identity = HostedIdentity(settings);
  const UtcTime now = clock_->Now();
  std::lock_guard lock(quiet_mu_);
  Absence& absence = part == HostedPart::kChat ? absent_chat_ : absent_embeddings_;
  // Compared before the identity is overwritten, so repeated 404 answers from the same service log
  // one line, not one for each recheck.
  if (absence.identity != identity) {
    AppServices::Log("The account server offers no AI {}; it is asked again in {} minutes or when the settings or "
                     "the session change.",
                     part == HostedPart::kChat ? "chat" : "embeddings", AbsentServiceRecheck.count());
  }
  absence.identity = std::move(identity);
  absence.since = now;
}

// Carries the same text and status as a real 404, so callers handle a skipped request like an
// answered one; the detail tells the two apart in the log.
AiServiceError AiChatClient::AbsentError() {
  return AiServiceError(fmt::format(StatusText, 404), "not asked: the account server offers no AI service", 404);
}
std::string AiChatClient::GetVisionApiKey() const { return VisionApiKey(*Settings()); }
std::string AiChatClient::GetVisionBaseUrl() const { return VisionBaseUrl(*Settings()); }
std::string AiChatClient::GetVisionModel() const { return VisionModel(*Settings()); }
bool AiChatClient::IsVisionConfigured() const { return VisionConfigured(*Settings()); }

std::string AiChatClient::GetEmbeddingModel() const {
  const auto s = Settings();
  return text::IsBlank(s->EmbeddingModel) ? std::string(DefaultEmbeddingModel) : s->EmbeddingModel;
}

// Goes straight to ChatWith, past the absence and quiet checks, so a test started by hand really
// asks the service. A success then clears what was remembered.
ConnectionTestResult AiChatClient::TestConnectionAsync(const CancellationToken& token) {
  const auto settings = Settings();
  if (!Configured(*settings)) return {false, 0, std::string(NotConfiguredText)};
  const auto start = SteadyClock::now();
  const CancellationToken limited = token.WithTimeout(limits_.connection_test_timeout);
  try {
    const std::string reply =
        ChatWith(*settings, {ChatMessage{std::string(kTestRole), std::string(kTestContent)}}, false, limited);
    return {true, ElapsedMs(start), text::Trim(reply)};
  } catch (const OperationCanceled& e) {
    // The limited token also ends when the test's own time is up. If the caller's token is not
    // cancelled, the time limit was the cause.
    if (!token.IsCancelled()) return {false, ElapsedMs(start), std::string(TimeoutText)};
    return {false, ElapsedMs(start), e.what()};
  } catch (const AiServiceError& e) {
    AppServices::Log("AI connection test: {} ({})", e.what(), e.detail());
    return {false, ElapsedMs(start), e.what()};
  } catch (const InvalidOperationError& e) {
    return {false, ElapsedMs(start), e.what()};
  } catch (const std::exception& e) {
    AppServices::Log("AI connection test failed: {}: {}", FailureTypeName(e), e.what());
    return {false, ElapsedMs(start), std::string(TestFailedText)};
  }
}

std::string AiChatClient::CompleteChatAsync(const std::vector<ChatMessage>& messages, bool json_mode,
                                            const CancellationToken& token) {
  const auto settings = Settings();
  if (AbsentFor(*settings)) throw AbsentError();
  return ChatWith(*settings, messages, json_mode, token);
}

// The variant for callers that cannot wait long: it has a shorter limit of its own and, after a
// timeout, fails at once during the quiet period instead of making each request wait again.
std::string AiChatClient::CompleteChatForRequestAsync(const std::vector<ChatMessage>& messages, bool json_mode,
                                                      const CancellationToken& token) {
  token.ThrowIfCancelled();
  const auto settings = Settings();
  if (AbsentFor(*settings)) throw AbsentError();
  // Tested only when configured, so that a missing key is still reported by ChatWith as such and
  // not as a timeout.
  if (Configured(*settings) && ChatIsQuiet()) throw OperationCanceled(CancelReason::kDeadline);
  try {
    return ChatWith(*settings, messages, json_mode, token.WithTimeout(limits_.request_chat_timeout));
  } catch (const OperationCanceled&) {
    // A caller who gave up says nothing about the service, so only the other case starts the quiet
    // period.
    if (token.IsCancelled()) throw OperationCanceled(token.Reason());
    MarkChatQuiet();
    throw;
  }
}

bool AiChatClient::ChatIsQuiet() const {
  const UtcTime now = clock_->Now();
  std::lock_guard lock(quiet_mu_);
  return chat_quiet_until_ && now < *chat_quiet_until_;
}

void AiChatClient::MarkChatQuiet() {
  const UtcTime until = clock_->Now() + QuietPeriod;
  std::lock_guard lock(quiet_mu_);
  chat_quiet_until_ = until;
}

// Expects the caller to have done any absence check; it tests only the configuration, then builds
// the payload. The two empty options let PostWith take address and key from the settings.
std::string AiChatClient::ChatWith(const AppSettings& settings, const std::vector<ChatMessage>& messages,
                                   bool json_mode, const CancellationToken& token) {
  if (!Configured(settings)) throw InvalidOperationError(std::string(ChatNotConfiguredError));
  json::OrderedJson payload = json::OrderedJson::object();
  payload["model"] = settings.ChatModel;
  payload["temperature"] = kTemperature;
  json::OrderedJson list = json::OrderedJson::array();
  for (const ChatMessage& m : messages) {
    json::OrderedJson entry = json::OrderedJson::object();
    entry["role"] = m.Role;
    entry["content"] = m.Content;
    list.push_back(std::move(entry));
  }
  payload["messages"] = std::move(list);
  if (json_mode) payload["response_format"] = {{"type", kJsonReplyMode}};
  return PostWith(settings, payload, ChatHttp(), token, std::nullopt, std::nullopt);
}

std::string AiChatClient::CompleteVisionAsync(const json::OrderedJson& content, bool json_mode,
                                              std::optional<int32_t> max_tokens, const CancellationToken& token) {
  const auto settings = Settings();
  // Tested before the absence, so a missing vision setup is named even while the hosted service is
  // marked absent.
  if (!VisionConfigured(*settings)) throw InvalidOperationError(std::string(VisionNotConfiguredError));
  if (AbsentFor(*settings)) throw AbsentError();
  json::OrderedJson payload = json::OrderedJson::object();
  payload["model"] = VisionModel(*settings);
  payload["temperature"] = kTemperature;
  json::OrderedJson message = json::OrderedJson::object();
  message["role"] = "user";
  message["content"] = content;
  payload["messages"] = json::OrderedJson::array({std::move(message)});
  payload["stream"] = false;
  if (json_mode) payload["response_format"] = {{"type", kJsonReplyMode}};
  // A missing, zero or negative limit is left out, and the service applies its own.
  if (max_tokens && *max_tokens >= 1) payload["max_tokens"] = *max_tokens;
  // The vision address and key count only in own-key mode; in hosted mode PostWith replaces both
  // with the server's.
  return PostWith(*settings, payload, VisionHttp(), token, VisionBaseUrl(*settings), VisionApiKey(*settings));
}

std::string AiChatClient::PostChatCompletionAsync(const json::OrderedJson& payload, const HttpClient& client,
                                                  const CancellationToken& token, std::optional<std::string> base_url,
                                                  std::optional<std::string> api_key) {
  const auto settings = Settings();
  if (AbsentFor(*settings)) throw AbsentError();
  return PostWith(*settings, payload, client, token, std::move(base_url), std::move(api_key));
}

// The common end of chat and vision calls. Configuration errors are thrown before the try block
// and are not recorded as a call, since nothing was sent.
std::string AiChatClient::PostWith(const AppSettings& settings, const json::OrderedJson& payload,
                                   const HttpClient& client, const CancellationToken& token,
                                   std::optional<std::string> base_url, std::optional<std::string> api_key) {
  std::string base;
  std::string key;
  if (settings.UseHostedService) {
    base = settings.BaseUrl();
    key = ApiKeyFromProvider(settings);
    // The session can end after the caller's configuration check, so the key is tested again here.
    if (key.empty()) throw InvalidOperationError(std::string(NoSessionTokenError));
  } else {
    base = base_url ? std::move(*base_url) : settings.GetAiBaseUrl();
    key = api_key ? std::move(*api_key) : settings.ApiKey;
  }
  const HttpRequest request =
      JsonPost(TrimTrailingSlashes(std::move(base)) + std::string(ChatCompletionsPath), key, json::Compact(payload));
  try {
    const HttpResponse response = SendObserving(client, request, token);
    // Must come before the throw below, or the 404 would never be remembered. RememberAbsent
    // ignores it in own-key mode.
    if (response.status == 404) RememberAbsent(settings, HostedPart::kChat, true);
    if (!response.IsSuccess()) throw StatusFailure(response);
    // Any success status proves the service exists, even if ReadChatReply then rejects the body.
    RememberAbsent(settings, HostedPart::kChat, false);
    std::string reply = ReadChatReply(response);
    RecordCall(true, {});
    {
      std::lock_guard lock(quiet_mu_);
      chat_quiet_until_.reset();  // the service answers again
    }
    return reply;
  } catch (const AiServiceError& e) {
    RecordCall(false, e.what(), e.status());
    throw;
  } catch (const OperationCanceled& e) {
    RecordCancel(e);
    throw;
  }
}

// Returns one vector for each text, or none when embeddings are not available now: not configured,
// no texts, marked absent, refused, or both attempts failed. It throws on the caller's
// cancellation and on a successful answer that cannot be read.
std::optional<std::vector<std::vector<float>>> AiChatClient::EmbedAsync(const std::vector<std::string>& texts,
                                                                        const CancellationToken& token) {
  const auto settings = Settings();
  // Configured: in hosted mode that includes a session token.
  if (!Configured(*settings) || texts.empty() || AbsentFor(*settings, HostedPart::kEmbeddings)) return std::nullopt;

  json::OrderedJson body = json::OrderedJson::object();
  body["model"] = settings->EmbeddingModel;
  body["input"] = texts;
  const std::string body_text = json::Compact(body);

  std::optional<std::string> last_error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (token.IsCancelled()) throw OperationCanceled(token.Reason());
    // Each attempt gets a fresh time limit, so a slow first one does not shorten the second.
    const CancellationToken limited = token.WithTimeout(limits_.embedding_attempt_timeout);
    const bool hosted = settings->UseHostedService;
    const std::string base = hosted ? settings->BaseUrl() : settings->GetSpeechBaseUrl();
    // Read again for every attempt, because the session can end or its token change during the
    // retry delay.
    const std::string key = hosted ? ApiKeyFromProvider(*settings) : settings->GetSpeechApiKey();
    if (hosted && key.empty()) return std::nullopt;  // signed out meanwhile
    const HttpRequest request = JsonPost(TrimTrailingSlashes(base) + std::string(EmbeddingsPath), key, body_text);
    try {
      const HttpResponse response = SendObserving(ChatHttp(), request, limited);
      // StatusFailure is used only for its text here; nothing is thrown, so a retryable status can
      // still lead to a second attempt.
      if (response.status != 200) RecordCall(false, StatusFailure(response).what(), response.status);
      if (response.status == 404) {
        if (hosted) RememberAbsent(*settings, HostedPart::kEmbeddings, true);
        return std::nullopt;
      }
      if (IsRetryableStatus(response.status)) {
        last_error = std::string(kRetryErrorPrefix) + std::to_string(response.status);
      } else if (response.status != 200) {
        return std::nullopt;
      } else {
        const json::Json doc = json::ParseOrDiscarded(response.body);
        const auto data = doc.is_object() ? doc.find("data") : doc.end();
        if (!doc.is_object() || data == doc.end() || !data->is_array()) {
          throw UnreadableEmbeddings(fmt::format("no data list, body: {}", BodyExcerpt(response.body)));
        }
        // Callers match vectors to texts by position, so an answer with a different count is of no
        // use: 3 texts and 2 vectors give none.
        if (data->size() != texts.size()) return std::nullopt;
        auto vectors = ReadVectors(*data);
        RecordCall(true, {});
        RememberAbsent(*settings, HostedPart::kEmbeddings, false);
        return vectors;
      }
    } catch (const OperationCanceled& e) {
      // The caller's cancellation goes out at once; otherwise the attempt timed out and the loop
      // goes on.
      if (token.IsCancelled()) throw OperationCanceled(token.Reason());
      RecordCall(false, std::string(TimeoutText));
      last_error = e.what();  // this attempt's own time limit
    } catch (const AiServiceError& e) {
      RecordCall(false, e.what(), e.status());
      if (e.status() != 0) throw;  // an unreadable successful reply
      last_error = e.detail();     // no answer
    }
    // Waits only between the two attempts, not after the last. A true result means that the token
    // was cancelled during the wait.
    if (attempt == 0 && token.WaitFor(limits_.embedding_retry_delay)) throw OperationCanceled(token.Reason());
  }
  // Reached only after both attempts failed in a retryable way; the line shows the last cause.
  if (last_error) {
    ConsoleLine("Embedding request failed: {}\n", *last_error);
  }
  return std::nullopt;
}

// Turns every "none" of EmbedAsync into one error, including the one for an empty list, so callers
// should not pass an empty list.
std::vector<std::vector<float>> AiChatClient::EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                                 const CancellationToken& token) {
  auto vectors = EmbedAsync(texts, token);
  if (!vectors) throw InvalidOperationError(std::string(NoVectorsError));
  return std::move(*vectors);
}

}  // namespace quelo
