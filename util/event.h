#pragma once
// Event<Args...>: a list of handlers raised synchronously, in the order
// they subscribed, on the raiser's thread. Subscribe returns an id for
// Unsubscribe. Raise works on a copy of the list, so handlers may
// subscribe or unsubscribe while it runs; a handler's exception reaches the
// raiser and the remaining handlers are skipped.

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace quelo {

template <typename... Args>
class Event {
 public:
  using Handler = std::function<void(Args...)>;

  uint64_t Subscribe(Handler handler) {
    std::lock_guard lock(mu_);
    const uint64_t id = next_id_++;
    handlers_.emplace_back(id, std::move(handler));
    return id;
  }

  void Unsubscribe(uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
  }

  bool HasSubscribers() const {
    std::lock_guard lock(mu_);
    return !handlers_.empty();
  }

  void Raise(Args... args) const {
    std::vector<std::pair<uint64_t, Handler>> copy;
    {
      std::lock_guard lock(mu_);
      copy = handlers_;
    }
    for (const auto& entry : copy) entry.second(args...);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    handlers_.clear();
  }

 private:
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, Handler>> handlers_;
};

}  // namespace quelo
