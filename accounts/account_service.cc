/*
 * Keeps the process-wide account session and carries it through start-up, registration, sign-in,
 * sign-out, a change of server and shutdown. An empty server address selects the local code store
 * and user table, and a set one selects the remote calls. Changes to the session generally follow
 * one path: set it under session_mu, save it, then raise SessionChanged. Remote sign-ins also
 * carry an Attempt from before the request to the install, where install_mu decides whether the
 * answer still counts. EnsureDefaultAccount prepares the folder, tables and restored session that
 * the rest works on.
 */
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

// Never answers null: before Configure it builds a store around a mailer with empty settings.
// Callers hold a shared pointer, so a store in use survives Configure replacing it.
std::shared_ptr<VerificationCodeStore> Codes() {
  std::lock_guard lock(S().mu);
  if (!S().codes) {
    S().mailer = std::make_shared<VerificationMailer>(std::string(), std::string());
    // The store is handed the clock in use at this moment, so SetClock has to run before the store
    // is built to have an effect on it.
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
    // The task gets the token of the source current at this moment; a source that StopBackground
    // sets up later cannot cancel it.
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
  // The lock is released before the wait, because a running task may itself post work and would
  // then block on mu for good. Work posted before the source is replaced takes the cancelled
  // token.
  stopping->Cancel();
  Work().tasks.Wait();
  std::lock_guard lock(Work().mu);
  // With two stops at once, the first to get here puts in the new source and the second leaves it
  // alone. Replacing it again would strand tasks already holding its token, with nobody able to
  // cancel them.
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
    // Id and user change under one lock, so no reader sees the id of one account with the record
    // of another.
    std::lock_guard lock(S().session_mu);
    // The id is copied out before the next line moves the record away.
    S().session.user_id = user ? std::optional<std::string>(user->Id) : std::nullopt;
    S().session.user = std::move(user);
  }
  // session_mu is free again by now, which RaiseSessionChanged needs: it locks the same
  // non-recursive mutex.
  AccountService::SaveSession();
  RaiseSessionChanged();
}

// The session is in place and saved before the event, so a handler that asks for the current
// session gets the new one.
void InstallSession(AccountService::Session session) {
  AccountService::SetSession(std::move(session));
  AccountService::SaveSession();
  RaiseSessionChanged();
}

void RaiseSessionChanged() {
  // Cleared before the event, so handlers no longer find the old start-up reason.
  SetSignedOutReason(std::nullopt);
  S().session_changed.Raise();
}

void SetSignedOutReason(std::optional<std::string_view> reason) {
  std::lock_guard lock(S().session_mu);
  S().signed_out_reason = reason ? std::optional<std::string>(*reason) : std::nullopt;
}

// ChangeServer saves the address and raises the count under the same lock, so the pair read here
// belongs together.
Attempt BeginAttempt() {
  std::lock_guard lock(S().install_mu);
  return {AccountService::ServerUrl(), S().server_changes};
}

InstallOutcome InstallFromServer(const Attempt& attempt, AccountService::Session session,
                                 const CancellationToken& cancel) {
  // SessionChanged is raised under the lock too: once a server change or
  // the shutdown holds it, no install and none of its effects are on
  // their way.
  std::lock_guard lock(S().install_mu);
  // Tested under the lock, so a shutdown is either seen here or waits until this install is
  // complete.
  if (cancel.IsCancelled() || S().closed) return InstallOutcome::kCancelled;
  // The count catches what the address cannot: if it was 4 at the start and the server went from A
  // to B and back to A, it is now 6 and the session is refused although the address matches.
  if (S().server_changes != attempt.server_changes || AccountService::ServerUrl() != attempt.address) {
    return InstallOutcome::kServerChanged;
  }
  // The user row is written before the session that refers to it is installed and announced.
  // Handlers then run with install_mu held, so they must not call BeginAttempt or ChangeServer on
  // this thread.
  if (session.user) Users().Upsert(*session.user);
  InstallSession(std::move(session));
  return InstallOutcome::kInstalled;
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
  // A session with no recorded server counts as issued by any address.
  return !session.server || *session.server == server_address;
}

}  // namespace

