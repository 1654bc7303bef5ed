// The session file: a remembered session survives a restart through one
// small JSON file in the data directory (mode 0600) and the session token
// in the keychain.

#include "accounts/account_internal.h"
#include "accounts/account_texts.h"
#include "services/app_services.h"
#include "services/app_settings.h"
#include "platform/keychain_store.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace quelo {

using namespace account_internal;

namespace {

// Member names of the session file.
constexpr const char* kUserId = "UserId";
constexpr const char* kToken = "Token";
constexpr const char* kUserName = "UserName";
constexpr const char* kEmail = "Email";
constexpr const char* kExpiresAt = "ExpiresAt";
// The account server that issued the token; files written before it was
// kept lack it (their token came from the settings' ServerUrl).
constexpr const char* kServer = "Server";

struct SessionState {
  std::optional<std::string> UserId;
  std::optional<std::string> Token;
  std::optional<std::string> UserName;
  std::optional<std::string> Email;
  std::optional<UtcTime> ExpiresAt;
  std::optional<std::string> Server;
  bool HasServer = false;
};

std::optional<std::string> ReadText(const json::Json& state, const char* name) {
  auto it = state.find(name);
  if (it == state.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();  // another type throws: no session
}

// None when the file is missing or cannot be read as a session state.
std::optional<SessionState> ReadState(const std::string& path) {
  try {
    const auto content = files::ReadDataFile(path).bytes;
    if (!content) return std::nullopt;
    const json::Json state = json::Parse(*content);
    if (!state.is_object()) return std::nullopt;
    SessionState result;
    result.UserId = ReadText(state, kUserId);
    result.Token = ReadText(state, kToken);
    result.UserName = ReadText(state, kUserName);
    result.Email = ReadText(state, kEmail);
    result.HasServer = state.contains(kServer);
    result.Server = ReadText(state, kServer);
    if (auto expires = ReadText(state, kExpiresAt)) {
      result.ExpiresAt = UtcTime::Parse(*expires);
      if (!result.ExpiresAt) return std::nullopt;
    }
    return result;
  } catch (...) {
    return std::nullopt;
  }
}

// Why a remembered session has no token here, by where the folder's
// keychain id came from.
std::string_view NoTokenReason() {
  FolderKeychain::IdOrigin origin;
  {
    std::lock_guard lock(S().mu);
    origin = S().keychain_id_origin;
  }
  switch (origin) {
    case FolderKeychain::IdOrigin::kFirst:
      return texts::kSignedOutEarlierVersion;
    case FolderKeychain::IdOrigin::kReplaced:
      return texts::kSignedOutFolderMoved;
    case FolderKeychain::IdOrigin::kKept:
      break;
  }
  return texts::kSignedOutTokenGone;
}

}  // namespace

std::string AccountService::SessionFilePath() {
  const std::string directory = DataDirectory();
  return directory.empty() ? std::string() : files::Join(directory, SessionFileName);
}

void AccountService::SaveSession() noexcept {
  try {
    const std::string directory = DataDirectory();
    if (directory.empty()) return;
    std::lock_guard lock(S().save_mu);
    // Read under the save lock: the last save always writes the newest state.
    const Session session = CurrentSession();
    const bool remember = RememberSession();
    files::EnsureDirectory(directory);
    json::OrderedJson state;
    state[kUserId] = remember ? json::OrNull(session.user_id) : nullptr;
    state[kToken] = nullptr;  // the token lives in the keychain
    state[kUserName] = remember && session.user ? json::OrderedJson(session.user->UserName) : nullptr;
    state[kEmail] = remember && session.user ? json::OrNull(session.user->Email) : nullptr;
    state[kExpiresAt] = remember && session.expires_at ? json::OrderedJson(session.expires_at->ToText()) : nullptr;
    state[kServer] = remember ? json::OrNull(session.server) : nullptr;
    // This folder's own entry: another folder's session is never touched.
    if (const auto entry = KeychainEntry(SessionTokenEntry)) {
      if (remember && !text::IsBlank(session.token)) {
        KeychainStore::Set(*entry, std::vector<uint8_t>(session.token->begin(), session.token->end()));
      } else {
        KeychainStore::Remove(*entry);
      }
    }
    files::WriteAtomic(files::Join(directory, SessionFileName), json::Indented(state), 0600);
  } catch (...) {
    // A failing session file never blocks a sign-in or sign-out.
  }
}

void AccountService::RestoreSession() {
  const std::string path = SessionFilePath();
  const std::optional<SessionState> state = path.empty() ? std::nullopt : ReadState(path);
  const std::optional<std::string> id = state ? state->UserId : std::nullopt;
  // Only a token this folder stored: its own keychain entry, or the file's
  // member. The one shared entry of earlier versions may hold another
  // folder's token, so it is never read: that folder's user signs in again.
  std::optional<std::string> token;
  const auto entry = KeychainEntry(SessionTokenEntry);
  if (auto stored = entry ? KeychainStore::Get(*entry) : std::nullopt) {
    token = std::string(stored->begin(), stored->end());
  } else if (state) {
    token = state->Token;
  }
  SetSignedOutReason(std::nullopt);
  if (text::IsBlank(token) || !id || !IsUsableAccountId(*id)) {
    if (id && text::IsBlank(token)) {
      AppServices::Log("Accounts: no session token of this data folder is kept; sign in again.");
      SetSignedOutReason(NoTokenReason());
    }
    SetSession({});
    return;
  }
  // A token goes back only to the server that issued it: after the address
  // changed, the user signs in at the new one.
  const std::string issuer = AppSettings::NormalServerAddress(
      state->HasServer ? state->Server.value_or("") : AppServices::Settings()->ServerUrl);
  if (issuer != ServerUrl()) {
    AppServices::Log("Accounts: the remembered session belongs to another account server; sign in again.");
    SetSignedOutReason(texts::kSignedOutOtherServer);
    SetSession({});
    return;
  }
  std::optional<UserRecord> user = Users().GetById(*id);
  if (!user && !text::IsBlank(state->UserName)) {
    UserRecord cached;
    cached.Id = *id;
    cached.UserName = *state->UserName;
    cached.Email = state->Email;
    cached.CreatedAt = ServiceClock().Now();
    Users().Upsert(cached);
    AppServices::Log("Accounts: recreated the cached user {} ({}).", cached.UserName, cached.Id);
    user = Users().GetById(*id);
    if (!user) user = cached;
  }
  if (!user) {
    SetSession({});
    return;
  }
  if (state->ExpiresAt && *state->ExpiresAt <= ServiceClock().Now()) {
    AppServices::Log("Accounts: the remembered session expired at {}.", state->ExpiresAt->ToText());
    SetSignedOutReason(texts::kSignedOutExpired);
    SetSession({});
    return;
  }
  SetSession({user->Id, token, state->ExpiresAt, user, issuer});
  if (state->ExpiresAt) {
    AppServices::Log("Accounts: restored the session of {} ({}), valid until {}.", user->UserName, user->Id,
                     state->ExpiresAt->ToText());
  } else {
    AppServices::Log("Accounts: restored the session of {} ({}), no expiry stated.", user->UserName, user->Id);
  }
}

}  // namespace quelo
