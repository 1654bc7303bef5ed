/*
 * Decides for each request whether it may proceed and which handler answers it. PlanBody judges a
 * request from its headers before any body is read, and HandleRequest then produces the answer and
 * turns exceptions into error responses. Both run CheckAccess on the path from RoutePath, so the
 * early and the later decision follow the same rules. The host, referring page and origin checks
 * compare against the port that SetBaseUrl stores under mu_, so they accept the real address only
 * once start-up has set it.
 */
#include "api/local_api_server.h"

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "api/body_readers.h"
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

// Host names that may appear in the Host header (with the port) and in a
// referring page or origin.
constexpr std::string_view kLoopbackIpv4 = "127.0.0.1";
constexpr std::string_view kLoopbackName = "localhost";
constexpr std::string_view kLoopbackIpv6 = "[::1]";
constexpr std::string_view kLoopbackIpv6Bare = "::1";

// Both spellings of the IPv6 address are accepted, so the result does not depend on whether a
// parsed URL keeps the brackets around its host.
bool IsLoopbackHost(std::string_view host) {
  return host == kLoopbackIpv4 || EqualsIgnoreCase(host, kLoopbackName) || host == kLoopbackIpv6 ||
         host == kLoopbackIpv6Bare;
}

// Every method but the three that only read may change something (or be
// passed on to the account server): PATCH and methods of no standard too.
bool MayChangeState(std::string_view method) {
  // The comparison is case-sensitive, so an unusual spelling such as "get" counts as changing
  // state and gets the stricter origin check.
  return method != api::kMethodGet && method != api::kMethodHead && method != api::kMethodOptions;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// services_ must stay declared before files_, which reads its web_files.
LocalApiServer::LocalApiServer(Dependencies dependencies)
    : services_(std::move(dependencies)),
      access_token_(crypto::HexLower(crypto::RandomBytes(32))),
      files_(services_.web_files),
      routes_(BuildRouteTable()) {
  // Until start-up passes the listening address, the checks compare against the port of this
  // default.
  SetBaseUrl(std::string(api::kDefaultBaseUrl));
}

// Stopping here, before any member is destroyed, keeps the background work from touching state
// that is already gone.
LocalApiServer::~LocalApiServer() { StopBackgroundTask(); }

// Order matters, because RouteRequest stops at the first match: an entry placed behind a prefix
// that covers its path would never be reached. Route holds string views, so a new entry must name
// text that outlives the table, such as the api constants.
std::vector<LocalApiServer::Route> LocalApiServer::BuildRouteTable() {
  using R = Route::Rule;
  // The 28 entries in match order. A null handler belongs to a route
  // family that is not part of this build yet.
  return {
      {"", R::kPrefix, api::kAccountPrefix, {}, &LocalApiServer::HandleAccountRoute},
      {"", R::kPrefix, api::kServerPrefix, {}, &LocalApiServer::ForwardToServer},
      {api::kMethodGet, R::kExact, api::kInfoPath, {}, &LocalApiServer::GetAppInfo},
      {api::kMethodGet, R::kExact, api::kItemListPath, {}, &LocalApiServer::ListItems},
      {api::kMethodPost, R::kExact, api::kSearchPath, {}, &LocalApiServer::Search},
      {api::kMethodGet, R::kExact, api::kKnownValuesPath, {}, &LocalApiServer::ListKnownValues},
      {api::kMethodGet, R::kExact, api::kWeeklyDigestPath, {}, &LocalApiServer::GetWeeklyDigest},
      {api::kMethodPost, R::kExact, api::kReviewActionPath, {}, &LocalApiServer::HandleReviewAction},
      {api::kMethodPost, R::kExact, api::kDigestSummaryPath, {}, &LocalApiServer::CreateDigestSummaryAsync},
      {api::kMethodPost, R::kExact, api::kUploadPath, {}, &LocalApiServer::HandleUpload},
      {api::kMethodGet, R::kExact, api::kResurfacePath, {}, &LocalApiServer::BuildResurfaceMessage},
      {api::kMethodGet, R::kExact, api::kSuggestionPath, {}, &LocalApiServer::GetSuggestionAsync},
      {api::kMethodGet, R::kExact, api::kTodayPath, {}, &LocalApiServer::GetTodayItems},
      {api::kMethodPost, R::kExact, api::kMergePath, {}, &LocalApiServer::MergeItems},
      {api::kMethodPost, R::kExact, api::kFinishPath, {}, &LocalApiServer::FinishItems},
      {api::kMethodPost, R::kExact, api::kChatPath, {}, &LocalApiServer::ChatAsync},
      {api::kMethodGet, R::kExact, api::kChatHistoryPath, {}, &LocalApiServer::GetChatHistory},
      {api::kMethodPost, R::kExact, api::kChatHistoryClearPath, {}, &LocalApiServer::ClearChatHistory},
      {api::kMethodGet, R::kExact, api::kSyncStatusPath, {}, &LocalApiServer::GetSyncStatus},
      {api::kMethodPost, R::kExact, api::kSyncNowPath, {}, &LocalApiServer::SyncNow},
      // GET and POST of the settings path are one entry of the table.
      {api::kMethodGet, R::kExact, api::kSettingsPath, {}, &LocalApiServer::HandleSettings},
      {api::kMethodGet, R::kExact, api::kDueReviewsPath, {}, &LocalApiServer::GetDueReviews},
      {api::kMethodPost, R::kExact, api::kCompleteReviewPath, {}, &LocalApiServer::CompleteReview},
      {api::kMethodPost, R::kExact, api::kSnoozePath, {}, &LocalApiServer::SnoozeReviews},
      {api::kMethodGet, R::kExact, api::kAiTestPath, {}, &LocalApiServer::TestAiConnection},
      {api::kMethodGet, R::kExact, api::kLinkLabelsPath, {}, &LocalApiServer::GetLinkLabelCounts},
      {"", R::kPrefix, api::kLinkPrefix, {}, &LocalApiServer::DeleteLink},
      {"", R::kPrefix, api::kItemsPrefix, api::kItemSingularPrefix, &LocalApiServer::HandleItemRoute},
  };
}

std::string LocalApiServer::BaseUrl() const {
  // The copy is made under the lock, so a caller never holds a reference into a string that
  // SetBaseUrl may be replacing.
  std::lock_guard lock(mu_);
  return base_url_;
}

void LocalApiServer::SetBaseUrl(std::string base_url) {
  const auto parts = ParseAbsoluteUrl(base_url);
  // Address and port change under one lock, so no reader sees the port of one address beside the
  // text of another.
  std::lock_guard lock(mu_);
  own_port_ = parts && parts->port ? *parts->port : 0;
  base_url_ = std::move(base_url);
}

int LocalApiServer::OwnPort() const {
  std::lock_guard lock(mu_);
  return own_port_;
}

ApiResponse LocalApiServer::HandleRequest(const ApiRequest& request, const CancellationToken& token) {
  try {
    if (StartsWith(request.Path, api::kApiPrefix)) return RouteRequest(request, token);
    return files_.HandleFileRequest(request);
  } catch (const api::BodyReadError& failure) {
    // Bad input, not a failure of ours: the client learns which member.
    return ApiResponse::Error(400, failure.UserMessage());
  } catch (const std::exception& failure) {
    AppServices::Log("API {} {} [{}] {}", request.Method, request.Path, FailureTypeName(failure), failure.what());
    return FailureAnswer(http::ClassifyFailure(failure));
  } catch (...) {
    AppServices::Log("API {} {} [{}] {}", request.Method, request.Path, "unknown", "");
  }
  // Reached only after the catch-all above, since every other way through the function has already
  // returned. Such a failure has no exception object to classify, so it counts as kOther and
  // becomes a 500.
  return FailureAnswer(http::FailureKind::kOther);
}

ApiResponse LocalApiServer::FailureAnswer(http::FailureKind kind) {
  // Running out of space gets its own status, so the page can tell a full disk from an internal
  // error.
  if (kind == http::FailureKind::kNoSpace) return ApiResponse::Error(507, api::kDiskFullMessage);
  return ApiResponse::Error(500, kInternalErrorMessage);
}

// A plan with its answer set ends the request without its body; a plan without one lets the body
// be read and the request go on to HandleRequest.
http::BodyPlan LocalApiServer::PlanBody(const ApiRequest& request) const {
  http::BodyPlan plan;
  try {
    // The web application's files never need a body and come from memory:
    // they are answered here, whatever was sent after the headers.
    if (!StartsWith(request.Path, api::kApiPrefix)) {
      plan.answer = files_.HandleFileRequest(request);
      return plan;
    }
    const std::string path = RoutePath(request);
    if (auto refusal = CheckAccess(request, path)) {
      plan.answer = std::move(*refusal);
      return plan;
    }
    // Chosen only after the access checks have passed, so a refused upload leaves nothing on disk.
    if (path == api::kUploadPath) plan.target = http::RequestDecoder::BodyTarget::kSpool;
  } catch (const std::exception& failure) {
    AppServices::Log("API {} {} [{}] {}", request.Method, request.Path, FailureTypeName(failure), failure.what());
    // A failed check must still set an answer: an empty plan would mean that the request was
    // accepted.
    plan.answer = ApiResponse::Error(500, kInternalErrorMessage);
  }
  return plan;
}

std::string LocalApiServer::RoutePath(const ApiRequest& request) {
  // Every trailing slash goes: "/a/b//" becomes "/a/b", and "/" becomes empty. Exact paths in the
  // route table must therefore have no trailing slash, and a prefix that ends in one matches only
  // when something follows it.
  std::string path = request.Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::optional<ApiResponse> LocalApiServer::CheckAccess(const ApiRequest& request, const std::string& path) const {
  const std::string& method = request.Method;
  // The token comes first, so a caller without it gets the same 401 whatever else is wrong with
  // the request.
  if (!IsAuthorized(request)) return ApiResponse::Error(401, api::kTokenMessage);
  if (!IsAllowedHost(request.GetHeader(api::kHostHeader))) return ApiResponse::Error(403, api::kHostMessage);
  // A missing or empty Referer passes, because browsers may leave it out; only one that names a
  // page is judged.
  if (const auto referer = request.GetHeader(api::kRefererHeader); referer && !referer->empty()) {
    if (!IsAllowedReferer(*referer)) return ApiResponse::Error(403, api::kRefererMessage);
  }
  // A page of another site must not change anything here: its Origin
  // names that site.
  if (MayChangeState(method)) {
    // A missing Origin passes, but unlike Referer one that is present and empty is still checked.
    // The value "null", which browsers send for opaque origins, is no http URL and is refused.
    if (const auto origin = request.GetHeader(api::kOriginHeader); origin && !IsAllowedOrigin(*origin)) {
      return ApiResponse::Error(403, api::kOriginMessage);
    }
  }
  // The upload is exempt because it arrives as a multipart form. The type is tested as a prefix,
  // so parameters after it, such as a charset, are accepted. A POST without a body needs the
  // header too.
  if ((method == api::kMethodPost || method == api::kMethodPut) && path != api::kUploadPath) {
    if (!StartsWithIgnoreCase(request.ContentType().value_or(""), api::kJsonTypePrefix)) {
      return ApiResponse::Error(415, api::kContentTypeMessage);
    }
  }
  // The settings route decides itself: its server address can be seen and
  // changed without a session (a mistyped address must not lock anyone out).
  if (path != api::kInfoPath && path != api::kSettingsPath && !StartsWith(path, api::kAccountPrefix) &&
      !AccountService::IsSignedIn()) {
    return ApiResponse::Error(401, api::kSignInMessage);
  }
  return std::nullopt;
}

ApiResponse LocalApiServer::RouteRequest(const ApiRequest& request, const CancellationToken& token) {
  const std::string path = RoutePath(request);
  const std::string& method = request.Method;
  // PlanBody has already run these checks, but the session or the port may have changed while the
  // body was read, and RouteRequest can also be called directly.
  if (auto refusal = CheckAccess(request, path)) return std::move(*refusal);

  for (const Route& route : routes_) {
    bool matches = false;
    if (route.rule == Route::Rule::kExact) {
      matches = path == route.path;
      // The settings entry serves both of its methods.
      if (matches && route.path == api::kSettingsPath) {
        // The table lists this entry under GET only, so POST is let in here; any other method on
        // the path falls through.
        matches = method == api::kMethodGet || method == api::kMethodPost;
      } else if (matches) {
        // A known path with the wrong method is simply no match, so it ends as 404 rather than 405
        // unless a later entry takes it.
        matches = method == route.method;
      }
    } else {
      // The emptiness test is essential: every path starts with the empty string, so without it an
      // entry with no second prefix would match everything.
      matches = StartsWith(path, route.path) || (!route.second_prefix.empty() && StartsWith(path, route.second_prefix));
      if (matches && !route.method.empty()) matches = method == route.method;
    }
    if (!matches) continue;
    // Leaving the loop, rather than continuing, keeps a later and broader entry from taking over a
    // path that belongs to this one.
    if (route.handler == nullptr) break;  // not part of this build: as unmatched
    // The handler gets the path without trailing slashes, while request.Path still has them.
    return (this->*route.handler)(request, path, token);
  }
  return ApiResponse::Error(404, api::kNotFoundMessage);
}

bool LocalApiServer::IsAuthorized(const ApiRequest& request) const {
  const auto header = request.GetHeader(api::kTokenHeader);
  // Comparing in constant time keeps the response time from showing how much of a guessed token
  // was right.
  return header && crypto::ConstantTimeEquals(*header, access_token_);
}

bool LocalApiServer::IsAllowedHost(const std::optional<std::string>& value) const {
  if (!value || IsBlank(*value)) return false;
  const std::string host = Trim(*value);
  const std::string port = ":" + std::to_string(OwnPort());
  // The bare IPv6 form is left out because a Host header writes such an address in brackets.
  for (const std::string_view name : {kLoopbackIpv4, kLoopbackName, kLoopbackIpv6}) {
    if (EqualsIgnoreCase(host, std::string(name) + port)) return true;
  }
  return false;
}

bool LocalApiServer::IsAllowedReferer(std::string_view value) const {
  const auto url = ParseAbsoluteUrl(Trim(value));
  // An empty optional never equals a number, so a URL for which no port was parsed is refused even
  // while the own port is 0.
  return url && url->scheme == "http" && IsLoopbackHost(url->host) && url->port == OwnPort();
}

bool LocalApiServer::IsAllowedOrigin(std::string_view value) const {
  const auto url = ParseAbsoluteUrl(Trim(value));
  return url && url->scheme == "http" && IsLoopbackHost(url->host) && url->port == OwnPort();
}

// Each call builds a new repository that the caller owns and reads the scope at that moment, so it
// should not be kept across a change of account. Without an item repository no scope is set.
std::unique_ptr<MemoryLinkRepository> LocalApiServer::CreateRepository() const {
  auto links = std::make_unique<MemoryLinkRepository>();
  if (services_.items) links->SetScope(services_.items->Scope());
  return links;
}

const HttpClient& LocalApiServer::RemoteHttp() {
  // Built on the first call, which C++ makes safe among concurrent threads, and then shared by all
  // callers until the process ends.
  static const HttpClient client([] {
    HttpClient::Options options;
    options.timeout = std::chrono::seconds(60);
    return options;
  }());
  return client;
}

}  // namespace quelo
