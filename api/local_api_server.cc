#include "api/local_api_server.h"

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "services/app_services.h"
#include "store/memory_item_repository.h"
#include "store/memory_link_repository.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/url.h"

namespace quelo {

using namespace text;

namespace {

// "API GET /api/items [type] message"
constexpr std::string_view kFailureLogStart = "API ";
constexpr std::string_view kFailureLogPath = " ";
constexpr std::string_view kFailureLogType = " [";
constexpr std::string_view kFailureLogMessage = "] ";

// Host names that may appear in the Host header (with the port) and in a
// referring page or origin.
constexpr std::string_view kLoopbackIpv4 = "127.0.0.1";
constexpr std::string_view kLoopbackName = "localhost";
constexpr std::string_view kLoopbackIpv6 = "[::1]";
constexpr std::string_view kLoopbackIpv6Bare = "::1";

bool IsLoopbackHost(std::string_view host) {
  return host == kLoopbackIpv4 || EqualsIgnoreCase(host, kLoopbackName) || host == kLoopbackIpv6 ||
         host == kLoopbackIpv6Bare;
}

bool IsStateChanging(std::string_view method) {
  return method == api::kMethodPost || method == api::kMethodUpdate || method == api::kMethodDelete;
}

}  // namespace

LocalApiServer::LocalApiServer(Dependencies dependencies)
    : services_(std::move(dependencies)),
      access_token_(crypto::HexLower(crypto::RandomBytes(32))),
      files_(access_token_, services_.web_files),
      routes_(BuildRouteTable()) {
  SetBaseUrl(std::string(api::kDefaultBaseUrl));
}

LocalApiServer::~LocalApiServer() = default;

std::vector<LocalApiServer::Route> LocalApiServer::BuildRouteTable() {
  using R = Route::Rule;
  // The 27 entries in match order. A null handler belongs to a route
  // family that is not part of this build yet.
  return {
      {"", R::kPrefix, api::kAccountPrefix, {}, &LocalApiServer::HandleAccountRoute},
      {"", R::kPrefix, api::kServerPrefix, {}, &LocalApiServer::ForwardToServer},
      {api::kMethodGet, R::kExact, api::kInfoPath, {}, &LocalApiServer::GetAppInfo},
      {api::kMethodGet, R::kExact, api::kItemListPath, {}, &LocalApiServer::ListItems},
      {api::kMethodPost, R::kExact, api::kSearchPath, {}, &LocalApiServer::Search},
      {api::kMethodGet, R::kExact, api::kKnownValuesPath, {}, &LocalApiServer::ListKnownValues},
      {api::kMethodGet, R::kExact, api::kWeeklyDigestPath, {}, nullptr},
      {api::kMethodPost, R::kExact, api::kReviewActionPath, {}, nullptr},
      {api::kMethodPost, R::kExact, api::kDigestSummaryPath, {}, nullptr},
      {api::kMethodPost, R::kExact, api::kUploadPath, {}, &LocalApiServer::HandleUpload},
      {api::kMethodGet, R::kExact, api::kResurfacePath, {}, nullptr},
      {api::kMethodGet, R::kExact, api::kSuggestionPath, {}, nullptr},
      {api::kMethodGet, R::kExact, api::kTodayPath, {}, nullptr},
      {api::kMethodPost, R::kExact, api::kMergePath, {}, &LocalApiServer::MergeItems},
      {api::kMethodPost, R::kExact, api::kChatPath, {}, nullptr},
      {api::kMethodGet, R::kExact, api::kChatHistoryPath, {}, nullptr},
      {api::kMethodPost, R::kExact, api::kChatHistoryClearPath, {}, nullptr},
      {api::kMethodGet, R::kExact, api::kSyncStatusPath, {}, &LocalApiServer::GetSyncStatus},
      {api::kMethodPost, R::kExact, api::kSyncNowPath, {}, &LocalApiServer::SyncNow},
      // GET and POST of the settings path are one entry of the table.
      {api::kMethodGet, R::kExact, api::kSettingsPath, {}, &LocalApiServer::HandleSettings},
      {api::kMethodGet, R::kExact, api::kDueReviewsPath, {}, nullptr},
      {api::kMethodPost, R::kExact, api::kCompleteReviewPath, {}, nullptr},
      {api::kMethodPost, R::kExact, api::kSnoozePath, {}, nullptr},
      {api::kMethodGet, R::kExact, api::kAiTestPath, {}, &LocalApiServer::TestAiConnection},
      {api::kMethodGet, R::kExact, api::kLinkLabelsPath, {}, &LocalApiServer::GetLinkLabelCounts},
      {"", R::kPrefix, api::kLinkPrefix, {}, &LocalApiServer::DeleteLink},
      {"", R::kPrefix, api::kItemPrefixA, api::kItemPrefixB, &LocalApiServer::HandleItemRoute},
  };
}

std::string LocalApiServer::BaseUrl() const {
  std::lock_guard lock(mu_);
  return base_url_;
}

void LocalApiServer::SetBaseUrl(std::string base_url) {
  const auto parts = ParseAbsoluteUrl(base_url);
  std::lock_guard lock(mu_);
  own_port_ = parts && parts->port ? *parts->port : 0;
  base_url_ = std::move(base_url);
}

int LocalApiServer::OwnPort() const {
  std::lock_guard lock(mu_);
  return own_port_;
}

ApiResponse LocalApiServer::HandleRequest(const ApiRequest& request, const CancellationToken& token) {
  const auto log_failure = [&request](std::string_view type, std::string_view message) {
    AppServices::Log(std::string(kFailureLogStart) + request.Method + std::string(kFailureLogPath) + request.Path +
                     std::string(kFailureLogType) + std::string(type) + std::string(kFailureLogMessage) +
                     std::string(message));
  };
  try {
    if (StartsWith(request.Path, api::kApiPrefix)) return RouteRequest(request, token);
    return files_.HandleFileRequest(request);
  } catch (const std::exception& failure) {
    log_failure(FailureTypeName(failure), failure.what());
  } catch (...) {
    log_failure("unknown", "");
  }
  return ApiResponse::Error(500, kInternalErrorMessage);
}

ApiResponse LocalApiServer::RouteRequest(const ApiRequest& request, const CancellationToken& token) {
  std::string path = request.Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string& method = request.Method;

  if (!IsAuthorized(request)) return ApiResponse::Error(401, api::kTokenMessage);
  if (!IsAllowedHost(request.GetHeader(api::kHostHeader))) return ApiResponse::Error(403, api::kHostMessage);
  if (const auto referer = request.GetHeader(api::kRefererHeader); referer && !referer->empty()) {
    if (!IsAllowedReferer(*referer)) return ApiResponse::Error(403, api::kRefererMessage);
  }
  // A page of another site must not change anything here, even where a
  // browser sent the cookie along: its Origin names that site.
  if (IsStateChanging(method)) {
    if (const auto origin = request.GetHeader(api::kOriginHeader); origin && !IsAllowedOrigin(*origin)) {
      return ApiResponse::Error(403, api::kOriginMessage);
    }
  }
  if ((method == api::kMethodPost || method == api::kMethodUpdate) && path != api::kUploadPath) {
    if (!StartsWithIgnoreCase(request.ContentType().value_or(""), api::kJsonTypePrefix)) {
      return ApiResponse::Error(415, api::kContentTypeMessage);
    }
  }
  if (path != api::kInfoPath && !StartsWith(path, api::kAccountPrefix) && !AccountService::IsSignedIn()) {
    return ApiResponse::Error(401, api::kSignInMessage);
  }

  for (const Route& route : routes_) {
    bool matches = false;
    if (route.rule == Route::Rule::kExact) {
      matches = path == route.path;
      // The settings entry serves both of its methods.
      if (matches && route.path == api::kSettingsPath) {
        matches = method == api::kMethodGet || method == api::kMethodPost;
      } else if (matches) {
        matches = method == route.method;
      }
    } else {
      matches = StartsWith(path, route.path) || (!route.second_prefix.empty() && StartsWith(path, route.second_prefix));
      if (matches && !route.method.empty()) matches = method == route.method;
    }
    if (!matches) continue;
    if (route.handler == nullptr) break;  // not part of this build: as unmatched
    return (this->*route.handler)(request, path, token);
  }
  return ApiResponse::Error(404, api::kNotFoundMessage);
}

bool LocalApiServer::IsAuthorized(const ApiRequest& request) const {
  if (const auto header = request.GetHeader(api::kTokenHeader)) {
    if (crypto::ConstantTimeEquals(*header, access_token_)) return true;
  }
  const auto cookies = request.GetHeader(api::kCookieHeader);
  if (!cookies || cookies->empty()) return false;
  std::string_view rest = *cookies;
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(';');
    const std::string_view piece = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    if (Trim(piece.substr(0, equals)) != api::kTokenCookie) continue;
    if (crypto::ConstantTimeEquals(Trim(piece.substr(equals + 1)), access_token_)) return true;
  }
  return false;
}

