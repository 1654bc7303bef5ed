// The account server calls: sign-in, registration, code request and check,
// the confirmed request, the session check and the sign-out notice. Every
// text of the server that reaches the user is sanitised first. An answer
// this program cannot use (not JSON, a member of the wrong type, an account
// id or token that cannot be used here) is refused as such and logged: it
// never becomes a session, and none of its parser's words reach the user.

#include "accounts/account_internal.h"
#include "accounts/account_texts.h"
#include "accounts/account_wire.h"
#include "services/app_services.h"
#include "util/json.h"
#include "util/text.h"

namespace quelo {

using namespace account_internal;
namespace wire = account_wire;

namespace {

HttpRequest Request(std::string method, const std::string& address, std::string_view path,
                    const std::optional<json::OrderedJson>& body, const std::optional<std::string>& token) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = address + std::string(path);
  request.timeout = RequestTimeout();
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    request.body = json::Compact(*body);
  }
  if (token) request.headers.emplace_back("Authorization", HeaderValue(std::string(wire::kAuthScheme) + *token));
  return request;
}

// The most UTF-16 units of a server's message that the user sees.
constexpr std::size_t kServerMessageMaxLength = 300;

// The reply's message member when it is a string, for the user: one line,
// cut at a word.
std::optional<std::string> MessageOf(const json::Json& reply) {
  const std::optional<std::string> message = json::StringMember(reply, wire::kMessage);
  if (!message) return std::nullopt;
  return text::OneLineMessage(*message, kServerMessageMaxLength);
}

// The reply's string member, its invalid UTF-8 replaced.
std::optional<std::string> SanitizedMember(const json::Json& reply, const char* name) {
  const std::optional<std::string> value = json::StringMember(reply, name);
  if (!value) return std::nullopt;
  return text::SanitizeUtf8(*value);
}

// True when the reply is an object whose success member is JSON true.
bool SaysSuccess(const json::Json& reply) {
  return reply.is_object() && reply.contains(wire::kSuccess) && reply[wire::kSuccess] == true;
}

struct Exchange {
  std::string_view path;
  long status = 0;
  json::Json reply;  // discarded when the body is not JSON
};

// POSTs the body and parses the answer as JSON; transport failures and
// time limits throw.
Exchange Post(const std::string& address, std::string_view path, const json::OrderedJson& body,
              const std::optional<std::string>& token = std::nullopt, const CancellationToken& cancel = {}) {
  const HttpResponse response = Client().Send(Request("POST", address, path, body, token), cancel);
  Exchange exchange;
  exchange.path = path;
  exchange.status = response.status;
  exchange.reply = json::ParseOrDiscarded(response.body);
  return exchange;
}

// Logs an answer that cannot be used and gives the user's words for it.
// The reason is this program's own text; nothing of the answer is logged.
std::string UnusableAnswer(std::string_view path, long status, std::string_view reason) {
  AppServices::Log("Accounts: refused the account server's answer to {} (status {}): {}.", path, status, reason);
  return std::string(texts::kUnusableAnswer);
}

AccountStatus UnusableStatus(const Exchange& exchange, std::string_view reason) {
  AccountStatus status{false, UnusableAnswer(exchange.path, exchange.status, reason)};
  status.UnusableAnswer = true;
  return status;
}

RemoteSession UnusableSession(const Exchange& exchange, std::string_view reason) {
  RemoteSession session;
  session.result = {false, UnusableAnswer(exchange.path, exchange.status, reason), std::nullopt};
  session.result.UnusableAnswer = true;
  return session;
}

std::string ErrorText(std::string_view prefix, const std::exception& error) {
  return std::string(prefix) + text::SanitizeForDisplay(error.what());
}

// Sign-in and registration: success needs a 2xx status and a JSON boolean
// success member that is true.
RemoteSession ReadSession(const Exchange& exchange, std::string_view failure_text, std::string_view success_text,
                          const std::string& fallback_name, const std::optional<std::string>& fallback_email) {
  RemoteSession session;
  const json::Json& reply = exchange.reply;
  if (reply.is_discarded()) return UnusableSession(exchange, "the body is not JSON");
  bool success = false;
  if (reply.is_object()) {
    if (auto it = reply.find(wire::kSuccess); it != reply.end()) {
      if (!it->is_boolean()) return UnusableSession(exchange, "its success member is not a boolean");
      success = it->get<bool>();
    }
  }
  if (!(exchange.status >= 200 && exchange.status < 300) || !success) {
    session.result = {false, MessageOf(reply).value_or(std::string(failure_text)), std::nullopt};
    return session;
  }
  // The id names the account's stores and files: never the empty id (the
  // unowned scope), a path, or the default account.
  const std::optional<std::string> id = json::StringMember(reply, wire::kUserId);
  if (!id || !AccountService::IsUsableAccountId(*id)) {
    return UnusableSession(exchange, "its account id is missing or cannot name an account here");
  }
  std::optional<std::string> token;
  if (const auto member = reply.find(wire::kToken); member != reply.end() && !member->is_null()) {
    if (!member->is_string()) return UnusableSession(exchange, "its token is not a string");
    const std::string& text = member->get_ref<const std::string&>();
    if (!text::IsBlank(text)) {
      if (!AccountService::IsUsableToken(text)) {
        return UnusableSession(exchange, "its token is not a usable bearer token");
      }
      token = text;
    }
  }
  UserRecord user;
  user.Id = *id;
  user.UserName = SanitizedMember(reply, wire::kUserName).value_or(fallback_name);
  if (reply.contains(wire::kEmail)) {
    user.Email = SanitizedMember(reply, wire::kEmail);  // null stays none
  } else {
    user.Email = fallback_email;
  }
  user.CreatedAt = ServiceClock().Now();
  session.token = std::move(token);
  session.expires_at = AccountService::ReadDate(reply, wire::kExpiresAt);
  session.result = {true, std::string(success_text), user};
  return session;
}

