#pragma once
// The results of account operations: they answer with a message for the
// user instead of throwing for bad input or refusals.

#include <optional>
#include <string>

#include "accounts/user_record.h"

namespace quelo {

// Register, sign-in and the remote calls that install a session.
// UnusableAnswer: the failure is an answer of the account server that
// this program cannot use (not JSON, members of the wrong type, an
// account id that cannot name the account's data); the API answers it
// 502 instead of as a refusal.
// ServerChanged: the account server in use changed while the call was on
// its way, so nothing was installed; the API answers it 409.
struct AccountResult {
  bool Ok = false;
  std::string Message;
  std::optional<UserRecord> User;
  bool UnusableAnswer = false;
  bool ServerChanged = false;
};

// Code requests and checks, confirmed requests.
struct AccountStatus {
  bool Ok = false;
  std::string Message;
  bool UnusableAnswer = false;
};

// A remembered login; both texts are absent when nothing was found.
struct RememberedCredentials {
  bool Found = false;
  std::optional<std::string> Login;
  std::optional<std::string> Secret;
};

}  // namespace quelo
