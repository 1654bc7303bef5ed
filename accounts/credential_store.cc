/*
 * Seals a password into a small JSON file and opens it again, with the key held apart from that
 * file. Save goes through Seal and Load through Open; both take the key from GetKey, which makes
 * and keeps a new one when it finds none. Paths, delegates and the lock live in one process-wide
 * State. Initialize must run before Save and Load, which do nothing without a path, and the
 * delegates belong before the first key lookup, or the key comes from the key file or is newly
 * made.
 */
#include "accounts/credential_store.h"

#include <unistd.h>

#include <mutex>

#include "services/app_services.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace quelo {
namespace {

constexpr const char* kLoginMember = "Login";
constexpr const char* kSecretMember = "Secret";

struct State {
  // Recursive because Save and Load hold it while Seal and Open reach GetKey, which locks it again
  // on the same thread.
  std::recursive_mutex mu;  // one store operation at a time
  CredentialStore::KeyGetterFn getter;
  CredentialStore::KeySetterFn setter;
  CredentialStore::KeyGetterFn legacy_getter;
  std::string credential_path;
  std::string key_path;
};

State& S() {
  static State state;
  return state;
}

// The caller holds the lock. A file already gone is no error, and the key file stays, so the next
// Save can seal under the same key.
void DeleteLocked() noexcept {
  const std::string& path = S().credential_path;
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

// Either delegate may be empty. Both are called with the lock held, so one that waits for another
// thread using the store would hang.
void CredentialStore::SetKeyDelegates(KeyGetterFn getter, KeySetterFn setter) {
  std::lock_guard lock(S().mu);
  S().getter = std::move(getter);
  S().setter = std::move(setter);
}

void CredentialStore::SetLegacyKeyGetter(KeyGetterFn getter) {
  std::lock_guard lock(S().mu);
  S().legacy_getter = std::move(getter);
}

void CredentialStore::Initialize(const std::string& data_directory) {
  std::lock_guard lock(S().mu);
  S().credential_path = files::Join(data_directory, CredentialFileName);
  S().key_path = files::Join(data_directory, KeyFileName);
}

std::string CredentialStore::CredentialFilePath() {
  std::lock_guard lock(S().mu);
  return S().credential_path;
}

std::string CredentialStore::KeyFilePath() {
  std::lock_guard lock(S().mu);
  return S().key_path;
}

void CredentialStore::ResetForTesting() {
  std::lock_guard lock(S().mu);
  S().getter = nullptr;
  S().setter = nullptr;
  S().legacy_getter = nullptr;
  S().credential_path.clear();
  S().key_path.clear();
}

namespace {

// The sealed secret of the credential file, or none.
std::optional<std::vector<uint8_t>> StoredSecret() {
  // Runs under GetKey's lock. A failure here only means that the legacy key cannot be proved, so
  // it must not escape and stop GetKey from making a new one.
  try {
    if (S().credential_path.empty()) return std::nullopt;
    const auto content = files::ReadDataFile(S().credential_path).bytes;
    if (!content) return std::nullopt;
    const json::Json record = json::Parse(*content);
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find(kSecretMember);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return crypto::Base64Decode(it->get<std::string>());
  } catch (...) {
    return std::nullopt;
  }
}

// Whether key opens the credential file's secret (the tag proves it).
bool OpensStoredSecret(const std::vector<uint8_t>& key) {
  const auto sealed = StoredSecret();
  // 12 + 16 = 28 bytes come before the ciphertext; shorter input would put the iterators below
  // past its end.
  constexpr std::size_t kHead = CredentialStore::kNonceBytes + CredentialStore::kTagBytes;
  if (!sealed || sealed->size() < kHead) return false;
  try {
    const std::vector<uint8_t> nonce(sealed->begin(), sealed->begin() + CredentialStore::kNonceBytes);
    const std::vector<uint8_t> tag(sealed->begin() + CredentialStore::kNonceBytes, sealed->begin() + kHead);
    const std::vector<uint8_t> cipher(sealed->begin() + kHead, sealed->end());
    return crypto::AesGcmOpen(key, nonce, cipher, tag).has_value();
  } catch (...) {
    return false;
  }
}

// Stores the key where GetKey looks first and second. With no key path set, the setter's copy is
// the only lasting one.
void KeepKey(const std::vector<uint8_t>& key) {
  try {
    if (S().setter) S().setter(key);
    if (!S().key_path.empty()) {
      // Created exclusively with mode 0600 and renamed into place.
      files::WriteAtomic(S().key_path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                         0600);
    }
  } catch (...) {
    // The key still serves this process.
  }
}

}  // namespace

std::vector<uint8_t> CredentialStore::GetKey() {
  std::lock_guard lock(S().mu);
  if (S().getter) {
    try {
      if (auto key = S().getter(); key && key->size() == kKeyBytes) return *key;
    } catch (...) {
      // A failing keychain counts as no key.
    }
  }
  if (!S().key_path.empty() && files::Exists(S().key_path)) {
    auto bytes = files::ReadDataFile(S().key_path).bytes;
    // Going on here could end in KeepKey writing a different key over the file that could not be
    // read. Seal and Open turn the throw into no result.
    if (!bytes) throw std::runtime_error("the credential key file cannot be read");
    if (bytes->size() == kKeyBytes) return std::vector<uint8_t>(bytes->begin(), bytes->end());
  }
  if (S().legacy_getter) {
    std::optional<std::vector<uint8_t>> legacy;
    try {
      legacy = S().legacy_getter();
    } catch (...) {
    }
    if (legacy && legacy->size() == kKeyBytes && OpensStoredSecret(*legacy)) {
      KeepKey(*legacy);
      return *legacy;
    }
  }
  // A secret sealed under a lost key cannot be opened with this one; Load then removes the file.
  std::vector<uint8_t> key = crypto::RandomBytes(kKeyBytes);
  KeepKey(key);
  return key;
}

std::optional<std::vector<uint8_t>> CredentialStore::Seal(std::string_view plaintext) noexcept {
  try {
    const std::vector<uint8_t> key = GetKey();
    // GCM must not see the same nonce twice under one key, so each call draws a new one and stores
    // it with the result.
    const std::vector<uint8_t> nonce = crypto::RandomBytes(kNonceBytes);
    std::vector<uint8_t> tag;
    const std::vector<uint8_t> cipher = crypto::AesGcmSeal(key, nonce, plaintext, &tag);
    // A 5-byte password gives 12 + 16 + 5 = 33 bytes. Open and OpensStoredSecret cut at the same
    // offsets, so the order must change in all three.
    std::vector<uint8_t> sealed;
    sealed.reserve(kNonceBytes + kTagBytes + cipher.size());
    sealed.insert(sealed.end(), nonce.begin(), nonce.end());
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    sealed.insert(sealed.end(), cipher.begin(), cipher.end());
    return sealed;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> CredentialStore::Open(const std::vector<uint8_t>& sealed) noexcept {
  try {
    if (sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
    const std::vector<uint8_t> nonce(sealed.begin(), sealed.begin() + kNonceBytes);
    const std::vector<uint8_t> tag(sealed.begin() + kNonceBytes, sealed.begin() + kNonceBytes + kTagBytes);
    const std::vector<uint8_t> cipher(sealed.begin() + kNonceBytes + kTagBytes, sealed.end());
    return crypto::AesGcmOpen(GetKey(), nonce, cipher, tag);
  } catch (...) {
    return std::nullopt;
  }
}

void CredentialStore::Save(const std::optional<std::string>& login, const std::optional<std::string>& secret) noexcept {
  try {
    std::lock_guard lock(S().mu);
    if (S().credential_path.empty() || !secret || secret->empty()) return;
    const auto sealed = Seal(*secret);
    if (!sealed) {
      DeleteLocked();  // no stale password stays behind
      return;
    }
    json::OrderedJson record;
    // A missing login is kept as an empty string; Load still reports the password as found.
    record[kLoginMember] = login.value_or("");
    record[kSecretMember] = crypto::Base64Encode(*sealed);
    files::WriteAtomic(S().credential_path, json::Compact(record), 0600);
  } catch (...) {
  }
}

RememberedCredentials CredentialStore::Load() noexcept {
  try {
    std::lock_guard lock(S().mu);
    if (S().credential_path.empty() || !files::Exists(S().credential_path)) return {};
    // A failure inside this block, such as broken JSON or a member that is not a string, deletes
    // the file. A record that is not an object or has a blank secret also reads as not found, but
    // its file stays.
    try {
      const auto content = files::ReadDataFile(S().credential_path).bytes;
      if (!content) throw std::runtime_error("unreadable");
      const json::Json record = json::Parse(*content);
      if (!record.is_object()) return {};
      std::string secret_text;
      if (auto it = record.find(kSecretMember); it != record.end() && !it->is_null()) {
        secret_text = it->get<std::string>();
      }
      if (text::IsBlank(secret_text)) return {};
      const auto plain = Open(crypto::Base64Decode(secret_text));
      if (!plain) {
        // Said once here: the key that sealed it is gone or damaged.
        AppServices::Log(
            "Accounts: the remembered login could not be opened (its key is missing or damaged) and was removed.");
        DeleteLocked();
        return {};
      }
      if (plain->empty()) return {};
      std::string login;
      if (auto it = record.find(kLoginMember); it != record.end() && !it->is_null()) login = it->get<std::string>();
      return {true, login, std::string(plain->begin(), plain->end())};
    } catch (...) {
      DeleteLocked();
      return {};
    }
  } catch (...) {
    return {};
  }
}

void CredentialStore::Delete() noexcept {
  try {
    std::lock_guard lock(S().mu);
    DeleteLocked();
  } catch (...) {
  }
}

}  // namespace quelo
