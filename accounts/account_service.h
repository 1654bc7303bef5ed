#pragma once
// AccountService: who is signed in. A static facade over the current
// session; every layer reads the owner scope (CurrentUserId) and the
// session token (Token) from here at the moment of use.
//
// The session is one guarded snapshot, so a reader never sees the user of
// one session with the token of another.

#include <optional>
#include <string>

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
  // The session token issued by the account server, or none.
  static std::optional<std::string> Token();

  // One consistent view of the session.
  struct Session {
    std::optional<std::string> user_id;
    std::optional<std::string> token;
    std::optional<UtcTime> expires_at;
  };
  static Session CurrentSession();
  // Replaces the whole session at once (the session code and tests).
  static void SetSession(Session session);
};

}  // namespace quelo
