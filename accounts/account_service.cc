#include "accounts/account_service.h"

#include <fmt/format.h>

#include "accounts/account_internal.h"
#include "accounts/account_texts.h"
#include "accounts/credential_store.h"
#include "accounts/folder_keychain.h"
#include "services/app_services.h"
#include "services/app_settings.h"
#include "store/local_database.h"
#include "util/crypto.h"
#include "util/text.h"

namespace quelo {

namespace account_internal {

State& S() {
  static State state;
  return state;
}

const UserRepository& Users() {
  static const UserRepository users;
  return users;
}

std::string DataDirectory() {
  std::lock_guard lock(S().mu);
  return S().data_directory;
}

std::shared_ptr<VerificationCodeStore> Codes() {
  std::lock_guard lock(S().mu);
  if (!S().codes) {
    S().mailer = std::make_shared<VerificationMailer>(std::string(), std::string());
    S().codes = std::make_shared<VerificationCodeStore>(S().mailer, &ServiceClock());
  }
  return S().codes;
}

const Clock& ServiceClock() { return *S().clock.load(); }

namespace {

// The service's background tasks and the token that stops them. Never
// destroyed, like the client below: no task can outlive what it uses while
// the process's static objects go.
struct BackgroundWork {
  std::mutex mu;
  std::shared_ptr<CancellationSource> stopping = std::make_shared<CancellationSource>();  // guarded by mu
  TaskGroup tasks;
};

BackgroundWork& Work() {
  static auto* work = new BackgroundWork();
  return *work;
}

}  // namespace

void PostBackground(std::function<void(const CancellationToken&)> task) {
  CancellationToken token;
  {
    std::lock_guard lock(Work().mu);
    token = Work().stopping->Token();
  }
  Work().tasks.Post([task = std::move(task), token] { task(token); });
}

void StopBackground() {
  std::shared_ptr<CancellationSource> stopping;
  {
    std::lock_guard lock(Work().mu);
    stopping = Work().stopping;
  }
  stopping->Cancel();
  Work().tasks.Wait();
  std::lock_guard lock(Work().mu);
  if (Work().stopping == stopping) Work().stopping = std::make_shared<CancellationSource>();
}

void WaitForBackground() { Work().tasks.Wait(); }

const HttpClient& Client() {
  static const auto* client = new HttpClient([] {
    HttpClient::Options options;
    options.timeout = std::chrono::seconds(15);
    return options;
  }());
  return *client;
}

std::chrono::milliseconds RequestTimeout() { return std::chrono::milliseconds(S().timeout_ms.load()); }

void SetCurrentUser(std::optional<UserRecord> user) {
  {
    std::lock_guard lock(S().session_mu);
    S().session.user_id = user ? std::optional<std::string>(user->Id) : std::nullopt;
    S().session.user = std::move(user);
  }
  AccountService::SaveSession();
  S().session_changed.Raise();
}

void InstallSession(AccountService::Session session) {
  AccountService::SetSession(std::move(session));
  AccountService::SaveSession();
  S().session_changed.Raise();
}

}  // namespace account_internal

using namespace account_internal;

namespace {

constexpr std::string_view kDefaultAccountName = "Local";

bool LocalMode() { return AccountService::ServerUrl().empty(); }

}  // namespace

const std::string AccountService::DefaultAccountId = "local-default";

std::optional<std::string> AccountService::CurrentUserId() { return CurrentSession().user_id; }

std::optional<std::string> AccountService::Token() { return CurrentSession().token; }

namespace {

// Whether the session's token may go to the server at this address.
bool IssuedBy(const AccountService::Session& session, std::string_view server_address) {
  return !session.server || *session.server == server_address;
}

}  // namespace

std::optional<std::string> AccountService::TokenFor(std::string_view server_address) {
  Session session = CurrentSession();
  if (server_address.empty() || !IssuedBy(session, server_address)) return std::nullopt;
  return std::move(session.token);
}

AccountService::Session AccountService::CurrentSession() {
  std::lock_guard lock(S().session_mu);
  return S().session;
}

void AccountService::SetSession(Session session) {
  std::lock_guard lock(S().session_mu);
  S().session = std::move(session);
}

std::optional<UserRecord> AccountService::CurrentUser() { return CurrentSession().user; }

std::optional<UtcTime> AccountService::SessionExpiresAt() { return CurrentSession().expires_at; }

bool AccountService::IsSignedIn() {
  const Session session = CurrentSession();
  return session.user_id.has_value() && !text::IsBlank(session.token) && IssuedBy(session, ServerUrl());
}

bool AccountService::RememberSession() { return S().remember.load(); }

void AccountService::SetRememberSession(bool remember) { S().remember.store(remember); }

Event<>& AccountService::SessionChanged() { return S().session_changed; }

std::string AccountService::ServerUrl() { return AppServices::Settings()->ServerAddress(); }

std::optional<std::string> AccountService::KeychainEntry(std::string_view entry) {
  std::lock_guard lock(S().mu);
  if (S().keychain_folder_id.empty()) return std::nullopt;
  return FolderKeychain::EntryName(entry, S().keychain_folder_id);
}

void AccountService::EnsureDefaultAccount(const std::string& data_directory) {
  std::string folder_id;
  try {
    folder_id = FolderKeychain::EnsureId(data_directory);
  } catch (const std::exception& error) {
    // Without an id of its own the folder keeps nothing in the keychain.
    AppServices::Log("Accounts: the data folder's keychain id cannot be written ({}); nothing is kept in the keychain.",
                     error.what());
  }
  {
    std::lock_guard lock(S().mu);
    S().data_directory = data_directory;
    S().keychain_folder_id = folder_id;
  }
  Users().EnsureSchema();
  CredentialStore::Initialize(data_directory);
  if (!Users().GetById(DefaultAccountId) && Users().Count() == 0) {
    // The password is random and thrown away: the default account never signs in.
    const std::string password = crypto::Base64Encode(crypto::RandomBytes(24));
    const auto [hash, salt] = UserRepository::HashPassword(password);
    UserRecord record;
    record.Id = DefaultAccountId;
    record.UserName = std::string(kDefaultAccountName);
    record.PasswordHash = hash;
    record.PasswordSalt = salt;
    record.CreatedAt = ServiceClock().Now();
    (void)Users().Insert(record);
    AppServices::Log("Accounts: created the default local account.");
  }
  RestoreSession();
}

void AccountService::Configure(const std::string& mail_api_key, const std::string& sender,
                               const std::string& mail_endpoint) {
  std::lock_guard lock(S().mu);
  S().mailer = std::make_shared<VerificationMailer>(
      mail_api_key, sender, mail_endpoint.empty() ? std::string(VerificationMailer::DefaultEndpoint) : mail_endpoint);
  S().codes = std::make_shared<VerificationCodeStore>(S().mailer, &ServiceClock());
}

void AccountService::SetClock(const Clock& clock) { S().clock.store(&clock); }

void AccountService::ClaimLegacyRows() {
  // The owner expression is the one the item indexes hold: no table scan.
  auto db = LocalDatabase::OpenConnection();
  auto update = db.Prepare("UPDATE memory_items SET owner_id = NULL WHERE ifnull(owner_id, '') = :owner");
  update.Bind(":owner", DefaultAccountId);
  const int64_t changed = update.Run();
  if (changed > 0) AppServices::Log("Accounts: gave {} item(s) of the default account to the unowned scope.", changed);
}

bool AccountService::CanSendCodes() { return !LocalMode() || Codes()->CanSend(); }

AccountStatus AccountService::RequestCode(const std::string& email, const CancellationToken& cancel) {
  const std::string address = ServerUrl();
  if (address.empty()) return Codes()->IssueCode(email, cancel);
  return RemoteRequestCode(email, address, cancel);
}

namespace {

AccountStatus VerifyCode(const std::string& email, const std::string& code, bool consume) {
  const std::string address = AccountService::ServerUrl();
  if (!address.empty()) return RemoteVerifyCode(email, code, address);
  const auto [result, message] = Codes()->Verify(email, code, consume);
  return {result == VerificationCodeStore::kCorrect, message};
}

AccountResult Fail(std::string_view message) { return {false, std::string(message), std::nullopt}; }

}  // namespace

AccountStatus AccountService::CheckCode(const std::string& email, const std::string& code) {
  return VerifyCode(email, code, false);
}

AccountStatus AccountService::ConsumeCode(const std::string& email, const std::string& code) {
  return VerifyCode(email, code, true);
}

AccountResult AccountService::Register(const std::string& email_in, const std::string& user_name_in,
                                       const std::string& password, const std::string& code_in, bool remember) {
  const std::string email = text::ToLower(text::Trim(email_in));
  const std::string user_name = text::Trim(user_name_in);
  const std::string code = text::Trim(code_in);
  SetRememberSession(remember);
  if (!IsValidEmail(email)) return Fail(texts::kInvalidEmail);
  if (!IsValidUserName(user_name)) return Fail(texts::kInvalidUserName);
  if (auto refusal = CheckPassword(password)) return Fail(*refusal);

  const std::string address = ServerUrl();
  if (!address.empty()) {
    RemoteSession remote = RemoteRegister(email, user_name, password, code, address);
    if (!remote.result.Ok) return remote.result;
    InstallSession({remote.result.User->Id, remote.token, remote.expires_at, remote.result.User, address});
    return {true, std::string(texts::kRegistered), remote.result.User};
  }

  auto codes = Codes();
  if (!codes->CanSend()) return Fail(texts::kCodesUnavailable);
  if (auto [result, message] = codes->Verify(email, code, false); result != VerificationCodeStore::kCorrect) {
    return Fail(message);
  }
  if (Users().FindByEmail(email)) return Fail(texts::kEmailTaken);
  const auto [hash, salt] = UserRepository::HashPassword(password);
  UserRecord record;
  record.Id = crypto::NewGuid();
  record.UserName = user_name;
  record.Email = email;
  record.PasswordHash = hash;
  record.PasswordSalt = salt;
  record.CreatedAt = ServiceClock().Now();
  switch (Users().Insert(record)) {
    case UserRepository::kEmailTaken:
      return Fail(texts::kEmailTaken);
    case UserRepository::kNameTaken:
      return Fail(texts::kNameTaken);
    default:
      break;
  }
  codes->Consume(email, code);
  SetCurrentUser(record);
  return {true, std::string(texts::kRegistered), record};
}

AccountResult AccountService::SignIn(const std::string& login_in, const std::string& password, bool remember) {
  const std::string login = text::Trim(login_in);
  if (login.empty()) return Fail(texts::kLoginMissing);
  if (text::IsBlank(password)) return Fail(texts::kPasswordMissing);
  SetRememberSession(remember);
  const std::string address = ServerUrl();
  if (address.empty()) return Fail(texts::kServerRequired);
  RemoteSession remote = RemoteSignIn(login, password, address);
  if (!remote.result.Ok) return remote.result;
  Users().Upsert(*remote.result.User);
  InstallSession({remote.result.User->Id, remote.token, remote.expires_at, remote.result.User, address});
  AppServices::Log("Accounts: signed in {} ({}), session expires {}.", remote.result.User->UserName,
                   remote.result.User->Id,
                   remote.expires_at ? remote.expires_at->ToText() : std::string("never (not stated)"));
  return remote.result;
}

void AccountService::SignOut() { InstallSession({}); }

void AccountService::SignOutEverywhere() {
  // The notice goes to the server that issued the token.
  const Session session = CurrentSession();
  const std::string token = session.token.value_or("");
  const std::string address = session.server.value_or(ServerUrl());
  if (!text::IsBlank(token) && !address.empty()) {
    PostBackground([address, token](const CancellationToken& cancel) { NotifySignOut(address, token, cancel); });
  }
  CredentialStore::Delete();
  InstallSession({});
}

void AccountService::SignOutForServerChange(const std::string& previous_address) {
  const Session session = CurrentSession();
  const std::string token = session.token.value_or("");
  const std::string address = session.server.value_or(previous_address);
  if (!text::IsBlank(token) && !address.empty()) {
    PostBackground([address, token](const CancellationToken& cancel) {
      NotifySignOut(address, token, cancel, SignOutNoticeTimeout);
    });
  }
  InstallSession({});
}

void AccountService::HandleUnauthorized(const std::string& answered_token) {
  {
    std::lock_guard lock(S().session_mu);
    const auto& current = S().session.token;
    if (answered_token.empty() || !current || *current != answered_token) return;  // a newer session
    S().session = {};
  }
  AppServices::Log("Accounts: the server refused the session token; signed out.");
  SaveSession();
  S().session_changed.Raise();
}

void AccountService::SaveCurrentUser() {
  try {
    const auto user = CurrentUser();
    if (!user || user->IsDefaultAccount()) return;
    Users().UpdateProfile(user->Id, user->UserName, user->Email);
    SaveSession();
  } catch (const std::exception& error) {
    AppServices::Log("Accounts: could not save the current user: {}", error.what());
  }
}

void AccountService::UpdateCurrentUser(const UserRecord& user) {
  std::lock_guard lock(S().session_mu);
  if (S().session.user_id == user.Id) S().session.user = user;
}

void AccountService::StartSessionCheck() {
  const std::string address = ServerUrl();
  const std::string token = TokenFor(address).value_or("");
  if (text::IsBlank(token) || address.empty()) return;
  PostBackground([address, token](const CancellationToken& cancel) { SessionCheck(address, token, cancel); });
}

void AccountService::RememberCredentials(const std::string& login, const std::string& secret) {
  CredentialStore::Save(login, secret);
}

void AccountService::ForgetCredentials() { CredentialStore::Delete(); }

RememberedCredentials AccountService::LoadRememberedCredentials() { return CredentialStore::Load(); }

void AccountService::WaitForBackgroundWork() { WaitForBackground(); }

void AccountService::StopBackgroundWork() { StopBackground(); }

void AccountService::SetRequestTimeoutForTesting(std::chrono::milliseconds timeout) {
  S().timeout_ms.store(timeout.count());
}

void AccountService::ResetForTesting() {
  WaitForBackground();
  SetSession({});
  S().remember.store(true);
  S().session_changed.Clear();
  S().timeout_ms.store(15000);
  S().clock.store(&Clock::System());
  std::lock_guard lock(S().mu);
  S().data_directory.clear();
  S().keychain_folder_id.clear();
  S().mailer.reset();
  S().codes.reset();
}

}  // namespace quelo