// The code calls: success needs a 2xx status and success: true.
AccountStatus ReadStatus(const Exchange& exchange, std::string_view success_text, std::string_view failure_text) {
  const json::Json& reply = exchange.reply;
  if (reply.is_discarded()) return UnusableStatus(exchange, "the body is not JSON");
  const bool success = exchange.status >= 200 && exchange.status < 300 && SaysSuccess(reply);
  auto message = MessageOf(reply);
  if (success) return {true, message.value_or(std::string(success_text))};
  return {false, message.value_or(std::string(failure_text))};
}

}  // namespace

namespace account_internal {

RemoteSession RemoteSignIn(const std::string& login, const std::string& password, const std::string& address,
                           const CancellationToken& cancel) {
  try {
    json::OrderedJson body;
    body[wire::kLogin] = login;
    body[wire::kPassword] = password;
    const Exchange exchange = Post(address, wire::kSignInPath, body, std::nullopt, cancel);
    const std::optional<std::string> login_email =
        login.find('@') != std::string::npos ? std::optional<std::string>(login) : std::nullopt;
    return ReadSession(exchange, texts::kSignInFailed, texts::kSignedIn, login, login_email);
  } catch (const std::exception& error) {
    if (cancel.IsCancelled()) throw;  // the caller is gone: nobody reads an answer
    return {{false, ErrorText(texts::kRemoteErrorPrefix, error), std::nullopt}, std::nullopt, std::nullopt};
  }
}

RemoteSession RemoteRegister(const std::string& email, const std::string& user_name, const std::string& password,
                             const std::string& code, const std::string& address, const CancellationToken& cancel) {
  try {
    json::OrderedJson body;
    body[wire::kEmail] = email;
    body[wire::kUserName] = user_name;
    body[wire::kPassword] = password;
    body[wire::kCode] = code;
    const Exchange exchange = Post(address, wire::kRegisterPath, body, std::nullopt, cancel);
    return ReadSession(exchange, texts::kRegisterFailed, texts::kRegistered, user_name, email);
  } catch (const std::exception& error) {
    if (cancel.IsCancelled()) throw;
    return {{false, ErrorText(texts::kRemoteErrorPrefix, error), std::nullopt}, std::nullopt, std::nullopt};
  }
}

AccountStatus RemoteRequestCode(const std::string& email, const std::string& address,
                                const CancellationToken& cancel) {
  try {
    json::OrderedJson body;
    body[wire::kEmail] = email;
    return ReadStatus(Post(address, wire::kRequestCodePath, body, std::nullopt, cancel), texts::kCodeSent,
                      texts::kCodeRequestFailed);
  } catch (const std::exception& error) {
    if (cancel.IsCancelled()) throw;
    return {false, ErrorText(texts::kRemoteErrorPrefix, error)};
  }
}

AccountStatus RemoteVerifyCode(const std::string& email, const std::string& code, const std::string& address,
                               const CancellationToken& cancel) {
  try {
    json::OrderedJson body;
    body[wire::kEmail] = email;
    body[wire::kCode] = code;
    return ReadStatus(Post(address, wire::kVerifyCodePath, body, std::nullopt, cancel), texts::kCodeVerified,
                      texts::kCodeCheckFailed);
  } catch (const std::exception& error) {
    if (cancel.IsCancelled()) throw;
    return {false, ErrorText(texts::kRemoteErrorPrefix, error)};
  }
}

void SessionCheck(const std::string& address, const std::string& token, const CancellationToken& cancel) {
  try {
    const HttpResponse response =
        Client().Send(Request("GET", address, wire::kSessionPath, std::nullopt, token), cancel);
    if (response.status == 401) {
      AppServices::Log("Accounts: the session check was refused (401).");
      AccountService::HandleUnauthorized(token);
      return;
    }
    if (!response.IsSuccess()) return;
    const json::Json reply = json::ParseOrDiscarded(response.body);
    if (reply.is_discarded()) {
      (void)UnusableAnswer(wire::kSessionPath, response.status, "the body is not JSON");
      return;
    }
    const std::optional<UtcTime> expiry = AccountService::ReadDate(reply, wire::kExpiresAt);
    if (!expiry) return;
    bool changed = false;
    {
      std::lock_guard lock(S().session_mu);
      // Only the session this check was started for.
      if (S().session.token == token && S().session.expires_at != expiry) {
        S().session.expires_at = expiry;
        changed = true;
      }
    }
    if (changed) {
      AccountService::SaveSession();
      AppServices::Log("Accounts: the session now expires at {}.", expiry->ToText());
    }
  } catch (const std::exception& error) {
    AppServices::Log("Accounts: the session check failed: {}", error.what());
  }
}

void NotifySignOut(const std::string& address, const std::string& token, const CancellationToken& cancel,
                   std::optional<std::chrono::milliseconds> timeout) {
  try {
    HttpRequest request = Request("POST", address, wire::kSignOutPath, std::nullopt, token);
    if (timeout) request.timeout = std::min(request.timeout, *timeout);
    (void)Client().Send(request, cancel);
  } catch (const std::exception& error) {
    // The session is gone here either way; the server's copy expires.
    AppServices::Log("Accounts: the sign-out notice did not reach the server: {}", error.what());
  }
}

}  // namespace account_internal

