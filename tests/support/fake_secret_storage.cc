/*
 * Models a secret store as a map from (service, account) to bytes, with a mutex held for the whole
 * of each public call. The four store operations first pass through Forced, which counts the call
 * and may supply a status that ends it before the map is touched. Put, Peek and Size skip that
 * step, so test setup and checks neither change the counts nor meet forced statuses.
 */
#include "tests/support/fake_secret_storage.h"

namespace quelo::testing {

// The caller must hold the mutex. Counting comes first, so calls answered by a forced status are
// counted too.
std::optional<SecretStatus> FakeSecretStorage::Forced(Op op) {
  ++calls_[op];
  auto it = forced_.find(op);
  if (it == forced_.end()) return std::nullopt;
  return it->second;
}

SecretStorage::Lookup FakeSecretStorage::Find(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  Lookup result;
  if (auto forced = Forced(Op::kFind)) {
    // Only the status is set; even a forced kOk carries no stored value.
    result.status = *forced;
    return result;
  }
  auto it = items_.find({service, account});
  // A miss returns the result with the status Lookup starts with.
  if (it == items_.end()) return result;
  result.status = SecretStatus::kOk;
  result.value = it->second;
  return result;
}

SecretStatus FakeSecretStorage::Update(const std::string& service, const std::string& account,
                                       const std::vector<uint8_t>& value) {
  std::lock_guard lock(mu_);
  if (auto forced = Forced(Op::kUpdate)) return *forced;
  auto it = items_.find({service, account});
  // Update does not create items: a missing key is reported and the map stays as it was.
  if (it == items_.end()) return SecretStatus::kNotFound;
  it->second = value;
  return SecretStatus::kOk;
}

SecretStatus FakeSecretStorage::Add(const std::string& service, const std::string& account,
                                    const std::vector<uint8_t>& value) {
  std::lock_guard lock(mu_);
  if (auto forced = Forced(Op::kAdd)) return *forced;
  // Checked after the forced status, so a forced Add leaves the race armed for a later call.
  if (race_next_add_) {
    race_next_add_ = false;
    // The competing item holds empty bytes, not the caller's value, so a test can tell whether a
    // following Update wrote its own. Anything already stored under the key is replaced.
    items_[{service, account}] = {};
    return SecretStatus::kDuplicate;
  }
  // emplace leaves an existing item's bytes unchanged, so a duplicate Add never overwrites.
  auto [it, inserted] = items_.emplace(std::make_pair(service, account), value);
  return inserted ? SecretStatus::kOk : SecretStatus::kDuplicate;
}

SecretStatus FakeSecretStorage::Delete(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  if (auto forced = Forced(Op::kDelete)) return *forced;
  return items_.erase({service, account}) > 0 ? SecretStatus::kOk : SecretStatus::kNotFound;
}

void FakeSecretStorage::ForceStatus(Op op, std::optional<SecretStatus> status) {
  std::lock_guard lock(mu_);
  // A forced status stays in effect for repeated calls until it is cleared with none.
  if (status) forced_[op] = *status; else forced_.erase(op);
}

void FakeSecretStorage::RaceNextAdd() {
  std::lock_guard lock(mu_);
  race_next_add_ = true;
}

int FakeSecretStorage::Calls(Op op) const {
  std::lock_guard lock(mu_);
  // Uses find because operator[] would insert and cannot be called on a const map; an operation
  // not yet called reads as 0.
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

int FakeSecretStorage::TotalCalls() const {
  std::lock_guard lock(mu_);
  int total = 0;
  for (const auto& [op, count] : calls_) total += count;
  return total;
}

std::optional<std::vector<uint8_t>> FakeSecretStorage::Peek(const std::string& service,
                                                            const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Inserts or overwrites without reporting a duplicate, unlike Add.
void FakeSecretStorage::Put(const std::string& service, const std::string& account, std::vector<uint8_t> value) {
  std::lock_guard lock(mu_);
  items_[{service, account}] = std::move(value);
}

std::size_t FakeSecretStorage::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace quelo::testing
