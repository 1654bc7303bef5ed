// The server passthrough (and, with the account routes, the account
// proxy): requests of the web application meant for the account server,
// answered with the server's status and body unchanged.

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "services/app_services.h"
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

}  // namespace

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
    const HttpResponse answer = RemoteHttp().Send(forward, token);
    return ApiResponse::Text(answer.body, static_cast<int>(answer.status));
  } catch (const std::exception& failure) {
    return ApiResponse::Error(502, std::string(api::kPassthroughFailurePrefix) + text::SanitizeForDisplay(failure.what()));
  }
}

}  // namespace quelo
