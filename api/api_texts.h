#pragma once
// The fixed texts of the local API in one place: the prefix and route
// paths, header, cookie and query names, and every refusal message. The
// web application (web/app/js) uses the same texts; docs/API.md lists them.

#include <string_view>

namespace quelo::api {

// Transport and access.
inline constexpr std::string_view kApiPrefix = "/api/";
inline constexpr std::string_view kTokenHeader = "X-Quelo-Token";
inline constexpr std::string_view kCookieHeader = "Cookie";
inline constexpr std::string_view kTokenCookie = "quelo_token";
inline constexpr std::string_view kHostHeader = "Host";
inline constexpr std::string_view kRefererHeader = "Referer";
inline constexpr std::string_view kOriginHeader = "Origin";
inline constexpr std::string_view kJsonTypePrefix = "application/json";
inline constexpr std::string_view kMethodGet = "GET";
inline constexpr std::string_view kMethodHead = "HEAD";
inline constexpr std::string_view kMethodPost = "POST";
inline constexpr std::string_view kMethodUpdate = "PUT";
inline constexpr std::string_view kMethodDelete = "DELETE";
// Until start-up knows the loopback server's address.
inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:5174/";

// Route paths (exact) and prefixes, in the order of the route table.
inline constexpr std::string_view kAccountPrefix = "/api/account/";
inline constexpr std::string_view kServerPrefix = "/api/server/";
inline constexpr std::string_view kInfoPath = "/api/info";
inline constexpr std::string_view kItemListPath = "/api/items";
inline constexpr std::string_view kSearchPath = "/api/search";
inline constexpr std::string_view kKnownValuesPath = "/api/known-values";
inline constexpr std::string_view kWeeklyDigestPath = "/api/digest/weekly";
inline constexpr std::string_view kReviewActionPath = "/api/review/action";
inline constexpr std::string_view kDigestSummaryPath = "/api/digest/summary";
inline constexpr std::string_view kUploadPath = "/api/upload";
inline constexpr std::string_view kResurfacePath = "/api/resurface";
inline constexpr std::string_view kSuggestionPath = "/api/suggestion";
inline constexpr std::string_view kTodayPath = "/api/today";
inline constexpr std::string_view kMergePath = "/api/items/merge";
inline constexpr std::string_view kChatPath = "/api/chat";
inline constexpr std::string_view kChatHistoryPath = "/api/chat/history";
inline constexpr std::string_view kChatHistoryClearPath = "/api/chat/history/clear";
inline constexpr std::string_view kSyncStatusPath = "/api/sync/status";
inline constexpr std::string_view kSyncNowPath = "/api/sync/now";
inline constexpr std::string_view kSettingsPath = "/api/settings";
inline constexpr std::string_view kDueReviewsPath = "/api/reviews/due";
inline constexpr std::string_view kCompleteReviewPath = "/api/reviews/complete";
inline constexpr std::string_view kSnoozePath = "/api/reviews/snooze";
inline constexpr std::string_view kAiTestPath = "/api/ai/test";
inline constexpr std::string_view kLinkLabelsPath = "/api/links/labels";
inline constexpr std::string_view kLinkPrefix = "/api/links/";
// Item prefix A is also the start of every item's media address.
inline constexpr std::string_view kItemPrefixA = "/api/items/";
inline constexpr std::string_view kItemPrefixB = "/api/item/";
inline constexpr std::string_view kMediaSuffix = "/media";

// Pipeline refusals.
inline constexpr std::string_view kTokenMessage = "Missing or invalid access token.";
inline constexpr std::string_view kHostMessage = "Requests must come from this device.";
inline constexpr std::string_view kRefererMessage = "Requests must come from this app's pages.";
inline constexpr std::string_view kOriginMessage = "Requests must come from this app's pages.";
inline constexpr std::string_view kContentTypeMessage = "Send the request body as application/json.";
inline constexpr std::string_view kSignInMessage = "Sign in first.";
inline constexpr std::string_view kNotFoundMessage = "No such API route.";

// File service.
inline constexpr std::string_view kResourcePrefix = "app/";
inline constexpr std::string_view kNoContentPath = "/favicon.ico";
inline constexpr std::string_view kRootPath = "/";
inline constexpr std::string_view kStartPageKey = "/index.html";
inline constexpr std::string_view kTokenQuery = "token";
inline constexpr std::string_view kSetCookieHeader = "Set-Cookie";
inline constexpr std::string_view kCookieLead = "quelo_token=";
inline constexpr std::string_view kCookieTrail = "; HttpOnly; SameSite=Strict; Path=/";
// Every file answer carries the page's content security policy: only the
// server's own scripts, styles, images and fonts (blob: images are the
// local preview of a picked image before upload).
inline constexpr std::string_view kFileHeaderName = "Content-Security-Policy";
inline constexpr std::string_view kFileHeaderValue =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
    "font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
inline constexpr std::string_view kMethodMessage = "Method not allowed.";
inline constexpr std::string_view kFileMessage = "File not found.";

// Account routes: sub-paths after the account prefix.
inline constexpr std::string_view kAccountState = "status";
inline constexpr std::string_view kAccountRequestCode = "request-code";
inline constexpr std::string_view kAccountCheckCode = "check-code";
inline constexpr std::string_view kAccountRefusedA = "reset-password";
inline constexpr std::string_view kAccountRegister = "register";
inline constexpr std::string_view kAccountSignIn = "sign-in";
inline constexpr std::string_view kAccountRemembered = "remembered";
inline constexpr std::string_view kAccountRefusedB = "users";
inline constexpr std::string_view kAccountServerInfo = "server/info";
inline constexpr std::string_view kAccountServerHealth = "server/health";
inline constexpr std::string_view kAccountServerForgot = "server/forgot-password";
inline constexpr std::string_view kAccountServerLogin = "server/login";
inline constexpr std::string_view kAccountServerSignup = "server/signup";
inline constexpr std::string_view kAccountDelete = "delete-account";
inline constexpr std::string_view kAccountSignOut = "sign-out";
// The account server's paths behind the five proxied sub-paths.
inline constexpr std::string_view kServerPathInfo = "/api/info";
inline constexpr std::string_view kServerPathHealth = "/api/health";
inline constexpr std::string_view kServerPathForgot = "/api/auth/forgot-password";
inline constexpr std::string_view kServerPathLogin = "/api/auth/login";
inline constexpr std::string_view kServerPathSignup = "/api/auth/signup";

inline constexpr std::string_view kUnknownAccountRouteMessage = "Unknown account route.";
inline constexpr std::string_view kRefusedAMessage = "Password reset is not available in this app.";
inline constexpr std::string_view kRefusedBMessage = "Listing accounts is not allowed.";
inline constexpr std::string_view kEmailRequiredMessage = "An e-mail address is required.";
inline constexpr std::string_view kEmailAndCodeMessage = "The e-mail address and the code are required.";
inline constexpr std::string_view kRegistrationFieldsMessage = "E-mail, user name, password and code are required.";
inline constexpr std::string_view kSignInFieldsMessage = "Login and password are required.";

// Account server proxy and server passthrough.
inline constexpr std::string_view kNotSignedInMessage = "Not signed in.";
inline constexpr std::string_view kNoServerMessage = "No account server is configured.";
inline constexpr std::string_view kBadServerPathMessage = "That server path is not allowed.";
inline constexpr std::string_view kProxyFailurePrefix = "Account server unreachable: ";
inline constexpr std::string_view kPassthroughFailurePrefix = "Server request failed: ";
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kBearerPrefix = "Bearer ";
inline constexpr std::string_view kJsonMediaType = "application/json; charset=utf-8";

// App information.
inline constexpr std::string_view kAppName = "Quelo";
// The name of the web view's script message handler.
inline constexpr std::string_view kBridgeName = "quelo";

}  // namespace quelo::api
