#pragma once
// CredentialStore: one remembered login and its password, so the sign-in
// page can be filled in again. The password is sealed with AES-256-GCM
// (file form: 12-byte nonce, 16-byte tag, ciphertext; Base64 in a compact
// JSON file) under a 32-byte key read from the keychain through KeyGetter,
// else from a key file beside the credential file. A new key goes to both.
// Both files are mode 0600 and written atomically. No operation reports an
// error: a file that cannot be opened is deleted and reads as not found.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_results.h"

namespace quelo {

// The credential file's content.
struct CredentialRecord {
  std::string Login;
  std::string Secret;  // Base64 of the sealed secret
};

class CredentialStore {
 public:
  CredentialStore() = delete;

  static constexpr std::string_view CredentialFileName = "credentials.json";
  static constexpr std::string_view KeyFileName = "credentials.key";
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kNonceBytes = 12;
  static constexpr std::size_t kTagBytes = 16;

  using KeyGetterFn = std::function<std::optional<std::vector<uint8_t>>()>;
  using KeySetterFn = std::function<void(const std::vector<uint8_t>&)>;
  // Start-up points these at the data folder's keychain entry of the
  // credential key.
  static void SetKeyDelegates(KeyGetterFn getter, KeySetterFn setter);
  // A key kept where other data folders may have written it (the one
  // shared entry of earlier versions). Used only when neither the folder's
  // entry nor the key file has a key, and only when it opens this folder's
  // credential file, which proves that it sealed it; it is then kept as
  // the folder's own key.
  static void SetLegacyKeyGetter(KeyGetterFn getter);

  // Sets the two file paths; creates nothing.
  static void Initialize(const std::string& data_directory);
  static std::string CredentialFilePath();
  static std::string KeyFilePath();

  // An absent or empty secret changes nothing.
  static void Save(const std::optional<std::string>& login, const std::optional<std::string>& secret) noexcept;
  static RememberedCredentials Load() noexcept;
  static void Delete() noexcept;

  // Internals, public for tests.
  static std::vector<uint8_t> GetKey();
  static std::optional<std::vector<uint8_t>> Seal(std::string_view plaintext) noexcept;
  static std::optional<std::vector<uint8_t>> Open(const std::vector<uint8_t>& sealed) noexcept;

  // Empties paths and delegates (tests).
  static void ResetForTesting();
};

}  // namespace quelo
