#pragma once
// AccountService: who is signed in. A static facade over the current
// session; every layer reads the owner scope (CurrentUserId) and the
// session token (Token) from here at the moment of use.
//
// The session is one guarded snapshot, so a reader never sees the user of
// one session with the token of another.
//
// It also keeps the default local account (the owner of data while nobody
// is signed in), the session file that lets a remembered session survive a
// restart (token in the keychain), and the account operations of the web
// application. Two modes, decided at every call from the account server in
// use (AppSettings::ServerAddress): none = local accounts (registration
// with a mailed code, no sign-in); otherwise the account server.
// Operations answer AccountResult/AccountStatus messages; they do not throw
// for bad input.
//
// A session token goes only to the server that issued it: the session
// names that server, TokenFor gives the token for that address alone, and
// a session of another server than the one in use is not signed in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_results.h"
#include "accounts/user_record.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/event.h"
#include "util/json.h"
#include "util/utc_time.h"

namespace quelo {

class AccountService {
 public:
  AccountService() = delete;

  // Id of the built-in local account that owns data while nobody is
  // signed in to a server account.
  static const std::string DefaultAccountId;

  // The signed-in account's id (the owner scope of the local stores), or
  // none when no account is current.
  static std::optional<std::string> CurrentUserId();
  // The session token issued by the account server, or none. Whoever
  // sends it asks TokenFor instead.
  static std::optional<std::string> Token();
  // The session token when the server at this address (as
  // AppSettings::ServerAddress gives it) issued it; none otherwise.
  static std::optional<std::string> TokenFor(std::string_view server_address);

  // One consistent view of the session.
  struct Session {
    std::optional<std::string> user_id;
    std::optional<std::string> token;
    std::optional<UtcTime> expires_at;
    std::optional<UserRecord> user;  // the current user's record
    // The account server that issued the token. The service always names
    // it; a session set by hand (SetSession in tests) without one counts
    // as the server's in use.
    std::optional<std::string> server = std::nullopt;
  };
  static Session CurrentSession();
  // Replaces the whole session at once (the session code and tests).
  static void SetSession(Session session);

  // ---- Session members -------------------------------------------------
  static std::optional<UserRecord> CurrentUser();
  static std::optional<UtcTime> SessionExpiresAt();
  // True when a user is current, the token is not blank and was issued by
  // the account server in use.
  static bool IsSignedIn();
  // Why start-up found a remembered session it could not restore (for the
  // sign-in screen): the folder's session was kept by an earlier version,
  // the folder was moved or copied, its token is gone from the keychain,
  // it belongs to another account server, or it expired. None when there
  // was nothing to restore or it was restored; gone at the next change of
  // the session.
  static std::optional<std::string> SignedOutReason();
  // Whether the session file keeps the session; true after start.
  static bool RememberSession();
  static void SetRememberSession(bool remember);
  // Raised after every change of the current user, on the changing thread.
  static Event<>& SessionChanged();
  // The account server in use (AppSettings::ServerAddress: trimmed,
  // without trailing '/'); empty means local mode.
  static std::string ServerUrl();

  // ---- Start-up --------------------------------------------------------
  // Stores the data directory and its keychain id, prepares the user table
  // and the credential store, creates the default account when no account
  // exists, restores a remembered session. Database errors propagate.
  static void EnsureDefaultAccount(const std::string& data_directory);
  // Installs a new mailer (and code store; pending codes are dropped). The
  // endpoint is the mail service's; tests point it at a local fake.
  static void Configure(const std::string& mail_api_key, const std::string& sender,
                        const std::string& mail_endpoint = {});
  // The clock the service reads (the system clock until set); set before
  // Configure, and it must outlive the service's use.
  static void SetClock(const Clock& clock);
  // Gives rows of the item table owned by the default account (which is
  // never signed in) to the unowned scope shown while nobody is signed in.
  static void ClaimLegacyRows();
  // Starts one background check of the session with the account server.
  static void StartSessionCheck();

  // ---- Codes and registration -----------------------------------------
  static bool CanSendCodes();
  // Blocks for the mail service or the account server.
  static AccountStatus RequestCode(const std::string& email, const CancellationToken& cancel = {});
  // The calls to the account server below end when cancel is cancelled
  // (OperationCanceled or the client's error is thrown; nobody reads an
  // answer), and install nothing then.
  static AccountStatus CheckCode(const std::string& email, const std::string& code,
                                 const CancellationToken& cancel = {});
  static AccountStatus ConsumeCode(const std::string& email, const std::string& code);
  // Registration and sign-in at the account server install the session
  // only while the server they went to is still the one in use: after a
  // change meanwhile they answer kServerChangedSignInAgain (ServerChanged
  // set) and keep nothing.
  static AccountResult Register(const std::string& email, const std::string& user_name, const std::string& password,
                                const std::string& code, bool remember, const CancellationToken& cancel = {});
  static AccountResult SignIn(const std::string& login, const std::string& password, bool remember,
                              const CancellationToken& cancel = {});
  // Ends the local session only.
  static void SignOut();
  // Ends the session, tells the server (in the background) and forgets the
  // remembered credentials.
  static void SignOutEverywhere();
  // A 401 of the account or sync server for the request that carried
  // answered_token: ends the session only while that token is still the
  // current one, so a late answer for an older session leaves a newer
  // session alone.
  static void HandleUnauthorized(const std::string& answered_token);
  // Writes the current user's profile (changed by the sync) to the user
  // table and the session file; errors are logged.
  static void SaveCurrentUser();
  // Changes the current user's record (the sync's profile) in the session.
  static void UpdateCurrentUser(const UserRecord& user);

