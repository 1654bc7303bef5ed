/*
 * Sends chat, vision and embedding requests over HTTP with JSON bodies and reads the useful part
 * out of the replies. A request takes one settings snapshot at its start and hands it down, so its
 * configuration check, model, address and key all come from the same state. In hosted mode the key
 * comes from a process-wide provider, which must be installed before hosted calls can go out. Chat
 * and vision calls meet in PostWith and report failure by throwing, whereas EmbedAsync tries twice
 * and answers most failures with no value.
 */
#include "engine/ai_chat_client.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "util/console.h"
#include "util/errors.h"
#include "util/text.h"

namespace quelo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kJsonReplyMode = "json_object";
constexpr std::string_view kTestRole = "user";
constexpr std::string_view kTestContent = "Reply with the word OK.";
// Exactly 16 characters, followed by the status code.
constexpr std::string_view kRetryErrorPrefix = "Embedding error ";
// Shared by the chat and the vision payload. A payload handed to PostChatCompletionAsync goes out
// as its caller built it.
constexpr double kTemperature = 0.2;

// A function-local static is built on first use, so the lock is ready even when another file's
// static initialiser installs a provider.
std::mutex& ProviderLock() {
  static std::mutex lock;
  return lock;
}

// Hands out a reference to the shared function object, so callers must hold ProviderLock for as
// long as they use it.
AiChatClient::KeyProviderFunction& ProviderValue() {
  static AiChatClient::KeyProviderFunction provider;
  return provider;
}

HttpClient::Options SixtySecondClient() {
  HttpClient::Options options;
  options.timeout = std::chrono::seconds(60);
  return options;
}

std::string TrimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The steady clock does not jump when the system time is set. The cast drops fractions: 1.9 ms
// counts as 1.
int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Profile values of one settings snapshot.
std::string ApiKeyFromProvider() {
  // The provider is copied under the lock and called outside it, so a slow provider blocks nobody
  // and one that calls SetKeyProvider does not deadlock. No provider and a provider without a key
  // both read as an empty key.
  const AiChatClient::KeyProviderFunction provider = AiChatClient::KeyProvider();
  if (!provider) return {};
  return provider().value_or(std::string());
}

// In hosted mode the user's own ApiKey is not looked at, and a key of spaces alone counts as
// missing.
bool Configured(const AppSettings& s) {
  return s.UseHostedService ? !text::IsBlank(ApiKeyFromProvider()) : !text::IsBlank(s.ApiKey);
}

// Vision key, address and model each fall back on their own, so a separate vision model can run
// with the general key.
std::string VisionApiKey(const AppSettings& s) { return text::IsBlank(s.VisionApiKey) ? s.ApiKey : s.VisionApiKey; }

std::string VisionBaseUrl(const AppSettings& s) {
  if (text::IsBlank(s.VisionBaseUrl)) return s.GetAiBaseUrl();
  return TrimTrailingSlashes(text::Trim(s.VisionBaseUrl));
}

std::string VisionModel(const AppSettings& s) { return text::IsBlank(s.VisionModel) ? s.ChatModel : s.VisionModel; }

// A model is needed in both modes. A missing session token is not noticed here in hosted mode; it
// surfaces in PostWith as NoSessionTokenError.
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
HttpResponse SendObserving(const HttpClient& client, const HttpRequest& request, const CancellationToken& token,
                           bool checked) {
  try {
    // PostWith asks for the checked send and looks at no status itself; EmbedAsync takes the plain
    // one because it decides by status what to retry.
    return checked ? client.SendChecked(request, token) : client.Send(request, token);
  } catch (const HttpError& e) {
    if (e.kind() == HttpErrorKind::kCancelled) throw OperationCanceled(CancelReason::kCancelled);
    if (e.kind() == HttpErrorKind::kDeadline) throw OperationCanceled(CancelReason::kDeadline);
    throw;
  }
}

// Statuses that may pass by themselves. Others, such as 400 or 501, make EmbedAsync give up
// without a second attempt.
bool IsRetryableStatus(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The vectors keep the order of the reply's list. One bad element rejects the whole reply, since a
// skipped one would shift the later vectors onto the wrong texts.
std::vector<std::vector<float>> ReadVectors(const json::Json& data) {
  std::vector<std::vector<float>> out;
  out.reserve(data.size());
  for (const json::Json& element : data) {
    const json::Json& embedding = element.at("embedding");
    if (!embedding.is_array()) throw std::runtime_error("The embedding reply holds an embedding that is not a list.");
    std::vector<float> vector(embedding.size());
    for (std::size_t i = 0; i < embedding.size(); ++i) {
      const float value = static_cast<float>(embedding[i].get<double>());
      // Tested after narrowing: 1e39 is finite as a double but lies beyond the range of a float.
      if (!std::isfinite(value)) throw std::runtime_error("The embedding reply holds a value that is not a finite number.");
      vector[i] = value;
    }
    out.push_back(std::move(vector));
  }
  return out;
}

}  // namespace

