#pragma once
// SecretStorage: the device's store of small secrets, one item per
// (service, account) pair. Implementations: LibsecretStorage (a Secret
// Service on the session bus); the tests use FakeSecretStorage (memory,
// tests/support).
// Operations answer a status instead of throwing for refusals; only
// unexpected failures of the implementation itself throw.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelo {

enum class SecretStatus {
  kOk,
  kNotFound,   // no such item
  kDuplicate,  // Add: an item with this service and account exists
  kNoAccess,   // the program cannot reach any secret store
  kError,      // any other refusal
};

std::string_view SecretStatusName(SecretStatus status);

class SecretStorage {
 public:
  virtual ~SecretStorage() = default;

  struct Lookup {
    SecretStatus status = SecretStatus::kNotFound;
    std::vector<uint8_t> value;  // the stored bytes when status is kOk
  };

  virtual Lookup Find(const std::string& service, const std::string& account) = 0;
  // Replaces the value of an existing item in place (kNotFound when none).
  virtual SecretStatus Update(const std::string& service, const std::string& account,
                              const std::vector<uint8_t>& value) = 0;
  // Creates a new item readable only by this user on this device
  // (kDuplicate when one exists).
  virtual SecretStatus Add(const std::string& service, const std::string& account,
                           const std::vector<uint8_t>& value) = 0;
  virtual SecretStatus Delete(const std::string& service, const std::string& account) = 0;
};

}  // namespace quelo
