#pragma once
// LocalApiServer: the object behind the loopback server. Every request
// under the API prefix passes the access checks in a fixed order (token,
// host, referring page, origin of state-changing requests, JSON content
// type, signed-in account) and is then routed through a table of 27
// entries (first match wins); every other request is answered from the
// web application's files.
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
#include "util/cancellation.h"
#include "util/http_client.h"
#include "util/json.h"
#include "web/web_resources.h"

namespace quelo {

class AiChatClient;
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
  ~LocalApiServer();

  // The loopback server's handler: never throws; a failure is logged and
  // answered 500.
  ApiResponse HandleRequest(const ApiRequest& request, const CancellationToken& token);
  // The checks and the route table; a handler's failure propagates.
  ApiResponse RouteRequest(const ApiRequest& request, const CancellationToken& token);

  // 64 lower-case hex characters from 32 random bytes, made once.
  const std::string& AccessToken() const { return access_token_; }

  // The loopback server's address ("http://127.0.0.1:<port>/"); start-up
  // sets it once the server listens. Its port is the one the host and
  // origin checks accept.
  std::string BaseUrl() const;
  void SetBaseUrl(std::string base_url);

  // The token header, or the token cookie, equals the access token.
  bool IsAuthorized(const ApiRequest& request) const;
  // The Host header names a loopback host with this server's own port
  // (exact match ignoring case: 127.0.0.1, localhost or [::1]).
  bool IsAllowedHost(const std::optional<std::string>& value) const;
  // The referring page is an absolute URL whose host is loopback.
  static bool IsAllowedReferer(std::string_view value);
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
  // The account server's address from the settings without trailing '/';
  // empty when none is set.
  static std::string AccountServerBase();
  // (status, body) of one call to the account server; throws without a
  // server address and on transport failures.
  static std::pair<int, std::string> SendToAccountServer(std::string_view method, std::string_view path,
                                                         const std::string& body, const CancellationToken& token);
  // Installs the session of the server's successful sign-in or
  // registration reply; throws when the reply is not JSON.
  static void AdoptServerSession(const std::string& answer);

  // The server passthrough: any method under the server prefix goes to
  // the account server with the session's bearer token (still-encoded
  // path, no query); the answer comes back unchanged.
  ApiResponse ForwardToServer(const ApiRequest& request, const std::string& path, const CancellationToken& token);

  // Route handlers (app information and AI test).
  ApiResponse GetAppInfo(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse TestAiConnection(const ApiRequest& request, const std::string& path, const CancellationToken& token);

  // Item routes (item_routes.cc): the list, the known values, merge, and
  // every path under the two item prefixes (context, links, media, the
  // item itself).
  ApiResponse ListItems(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse ListKnownValues(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse MergeItems(const ApiRequest& request, const std::string& path, const CancellationToken& token);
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

  // Settings routes (settings_routes.cc): GET reads, POST changes some
  // settings, saves them and hands them on to the scheduler and the sync
  // client.
  ApiResponse HandleSettings(const ApiRequest& request, const std::string& path, const CancellationToken& token);
  ApiResponse GetSettings();
  ApiResponse UpdateSettings(const ApiRequest& request);
  json::OrderedJson BuildSettingsObject() const;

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

  const Dependencies services_;
  const std::string access_token_;
  const WebFileService files_;
  const std::vector<Route> routes_;

  mutable std::mutex mu_;
  std::shared_ptr<SyncClient> sync_client_;
  std::string base_url_;
  int own_port_ = 0;
};

}  // namespace quelo