std::optional<std::string> AccountService::TokenFor(std::string_view server_address) {
  // Token and issuing server come from one snapshot. Two separate reads could pair a new token
  // with an old server.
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

// Having a current user is not enough: a local account without a token is not signed in, nor is a
// session whose recorded server differs from the one in use.
bool AccountService::IsSignedIn() {
  const Session session = CurrentSession();
  return session.user_id.has_value() && !text::IsBlank(session.token) && IssuedBy(session, ServerUrl());
}

std::optional<std::string> AccountService::SignedOutReason() {
  std::lock_guard lock(S().session_mu);
  return S().signed_out_reason;
}

bool AccountService::RememberSession() { return S().remember.load(); }

void AccountService::SetRememberSession(bool remember) { S().remember.store(remember); }

Event<>& AccountService::SessionChanged() { return S().session_changed; }

std::string AccountService::ServerUrl() { return AppServices::Settings()->ServerAddress(); }

std::optional<std::string> AccountService::KeychainEntry(std::string_view entry) {
  std::lock_guard lock(S().mu);
  // An empty folder id means the keychain is not used for this folder, and callers get no entry
  // name.
  if (S().keychain_folder_id.empty()) return std::nullopt;
  return FolderKeychain::EntryName(entry, S().keychain_folder_id);
}

void AccountService::EnsureDefaultAccount(const std::string& data_directory) {
  std::string folder_id;
  FolderKeychain::IdOrigin origin = FolderKeychain::IdOrigin::kKept;
  try {
    folder_id = FolderKeychain::EnsureId(data_directory, &origin);
  } catch (const std::exception& error) {
    // Without an id of its own the folder keeps nothing in the keychain.
    AppServices::Log("Accounts: the data folder's keychain id cannot be written ({}); nothing is kept in the keychain.",
                     error.what());
  }
  {
    // The folder and its keychain id are published together, so KeychainEntry cannot combine the
    // id of one folder with the directory of another.
    std::lock_guard lock(S().mu);
    S().data_directory = data_directory;
    S().keychain_folder_id = folder_id;
    S().keychain_id_origin = origin;
  }
  {
    std::lock_guard lock(S().install_mu);
    S().closed = false;  // a start after an earlier shutdown in this process
  }
  // The schema comes before the queries below.
  Users().EnsureSchema();
  CredentialStore::Initialize(data_directory);
  // The default account is created in an empty table alone. A table with other users but no
  // default account is left as it is.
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
  // Comes last, once the folder, the keychain id, the user table and the credential store have
  // been set up.
  RestoreSession();
}

void AccountService::Configure(const std::string& mail_api_key, const std::string& sender,
                               const std::string& mail_endpoint) {
  // Mailer and store are replaced under one lock, so Codes never returns a store that belongs to a
  // half-made change. An empty endpoint falls back to the mailer's default.
  std::lock_guard lock(S().mu);
  S().mailer = std::make_shared<VerificationMailer>(
      mail_api_key, sender, mail_endpoint.empty() ? std::string(VerificationMailer::DefaultEndpoint) : mail_endpoint);
  S().codes = std::make_shared<VerificationCodeStore>(S().mailer, &ServiceClock());
}

// Just the address is kept, so the clock must outlive its use by the service.
void AccountService::SetClock(const Clock& clock) { S().clock.store(&clock); }

void AccountService::ClaimLegacyRows() {
  // The owner expression is the one the item indexes hold: no table scan.
  auto db = LocalDatabase::OpenConnection();
  // Rows already without an owner compare as '' and do not match, so a second run changes nothing
  // and logs nothing.
  auto update = db.Prepare("UPDATE memory_items SET owner_id = NULL WHERE ifnull(owner_id, '') = :owner");
  update.Bind(":owner", DefaultAccountId);
  const int64_t changed = update.Run();
  if (changed > 0) AppServices::Log("Accounts: gave {} item(s) of the default account to the unowned scope.", changed);
}

// With a server set the answer is true without asking it; the local store is consulted in local
// mode alone.
bool AccountService::CanSendCodes() { return !LocalMode() || Codes()->CanSend(); }

AccountStatus AccountService::RequestCode(const std::string& email, const CancellationToken& cancel) {
  // Read once, so the choice between local and remote and the call itself use the same address.
  const std::string address = ServerUrl();
  if (address.empty()) return Codes()->IssueCode(email, cancel);
  return RemoteRequestCode(email, address, cancel);
}

namespace {

// The consume flag reaches the local store alone; the remote call takes no such argument.
AccountStatus VerifyCode(const std::string& email, const std::string& code, bool consume,
                         const CancellationToken& cancel) {
  const std::string address = AccountService::ServerUrl();
  if (!address.empty()) return RemoteVerifyCode(email, code, address, cancel);
  const auto [result, message] = Codes()->Verify(email, code, consume);
  return {result == VerificationCodeStore::kCorrect, message};
}

AccountResult Fail(std::string_view message) { return {false, std::string(message), std::nullopt}; }

// Installs what the server handed out for the attempt and answers with
// success_text; a session that may not be installed any more is answered
// as such (a cancelled caller reads no answer: it throws).
AccountResult Install(const Attempt& attempt, const RemoteSession& remote, std::string_view success_text,
                      const CancellationToken& cancel) {
  // Callers must have checked result.Ok first, since the user is read here without a test.
  const UserRecord& user = *remote.result.User;
  // The attempt's address is recorded as the session's server, which is what TokenFor later
  // compares before giving the token out.
  switch (InstallFromServer(attempt, {user.Id, remote.token, remote.expires_at, user, attempt.address}, cancel)) {
    case InstallOutcome::kInstalled:
      return {true, std::string(success_text), user};
    case InstallOutcome::kServerChanged: {
      AppServices::Log("Accounts: the account server changed while {} signed in at {}; nothing was installed.",
                       user.Id, attempt.address);
      AccountResult changed = Fail(texts::kServerChangedSignInAgain);
      changed.ServerChanged = true;
      return changed;
    }
    case InstallOutcome::kCancelled:
      break;
  }
  // Also reached when the shutdown has closed the service, even if the caller's own token was not
  // cancelled.
  throw OperationCanceled(CancelReason::kCancelled);
}

}  // namespace

AccountStatus AccountService::CheckCode(const std::string& email, const std::string& code,
                                        const CancellationToken& cancel) {
  return VerifyCode(email, code, false, cancel);
}

AccountStatus AccountService::ConsumeCode(const std::string& email, const std::string& code) {
  return VerifyCode(email, code, true, {});
}

AccountResult AccountService::Register(const std::string& email_in, const std::string& user_name_in,
                                       const std::string& password, const std::string& code_in, bool remember,
                                       const CancellationToken& cancel) {
  const std::string email = text::ToLower(text::Trim(email_in));
  const std::string user_name = text::Trim(user_name_in);
  const std::string code = text::Trim(code_in);
  SetRememberSession(remember);
  if (!IsValidEmail(email)) return Fail(texts::kInvalidEmail);
  if (!IsValidUserName(user_name)) return Fail(texts::kInvalidUserName);
  if (auto refusal = CheckPassword(password)) return Fail(*refusal);

  // Taken before the request goes out, so a server change during the call shows up at the install.
  const Attempt attempt = BeginAttempt();
  if (!attempt.address.empty()) {
    const RemoteSession remote = RemoteRegister(email, user_name, password, code, attempt.address, cancel);
    if (!remote.result.Ok) return remote.result;
    return Install(attempt, remote, texts::kRegistered, cancel);
  }

  auto codes = Codes();
  if (!codes->CanSend()) return Fail(texts::kCodesUnavailable);
  // Checked without being used up: if the address or name turns out to be taken, the user can try
  // again with the same code.
  if (auto [result, message] = codes->Verify(email, code, false); result != VerificationCodeStore::kCorrect) {
    return Fail(message);
  }
  // Spares the password hashing in the common case. Insert can still report the address as taken
  // if another registration gets in between.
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
  // Used up after the row is in the table, not before.
  codes->Consume(email, code);
  SetCurrentUser(record);
  return {true, std::string(texts::kRegistered), record};
}

AccountResult AccountService::SignIn(const std::string& login_in, const std::string& password, bool remember,
                                     const CancellationToken& cancel) {
  const std::string login = text::Trim(login_in);
  if (login.empty()) return Fail(texts::kLoginMissing);
  // Both refusals come before the remember flag is set, so an incomplete form leaves it unchanged.
  // The password goes on untrimmed.
  if (text::IsBlank(password)) return Fail(texts::kPasswordMissing);
  SetRememberSession(remember);
  const Attempt attempt = BeginAttempt();
  // Signing in needs a server: local mode has no password check on this path.
  if (attempt.address.empty()) return Fail(texts::kServerRequired);
  const RemoteSession remote = RemoteSignIn(login, password, attempt.address, cancel);
  if (!remote.result.Ok) return remote.result;
  AccountResult result = Install(attempt, remote, remote.result.Message, cancel);
  if (result.Ok) {
    AppServices::Log("Accounts: signed in {} ({}), session expires {}.", result.User->UserName, result.User->Id,
                     remote.expires_at ? remote.expires_at->ToText() : std::string("never (not stated)"));
  }
  return result;
}

// Clears the session on this device alone: no notice goes to the server, and remembered
// credentials stay.
void AccountService::SignOut() { InstallSession({}); }

void AccountService::SignOutEverywhere() {
  // The notice goes to the server that issued the token.
  const Session session = CurrentSession();
  const std::string token = session.token.value_or("");
  // A session without a recorded server sends its notice to the address now in use.
  const std::string address = session.server.value_or(ServerUrl());
  if (!text::IsBlank(token) && !address.empty()) {
    PostBackground([address, token](const CancellationToken& cancel) { NotifySignOut(address, token, cancel); });
  }
  CredentialStore::Delete();
  InstallSession({});
}

bool AccountService::ChangeServer(const std::string& previous_address, const std::function<void()>& save) {
  // Held to the end, so no sign-in can install between the saved address and the sign-out. The
  // save callback and SessionChanged handlers must not take this lock again, for example through
  // BeginAttempt.
  std::lock_guard lock(S().install_mu);
  // If this throws, the count and the session stay as they were.
  save();
  ++S().server_changes;
  const Session session = CurrentSession();
  // A session without a token, such as a local account's, survives the change, and false tells
  // that nobody was signed out.
  if (!session.token) return false;
  const std::string token = *session.token;
  // The previous address has to be passed in, because after save() ServerUrl() may already give
  // the new one.
  const std::string address = session.server.value_or(previous_address);
  if (!text::IsBlank(token) && !address.empty()) {
    PostBackground([address, token](const CancellationToken& cancel) {
      NotifySignOut(address, token, cancel, SignOutNoticeTimeout);
    });
  }
  // Called directly, since InstallFromServer would lock install_mu a second time.
  InstallSession({});
  return true;
}

void AccountService::CloseForShutdown() {
  // Waits for an install that is under way. Later ones answer kCancelled until
  // EnsureDefaultAccount opens the service again.
  std::lock_guard lock(S().install_mu);
  S().closed = true;
  ++S().server_changes;
}

void AccountService::HandleUnauthorized(const std::string& answered_token) {
  {
    std::lock_guard lock(S().session_mu);
    const auto& current = S().session.token;
    // Comparing and clearing happen under one lock. If a request sent with token A is refused
    // after a sign-in brought token B, the session with B stays.
    if (answered_token.empty() || !current || *current != answered_token) return;  // a newer session
    S().session = {};
  }
  AppServices::Log("Accounts: the server refused the session token; signed out.");
  SaveSession();
  RaiseSessionChanged();
}

void AccountService::SaveCurrentUser() {
  try {
    const auto user = CurrentUser();
    // The default account's profile is never written back from here.
    if (!user || user->IsDefaultAccount()) return;
    Users().UpdateProfile(user->Id, user->UserName, user->Email);
    SaveSession();
  } catch (const std::exception& error) {
    AppServices::Log("Accounts: could not save the current user: {}", error.what());
  }
}

void AccountService::UpdateCurrentUser(const UserRecord& user) {
  std::lock_guard lock(S().session_mu);
  // Changes the copy in memory without saving or raising SessionChanged. A record for another
  // account, or one arriving after sign-out, is ignored.
  if (S().session.user_id == user.Id) S().session.user = user;
}

void AccountService::StartSessionCheck() {
  const std::string address = ServerUrl();
  // TokenFor gives nothing for an address that did not issue the token, so no check is started
  // there.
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
  // Comes first, so a task still running cannot change the state after it has been reset. It waits
  // without cancelling.
  WaitForBackground();
  SetSession({});
  SetSignedOutReason(std::nullopt);
  S().remember.store(true);
  S().session_changed.Clear();
  S().timeout_ms.store(15000);
  S().clock.store(&Clock::System());
  {
    std::lock_guard lock(S().install_mu);
    S().closed = false;
  }
  std::lock_guard lock(S().mu);
  S().data_directory.clear();
  S().keychain_folder_id.clear();
  S().keychain_id_origin = FolderKeychain::IdOrigin::kKept;
  S().mailer.reset();
  // The next call to Codes builds a store again, with the clock set by then.
  S().codes.reset();
}

}  // namespace quelo
