#pragma once
// LocalApiServer: the object behind the loopback server. Every request
// under the API prefix passes the access checks in a fixed order (token,
// host, referring page, origin of every method but GET, HEAD and OPTIONS,
// JSON content type, signed-in account) and is then routed through a
// table of 27 entries (first match wins); every other request is answered
// from the web application's files.
//
// Route handlers are members of this class, one family per source file
// (account_routes.cc, app_info_routes.cc, ...). An entry whose handler is
// not part of this build answers 404, as an unmatched route does.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_request.h"
#include "api/api_response.h"
#include "api/web_file_service.h"
#include "api/result_records.h"
#include "http/loopback_server.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/http_client.h"
#include "util/json.h"
#include "services/change_listener.h"
#include "util/thread_pool.h"
#include "util/utc_time.h"
#include "web/web_resources.h"

namespace quelo {

class AiChatClient;
struct ChatMessage;
class CaptureService;
class RecallEngine;
class MemoryItemRepository;
class MemoryLinkRepository;
struct MemoryItem;
class SyncStateStore;
class SyncClient;
struct AccountResult;

class LocalApiServer {
 public:
  // What the handlers reach. Start-up passes the capture service's own
  // item repository and AI client, so every service shares one instance.
  struct Dependencies {
    std::shared_ptr<CaptureService> capture;  // none until capture is built
    std::shared_ptr<RecallEngine> recall;     // none until recall is built
    std::shared_ptr<MemoryItemRepository> items;
    std::shared_ptr<AiChatClient> ai;
    std::span<const EmbeddedFile> web_files = WebResources();
    // Told of the API's own changes (links ask for a sync).
    ChangeListener changes;
    // The time of the handlers and the background task; tests inject a fake.
    const Clock* clock = &Clock::System();
  };

  // route handler: (request, path without trailing '/', cancellation)
  using Handler = ApiResponse (LocalApiServer::*)(const ApiRequest&, const std::string&, const CancellationToken&);

  struct Route {
    enum class Rule { kExact, kPrefix };
    std::string_view method;  // empty: any method
    Rule rule;
    std::string_view path;
    std::string_view second_prefix;  // a second prefix of the same entry, or empty
    Handler handler;                 // null: not part of this build
  };

  explicit LocalApiServer(Dependencies dependencies);
  LocalApiServer(const LocalApiServer&) = delete;
  LocalApiServer& operator=(const LocalApiServer&) = delete;
  // Stops the background task and joins it.
  ~LocalApiServer();

  // The loopback server's head check: answers the web application's files
  // and every refused API request from the headers alone, so their bodies
  // are never read; an upload's body is spooled to a private file. Never
  // throws.
  http::BodyPlan PlanBody(const ApiRequest& request) const;
  // The loopback server's handler: never throws; a failure is logged and
  // answered 500.
  ApiResponse HandleRequest(const ApiRequest& request, const CancellationToken& token);
  // The answer to a failure of the given kind, of a handler or of the
  // loopback server itself (a body it could not store): 507 with the
  // disk-full message for want of space, else 500. Start-up gives it to the
  // server as its failure answer.
  static ApiResponse FailureAnswer(http::FailureKind kind);
  // The checks and the route table; a handler's failure propagates.
  ApiResponse RouteRequest(const ApiRequest& request, const CancellationToken& token);

  // 64 lower-case hex characters from 32 random bytes, made once.
  const std::string& AccessToken() const { return access_token_; }

  // The loopback server's address ("http://127.0.0.1:<port>/"); start-up
  // sets it once the server listens. Its port is the one the host and
  // origin checks accept.
  std::string BaseUrl() const;
  void SetBaseUrl(std::string base_url);

  // The access checks in their fixed order (token, host, referring page,
  // origin of every method but GET, HEAD and OPTIONS, JSON content type,
  // signed-in account); the refusal, or none. path is RoutePath(request).
  std::optional<ApiResponse> CheckAccess(const ApiRequest& request, const std::string& path) const;
  // The request's path without trailing '/'.
  static std::string RoutePath(const ApiRequest& request);

  // The token header equals the access token. There is no cookie: the
  // page keeps the token in its own session storage, which no other
  // origin (another port or host of this machine included) can read.
  bool IsAuthorized(const ApiRequest& request) const;
  // The Host header names a loopback host with this server's own port
  // (exact match ignoring case: 127.0.0.1, localhost or [::1]).
  bool IsAllowedHost(const std::optional<std::string>& value) const;
  // The referring page is one of this server's own: http, a loopback
  // host, its port.
  bool IsAllowedReferer(std::string_view value) const;
  // An Origin is this server's own: http, a loopback host, its port.
  bool IsAllowedOrigin(std::string_view value) const;

  // A new link repository with the item repository's owner scope.
  std::unique_ptr<MemoryLinkRepository> CreateRepository() const;

  const std::vector<Route>& Routes() const { return routes_; }

