#pragma once
// UserRecord: one account known on this device: a local registration, the
// built-in default account, or a user cached from the account server.

#include <optional>
#include <string>

#include "util/utc_time.h"

namespace quelo {

struct UserRecord {
  std::string Id;                    // GUID, server id, or the default account id
  std::string UserName;              // required
  std::optional<std::string> Email;  // stored lower-case by UserRepository::Insert
  std::string PasswordHash;          // Base64 of the 32-byte PBKDF2 key
  std::string PasswordSalt;          // Base64 of the 16-byte salt
  UtcTime CreatedAt;

  // True for the built-in default account (AccountService::DefaultAccountId).
  bool IsDefaultAccount() const;

  bool operator==(const UserRecord&) const = default;
};

}  // namespace quelo
