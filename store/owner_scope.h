#pragma once
// OwnerScope: the account id a store is confined to. The owner of a store
// changes it when the signed-in account changes, while other threads are
// running statements, so it is guarded; each statement reads it once.

#include <mutex>
#include <optional>
#include <string>

namespace quelo {

class OwnerScope {
 public:
  std::optional<std::string> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::optional<std::string> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // The scope, or the empty text when there is none: the value bound as
  // the owner of every statement.
  std::string OrEmpty() const {
    std::lock_guard lock(mu_);
    return value_.value_or(std::string());
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> value_;
};

}  // namespace quelo
