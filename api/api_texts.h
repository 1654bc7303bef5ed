#pragma once
// The fixed texts of the local API in one place: the prefix and route
// paths, header, cookie and query names, and every refusal message. The
// web application (web/app/js) uses the same texts; docs/API.md lists them.

#include <cstddef>
#include <iterator>
#include <string_view>

#include "store/memory_item.h"

namespace quelo::api {

// Transport and access.
inline constexpr std::string_view kApiPrefix = "/api/";
inline constexpr std::string_view kTokenHeader = "X-Quelo-Token";
inline constexpr std::string_view kHostHeader = "Host";
inline constexpr std::string_view kRefererHeader = "Referer";
inline constexpr std::string_view kOriginHeader = "Origin";
inline constexpr std::string_view kJsonTypePrefix = "application/json";
inline constexpr std::string_view kMethodGet = "GET";
inline constexpr std::string_view kMethodHead = "HEAD";
inline constexpr std::string_view kMethodPost = "POST";
inline constexpr std::string_view kMethodPut = "PUT";
inline constexpr std::string_view kMethodDelete = "DELETE";
inline constexpr std::string_view kMethodOptions = "OPTIONS";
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
inline constexpr std::string_view kFinishPath = "/api/items/finish";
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
// The item routes answer under both spellings; the plural one is also the
// start of every item's media address.
inline constexpr std::string_view kItemsPrefix = "/api/items/";
inline constexpr std::string_view kItemSingularPrefix = "/api/item/";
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
// Refused: password reset and the account list.
inline constexpr std::string_view kAccountResetPassword = "reset-password";
inline constexpr std::string_view kAccountRegister = "register";
inline constexpr std::string_view kAccountSignIn = "sign-in";
inline constexpr std::string_view kAccountRemembered = "remembered";
inline constexpr std::string_view kAccountUsers = "users";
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
inline constexpr std::string_view kPasswordResetRefusedMessage = "Password reset is not available in this app.";
inline constexpr std::string_view kUserListRefusedMessage = "Listing accounts is not allowed.";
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
// After either prefix: an answer whose status no browser takes.
inline constexpr std::string_view kServerOddStatusMessage = "the server answered with status {}.";
// The longest message (UTF-16 units) of the account server that reaches
// the page, and the largest failure body passed on (bytes).
inline constexpr std::size_t kServerMessageMaxLength = 300;
inline constexpr std::size_t kServerFailureBodyMax = 16 * 1024;
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kBearerPrefix = "Bearer ";
inline constexpr std::string_view kJsonMediaType = "application/json; charset=utf-8";

// Item routes: sub-route suffixes of the item route (the media suffix is
// above) and their refusals.
inline constexpr std::string_view kContextSuffix = "/context";
inline constexpr std::string_view kLinkSuffix = "/links";
inline constexpr std::string_view kInvalidBodyMessage = "The request body is not valid JSON.";
// A body member of the wrong JSON type ({} is the member's name), and a
// body that is JSON but no object: 400 on every route.
inline constexpr std::string_view kWrongTypeMessage = "The member {} has the wrong type.";
inline constexpr std::string_view kBodyNotObjectMessage = "The request body must be a JSON object.";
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
// The folder of the data directory that holds the upload copies (start-up
// empties it: a run removes its own).
inline constexpr std::string_view kUploadFolderName = "uploads";
inline constexpr std::string_view kInvalidUploadMessage = "The upload is not a readable multipart form.";
inline constexpr std::string_view kNothingToUploadMessage = "Type a note or choose a file.";
inline constexpr std::string_view kUploadFailedMessage = "The upload failed.";
// A write refused for want of disk space (status 507).
inline constexpr std::string_view kDiskFullMessage = "The disk is full; nothing was saved.";

// Search route.
inline constexpr int kSearchDefaultLimit = 5;
inline constexpr std::string_view kQueryRequiredMessage = "Type a question.";
// Added to a search answer made while the similarity index still loads.
inline constexpr const char* kSimilarityLoadingMember = "similarityLoading";
// Added to a search answer that left out an AI step because the AI
// service is not answering (the page shows the sentence).
inline constexpr const char* kAiNotAnsweringMember = "aiNotAnswering";
inline constexpr std::string_view kAiNotAnsweringSimilarity =
    "The AI service is not answering, so this search matched only the words of your question and wrote no "
    "answer. It is asked again after a minute.";
inline constexpr std::string_view kAiNotAnsweringAnswer =
    "The AI service is not answering, so no answer was written. It is asked again after a minute.";
// Questions and chat messages longer than this (UTF-16 units) are refused
// with 413 before any search or AI call.
inline constexpr std::size_t kMaxQuestionLength = 8000;
inline constexpr std::string_view kQuestionTooLongMessage = "The question is too long (at most 8,000 characters).";
inline constexpr std::string_view kMessageTooLongMessage =
    "A message of the conversation is too long (at most 8,000 characters).";

// Settings routes.
// The review mode the settings and the due reviews show.
inline constexpr std::string_view kReviewModeText = "spaced";
inline constexpr int kSyncIntervalMin = 1;
inline constexpr int kSyncIntervalMax = 1440;
inline constexpr std::string_view kServerUrlMessage = "The server address must be an absolute http or https address.";
inline constexpr std::string_view kServerUrlQueryMessage =
    "The server address cannot have a query (?) or a fragment (#): the app adds its own paths to the address. "
    "Give only the server's address, such as https://example.com.";
inline constexpr std::string_view kSettingsFailedPrefix = "The settings could not be saved: ";
// Said with the settings when an address change ended the session.
inline constexpr std::string_view kSignedOutForServerMessage =
    "The server address changed, so you were signed out. Sign in at the new server.";

// Sync routes.
inline constexpr std::string_view kNoSyncClientMessage = "Sync is not available in this app.";
inline constexpr std::string_view kSyncNotConfiguredMessage = "Sync is not set up: sign in to a server account first.";
inline constexpr std::string_view kSyncFailedMessage = "The sync failed.";
inline constexpr std::string_view kSyncBusyMessage = "A sync is already running. Try again in a moment.";
// A session or server change cancelled the pass of a sync-now.
inline constexpr std::string_view kSyncInterruptedMessage =
    "The sync was stopped because the account or its server changed. Nothing more of it was applied.";
// How long sync-now waits for a running sync before it answers busy.
inline constexpr int kSyncNowWaitMs = 5000;

// App information.
inline constexpr std::string_view kAppName = "Quelo";
// The name of the web view's script message handler.
inline constexpr std::string_view kBridgeName = "quelo";

// Conversation routes.
inline constexpr std::string_view kUserRole = "user";
inline constexpr std::string_view kAssistantRole = "assistant";
inline constexpr std::string_view kInvalidChatBodyMessage = "The conversation could not be read.";
inline constexpr std::string_view kMessagesRequiredMessage = "Send the conversation as an array in messages.";
inline constexpr std::string_view kNoMessagesMessage = "The conversation holds no question.";
// A memory the answer proposes: the text between the markers.
inline constexpr std::string_view kMemoryBlockPattern = R"(\[\[remember:(.*?)\]\])";
// Removed from the end of a proposed memory.
inline constexpr std::string_view kMemoryTrailing[] = {" ", ".", ",", ";", ":", "\xE3\x80\x82"};
// Entry ids: the digest of the user-key prefix and the question, or of the
// answer-key prefix, the question, the separator and the answer.
inline constexpr std::string_view kUserKeyPrefix = "chat-user:";
inline constexpr std::string_view kAnswerKeyPrefix = "chat-answer:";
inline constexpr std::string_view kAnswerKeySeparator = "\n";
inline constexpr int kChatHistoryLimit = 500;
// The chat log's entry of the memories an answer drew on (its id: the
// digest of this prefix and the answer entry's id), and a citation of the
// AI service's answer ("[1]").
inline constexpr std::string_view kChatNotesKind = "notes";
inline constexpr std::string_view kNotesKeyPrefix = "chat-notes:";
inline constexpr std::string_view kCitationPattern = "\\[\\d{1,2}\\]";
// A last question equal to one of these asks for a memory to be extracted.
inline constexpr std::string_view kExtractPhrases[] = {
    "remember this", "Remember this", "Remember this.", "remember that", "Remember that", "please remember this",
    "Please remember this", "save this", "Save this", "save that", "Save that", "note this", "Note this",
    "note that", "Note that", "keep this in mind", "Keep this in mind", "don't forget this", "Don't forget this"};
static_assert(std::size(kExtractPhrases) == 19);
inline constexpr int kExtractMinLength = 4;
inline constexpr int kExtractMaxLength = 300;
inline constexpr std::string_view kExtractInstruction =
    "The user asked to keep something from the conversation. \"This\" or \"that\" means what the last "
    "exchange below is about. Answer with one JSON object "
    "{\"save\": true or false, \"content\": \"the memory in one or two sentences\"}.\n";
// The lines of the exchange in the extraction request.
inline constexpr std::string_view kExtractQuestionLine = "Question: {}\n";
inline constexpr std::string_view kExtractAnswerLine = "Answer: {}\n";
inline constexpr std::string_view kExtractRequestLine = "Request: {}";
inline constexpr std::string_view kExtractSaveFlag = "save";
// Why "remember this" stored nothing; the answer ends with one of these,
// or with the lead and the AI service's or the store's own sentence.
inline constexpr std::string_view kNotSavedNoAi =
    "Nothing was saved: no AI service is set up to pick out what to remember.";
inline constexpr std::string_view kNotSavedTimeout = "Nothing was saved: the AI service did not answer in time.";
inline constexpr std::string_view kNotSavedNothingFound =
    "Nothing was saved: the AI service found nothing in this exchange to remember.";
inline constexpr std::string_view kNotSavedNoHostedService =
    "Nothing was saved: your account server offers no AI service to pick out what to remember.";
inline constexpr std::string_view kNotSavedLead = "Nothing was saved. ";
// After an answer that has said there is no AI service.
inline constexpr std::string_view kNotSavedAlone = "Nothing was saved.";
inline constexpr std::string_view kNotSavedUnusable = "Nothing was saved: the AI service's answer could not be used.";

// Weekly digest routes.
inline constexpr int kDigestDays = 7;
inline constexpr int kDigestItemLimit = 2000;
inline constexpr int kSavedSummaryLimit = 12;
inline constexpr std::string_view kDigestSource = MemoryItem::SourceDigest;  // labelled "weekly summary"
inline constexpr std::string_view kDigestRefPrefix = "digest:";
inline constexpr std::string_view kDigestTag = "summary";
inline constexpr std::string_view kShortenSeparator = " ";
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
inline constexpr int kDigestSummaryCut = 60;
// Why a weekly summary was written from the template (the answer's
// "templateNote").
inline constexpr std::string_view kDigestTemplateNoAi =
    "No AI service is set up, so this summary was written from a template.";
inline constexpr std::string_view kDigestTemplateNoHostedService =
    "Your account server offers no AI service, so this summary was written from a template.";
inline constexpr std::string_view kDigestTemplateNotAnswering =
    "The AI service did not answer, so this summary was written from a template.";
inline constexpr std::string_view kDigestTemplateFailed =
    "The AI service could not write a summary right now, so this one was written from a template.";
inline constexpr std::string_view kDigestTemplateUnusable =
    "The AI service's answer could not be used, so this summary was written from a template.";
inline constexpr int kDigestReplyMinLength = 20;
inline constexpr int kSuggestionContentCut = 200;
inline constexpr int kSuggestionLogCut = 40;

// Resurface, today and suggestion routes.
inline constexpr int kResurfaceRecent = 200;
inline constexpr int kSuggestionRecent = 50;
inline constexpr int kSuggestionCandidates = 12;
inline constexpr int kSuggestionGapMinutes = 3;
inline constexpr int kSuggestionChatQuietDays = 5;
inline constexpr int kSuggestionMinLength = 2;

// Review routes.
inline constexpr std::string_view kActionComplete = "complete";
inline constexpr std::string_view kActionSnooze = "snooze";
inline constexpr std::string_view kActionRate = "rate";
inline constexpr std::string_view kReviewMode = "spaced";
inline constexpr int kActionSnoozeMinutes = 1440;
inline constexpr int kDefaultSnoozeMinutes = 30;
// Entries of the due lists (review route and digest): the reminders due
// now first, then the newest active items.
inline constexpr int kDueListLimit = 200;
inline constexpr std::string_view kItemIdRequiredMessage = "An item id is required.";
inline constexpr std::string_view kUnknownActionPrefix = "Unknown review action: ";
inline constexpr std::string_view kNoIdsMessage = "Send the ids of the reviews to snooze.";

// The automatic review.
inline constexpr int kAutoReviewStartMinutes = 3;
inline constexpr int kAutoReviewPeriodHours = 6;
inline constexpr int kAutoReviewRecent = 2000;
inline constexpr int kAutoReviewCandidates = 20;
inline constexpr int kAutoReviewStaleDays = 30;
inline constexpr int kAutoReviewChatThreshold = 50;
inline constexpr int kAutoReviewTimeoutSeconds = 30;
inline constexpr int kAutoReviewMaxDeletes = 3;
inline constexpr int kAutoReviewDefaultDays = 30;
inline constexpr int kAutoReviewMinDays = 7;
inline constexpr int kAutoReviewMaxDays = 90;
inline constexpr int kAutoReviewPruneKeep = 100;
inline constexpr std::string_view kReasonDisabled = "disabled";
inline constexpr std::string_view kReasonTooSoon = "too soon";
inline constexpr std::string_view kReasonNothingToReview = "nothing to review";
inline constexpr std::string_view kReasonNoAi = "AI not configured";
inline constexpr std::string_view kReasonFailed = "failed";

}  // namespace quelo::api
