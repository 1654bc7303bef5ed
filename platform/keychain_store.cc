/*
 * Keeps byte values in one shared SecretStorage backend under a single service name. Get, Set and
 * Remove first check a process-wide flag, which WarnOnce raises, and then work on their own
 * reference to the backend. The mutex guards only the backend pointer, not the calls made through
 * it.
 */
#include "platform/keychain_store.h"

#include <atomic>
#include <mutex>

#include "platform/libsecret_storage.h"
#include "util/app_log.h"

namespace quelo {
namespace {

std::atomic<bool> g_unavailable{false};
std::mutex g_storage_mu;
std::shared_ptr<SecretStorage> g_storage;

std::string ServiceName() { return std::string(KeychainStore::Service); }

}  // namespace

std::shared_ptr<SecretStorage> KeychainStore::Storage() {
  std::lock_guard lock(g_storage_mu);
  // Created on first use, and again after UseStorageForTesting was given a null pointer.
  if (!g_storage) g_storage = std::make_shared<LibsecretStorage>();
  return g_storage;
}

void KeychainStore::UseStorageForTesting(std::shared_ptr<SecretStorage> storage) {
  std::lock_guard lock(g_storage_mu);
  g_storage = std::move(storage);
  g_unavailable.store(false);
}

bool KeychainStore::Unavailable() { return g_unavailable.load(); }

void KeychainStore::WarnOnce() {
  // The exchange returns the old value, so with several threads arriving at once only one logs.
  if (!g_unavailable.exchange(true)) {
    AppLog::Write("Keychain: no secret store is reachable; keys and sessions are not kept in it.");
  }
}

std::optional<std::vector<uint8_t>> KeychainStore::Get(const std::string& account) {
  if (Unavailable()) return std::nullopt;
  const SecretStorage::Lookup found = Storage()->Find(ServiceName(), account);
  if (found.status == SecretStatus::kNoAccess) {
    WarnOnce();
    return std::nullopt;
  }
  if (found.status != SecretStatus::kOk || found.value.empty()) return std::nullopt;
  return found.value;
}

bool KeychainStore::Set(const std::string& account, const std::vector<uint8_t>& value) {
  if (Unavailable()) return false;
  auto storage = Storage();
  const SecretStorage::Lookup found = storage->Find(ServiceName(), account);
  if (found.status == SecretStatus::kOk) {
    const SecretStatus updated = storage->Update(ServiceName(), account, value);
    if (updated == SecretStatus::kOk) return true;
    AppLog::Write("Keychain update: {}", SecretStatusName(updated));
    return false;
  }
  // Every Find result but kOk ends up here, kNoAccess included; the switch then judges the answer
  // of Add.
  const SecretStatus added = storage->Add(ServiceName(), account, value);
  switch (added) {
    case SecretStatus::kOk:
      return true;
    case SecretStatus::kDuplicate:  // another writer added it meanwhile
      // Tried once: if the item has vanished again by now, Set answers false.
      return storage->Update(ServiceName(), account, value) == SecretStatus::kOk;
    case SecretStatus::kNoAccess:
      WarnOnce();
      AppLog::Write("Keychain add:    {}", SecretStatusName(added));
      return false;
    default:
      AppLog::Write("Keychain add:    {}", SecretStatusName(added));
      return false;
  }
}

void KeychainStore::Remove(const std::string& account) {
  if (Unavailable()) return;
  (void)Storage()->Delete(ServiceName(), account);
}

}  // namespace quelo
