#pragma once
// KeychainStore: small byte values kept in the device's secret store, one
// item per account name under one fixed service name. It holds the
// credential key and, while a session is remembered, the session token.
//
// When no secret store can be reached, the first refusal logs one warning
// and from then on every call answers without touching the store (Get
// gives none, Set false): the credential store then keeps its key in its
// key file, and a remembered session is not restored after a restart.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_storage.h"

namespace quelo {

class KeychainStore {
 public:
  KeychainStore() = delete;

  static constexpr std::string_view Service = "org.quelo.Quelo";

  // The stored bytes; none when absent, empty or unreachable.
  static std::optional<std::vector<uint8_t>> Get(const std::string& account);
  // Updates the item in place when it exists, else adds it.
  static bool Set(const std::string& account, const std::vector<uint8_t>& value);
  // Deletes the item; the outcome is not examined.
  static void Remove(const std::string& account);

  // Set once the store was found unreachable; never cleared.
  static bool Unavailable();
  static void WarnOnce();

  // The backend; the Secret Service (libsecret) unless replaced.
  static std::shared_ptr<SecretStorage> Storage();
  // Replaces the backend and clears the unavailable flag (tests).
  static void UseStorageForTesting(std::shared_ptr<SecretStorage> storage);
};

}  // namespace quelo
