/*
 * Builds and reads the JSON messages of a speech session and chooses the address, credential and
 * socket options of its connection. ParseServiceMessage checks the header and keeps the whole
 * tree, from which FailureOf and SentenceOf then read. The typed member readers share one rule:
 * absent or null means no value, a wrong type throws SpeechMessageError. EndTimeOf is more lenient
 * and treats an unusable time as none.
 */
#include "voice/speech_protocol.h"

#include "util/crypto.h"
#include "util/text.h"
#include "voice/voice_texts.h"

namespace quelo::voice::speech {

// Matching contained text accepts codes with additions, such as "Model.accessdenied" for
// AccessDenied. An empty code matches nothing.
bool IsConfigurationCode(std::string_view code) {
  for (const auto known : ConfigurationErrorCodes) {
    if (text::ContainsIgnoreCase(code, known)) return true;
  }
  return false;
}

json::OrderedJson StartMessage(const std::string& session_id, const std::string& model, const std::string& language,
                               bool flag_a, bool flag_b) {
  json::OrderedJson header = json::OrderedJson::object();
  header[Action] = StartAction;
  header[SessionId] = session_id;
  header[Mode] = ModeValue;
  json::OrderedJson parameters = json::OrderedJson::object();
  parameters[AudioFormat] = AudioFormatValue;
  parameters[SampleRate] = SampleRateValue;
  // The hints are a list on the wire, so the single language is wrapped in an array of one.
  parameters[LanguageHints] = json::OrderedJson::array({language});
  parameters[OptionFlagA] = flag_a;
  parameters[OptionFlagB] = flag_b;
  json::OrderedJson payload = json::OrderedJson::object();
  payload[DescriptorA] = DescriptorAValue;
  payload[DescriptorB] = DescriptorBValue;
  payload[DescriptorC] = DescriptorCValue;
  payload[Model] = model;
  payload[Parameters] = std::move(parameters);
  // Assigned explicitly so that the member is sent as {} and not as null or left out.
  payload[Input] = json::OrderedJson::object();
  json::OrderedJson message = json::OrderedJson::object();
  message[Header] = std::move(header);
  message[Payload] = std::move(payload);
  return message;
}

// The id must be the one given to StartMessage, since it names the session to finish.
json::OrderedJson FinishMessage(const std::string& session_id) {
  json::OrderedJson header = json::OrderedJson::object();
  header[Action] = FinishAction;
  header[SessionId] = session_id;
  header[Mode] = ModeValue;
  json::OrderedJson payload = json::OrderedJson::object();
  payload[Input] = json::OrderedJson::object();
  json::OrderedJson message = json::OrderedJson::object();
  message[Header] = std::move(header);
  message[Payload] = std::move(payload);
  return message;
}

std::string TextMember(const json::Json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) throw SpeechMessageError(std::string(texts::MalformedMessage));
  return it->get<std::string>();
}

std::optional<bool> BoolMember(const json::Json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw SpeechMessageError(std::string(texts::MalformedMessage));
  return it->get<bool>();
}

std::optional<int32_t> Int32Member(const json::Json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // Numbers past int64 arrive unsigned: compare them as read, never
  // through a signed cast that would wrap them.
  const bool in_range = it->is_number_unsigned()
                            ? it->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                            : it->is_number_integer() && it->get<int64_t>() >= INT32_MIN && it->get<int64_t>() <= INT32_MAX;
  // Reached by 3000000000, which exceeds int32, and by 2.0, which JSON parsing stores as a
  // floating-point number and not as an integer.
  if (!in_range) throw SpeechMessageError(std::string(texts::MalformedMessage));
  return static_cast<int32_t>(it->get<int64_t>());
}

std::optional<int64_t> EndTimeOf(const json::Json& sentence) {
  const auto it = sentence.find(EndTime);
  if (it == sentence.end()) return std::nullopt;
  // Even scaled by BytesPerMillisecond (32), a time at this limit gives 2^45, far inside int64.
  constexpr int64_t kLimit = int64_t{1} << 40;
  // The parser stores non-negative integers as unsigned, so ordinary times take this branch;
  // comparing before the cast keeps huge values from wrapping to negative ones.
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value <= static_cast<uint64_t>(kLimit)) return static_cast<int64_t>(value);
  } else if (it->is_number_integer()) {
    const int64_t value = it->get<int64_t>();
    if (value >= 0 && value <= kLimit) return value;
  }
  return std::nullopt;
}

