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
#include "accounts/user_repository.h"
#include "accounts/verification_code_store.h"
#include "accounts/verification_mailer.h"
#include "util/http_client.h"
#include "util/cancellation.h"
#include "util/thread_pool.h"

namespace quelo::account_internal {

struct State {
  std::mutex session_mu;  // guards session
  AccountService::Session session;
  std::atomic<bool> remember{true};

  std::mutex mu;  // the service lock: data directory, folder id, mailer, code store
  std::string data_directory;
  std::string keychain_folder_id;  // FolderKeychain::EnsureId; empty: no keychain entries
  std::shared_ptr<const VerificationMailer> mailer;
  std::shared_ptr<VerificationCodeStore> codes;

  std::mutex apply_mu;  // one ApplyRemoteSession at a time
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

// The remote calls take the account server address as ServerUrl() gives it
// (no trailing '/').

// A session the server handed out by sign-in or registration.
struct RemoteSession {
  AccountResult result;
  std::optional<std::string> token;
  std::optional<UtcTime> expires_at;
};
RemoteSession RemoteSignIn(const std::string& login, const std::string& password, const std::string& address);
RemoteSession RemoteRegister(const std::string& email, const std::string& user_name, const std::string& password,
                             const std::string& code, const std::string& address);
AccountStatus RemoteRequestCode(const std::string& email, const std::string& address,
                                const CancellationToken& cancel);
AccountStatus RemoteVerifyCode(const std::string& email, const std::string& code, const std::string& address);
void SessionCheck(const std::string& address, const std::string& token, const CancellationToken& cancel);
void NotifySignOut(const std::string& address, const std::string& token, const CancellationToken& cancel,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace quelo::account_internal
