// The account routes: sign up, in and out, the account state, the
// remembered login, and five sub-paths proxied to the account server.
// Exempt from the sign-in gate.

#include <tuple>
#include <utility>

#include "accounts/account_service.h"
#include "accounts/account_texts.h"
#include "accounts/account_wire.h"
#include "api/api_texts.h"
#include "api/body_readers.h"
#include "api/item_view.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "services/app_services.h"
#include "util/text.h"

namespace quelo {

namespace {

// A missing member becomes an empty string, so the blank checks in the routes treat absent and
// empty input alike.
std::string TextOrEmpty(const api::JsonBody& body, std::string_view name) {
  return api::JsonGetString(body, name).value_or("");
}

json::OrderedJson StatusAnswer(const AccountStatus& status) {
  json::OrderedJson answer = json::OrderedJson::object();
  answer["message"] = status.Message;
  answer["ok"] = status.Ok;
  return answer;
}

// 200 for success; 502 for an answer of the account server that cannot be
// used; 400 for a refusal.
int StatusCodeOf(bool ok, bool unusable_answer) { return ok ? 200 : unusable_answer ? 502 : 400; }

// The same, and 409 for a session that the server in use changing made void.
int StatusCodeOf(const AccountResult& result) {
  // A server change is tested first, so it gives 409 whatever the other two flags say.
  return result.ServerChanged ? 409 : StatusCodeOf(result.Ok, result.UnusableAnswer);
}

}  // namespace

// The id, name, address and expiry come from one CurrentSession result, so they describe the same
// session. Without a user the name and address are null and isDefaultAccount is false, which keeps
// every key present for the page.
json::OrderedJson LocalApiServer::BuildAccountState() {
  const AccountService::Session session = AccountService::CurrentSession();
  const std::optional<UserRecord>& user = session.user;
  json::OrderedJson state = json::OrderedJson::object();
  state["signedIn"] = AccountService::IsSignedIn();
  state["userId"] = json::OrNull(session.user_id);
  state["userName"] = user ? json::OrderedJson(user->UserName) : json::OrderedJson(nullptr);
  state["email"] = user ? json::OrNull(user->Email) : json::OrderedJson(nullptr);
  state["isDefaultAccount"] = user ? user->IsDefaultAccount() : false;
  state["expiresAt"] =
      session.expires_at ? json::OrderedJson(api::FormatLocalDisplayTime(*session.expires_at)) : json::OrderedJson(nullptr);
  state["canSendCodes"] = AccountService::CanSendCodes();
  // Why start-up restored no session, for the sign-in screen.
  state["signedOutReason"] = json::OrNull(AccountService::SignedOutReason());
  return state;
}

// Callers run this after the service call, so the state shows the session which that call left
// behind. A result without a user carries a null state instead.
ApiResponse LocalApiServer::AccountResultAnswer(const AccountResult& result) {
  json::OrderedJson answer = json::OrderedJson::object();
  // The service's message, also on success (the page decides by status).
  answer["error"] = json::NullIfEmpty(result.Message);
  answer["state"] = result.User ? BuildAccountState() : json::OrderedJson(nullptr);
  answer["ok"] = result.Ok;
  return ApiResponse::Json(answer, StatusCodeOf(result));
}

// Each branch needs both its sub-path and its method, so a known sub-path with the wrong method
// ends in the 404 at the bottom. The path must begin with the account prefix, which is cut off by
// length alone: "/api/account/sign-in" leaves "sign-in".
ApiResponse LocalApiServer::HandleAccountRoute(const ApiRequest& request, const std::string& path,
                                               const CancellationToken& token) {
  const std::string sub = path.substr(api::kAccountPrefix.size());
  const bool get = request.Method == api::kMethodGet;
  const bool post = request.Method == api::kMethodPost;
  // Only a POST has its body parsed; other methods get an empty one. The proxied routes below pass
  // on the raw request.Body, not this parsed form.
  const api::JsonBody body = post ? api::TryReadJsonBody(request) : api::JsonBody{};

  if (sub == api::kAccountState && get) return ApiResponse::Json(BuildAccountState());

  if (sub == api::kAccountRequestCode && post) {
    const std::string email = TextOrEmpty(body, "email");
    if (text::IsBlank(email)) return ApiResponse::Error(400, api::kEmailRequiredMessage);
    const AccountStatus status = AccountService::RequestCode(email, token);
    return ApiResponse::Json(StatusAnswer(status), StatusCodeOf(status.Ok, status.UnusableAnswer));
  }

  if (sub == api::kAccountCheckCode && post) {
    const std::string email = TextOrEmpty(body, "email");
    const std::string code = TextOrEmpty(body, "code");
    if (text::IsBlank(email) || text::IsBlank(code)) return ApiResponse::Error(400, api::kEmailAndCodeMessage);
    const AccountStatus status = AccountService::CheckCode(email, code, token);
    json::OrderedJson answer = StatusAnswer(status);
    // The same value as "ok", under the name that tells whether the code was accepted.
    answer["valid"] = status.Ok;
    return ApiResponse::Json(answer, StatusCodeOf(status.Ok, status.UnusableAnswer));
  }

  if (sub == api::kAccountResetPassword && post) return ApiResponse::Error(400, api::kPasswordResetRefusedMessage);

  if (sub == api::kAccountRegister && post) {
    const std::string email = TextOrEmpty(body, "email");
    const std::string user_name = TextOrEmpty(body, "userName");
    const std::string password = TextOrEmpty(body, "password");
    const std::string code = TextOrEmpty(body, "code");
    const bool remember = api::JsonGetBool(body, "remember", true);
    const bool save_password = api::JsonGetBool(body, "savePassword", false);
    // The password is tested for being empty, not blank, so one made of spaces is let through to
    // the service, while the other three fields need visible text.
    if (text::IsBlank(email) || text::IsBlank(user_name) || text::IsBlank(code) || password.empty()) {
      return ApiResponse::Error(400, api::kRegistrationFieldsMessage);
    }
    const AccountResult result = AccountService::Register(email, user_name, password, code, remember, token);
    // Stored credentials change only after a success. Registering without savePassword also
    // forgets what an earlier sign-in had stored, so the remembered login does not belong to
    // another account.
    if (result.Ok) {
      if (save_password) {
        AccountService::RememberCredentials(email, password);
      } else {
        AccountService::ForgetCredentials();
      }
    }
    return AccountResultAnswer(result);
  }

  if (sub == api::kAccountSignIn && post) {
    const std::string login = TextOrEmpty(body, "login");
    const std::string password = TextOrEmpty(body, "password");
    const bool remember = api::JsonGetBool(body, "remember", true);
    const bool save_password = api::JsonGetBool(body, "savePassword", false);
    // As in registration, a password of spaces counts as given, but a blank login does not.
    if (text::IsBlank(login) || password.empty()) return ApiResponse::Error(400, api::kSignInFieldsMessage);
    const AccountResult result = AccountService::SignIn(login, password, remember, token);
    // A failed attempt leaves the remembered credentials as they were. A successful one replaces
    // or forgets them, depending on savePassword, which is separate from the remember flag handed
    // to SignIn.
    if (!result.Ok) {
      AppServices::Log("Sign-in failed for {}", text::Trim(login));
    } else {
      if (save_password) {
        AccountService::RememberCredentials(login, password);
      } else {
        AccountService::ForgetCredentials();
      }
      AppServices::Log("Signed in (remember {}, save password {}).", remember, save_password);
    }
    return AccountResultAnswer(result);
  }

  if (sub == api::kAccountRemembered && get) {
    // The answer holds the login and the found flag but no password member. A record found without
    // a login gives an empty string, so "login" is a string in both cases.
    const RememberedCredentials remembered = AccountService::LoadRememberedCredentials();
    json::OrderedJson answer = json::OrderedJson::object();
    answer["login"] = remembered.Found ? remembered.Login.value_or("") : std::string();
    answer["found"] = remembered.Found;
    return ApiResponse::Json(answer);
  }

  if (sub == api::kAccountUsers && post) return ApiResponse::Error(403, api::kUserListRefusedMessage);

  // The proxied routes differ only in method, server path and body. The two GET routes pass an
  // empty body, for which SendToAccountServer sets no content type.
  if (sub == api::kAccountServerInfo && get) return ProxyAccountRequest("GET", api::kServerPathInfo, {}, token);
  if (sub == api::kAccountServerHealth && get) return ProxyAccountRequest("GET", api::kServerPathHealth, {}, token);
  if (sub == api::kAccountServerForgot && post) {
    return ProxyAccountRequest("POST", api::kServerPathForgot, request.Body, token);
  }
  // The server path given here also picks the follow-up step in ProxyAccountRequest: the login and
  // signup paths lead to session adoption, the forgot path to a code request.
  if (sub == api::kAccountServerLogin && post) {
    return ProxyAccountRequest("POST", api::kServerPathLogin, request.Body, token);
  }
  if (sub == api::kAccountServerSignup && post) {
    return ProxyAccountRequest("POST", api::kServerPathSignup, request.Body, token);
  }

  // The order matters: a refused request returns with 400 or 502 before SeedSampleItems and
  // SignOut are reached. SeedSampleItems catches standard exceptions itself, so such a failure
  // there does not keep the sign-out from running.
  if (sub == api::kAccountDelete && post) {
    const std::string confirmation = api::JsonGetString(body, "confirmation").value_or("");
    const AccountStatus status = AccountService::RemoteRequest(confirmation);
    if (!status.Ok) return ApiResponse::Error(StatusCodeOf(false, status.UnusableAnswer), status.Message);
    SeedSampleItems();
    AccountService::SignOut();
    return ApiResponse::Ok();
  }

  if (sub == api::kAccountSignOut && post) {
    AccountService::SignOut();
    return ApiResponse::Ok();
  }

  return ApiResponse::Error(404, api::kUnknownAccountRouteMessage);
}

// Makes one exchange and returns only the status and the body; the answer's headers go no further.
// Base and path are joined as they stand, and the server paths start with a slash, so the base
// should end without one.
std::pair<int, std::string> LocalApiServer::SendToAccountServer(const std::string& base, std::string_view method,
                                                                std::string_view path, const std::string& body,
                                                                const CancellationToken& token) {
  HttpRequest outgoing;
  outgoing.method = std::string(method);
  outgoing.url = base + std::string(path);
  // An empty body sends neither a body nor a content type. The header declares UTF-8, so other
  // bodies pass through SanitizeUtf8 first.
  if (!body.empty()) {
    outgoing.headers.emplace_back("Content-Type", api::kJsonMediaType);
    outgoing.body = text::SanitizeUtf8(body);
  }
  const HttpResponse answer = RemoteHttp().Send(outgoing, token);
  return {static_cast<int>(answer.status), answer.body};
}

// Sends the request, runs the step that belongs to the path when the status is 200, then relays
// the server's answer. The base is read once and used for both the request and the adoption, so a
// session is tied to the server that issued it even if the setting changes in between.
ApiResponse LocalApiServer::ProxyAccountRequest(std::string_view method, std::string_view path,
                                                const std::string& body, const CancellationToken& token) {
  const std::string base = AccountServerBase();
  if (base.empty()) {
    return ApiResponse::Error(502, std::string(api::kProxyFailurePrefix) + std::string(api::kNoServerMessage));
  }
  int status = 0;
  std::string answer;
  try {
    // Both variables are declared outside the try block because the steps after it read them. A
    // standard exception from the exchange becomes a 502 with the failure text made fit for
    // display.
    std::tie(status, answer) = SendToAccountServer(base, method, path, body, token);
  } catch (const std::exception& failure) {
    return ApiResponse::Error(502, std::string(api::kProxyFailurePrefix) + text::SanitizeForDisplay(failure.what()));
  }
  // Neither a failed nor a skipped code request changes what the page gets: both are only logged,
  // and the server's own answer is still relayed.
  if (path == api::kServerPathForgot && status == 200) {
    // The server reset a password: a code for the address follows.
    const auto email = json::StringMember(json::ParseOrDiscarded(answer), account_wire::kEmail);
    if (email && AccountService::IsValidEmail(*email)) {
      const AccountStatus sent = AccountService::RequestCode(*email, token);
      if (!sent.Ok) AppServices::Log("Code request after the server's password reset failed: {}", sent.Message);
    } else {
      AppServices::Log("Code request after the server's password reset skipped: the answer names no usable address.");
    }
  }
  // Adoption comes before the relay, so the session is installed by the time the page hears of the
  // success. The other two outcomes replace the server's answer with an error, because the page
  // must not take the sign-in as done.
  if ((path == api::kServerPathLogin || path == api::kServerPathSignup) && status == 200) {
    switch (AdoptServerSession(base, answer, token)) {
      case Adoption::kAdopted:
        break;
      case Adoption::kUnusable:
        return ApiResponse::Error(502, texts::kUnusableAnswer);
      case Adoption::kServerChanged:
        return ApiResponse::Error(409, texts::kServerChangedSignInAgain);
    }
  }
  return RelayServerAnswer(std::move(answer), status, api::kProxyFailurePrefix);
}

// Returns kAdopted whenever the answer may be relayed, not only when a session was installed: an
// answer that is no object, reports no success or lacks the token, id or name also ends there.
// Only an answer that claims a full session but fails a check, or is not JSON, counts as unusable.
LocalApiServer::Adoption LocalApiServer::AdoptServerSession(const std::string& base, const std::string& answer,
                                                            const CancellationToken& token) {
  const auto refuse = [&base](std::string_view reason) {
    AppServices::Log("Account proxy: refused the account server's sign-in answer ({}): {}.", base, reason);
    return Adoption::kUnusable;
  };
  const json::Json reply = json::ParseOrDiscarded(answer);
  if (reply.is_discarded()) return refuse("the body is not JSON");
  if (!reply.is_object()) return Adoption::kAdopted;
  const auto success = reply.find(account_wire::kSuccess);
  // The type is checked before get<bool>(), which throws on a value that is not a boolean. A
  // success member holding the text "true" therefore counts as no success.
  if (success == reply.end() || !success->is_boolean() || !success->get<bool>()) return Adoption::kAdopted;
  auto text_of = [&reply](std::string_view name) { return json::StringMember(reply, name).value_or(""); };
  const std::string session_token = text_of(account_wire::kToken);
  const std::string user_id = text_of(account_wire::kUserId);
  const std::string user_name = text_of(account_wire::kUserName);
  const std::string email = text_of(account_wire::kEmail);
  // The e-mail address is not among the required members; the session can be installed without it.
  if (text::IsBlank(session_token) || text::IsBlank(user_id) || text::IsBlank(user_name)) return Adoption::kAdopted;
  // The id and token are checked and then passed on unchanged, while the name and address go
  // through SanitizeUtf8.
  if (!AccountService::IsUsableAccountId(user_id)) return refuse("its account id cannot name an account here");
  if (!AccountService::IsUsableToken(session_token)) return refuse("its token is not a usable bearer token");
  // An empty address becomes nullopt, so the service can tell "not stated" from a value.
  const std::optional<std::string> stated_email =
      email.empty() ? std::nullopt : std::optional<std::string>(text::SanitizeUtf8(email));
  // The base goes along so that the service can refuse a session from a server no longer in use;
  // false means that nothing was installed and leads to the 409.
  if (!AccountService::ApplyRemoteSession(base, session_token, user_id, text::SanitizeUtf8(user_name), stated_email,
                                          std::nullopt, token)) {
    AppServices::Log("Account proxy: the account server changed while {} signed in at {}; nothing was installed.",
                     user_id, base);
    return Adoption::kServerChanged;
  }
  return Adoption::kAdopted;
}

// Does nothing without a capture service. A standard exception is logged and swallowed, so the
// account deletion that calls this can go on to sign out.
void LocalApiServer::SeedSampleItems() {
  if (!services_.capture) return;
  try {
    services_.capture->SeedSampleItems();
  } catch (const std::exception& failure) {
    AppServices::Log("Inserting the sample items failed: {}", failure.what());
  }
}

}  // namespace quelo
