// The server passthrough (and, with the account routes, the account
// proxy): requests of the web application meant for the account server,
// answered with the server's status and body, bounded for the page (see
// RelayServerAnswer).

#include <fmt/format.h>

#include <array>

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "services/app_services.h"
#include "util/json.h"
#include "util/text.h"

namespace quelo {

namespace {

// Whether the path may be sent on: no control character, and no "." or
// ".." segment, before or after percent-decoding (the decoded form is the
// request's Path).
bool IsForwardablePath(const ApiRequest& request, std::string_view raw) {
  for (const std::string_view path : {std::string_view(request.Path), raw}) {
    for (const unsigned char c : path) {
      if (c < 0x20 || c == 0x7F) return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      const std::string_view segment = path.substr(start, end - start);
      if (segment == "." || segment == "..") return false;
      start = end + 1;
    }
  }
  return true;
}

// The members of a failure answer that carry the server's message.
constexpr std::array<std::string_view, 3> kMessageMembers = {"message", "error", "detail"};

// The message members of a failure object (and error.message) cut; false
// when none was longer than the bound.
bool CutMessages(json::OrderedJson& object) {
  bool cut = false;
  auto cut_one = [&cut](json::OrderedJson& value) {
    const std::string& message = value.get_ref<const std::string&>();
    if (message.size() <= api::kServerMessageMaxLength) return;  // bytes: never more UTF-16 units
    std::string shorter = text::OneLineMessage(message, api::kServerMessageMaxLength);
    if (shorter == message) return;
    value = std::move(shorter);
    cut = true;
  };
  for (const std::string_view name : kMessageMembers) {
    const auto member = object.find(name);
    if (member == object.end()) continue;
    if (member->is_string()) {
      cut_one(*member);
    } else if (member->is_object()) {
      const auto inner = member->find("message");
      if (inner != member->end() && inner->is_string()) cut_one(*inner);
    }
  }
  return cut;
}

}  // namespace

ApiResponse LocalApiServer::RelayServerAnswer(std::string body, long status, std::string_view failure_prefix) {
  if (status < 200 || status > 599) {
    AppServices::Log("Account server answered with status {}; answered 502.", status);
    return ApiResponse::Error(502, std::string(failure_prefix) +
                                       fmt::format(fmt::runtime(api::kServerOddStatusMessage), status));
  }
  if (status < 400) return ApiResponse::Text(std::move(body), static_cast<int>(status));
  json::OrderedJson doc = json::ParseOrDiscarded<json::OrderedJson>(body);
  if (doc.is_object()) {
    // A failure within the bounds goes on unchanged.
    if (!CutMessages(doc) && body.size() <= api::kServerFailureBodyMax) {
      return ApiResponse::Text(std::move(body), static_cast<int>(status));
    }
    std::string cut = json::Compact(doc);
    if (cut.size() <= api::kServerFailureBodyMax) return ApiResponse::Text(std::move(cut), static_cast<int>(status));
    // Too large still: its message and its success flag alone.
    json::OrderedJson small = json::OrderedJson::object();
    for (const std::string_view name : {std::string_view("success"), std::string_view("ok"), kMessageMembers[0],
                                        kMessageMembers[1], kMessageMembers[2]}) {
      const auto member = doc.find(name);
      if (member != doc.end() && (member->is_string() || member->is_boolean())) small[std::string(name)] = *member;
    }
    return ApiResponse::Text(json::Compact(small), static_cast<int>(status));
  }
  if (body.size() <= api::kServerFailureBodyMax) return ApiResponse::Text(std::move(body), static_cast<int>(status));
  // A long body that is no JSON object: its start, as the message.
  return ApiResponse::Error(static_cast<int>(status), text::OneLineMessage(body, api::kServerMessageMaxLength));
}

std::string LocalApiServer::AccountServerBase() { return AccountService::ServerUrl(); }

ApiResponse LocalApiServer::ForwardToServer(const ApiRequest& request, const std::string&,
                                            const CancellationToken& token) {
  if (text::IsBlank(AccountService::Token())) return ApiResponse::Error(401, api::kNotSignedInMessage);
  const std::string base = AccountServerBase();
  if (base.empty()) return ApiResponse::Error(500, api::kNoServerMessage);
  // The token only goes to the server that issued it: for another, the
  // user signs in again.
  const std::optional<std::string> session_token = AccountService::TokenFor(base);
  if (text::IsBlank(session_token)) return ApiResponse::Error(401, api::kNotSignedInMessage);
  const std::string& raw = request.RawPath.empty() ? request.Path : request.RawPath;
  if (!IsForwardablePath(request, raw)) return ApiResponse::Error(400, api::kBadServerPathMessage);

  try {
    HttpRequest forward;
    forward.method = request.Method;
    forward.url = base + raw;
    forward.headers.emplace_back(api::kAuthorizationHeader, HeaderValue(std::string(api::kBearerPrefix) + *session_token));
    if (!request.Body.empty()) {
      forward.headers.emplace_back("Content-Type", api::kJsonMediaType);
      forward.body = text::SanitizeUtf8(request.Body);
    }
    HttpResponse answer = RemoteHttp().Send(forward, token);
    return RelayServerAnswer(std::move(answer.body), answer.status, api::kPassthroughFailurePrefix);
  } catch (const std::exception& failure) {
    return ApiResponse::Error(502, std::string(api::kPassthroughFailurePrefix) + text::SanitizeForDisplay(failure.what()));
  }
}

}  // namespace quelo