ServiceMessage ParseServiceMessage(std::string_view text) {
  ServiceMessage message;
  message.root = json::ParseOrDiscarded(text);
  // Invalid JSON comes back as a discarded value instead of a parser exception, so both cases end
  // in the same error type.
  if (message.root.is_discarded() || !message.root.is_object()) throw SpeechMessageError(std::string(texts::MalformedMessage));
  const auto header = message.root.find(Header);
  if (header == message.root.end() || !header->is_object() || !header->contains(Event)) {
    throw SpeechMessageError(std::string(texts::MalformedMessage));
  }
  message.event = TextMember(*header, Event);
  const std::string session = TextMember(*header, SessionId);
  // An empty id stays unset, and the chunk client then accepts the message as belonging to its own
  // session.
  if (!session.empty()) message.session_id = session;
  return message;
}

std::pair<std::string, std::string> FailureOf(const ServiceMessage& message) {
  // Relies on the header check in ParseServiceMessage; for a tree without a header, at() would
  // throw the JSON library's own exception.
  const json::Json& header = message.root.at(Header);
  return {TextMember(header, ErrorCode), TextMember(header, ErrorMessage)};
}

// The result points into message.root, so it is valid only while the message lives unchanged. Just
// a payload of the wrong type throws; an output or sentence that is not an object gives null.
const json::Json* SentenceOf(const ServiceMessage& message) {
  const auto payload = message.root.find(Payload);
  if (payload == message.root.end() || payload->is_null()) return nullptr;
  if (!payload->is_object()) throw SpeechMessageError(std::string(texts::MalformedMessage));
  const auto output = payload->find(Output);
  if (output == payload->end() || !output->is_object()) return nullptr;
  const auto sentence = output->find(Sentence);
  if (sentence == output->end() || !sentence->is_object()) return nullptr;
  return &*sentence;
}

// A GUID's 36 characters lose their four hyphens, leaving 32.
std::string NewSessionId() { return text::ReplaceAll(text::ToLower(crypto::NewGuid()), "-", ""); }

}  // namespace quelo::voice::speech

namespace quelo::voice {

SpeechEndpoint ResolveSpeechEndpoint(
    const AppSettings& settings, const std::function<std::optional<std::string>(const std::string&)>& session_token) {
  SpeechEndpoint endpoint;
  if (settings.UseHostedService) {
    // The token of the server the live address names, and of no other.
    const std::string server = settings.ServerAddress();
    // An unset callback or an empty server address gives no token, and so ends in the same error
    // as a server without a session.
    const std::optional<std::string> token =
        session_token && !server.empty() ? session_token(server) : std::nullopt;
    if (text::IsBlank(token)) throw ConfigurationError(std::string(texts::NoSessionToken));
    endpoint.url = settings.WebSocketUrl();
    endpoint.credential = *token;
  } else {
    endpoint.credential = settings.GetSpeechApiKey();
    // The key is checked before the address, so when both are unusable the missing key is
    // reported.
    if (text::IsBlank(endpoint.credential)) throw ConfigurationError(std::string(texts::NoSpeechKey));
    try {
      endpoint.url = settings.GetRealtimeUrl();
    } catch (const std::invalid_argument&) {
      // Becomes a ConfigurationError because a malformed address would fail again on each retry.
      throw ConfigurationError(std::string(texts::BadSpeechAddress));
    }
  }
  return endpoint;
}

WebSocketOptions SpeechSocketOptions(const std::string& credential, const SpeechLimits& limits,
                                     const std::string& extra_ca_file) {
  WebSocketOptions options;
  options.headers.emplace_back(speech::AuthorizationHeader, std::string(speech::AuthorizationScheme) + credential);
  options.headers.emplace_back(speech::InspectionHeader, speech::InspectionValue);
  options.keep_alive = limits.keep_alive;
  // The cast drops fractions of a second, and the added second makes up for it: 15000 ms give 16
  // s, and 300 ms give 1 s instead of 0.
  options.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(limits.connect) + std::chrono::seconds(1);
  options.extra_ca_file = extra_ca_file;
  return options;
}

}  // namespace quelo::voice