bool LocalApiServer::IsAllowedHost(const std::optional<std::string>& value) const {
  if (!value || IsBlank(*value)) return false;
  const std::string host = Trim(*value);
  const std::string port = ":" + std::to_string(OwnPort());
  for (const std::string_view name : {kLoopbackIpv4, kLoopbackName, kLoopbackIpv6}) {
    if (EqualsIgnoreCase(host, std::string(name) + port)) return true;
  }
  return false;
}

bool LocalApiServer::IsAllowedReferer(std::string_view value) {
  const auto url = ParseAbsoluteUrl(value);
  return url && IsLoopbackHost(url->host);
}

bool LocalApiServer::IsAllowedOrigin(std::string_view value) const {
  const auto url = ParseAbsoluteUrl(Trim(value));
  return url && url->scheme == "http" && IsLoopbackHost(url->host) && url->port == OwnPort();
}

std::unique_ptr<MemoryLinkRepository> LocalApiServer::CreateRepository() const {
  auto links = std::make_unique<MemoryLinkRepository>();
  if (services_.items) links->SetScope(services_.items->Scope());
  return links;
}

const HttpClient& LocalApiServer::RemoteHttp() {
  static const HttpClient client([] {
    HttpClient::Options options;
    options.timeout = std::chrono::seconds(60);
    return options;
  }());
  return client;
}

}  // namespace quelo