  // ---- Remembered credentials -------------------------------------------
  static void RememberCredentials(const std::string& login, const std::string& secret);
  static void ForgetCredentials();
  static RememberedCredentials LoadRememberedCredentials();

  // ---- Input rules -------------------------------------------------------
  // Whether an account id of the account server can own data here: it
  // names the account's stores and files, so it is 1 to MaxAccountIdBytes
  // bytes of UTF-8 without control characters, '/' or a backslash, not only dots,
  // and not the default account's id.
  static constexpr std::size_t MaxAccountIdBytes = 128;
  static bool IsUsableAccountId(std::string_view text);
  // Whether a session token can be sent: 1 to MaxTokenBytes visible ASCII
  // characters (it travels in a header line).
  static constexpr std::size_t MaxTokenBytes = 4096;
  static bool IsUsableToken(std::string_view token);
  static bool IsValidEmail(std::string_view text);
  static bool IsValidUserName(std::string_view text);
  // The password-too-short or -too-long message, or none when acceptable.
  static std::optional<std::string> CheckPassword(std::string_view password);

  // ---- Session file ------------------------------------------------------
  static constexpr std::string_view SessionFileName = "session.json";
  // The keychain entry holding the token of a remembered session (named
  // per data folder by KeychainEntry).
  static constexpr std::string_view SessionTokenEntry = "session-token";
  // This data folder's keychain account name for entry (FolderKeychain);
  // none before EnsureDefaultAccount or when the folder has no keychain id.
  // Entries of another folder, or the one shared name of earlier versions,
  // are never named here.
  static std::optional<std::string> KeychainEntry(std::string_view entry);
  static std::string SessionFilePath();
  // Writes the session file (mode 0600) and the keychain entry; never fails.
  static void SaveSession() noexcept;
  // Start-up: restores a remembered, unexpired session; never the default
  // account. Neither saves nor raises SessionChanged.
  static void RestoreSession();

  // ---- Account server ----------------------------------------------------
  // Whether an account server answers at address (as ServerAddress gives
  // it): one request without a token to its session path, within
  // ServerCheckTimeout; an account server refuses it as its session route
  // does: status 401 and a JSON object whose success member is false (and
  // whose message, when there is one, is a string).
  enum class ServerCheck { kAccountServer, kUnreachable, kNotAnAccountServer };
  struct ServerCheckResult {
    ServerCheck outcome = ServerCheck::kUnreachable;
    std::string message;  // for the user; empty for kAccountServer
  };
  static constexpr std::chrono::milliseconds ServerCheckTimeout{5000};
  static ServerCheckResult CheckServer(const std::string& address, const CancellationToken& cancel = {});
  // The account server in use changes from previous_address: save writes
  // and publishes the new address (an exception from it changes nothing
  // and passes on). Then an open session ends here at once (answer: true),
  // and its issuer (previous_address for a session that names none; never
  // the new address) is told in the background within SignOutNoticeTimeout
  // (a server that does not answer holds up nothing), as the sign-out
  // does; the remembered login stays. A sign-in, registration or handed-out
  // session on its way to a server before the change installs nothing.
  static constexpr std::chrono::milliseconds SignOutNoticeTimeout{5000};
  static bool ChangeServer(const std::string& previous_address, const std::function<void()>& save);
  // Shutdown, before the API stops: no session the account server hands
  // out is installed from here on (one being installed finishes first).
  // The next EnsureDefaultAccount opens the service again.
  static void CloseForShutdown();
  // An account action confirmed by a text the user typed, authorised with
  // the session token.
  static AccountStatus RemoteRequest(const std::optional<std::string>& confirmation);
  // Installs a session the server at server_address handed out (the
  // account proxy) in one step; does nothing when token or id is blank.
  // The caller has checked the id with IsUsableAccountId. Installs nothing
  // and answers false when the account server in use is no longer
  // server_address; throws OperationCanceled when cancel is cancelled or
  // the service is closed for shutdown.
  static bool ApplyRemoteSession(const std::string& server_address, const std::string& token,
                                 const std::string& user_id, const std::string& user_name,
                                 const std::optional<std::string>& email, std::optional<UtcTime> expires_at,
                                 const CancellationToken& cancel = {});
  // The JSON member as a UTC time, when it is a string holding a date and time.
  static std::optional<UtcTime> ReadDate(const json::Json& reply, std::string_view member);

  // Shutdown: cancels the background session check and sign-out notice and
  // waits for them. Work started later runs again.
  static void StopBackgroundWork();

  // ---- Tests -------------------------------------------------------------
  // Waits for the background session check and sign-out notice.
  static void WaitForBackgroundWork();
  // Limit of each account server call (15 s).
  static void SetRequestTimeoutForTesting(std::chrono::milliseconds timeout);
  // Clears the session, data directory, mail configuration and handlers.
  static void ResetForTesting();
};

}  // namespace quelo
