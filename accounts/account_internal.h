#pragma once
// Shared state and steps of the account service's source files. Not for
// other layers: they use account_service.h.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accounts/account_service.h"
#include "accounts/folder_keychain.h"
#include "accounts/user_repository.h"
#include "accounts/verification_code_store.h"
#include "accounts/verification_mailer.h"
#include "util/http_client.h"
#include "util/cancellation.h"
#include "util/thread_pool.h"

namespace quelo::account_internal {

struct State {
  std::mutex session_mu;  // guards session and signed_out_reason
  AccountService::Session session;
  // Why start-up restored no remembered session; cleared by the next
  // change of the session.
  std::optional<std::string> signed_out_reason;
  std::atomic<bool> remember{true};

  std::mutex mu;  // the service lock: data directory, folder id, mailer, code store
  std::string data_directory;
  std::string keychain_folder_id;  // FolderKeychain::EnsureId; empty: no keychain entries
  FolderKeychain::IdOrigin keychain_id_origin = FolderKeychain::IdOrigin::kKept;
  std::shared_ptr<const VerificationMailer> mailer;
  std::shared_ptr<VerificationCodeStore> codes;

  // The install lock: held while a session the account server handed out
  // is installed (its SessionChanged raised included), while the account
  // server in use changes, and when the shutdown closes the service.
  std::mutex install_mu;
  uint64_t server_changes = 0;  // guarded by install_mu; the shutdown counts too
  bool closed = false;          // guarded by install_mu; set by the shutdown
  std::mutex save_mu;   // one session file write at a time
  Event<> session_changed;
  std::atomic<int64_t> timeout_ms{15000};
  std::atomic<const Clock*> clock{&Clock::System()};
};

State& S();
const UserRepository& Users();
std::string DataDirectory();
std::shared_ptr<VerificationCodeStore> Codes();
// The clock set by the composition root (or the system clock).
const Clock& ServiceClock();
// Runs the task as background work of the service (session check,
// sign-out notice) with the token that StopBackground cancels.
void PostBackground(std::function<void(const CancellationToken&)> task);
// Cancels the background work and waits for it; later work runs again.
void StopBackground();
// Waits for the background work.
void WaitForBackground();
// The account server client; each call passes its own time limit.
const HttpClient& Client();
std::chrono::milliseconds RequestTimeout();

// Replaces the current user (keeping token and expiry), saves the session
// file and raises SessionChanged.
void SetCurrentUser(std::optional<UserRecord> user);
// Replaces the whole session at once, saves and raises SessionChanged.
void InstallSession(AccountService::Session session);
// Raises SessionChanged; the start-up's reason for no session goes.
void RaiseSessionChanged();
// Start-up: why no remembered session was restored (none: cleared).
void SetSignedOutReason(std::optional<std::string_view> reason);

// The remote calls take the account server address as ServerUrl() gives it
// (no trailing '/').

// What a sign-in or registration was started under: the account server in
// use then, and how many server changes (or the shutdown) came before.
struct Attempt {
  std::string address;
  uint64_t server_changes = 0;
};
Attempt BeginAttempt();

// Installs a session that the account server of the attempt handed out,
// with its user stored in the user table, only while the world it was
// asked in still holds: the server in use is the attempt's, no server
// change or shutdown came since it began, and the caller's token is not
// cancelled. Anything else installs nothing and keeps nothing.
enum class InstallOutcome { kInstalled, kServerChanged, kCancelled };
InstallOutcome InstallFromServer(const Attempt& attempt, AccountService::Session session,
                                 const CancellationToken& cancel);

// A session the server handed out by sign-in or registration. A call whose
// token is cancelled throws OperationCanceled (nobody reads its answer).
struct RemoteSession {
  AccountResult result;
  std::optional<std::string> token;
  std::optional<UtcTime> expires_at;
};
RemoteSession RemoteSignIn(const std::string& login, const std::string& password, const std::string& address,
                           const CancellationToken& cancel);
RemoteSession RemoteRegister(const std::string& email, const std::string& user_name, const std::string& password,
                             const std::string& code, const std::string& address, const CancellationToken& cancel);
AccountStatus RemoteRequestCode(const std::string& email, const std::string& address,
                                const CancellationToken& cancel);
AccountStatus RemoteVerifyCode(const std::string& email, const std::string& code, const std::string& address,
                               const CancellationToken& cancel);
void SessionCheck(const std::string& address, const std::string& token, const CancellationToken& cancel);
void NotifySignOut(const std::string& address, const std::string& token, const CancellationToken& cancel,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace quelo::account_internal
