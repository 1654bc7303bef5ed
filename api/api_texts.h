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

// Item routes: sub-route suffixes of the item route (the media suffix is
// above) and their refusals.
inline constexpr std::string_view kContextSuffix = "/context";
inline constexpr std::string_view kLinkSuffix = "/links";
inline constexpr std::string_view kInvalidBodyMessage = "The request body is not valid JSON.";
inline constexpr std::string_view kTitleRequiredMessage = "A title is required.";
inline constexpr std::string_view kUnsafeLabelMessage =
    "Labels must be at most 80 characters, without control characters or \" & ' < >.";
inline constexpr std::string_view kNothingToUpdateMessage = "Nothing to update.";
inline constexpr std::string_view kItemNotFoundMessage = "Item not found.";
inline constexpr std::string_view kNoMediaMessage = "This item has no media file.";
inline constexpr std::string_view kMediaNotFoundMessage = "The media file was not found.";
inline constexpr std::string_view kIdsRequiredMessage = "Send the item ids as an array in ids.";
inline constexpr std::string_view kMergeCountMessage = "Select 2 to 5 items to merge.";
inline constexpr std::string_view kMergeFailedMessage = "The items could not be merged.";
// Media answers: only these types are served as what they say; anything
// else goes out as plain bytes. The answer may not be sniffed, and never
// runs script at the app's address (an item from the sync server may claim
// any type).
inline constexpr std::string_view kMediaImageTypes[] = {"image/png", "image/gif", "image/jpeg", "image/webp",
                                                        "image/bmp"};
inline constexpr std::string_view kDefaultMediaType = "application/octet-stream";
inline constexpr std::string_view kNoSniffHeader = "X-Content-Type-Options";
inline constexpr std::string_view kNoSniffValue = "nosniff";
inline constexpr std::string_view kMediaPolicyValue = "default-src 'none'; img-src 'self'; sandbox";
// Update limits (UTF-16 units and list lengths).
inline constexpr int kTitleLimit = 120;
inline constexpr int kSummaryLimit = 1000;
inline constexpr int kTagsLimit = 8;
inline constexpr int kKeywordsLimit = 20;
inline constexpr int kMergeMin = 2;
inline constexpr int kMergeMax = 5;
inline constexpr int kItemListDefaultLimit = 100;

// The sync nudge after a change of items or links (milliseconds).
inline constexpr int kSyncDelayMs = 2500;

// Context and link routes.
inline constexpr std::string_view kDirectionOutgoing = "outgoing";
inline constexpr std::string_view kDirectionIncoming = "incoming";
inline constexpr int kContextNeighbours = 3;
inline constexpr std::string_view kUnsafeLinkLabelMessage =
    "Link labels must be at most 80 characters, without control characters or \" & ' < >.";
inline constexpr std::string_view kInvalidLinkMessage = "Choose a target item and a valid link type.";
inline constexpr std::string_view kLinkNotCreatedMessage = "The link could not be created.";
inline constexpr std::string_view kLinkNotFoundMessage = "Link not found.";

// Upload route.
inline constexpr std::string_view kUploadContentField = "content";
inline constexpr std::string_view kAcceptedStatus = "accepted";
// The name of an uploaded file that came without a usable one.
inline constexpr std::string_view kDefaultUploadName = "upload";
// Longest kept user file name (UTF-16 units; the temporary name must stay
// within the file system's name limit).
inline constexpr int kUploadNameLimit = 64;
// The private folder (mode 0700) of one upload's temporary file, in the
// system's temporary directory.
inline constexpr std::string_view kUploadDirPattern = "quelo-upload-XXXXXX";
inline constexpr std::string_view kInvalidUploadMessage = "The upload is not a readable multipart form.";
inline constexpr std::string_view kNothingToUploadMessage = "Type a note or choose a file.";
inline constexpr std::string_view kUploadFailedMessage = "The upload failed.";

// Search route.
inline constexpr int kSearchDefaultLimit = 5;
inline constexpr std::string_view kQueryRequiredMessage = "Type a question.";

// Settings routes.
// The review mode the settings and the due reviews show.
inline constexpr std::string_view kReviewModeText = "spaced";
inline constexpr int kSyncIntervalMin = 1;
inline constexpr int kSyncIntervalMax = 1440;
inline constexpr std::string_view kServerUrlMessage = "The server address must be an absolute http or https address.";
inline constexpr std::string_view kSettingsFailedPrefix = "The settings could not be saved: ";

// Sync routes.
inline constexpr std::string_view kNoSyncClientMessage = "Sync is not available in this app.";
inline constexpr std::string_view kSyncNotConfiguredMessage = "Sync is not set up: sign in to a server account first.";
inline constexpr std::string_view kSyncFailedMessage = "The sync failed.";
inline constexpr std::string_view kSyncBusyMessage = "A sync is already running. Try again in a moment.";
// How long sync-now waits for a running sync before it answers busy.
inline constexpr int kSyncNowWaitMs = 5000;

// App information.
inline constexpr std::string_view kAppName = "Quelo";
// The name of the web view's script message handler.
inline constexpr std::string_view kBridgeName = "quelo";

}  // namespace quelo::api