AiChatClient::AiChatClient(SettingsSource settings, AiClientLimits limits)
    : settings_(settings ? std::move(settings) : PublishedSettings()), limits_(limits) {}

// Never returns null, so callers dereference without a check. They keep the pointer for the whole
// request, which keeps the snapshot alive when the settings are replaced meanwhile.
std::shared_ptr<const AppSettings> AiChatClient::Settings() const {
  std::shared_ptr<const AppSettings> s = settings_();
  return s ? s : std::make_shared<const AppSettings>();
}

// Affects every client in the process. An empty function removes the provider, after which hosted
// mode counts as not configured. A call that has already copied the old provider may still run it.
void AiChatClient::SetKeyProvider(KeyProviderFunction provider) {
  std::lock_guard lock(ProviderLock());
  ProviderValue() = std::move(provider);
}

AiChatClient::KeyProviderFunction AiChatClient::KeyProvider() {
  std::lock_guard lock(ProviderLock());
  return ProviderValue();
}

// One client shared by all instances, built on first use. Embedding requests go through it too.
const HttpClient& AiChatClient::ChatHttp() {
  static const HttpClient client(SixtySecondClient());
  return client;
}

const HttpClient& AiChatClient::VisionHttp() {
  static const HttpClient client(SixtySecondClient());
  return client;
}

// Each of these getters takes its own snapshot, so two calls in a row may answer from different
// settings. Requests use the free functions on one snapshot instead.
std::string AiChatClient::GetApiKey() const { return ApiKeyFromProvider(); }
std::string AiChatClient::GetServiceBaseUrl() const { return Settings()->BaseUrl(); }
bool AiChatClient::IsConfigured() const { return Configured(*Settings()); }
std::string AiChatClient::GetVisionApiKey() const { return VisionApiKey(*Settings()); }
std::string AiChatClient::GetVisionBaseUrl() const { return VisionBaseUrl(*Settings()); }
std::string AiChatClient::GetVisionModel() const { return VisionModel(*Settings()); }
bool AiChatClient::IsVisionConfigured() const { return VisionConfigured(*Settings()); }

std::string AiChatClient::GetEmbeddingModel() const {
  const auto s = Settings();
  return text::IsBlank(s->EmbeddingModel) ? std::string(DefaultEmbeddingModel) : s->EmbeddingModel;
}

// Sends one ordinary chat request, so it exercises the same address, key and model as real use.
// Failures of the exchange come back as a result with a text, and an empty reply still counts as
// success.
ConnectionTestResult AiChatClient::TestConnectionAsync(const CancellationToken& token) {
  const auto settings = Settings();
  if (!Configured(*settings)) return {false, 0, std::string(NotConfiguredText)};
  const auto start = Clock::now();
  // Derived from the caller's token, so either the caller's cancel or the time limit ends the
  // request.
  const CancellationToken limited = token.WithTimeout(limits_.connection_test_timeout);
  try {
    const std::string reply =
        ChatWith(*settings, {ChatMessage{std::string(kTestRole), std::string(kTestContent)}}, false, limited);
    return {true, ElapsedMs(start), text::Trim(reply)};
  } catch (const OperationCanceled& e) {
    // Both causes arrive as OperationCanceled; if the caller's token is not cancelled, it was the
    // time limit.
    if (!token.IsCancelled()) return {false, ElapsedMs(start), std::string(TimeoutText)};
    return {false, ElapsedMs(start), e.what()};
  } catch (const std::exception& e) {
    return {false, ElapsedMs(start), e.what()};
  }
}

std::string AiChatClient::CompleteChatAsync(const std::vector<ChatMessage>& messages, bool json_mode,
                                            const CancellationToken& token) {
  return ChatWith(*Settings(), messages, json_mode, token);
}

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
  // The inner braces form a pair that starts with a string, so the JSON library builds an object:
  // {"type":"json_object"}.
  if (json_mode) payload["response_format"] = {{"type", kJsonReplyMode}};
  return PostWith(settings, payload, ChatHttp(), token, std::nullopt, std::nullopt);
}

std::string AiChatClient::CompleteVisionAsync(const json::OrderedJson& content, bool json_mode,
                                              std::optional<int32_t> max_tokens, const CancellationToken& token) {
  const auto settings = Settings();
  if (!VisionConfigured(*settings)) throw InvalidOperationError(std::string(VisionNotConfiguredError));
  json::OrderedJson payload = json::OrderedJson::object();
  payload["model"] = VisionModel(*settings);
  payload["temperature"] = kTemperature;
  json::OrderedJson message = json::OrderedJson::object();
  message["role"] = "user";
  message["content"] = content;
  // The explicit array call keeps a single message inside a list, as the messages field requires.
  payload["messages"] = json::OrderedJson::array({std::move(message)});
  payload["stream"] = false;
  if (json_mode) payload["response_format"] = {{"type", kJsonReplyMode}};
  // A missing value or one below 1 leaves the field out, so the service's own limit applies; 500
  // is sent as 500.
  if (max_tokens && *max_tokens >= 1) payload["max_tokens"] = *max_tokens;
  return PostWith(*settings, payload, VisionHttp(), token, VisionBaseUrl(*settings), VisionApiKey(*settings));
}

