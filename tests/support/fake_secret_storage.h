#pragma once
// FakeSecretStorage: an in-memory SecretStorage for tests. Each operation
// can be told to answer a given status instead of doing its work, and the
// fake counts its calls, so tests can check what reached the store.

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/secret_storage.h"

namespace quelo::testing {

class FakeSecretStorage final : public SecretStorage {
 public:
  enum class Op { kFind, kUpdate, kAdd, kDelete };

  Lookup Find(const std::string& service, const std::string& account) override;
  SecretStatus Update(const std::string& service, const std::string& account,
                      const std::vector<uint8_t>& value) override;
  SecretStatus Add(const std::string& service, const std::string& account,
                   const std::vector<uint8_t>& value) override;
  SecretStatus Delete(const std::string& service, const std::string& account) override;

  // From now on the operation answers this status without doing its work
  // (none: back to normal).
  void ForceStatus(Op op, std::optional<SecretStatus> status);
  // Add answers kDuplicate once, after storing the value as if another
  // writer had added the item meanwhile.
  void RaceNextAdd();
  int Calls(Op op) const;
  int TotalCalls() const;

  // Direct access to the stored items (service, account) -> bytes.
  std::optional<std::vector<uint8_t>> Peek(const std::string& service, const std::string& account) const;
  void Put(const std::string& service, const std::string& account, std::vector<uint8_t> value);
  std::size_t Size() const;

 private:
  std::optional<SecretStatus> Forced(Op op);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> items_;
  std::map<Op, SecretStatus> forced_;
  std::map<Op, int> calls_;
  bool race_next_add_ = false;
};

}  // namespace quelo::testing