AccountStatus AccountService::RemoteRequest(const std::optional<std::string>& confirmation) {
  const std::string address = ServerUrl();
  const std::string token = TokenFor(address).value_or("");
  if (text::IsBlank(token) || address.empty()) return {false, std::string(texts::kNotSignedIn)};
  try {
    json::OrderedJson body;
    body[wire::kConfirmation] = confirmation.value_or("");
    const Exchange exchange = Post(address, wire::kConfirmedRequestPath, body, token);
    const json::Json& reply = exchange.reply;
    if (reply.is_discarded()) return UnusableStatus(exchange, "the body is not JSON");
    if (SaysSuccess(reply)) return {true, std::string(texts::kRequestDone)};
    return {false, MessageOf(reply).value_or(std::string(texts::kRequestFailed))};
  } catch (const std::exception& error) {
    return {false, ErrorText(texts::kRequestErrorPrefix, error)};
  }
}

bool AccountService::ApplyRemoteSession(const std::string& server_address, const std::string& token,
                                        const std::string& user_id, const std::string& user_name,
                                        const std::optional<std::string>& email, std::optional<UtcTime> expires_at,
                                        const CancellationToken& cancel) {
  if (text::IsBlank(token) || text::IsBlank(user_id)) return true;
  UserRecord user;
  user.Id = user_id;
  user.UserName = user_name;
  user.Email = email;
  user.CreatedAt = ServiceClock().Now();
  SetRememberSession(true);
  // Taken now: the server in use must still be the one that answered.
  Attempt attempt = BeginAttempt();
  attempt.address = server_address;
  const InstallOutcome outcome =
      InstallFromServer(attempt, {user_id, token, expires_at, user, server_address}, cancel);
  if (outcome == InstallOutcome::kCancelled) throw OperationCanceled(CancelReason::kCancelled);
  return outcome == InstallOutcome::kInstalled;
}

std::optional<UtcTime> AccountService::ReadDate(const json::Json& reply, std::string_view member) {
  const std::optional<std::string> text = json::StringMember(reply, member);
  if (!text) return std::nullopt;
  return UtcTime::Parse(*text);
}

AccountService::ServerCheckResult AccountService::CheckServer(const std::string& address,
                                                              const CancellationToken& cancel) {
  HttpRequest request = Request("GET", address, wire::kSessionPath, std::nullopt, std::nullopt);
  request.timeout = std::min(request.timeout, ServerCheckTimeout);
  HttpResponse response;
  try {
    response = Client().Send(request, cancel);
  } catch (const std::exception& error) {
    if (cancel.IsCancelled()) throw;
    AppServices::Log("Accounts: no answer from {} when checking it as the account server: {}", address, error.what());
    return {ServerCheck::kUnreachable, std::string(texts::kServerUnreachable)};
  }
  // The session route refuses a request without a token as the account
  // server does: 401 and its failure shape. Another status (a 404 of a
  // mistyped path, a 200 of a web page) or shape is not an account server.
  const json::Json reply = json::ParseOrDiscarded(response.body);
  const auto success = reply.is_object() ? reply.find(wire::kSuccess) : reply.end();
  const auto message = reply.is_object() ? reply.find(wire::kMessage) : reply.end();
  if (response.status == 401 && reply.is_object() && success != reply.end() && success->is_boolean() && !success->get<bool>() &&
      (message == reply.end() || message->is_string())) {
    return {ServerCheck::kAccountServer, {}};
  }
  AppServices::Log("Accounts: {} answered the account server check with status {} and no account server's answer.",
                   address, response.status);
  return {ServerCheck::kNotAnAccountServer, std::string(texts::kNotAnAccountServer)};
}

}  // namespace quelo