  // The account routes: every path under the account prefix, dispatched
  // by the sub-path after it (account_routes.cc).
  ApiResponse HandleAccountRoute(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  // The account-state object (signedIn, userId, userName, email,
  // isDefaultAccount, expiresAt, canSendCodes).
  static json::OrderedJson BuildAccountState();

  // The account proxy: the request goes to the account server's path
  // without authorisation; the server's status and body come back
  // unchanged; any failure is 502.
  ApiResponse ProxyAccountRequest(std::string_view method, std::string_view path, const std::string& body,
                                  const CancellationToken& token);
  // The account server in use (AccountService::ServerUrl); empty when
  // none is set.
  static std::string AccountServerBase();
  // (status, body) of one call to the account server at base; throws on
  // transport failures.
  static std::pair<int, std::string> SendToAccountServer(const std::string& base, std::string_view method,
                                                         std::string_view path, const std::string& body,
                                                         const CancellationToken& token);
  // Installs the session of the successful sign-in or registration reply
  // of the server at base. kUnusable (logged) when the reply cannot be
  // used: not JSON, or an account id or token this program cannot use;
  // kServerChanged when base is no longer the account server in use.
  enum class Adoption { kAdopted, kUnusable, kServerChanged };
  static Adoption AdoptServerSession(const std::string& base, const std::string& answer,
                                     const CancellationToken& token);

  // The server passthrough: any method under the server prefix goes to
  // the account server with the session's bearer token (still-encoded
  // path, no query); the answer comes back unchanged.
  ApiResponse ForwardToServer(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  // An answer of the account server for the page: a status outside
  // 200-599 becomes 502 (failure_prefix and the status); a failure's
  // message members are cut at a word to kServerMessageMaxLength and a
  // failure body stays within kServerFailureBodyMax; a success is passed
  // on unchanged.
  static ApiResponse RelayServerAnswer(std::string body, long status, std::string_view failure_prefix);

  // Route handlers (app information and AI test).
  ApiResponse GetAppInfo(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse TestAiConnection(const ApiRequest& request, const std::string& path, const CancellationToken& token);

  // Item routes (item_routes.cc): the list, the known values, merge, and
  // every path under the two item prefixes (context, links, media, the
  // item itself).
  ApiResponse ListItems(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse ListKnownValues(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse MergeItems(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  // Starts a finishing pass of the unfinished items now; 202.
  ApiResponse FinishItems(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse HandleItemRoute(const ApiRequest& request, const std::string& path, const CancellationToken& token);

  // Context and link routes (link_routes.cc).
  ApiResponse GetItemContext(const std::string& id);
  ApiResponse AddItemLink(const ApiRequest& request, const std::string& id);
  ApiResponse DeleteLink(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse GetLinkLabelCounts(const ApiRequest& request, const std::string& path, const CancellationToken& token);

  // Upload route (upload_route.cc): a multipart form with a note and at
  // most one file; 202 once the item is stored.
  ApiResponse HandleUpload(const ApiRequest& request, const std::string& path, const CancellationToken& token);

  // Search route (search_route.cc).
  ApiResponse Search(const ApiRequest& request, const std::string& path, const CancellationToken& token);

  // Conversation routes (conversation_routes.cc). The chat log lives in the
  // sync-state store's entries, scoped to the account signed in at the
  // time of each call.
  ApiResponse ChatAsync(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse GetChatHistory(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse ClearChatHistory(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  // The last question is one of the fixed phrases (4 to 300 UTF-16 units).
  static bool ShouldExtractMemory(const std::optional<std::string>& text);
  // The entry id: 32 lower-case hex characters of the SHA-256 of the key.
  static std::string MakeEntryId(std::string_view content, std::string_view kind, std::string_view question);
  // The text the extraction sends after its instruction: the question and
  // answer before the last user message, and that message.
  static std::string ExtractionText(const std::vector<ChatMessage>& messages);
  // A chat-log store scoped to the account signed in now ("" for nobody).
  static std::unique_ptr<SyncStateStore> ChatLog();

  // Weekly digest routes (digest_routes.cc).
  ApiResponse GetWeeklyDigest(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse CreateDigestSummaryAsync(const ApiRequest& request, const std::string& path,
                                       const CancellationToken& token);
  DigestResult BuildWeeklyDigest();
  // The digest object of the digest and review-action answers.
  json::OrderedJson WeeklyDigestJson();
  static std::pair<std::string, std::string> DetectWeeklyTheme(std::string_view text);
  // The same over the week's memories, one text each: a strong sentence
  // ("mostly about") also needs the theme in more than half of them.
  static std::pair<std::string, std::string> DetectWeeklyTheme(const std::vector<std::string>& item_texts);
  // Non-overlapping, ordinal occurrences, scanning left to right.
  static int32_t CountOccurrences(std::string_view text, std::string_view keyword);
  // Line breaks made spaces, trimmed; longer than max UTF-16 units: the
  // first max units and an ellipsis.
  static std::string ShortenText(std::string_view text, int max);
  // The AI service's summary of the week, or the local one; sets
  // *not_answering when the AI service did not answer in time (or is left
  // out while it is not answering), and *template_note to why the local
  // one was written (nothing for an empty week). OperationCanceled when
  // `token` is.
  std::string ComposeDigestSummaryAsync(const DigestResult& digest, const CancellationToken& token,
                                        bool* not_answering = nullptr, std::string* template_note = nullptr);
  // Stores the summary as this week's: a new memory, or the one written
  // earlier for the same week replaced. Nothing for a blank summary; a
  // failed write throws.
  std::optional<MemoryItem> SaveDigestMemory(const std::string& summary);

  // Resurface, today and suggestion routes (resurface_routes.cc).
  ApiResponse BuildResurfaceMessage(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse GetTodayItems(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse GetSuggestionAsync(const ApiRequest& request, const std::string& path, const CancellationToken& token);

  // Review routes (review_routes.cc); each works without a scheduler.
  ApiResponse HandleReviewAction(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse GetDueReviews(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse CompleteReview(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse SnoozeReviews(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  json::OrderedJson DueReviewsJson();

  // The background task (background_task.cc): after 3 minutes, and then
  // every 6 hours, the automatic review while it is switched on. Started
  // once; stopped (cancelled and joined) by StopBackgroundTask or the
  // destructor. Waits go through the injected clock and end at the stop.
  void StartBackgroundTask();
  void StopBackgroundTask();
  // One automatic review: {ok, days, pruned, deleted, candidates}, or
  // {ok: false, reason[, error]} when skipped or failed.
  json::OrderedJson RunAutoReviewAsync(const CancellationToken& token);
  UtcTime LastAutoReviewAt() const;

  // Settings routes (settings_routes.cc): GET reads, POST changes some
  // settings, saves them and hands them on to the scheduler and the sync
  // client.
  ApiResponse HandleSettings(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse GetSettings();
  ApiResponse UpdateSettings(const ApiRequest& request, const CancellationToken& token);
  json::OrderedJson BuildSettingsObject() const;
  // What the settings route shows without a session: the server address.
  static json::OrderedJson BuildServerSettingsObject();

  // Sync routes (sync_routes.cc): the client's status, and one pass now.
  ApiResponse GetSyncStatus(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse SyncNow(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  // The process's sync client; start-up sets it right after creating it.
  std::shared_ptr<SyncClient> Sync() const;
  void SetSync(std::shared_ptr<SyncClient> client);

  // The outgoing HTTP client of route handlers that call remote services
  // (60 s per request).
  static const HttpClient& RemoteHttp();

 private:
  static std::vector<Route> BuildRouteTable();
  static ApiResponse AccountResultAnswer(const AccountResult& result);
  // Inserts the built-in sample items (after the account was deleted on
  // the server); a failure is logged and ignored.
  void SeedSampleItems();
  // The services of the item routes; each throws when its service is not
  // part of this process (the request ends with 500).
  MemoryItemRepository& ItemStore() const;
  CaptureService& CaptureOrThrow() const;
  RecallEngine& RecallOrThrow() const;
  ApiResponse UpdateItem(const ApiRequest& request, MemoryItem item);
  ApiResponse GetItemMedia(const std::string& id);
  int OwnPort() const;
  const Clock& Time() const { return *services_.clock; }
  void RunBackgroundLoopAsync(const CancellationToken& token);
  // Asks the AI service for a memory in the exchange and stores it: the
  // stored item, or why nothing was stored (a sentence the answer ends
  // with). Failures are logged; the request's own cancel propagates.
  struct ExtractedMemory {
    std::optional<MemoryItem> item;
    std::string not_saved;
    // Nothing was saved for want of an AI service (none set up, or the
    // account server offers none).
    bool no_service = false;
  };
  ExtractedMemory ExtractMemoryAsync(const std::string& exchange, const CancellationToken& token);
  // Posts work owned by the server; it gets the server's stop token.
  void StartOwned(std::function<void(const CancellationToken&)> work);

  const Dependencies services_;
  const std::string access_token_;
  const WebFileService files_;
  const std::vector<Route> routes_;

  mutable std::mutex mu_;
  std::shared_ptr<SyncClient> sync_client_;
  std::string base_url_;
  int own_port_ = 0;

  // Suggestion state (memory only).
  std::mutex suggestion_mu_;
  UtcTime last_suggestion_at_;
  std::optional<std::string> remembered_item_id_;

  // Background task.
  mutable std::mutex background_mu_;
  UtcTime last_auto_review_at_;
  bool background_started_ = false;
  CancellationSource stopping_;
  TaskGroup background_;  // joined by StopBackgroundTask before the members above go
};

}  // namespace quelo