std::string AiChatClient::PostChatCompletionAsync(const json::OrderedJson& payload, const HttpClient& client,
                                                  const CancellationToken& token, std::optional<std::string> base_url,
                                                  std::optional<std::string> api_key) {
  return PostWith(*Settings(), payload, client, token, std::move(base_url), std::move(api_key));
}

// In hosted mode base_url and api_key are ignored. Otherwise a given value wins over the general
// setting even when it is empty; only nullopt selects the setting.
std::string AiChatClient::PostWith(const AppSettings& settings, const json::OrderedJson& payload,
                                   const HttpClient& client, const CancellationToken& token,
                                   std::optional<std::string> base_url, std::optional<std::string> api_key) {
  std::string base;
  std::string key;
  if (settings.UseHostedService) {
    base = settings.BaseUrl();
    key = ApiKeyFromProvider();
    if (key.empty()) throw InvalidOperationError(std::string(NoSessionTokenError));
  } else {
    base = base_url ? std::move(*base_url) : settings.GetAiBaseUrl();
    key = api_key ? std::move(*api_key) : settings.ApiKey;
  }
  const HttpRequest request =
      JsonPost(TrimTrailingSlashes(std::move(base)) + std::string(ChatCompletionsPath), key, json::Compact(payload));
  const HttpResponse response = SendObserving(client, request, token, /*checked=*/true);
  const json::Json doc = json::Json::parse(response.body);
  // Each at() throws when its part is missing, for instance on an empty choices list. A null
  // content gives an empty string, while content of another type throws.
  const json::Json& content = doc.at("choices").at(0).at("message").at("content");
  if (content.is_null()) return {};
  return content.get<std::string>();
}

std::optional<std::vector<std::vector<float>>> AiChatClient::EmbedAsync(const std::vector<std::string>& texts,
                                                                        const CancellationToken& token) {
  const auto settings = Settings();
  // Configured: in hosted mode that includes a session token.
  if (!Configured(*settings) || texts.empty()) return std::nullopt;

  json::OrderedJson body = json::OrderedJson::object();
  body["model"] = settings->EmbeddingModel;
  body["input"] = texts;
  // Serialised once, so both attempts send identical text.
  const std::string body_text = json::Compact(body);

  std::optional<std::string> last_error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (token.IsCancelled()) throw OperationCanceled(token.Reason());
    // Each attempt gets its full time; a limit set before the loop would leave the second only the
    // remainder.
    const CancellationToken limited = token.WithTimeout(limits_.embedding_attempt_timeout);
    const bool hosted = settings->UseHostedService;
    const std::string base = hosted ? settings->BaseUrl() : settings->GetSpeechBaseUrl();
    // The hosted key is asked for again on each attempt, so a token renewed during the pause is
    // used.
    const std::string key = hosted ? ApiKeyFromProvider() : settings->GetSpeechApiKey();
    const HttpRequest request = JsonPost(TrimTrailingSlashes(base) + std::string(EmbeddingsPath), key, body_text);
    try {
      const HttpResponse response = SendObserving(ChatHttp(), request, limited, /*checked=*/false);
      if (response.status == 404) return std::nullopt;
      if (IsRetryableStatus(response.status)) {
        last_error = std::string(kRetryErrorPrefix) + std::to_string(response.status);
      } else if (response.status != 200) {
        return std::nullopt;
      } else {
        const json::Json doc = json::Json::parse(response.body);
        const json::Json& data = doc.at("data");
        if (!data.is_array()) throw std::runtime_error("The embedding reply has no data list.");
        // Without one vector per text the results cannot be matched to their texts, so none are
        // returned.
        if (data.size() != texts.size()) return std::nullopt;
        return ReadVectors(data);
      }
    } catch (const OperationCanceled& e) {
      // The caller's token is asked, not the limited one: its cancel leaves the function, an
      // expired attempt goes on to the retry.
      if (token.IsCancelled()) throw OperationCanceled(token.Reason());
      last_error = e.what();  // this attempt's own time limit
    } catch (const HttpError& e) {
      // Only transport failures are retried. Other kinds, like malformed replies, leave the
      // function as exceptions.
      if (e.kind() != HttpErrorKind::kTransport) throw;
      last_error = e.what();
    }
    // The pause comes only between the two attempts, and a cancel during it ends the call at once.
    if (attempt == 0 && token.WaitFor(limits_.embedding_retry_delay)) throw OperationCanceled(token.Reason());
  }
  if (last_error) {
    // Reached after both attempts failed; the text is the second one's, which has replaced the
    // first.
    ConsoleLine("Embedding request failed: {}\n", *last_error);
  }
  return std::nullopt;
}

std::vector<std::vector<float>> AiChatClient::EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                                 const CancellationToken& token) {
  auto vectors = EmbedAsync(texts, token);
  if (!vectors) throw InvalidOperationError(std::string(NoVectorsError));
  return std::move(*vectors);
}

}  // namespace quelo
