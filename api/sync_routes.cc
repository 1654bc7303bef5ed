// The sync routes: the sync client's status, and one sync pass at once
// (sync-now), both on the server's own sync client.

#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "sync/sync_client.h"
#include "util/cancellation.h"

namespace quelo {

std::shared_ptr<SyncClient> LocalApiServer::Sync() const {
  std::lock_guard lock(mu_);
  return sync_client_;
}

void LocalApiServer::SetSync(std::shared_ptr<SyncClient> client) {
  std::lock_guard lock(mu_);
  sync_client_ = std::move(client);
}

ApiResponse LocalApiServer::GetSyncStatus(const ApiRequest&, const std::string&, const CancellationToken&) {
  const auto client = Sync();
  if (!client) {
    json::OrderedJson answer = json::OrderedJson::object();
    answer[std::string(kErrorProperty)] = api::kNoSyncClientMessage;
    answer["configured"] = false;
    return ApiResponse::Json(answer);
  }
  return ApiResponse::Json(client->GetStatus().ToJson());
}

ApiResponse LocalApiServer::SyncNow(const ApiRequest&, const std::string&, const CancellationToken& token) {
  const auto client = Sync();
  if (!client) return ApiResponse::Error(400, api::kNoSyncClientMessage);
  if (!client->IsConfigured()) return ApiResponse::Error(400, api::kSyncNotConfiguredMessage);
  // Never beside a running sync: wait briefly for it, else answer busy.
  std::optional<SyncPassResult> result;
  try {
    result = client->RunSinglePass(std::chrono::milliseconds(api::kSyncNowWaitMs), token);
  } catch (const OperationCanceled&) {
    if (token.IsCancelled()) throw;  // the caller went away: nobody reads an answer
    // A session or server change cancelled the pass; what it had not yet
    // applied is dropped, and it never reaches the new session's server.
    return ApiResponse::Error(409, api::kSyncInterruptedMessage);
  }
  if (!result) return ApiResponse::Error(409, api::kSyncBusyMessage);
  if (!result->Success) return ApiResponse::Error(502, client->LastError().value_or(std::string(api::kSyncFailedMessage)));
  json::OrderedJson answer = json::OrderedJson::object();
  answer["status"] = client->GetStatus().ToJson();
  answer["ok"] = true;
  return ApiResponse::Json(answer);
}

}  // namespace quelo
