// The app information route (exempt from the sign-in check) and the AI
// connection test.

#include "accounts/account_service.h"
#include "ai/ai_chat_client.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "services/app_services.h"
#include "services/app_settings.h"

namespace quelo {

ApiResponse LocalApiServer::GetAppInfo(const ApiRequest&, const std::string&, const CancellationToken&) {
  json::OrderedJson info = json::OrderedJson::object();
  info["app"] = api::kAppName;
  info["bridge"] = api::kBridgeName;
  const auto settings = AppServices::Settings();
  info["aiConfigured"] = settings->HasAiCredentials();
  // What the page says about the AI service: set up (and how), and whether
  // it answered the last call made to it.
  json::OrderedJson ai = json::OrderedJson::object();
  ai["configured"] = settings->HasAiCredentials();
  ai["hosted"] = settings->UseHostedService;
  if (const auto last = AiChatClient::LastCall()) {
    // The account server answering "not found" offers no AI service.
    const bool none_offered = settings->UseHostedService && last->Status == 404;
    ai["lastCall"] = json::OrderedJson{
        {"answered", last->Answered}, {"message", last->Message}, {"serviceMissing", none_offered}};
  } else {
    ai["lastCall"] = nullptr;
  }
  info["ai"] = std::move(ai);
  // Where the data (settings.json among it) is kept, and whether an
  // account server is set up, for the page's words.
  info["dataFolder"] = AppServices::DataDirectory();
  info["accountServer"] = !AccountService::ServerUrl().empty();
  return ApiResponse::Json(info);
}

ApiResponse LocalApiServer::TestAiConnection(const ApiRequest&, const std::string&, const CancellationToken& token) {
  ConnectionTestResult result;
  if (services_.ai) {
    result = services_.ai->TestConnectionAsync(token);
  } else {
    result.Message = std::string(AiChatClient::NotConfiguredText);
  }
  if (result.Ok) {
    AppServices::Log("AI connection test: ok in {} ms", result.ElapsedMs);
    // The service answers again: what it left unfinished is finished now.
    if (services_.capture) services_.capture->Finisher().RunNow();
  } else {
    AppServices::Log("AI connection test: failed after {} ms: {}", result.ElapsedMs, result.Message);
  }
  json::OrderedJson answer = json::OrderedJson::object();
  answer["ok"] = result.Ok;
  answer["elapsedMs"] = result.ElapsedMs;
  answer["message"] = result.Message;
  return ApiResponse::Json(answer);
}

}  // namespace quelo
