#pragma once
// The speech service's WebSocket protocol as both speech clients speak it:
// the member names and fixed values, the start and finish messages, the
// reading of service events, the two error kinds, where a connection goes
// (address and credential by the settings) and the time limits.
//
// Thread-safety: pure functions and constants.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/websocket_client.h"
#include "store/app_settings.h"
#include "util/json.h"

namespace quelo::voice {

// Missing credentials, a refused authorisation or a configuration error
// code of the service: retrying cannot help.
class ConfigurationError : public std::runtime_error {
 public:
  explicit ConfigurationError(const std::string& message) : std::runtime_error(message) {}
};

// A failure that can pass: transport, time-out, the service's failure
// event, a close where a message was expected.
class RequestFailedError : public std::runtime_error {
 public:
  explicit RequestFailedError(const std::string& message) : std::runtime_error(message) {}
};

// A service message of the wrong shape (not JSON, no header or event, a
// member of the wrong type). Not retried.
class SpeechMessageError : public std::runtime_error {
 public:
  explicit SpeechMessageError(const std::string& message) : std::runtime_error(message) {}
};

namespace speech {

// Member names and values of the wire.
inline constexpr std::string_view Header = "header";
inline constexpr std::string_view Payload = "payload";
inline constexpr std::string_view Action = "action";
inline constexpr std::string_view StartAction = "run-task";
inline constexpr std::string_view FinishAction = "finish-task";
inline constexpr std::string_view SessionId = "task_id";
inline constexpr std::string_view Mode = "streaming";
inline constexpr std::string_view ModeValue = "duplex";
inline constexpr std::string_view Event = "event";
inline constexpr std::string_view StartedEvent = "task-started";
inline constexpr std::string_view ResultEvent = "result-generated";
inline constexpr std::string_view FinishedEvent = "task-finished";
inline constexpr std::string_view FailedEvent = "task-failed";
inline constexpr std::string_view ErrorCode = "error_code";
inline constexpr std::string_view ErrorMessage = "error_message";
inline constexpr std::string_view DescriptorA = "task_group";
inline constexpr std::string_view DescriptorAValue = "audio";
inline constexpr std::string_view DescriptorB = "task";
inline constexpr std::string_view DescriptorBValue = "asr";
inline constexpr std::string_view DescriptorC = "function";
inline constexpr std::string_view DescriptorCValue = "recognition";
inline constexpr std::string_view Model = "model";
inline constexpr std::string_view Parameters = "parameters";
inline constexpr std::string_view AudioFormat = "format";
inline constexpr std::string_view AudioFormatValue = "pcm";
inline constexpr std::string_view SampleRate = "sample_rate";
inline constexpr int SampleRateValue = 16000;
inline constexpr std::string_view LanguageHints = "language_hints";
inline constexpr std::string_view OptionFlagA = "semantic_punctuation_enabled";
inline constexpr std::string_view OptionFlagB = "punctuation_prediction_enabled";
inline constexpr std::string_view Input = "input";
inline constexpr std::string_view Output = "output";
inline constexpr std::string_view Sentence = "sentence";
inline constexpr std::string_view Heartbeat = "heartbeat";
inline constexpr std::string_view SentenceIndex = "sentence_id";
inline constexpr std::string_view SentenceText = "text";
inline constexpr std::string_view IsFinal = "sentence_end";
// Where a sentence ends, in milliseconds from the session's first audio.
inline constexpr std::string_view EndTime = "end_time";
// Bytes of the live stream's 16-bit PCM per millisecond, at the rate the
// start message names: the scale between a session's times and its audio.
inline constexpr int64_t BytesPerMillisecond = SampleRateValue * 2 / 1000;

// Request headers.
inline constexpr std::string_view AuthorizationHeader = "Authorization";
inline constexpr std::string_view AuthorizationScheme = "Bearer ";
inline constexpr std::string_view InspectionHeader = "X-DashScope-DataInspection";
inline constexpr std::string_view InspectionValue = "enable";

// The service's error codes that mean the configuration is wrong (matched
// as contained text, ignoring case).
inline constexpr std::string_view ConfigurationErrorCodes[] = {"InvalidApiKey", "AccessDenied", "Unauthorized",
                                                               "ModelNotFound", "Arrearage"};
bool IsConfigurationCode(std::string_view code);

inline constexpr uint16_t NormalClosure = 1000;
inline constexpr std::string_view CloseDescription = "done";

json::OrderedJson StartMessage(const std::string& session_id, const std::string& model, const std::string& language,
                               bool flag_a, bool flag_b);
json::OrderedJson FinishMessage(const std::string& session_id);

// A parsed service message with its header's event ("" when null).
struct ServiceMessage {
  json::Json root;
  std::string event;
  // The header's session id when present and a non-empty text.
  std::optional<std::string> session_id;
};
// Throws SpeechMessageError for invalid JSON, a missing header or event,
// or an event of another type than text or null.
ServiceMessage ParseServiceMessage(std::string_view text);

// The failure event's code and message (absent or null as "").
std::pair<std::string, std::string> FailureOf(const ServiceMessage& message);

// Members of a sentence that must have their type when present; absent
// and null read as none (text as ""). Throw SpeechMessageError otherwise.
std::optional<bool> BoolMember(const json::Json& object, std::string_view name);
std::optional<int32_t> Int32Member(const json::Json& object, std::string_view name);
std::string TextMember(const json::Json& object, std::string_view name);
// A sentence's end time when it is a whole number of milliseconds from 0
// to 2^40; anything else (absent, null, negative, fractional, text) is no
// usable time and reads as none, never as a malformed message.
std::optional<int64_t> EndTimeOf(const json::Json& sentence);

// The sentence object of a result event, or none when payload, output or
// sentence is missing. Throws SpeechMessageError for a payload that is not
// an object where one is required.
const json::Json* SentenceOf(const ServiceMessage& message);

// A new session id (32 lower-case hex digits of a random GUID).
std::string NewSessionId();

}  // namespace speech

// Time limits of the speech clients; tests shorten them.
struct SpeechLimits {
  // Connecting (TCP, TLS, upgrade).
  std::chrono::milliseconds connect{15000};
  // From the start message to the started event.
  std::chrono::milliseconds started{15000};
  // The longest silence of the service while a reply is awaited.
  std::chrono::milliseconds receive_idle{60000};
  // The wait for the last results after the finish message.
  std::chrono::milliseconds finish_wait{10000};
  // How long a recording's stop waits for the live path's last results.
  std::chrono::milliseconds live_stop_wait{2000};
  // WebSocket keep-alive pings.
  std::chrono::seconds keep_alive{30};
  // The chunk client's first retry wait (doubled per attempt).
  std::chrono::milliseconds chunk_retry_base{2000};
  // The coordinator's wait before a chunk is tried again.
  std::chrono::milliseconds coordinator_retry{15000};
};

// Where one speech connection goes and what authorises it.
struct SpeechEndpoint {
  std::string url;
  std::string credential;
};

// Hosted service: the account server's live speech address and the session
// token that server issued (session_token is asked for the server's
// address); otherwise the realtime address and the speech key (falling
// back to the AI key). Throws ConfigurationError when the credential is
// missing or the address cannot be formed.
SpeechEndpoint ResolveSpeechEndpoint(
    const AppSettings& settings, const std::function<std::optional<std::string>(const std::string&)>& session_token);

// The socket options of a speech connection.
WebSocketOptions SpeechSocketOptions(const std::string& credential, const SpeechLimits& limits,
                                     const std::string& extra_ca_file);

}  // namespace quelo::voice
