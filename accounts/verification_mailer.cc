/*
 * Posts one verification mail as JSON and reduces the outcome to a MailResult. Send builds the
 * request from the trimmed key and sender and passes it to the shared client. A refusal goes
 * through ReadError, which prefers a known explanation, then the service's own words, then a text
 * chosen by status. Transport failures are caught in Send and become texts there, with the
 * technical cause logged except for a cancellation or time limit.
 */
#include "accounts/verification_mailer.h"

#include <fmt/format.h>

#include "accounts/account_texts.h"
#include "services/app_services.h"
#include "services/app_settings.h"
#include "util/errors.h"
#include "util/json.h"
#include "util/text.h"

namespace quelo {
namespace {

// Request members of the mail service.
constexpr const char* kFrom = "from";
constexpr const char* kTo = "to";
constexpr const char* kSubject = "subject";
constexpr const char* kText = "text";
// Members of its error bodies.
constexpr std::string_view kMessageMember = "message";
constexpr std::string_view kErrorMember = "error";
constexpr std::string_view kAuthScheme = "Bearer ";

// Built on first use and shared from then on; C++ makes the initialization of a local static
// thread-safe.
const HttpClient& Client() {
  static const HttpClient client([] {
    HttpClient::Options options;
    options.timeout = std::chrono::seconds(30);
    return options;
  }());
  return client;
}

// A rule hits when one keyword of the first list occurs, or when the second list is not empty and
// all of its keywords occur.
struct ErrorRule {
  std::vector<std::string_view> any;  // one of these
  std::vector<std::string_view> all;  // or all of these
  std::string_view text;
};

// The first rule that hits wins, so order decides when a text fits several. Keywords must be lower
// case, because DescribeError lower-cases the text before searching.
const std::vector<ErrorRule>& Rules() {
  static const std::vector<ErrorRule> rules = {
      {{"domain is not verified"}, {"domain", "verify"}, texts::kMailDomainUnverified},
      {{"api key is invalid", "invalid api key"}, {}, texts::kMailKeyInvalid},
      {{"rate limit", "too many requests", "quota", "daily sending limit"}, {}, texts::kMailLimit},
      {{"testing emails", "own email address", "sandbox"}, {}, texts::kMailTestingMode},
      {{"invalid `to`", "invalid recipient"}, {}, texts::kMailRecipientRejected},
  };
  return rules;
}

}  // namespace

const std::string VerificationMailer::DefaultSender{AppSettings::DefaultMailSender};

VerificationMailer::VerificationMailer(const std::optional<std::string>& api_key,
                                       const std::optional<std::string>& sender, std::string endpoint)
    : api_key_(text::Trim(api_key.value_or(""))),
      sender_(text::IsBlank(sender) ? DefaultSender : text::Trim(*sender)),
      endpoint_(std::move(endpoint)) {}

MailResult VerificationMailer::Send(const std::string& to, const std::string& subject, const std::string& body,
                                    const CancellationToken& cancel) const {
  if (api_key_.empty()) return {false, std::string(texts::kMailNotConfigured)};
  try {
    json::OrderedJson payload;
    payload[kFrom] = sender_;
    // The service takes a list of recipients, so the single address is wrapped in an array.
    payload[kTo] = json::OrderedJson::array({text::Trim(to)});
    payload[kSubject] = subject;
    payload[kText] = body;
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint_;
    request.headers = {{"Authorization", HeaderValue(std::string(kAuthScheme) + api_key_)},
                       {"Content-Type", "application/json; charset=utf-8"}};
    request.body = json::Compact(payload);
    const HttpResponse response = Client().Send(request, cancel);
    if (response.IsSuccess()) return {true, {}};
    return {false, ReadError(response)};
  } catch (const HttpError& error) {
    // The user gets the same text whether the token was cancelled or the time limit passed.
    if (error.kind() == HttpErrorKind::kCancelled || error.kind() == HttpErrorKind::kDeadline) {
      return {false, std::string(texts::kMailTimeout)};
    }
    AppServices::Log("Verification mail: transport failure: {}", error.what());
    return {false, std::string(texts::kMailUnreachablePrefix) + error.what() + std::string(texts::kMailUnreachableSuffix)};
  } catch (const std::exception& error) {
    AppServices::Log("Verification mail: unexpected failure: {} - {}", FailureTypeName(error), error.what());
    return {false, std::string(texts::kMailGenericFailure)};
  }
}

// The "message" member is read first and "error" only when that is blank. The status decides only
// when neither gives any text.
std::string VerificationMailer::ReadError(const HttpResponse& response) {
  std::optional<std::string> message = ExtractJsonString(response.body, kMessageMember);
  if (text::IsBlank(message)) message = ExtractJsonString(response.body, kErrorMember);
  const std::string trimmed = text::SanitizeForDisplay(text::Trim(message.value_or("")));
  if (auto described = DescribeError(trimmed)) return *described;
  std::string shown = trimmed;
  // Cuts at 120 UTF-16 units before the ellipsis is added, so a text of 120 units is shown whole
  // and one of 121 is shortened.
  if (text::Utf16Length(shown) > 120) shown = text::CutUtf16(shown, 120) + std::string(texts::kEllipsis);
  if (!shown.empty()) return std::string(texts::kMailErrorPrefix) + shown;
  switch (response.status) {
    case 401:
    case 403:
      return std::string(texts::kMailKeyRejected);
    case 422:
      return std::string(texts::kMailInvalidRequest);
    case 429:
      return std::string(texts::kMailRateLimited);
    default:
      return fmt::format(texts::kMailStatusFormat, response.status);
  }
}

std::optional<std::string> VerificationMailer::DescribeError(std::string_view error_text) {
  if (error_text.empty()) return std::nullopt;
  const std::string lower = text::ToLower(error_text);
  auto contains = [&lower](std::string_view keyword) { return lower.find(keyword) != std::string::npos; };
  for (const ErrorRule& rule : Rules()) {
    bool hit = false;
    for (std::string_view keyword : rule.any) hit = hit || contains(keyword);
    // An empty second list must not count as a hit, since "all of none" would be true for every
    // text. "Please verify your domain" misses the first list of the first rule but holds both
    // "domain" and "verify", so it hits.
    if (!hit && !rule.all.empty()) {
      hit = true;
      for (std::string_view keyword : rule.all) hit = hit && contains(keyword);
    }
    if (hit) return std::string(rule.text);
  }
  return std::nullopt;
}

// Searches for the quoted name, a colon and an opening quote with no spaces between, and takes the
// first place found at any depth. A member whose value is not a string gives none. If the closing
// quote is missing, the rest of the text is returned.
std::optional<std::string> VerificationMailer::ExtractJsonString(std::string_view json_text, std::string_view name) {
  if (json_text.empty()) return std::nullopt;
  const std::string needle = "\"" + std::string(name) + "\":\"";
  const std::size_t at = json_text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = at + needle.size(); i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= json_text.size()) {
      out += c;  // a trailing backslash stays
      break;
    }
    // Skips the backslash and takes the next character, so an escaped quote does not end the
    // value: a\"b is read as a"b.
    const char next = json_text[++i];
    switch (next) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += next; break;
    }
  }
  return out;
}

}  // namespace quelo
