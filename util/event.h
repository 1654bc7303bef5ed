#pragma once
// Event<Args...>: a list of handlers raised synchronously, in the order
// they subscribed, on the raiser's thread. Subscribe returns an id for
// Unsubscribe. Raise works on a copy of the list, so handlers may
// subscribe or unsubscribe while it runs; a handler unsubscribed meanwhile
// is not called. A handler's exception reaches the raiser and the remaining
// handlers are skipped.
//
// Thread-safe. Unsubscribe returns at once, while a call of the handler on
// another thread may still be running; an owner whose handler reaches
// members it is about to destroy uses UnsubscribeAndWait, which returns
// once no other thread runs that handler (a call on the unsubscribing
// thread itself is not waited for). It must not be called while holding a
// lock the handler takes.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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
    handlers_.push_back(std::make_shared<Entry>(Entry{id, std::move(handler), false, {}}));
    return id;
  }

  void Unsubscribe(uint64_t id) {
    std::lock_guard lock(mu_);
    Remove(id);
  }

  void UnsubscribeAndWait(uint64_t id) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      entry = Remove(id);
    }
    if (!entry) return;
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
      const uint64_t ended = calls_ended_.load();
      {
        std::lock_guard lock(mu_);
        const auto& runners = entry->runners;
        if (std::all_of(runners.begin(), runners.end(), [&](std::thread::id t) { return t == self; })) return;
      }
      calls_ended_.wait(ended);  // a call that ends after the load wakes this
    }
  }

  bool HasSubscribers() const {
    std::lock_guard lock(mu_);
    return !handlers_.empty();
  }

  void Raise(Args... args) const {
    std::vector<std::shared_ptr<Entry>> copy;
    {
      std::lock_guard lock(mu_);
      copy = handlers_;
    }
    for (const auto& entry : copy) {
      {
        std::lock_guard lock(mu_);
        if (entry->removed) continue;
        entry->runners.push_back(std::this_thread::get_id());
      }
      const Running running{this, entry.get()};
      entry->handler(args...);
    }
  }

  void Clear() {
    std::lock_guard lock(mu_);
    for (const auto& entry : handlers_) entry->removed = true;
    handlers_.clear();
  }

 private:
  struct Entry {
    uint64_t id;
    Handler handler;
    bool removed;
    std::vector<std::thread::id> runners;  // threads inside this handler now
  };

  // Leaves the handler's list when its call returns or throws.
  struct Running {
    const Event* event;
    Entry* entry;
    ~Running() {
      {
        std::lock_guard lock(event->mu_);
        auto& runners = entry->runners;
        runners.erase(std::find(runners.begin(), runners.end(), std::this_thread::get_id()));
      }
      event->calls_ended_.fetch_add(1);
      event->calls_ended_.notify_all();
    }
  };

  std::shared_ptr<Entry> Remove(uint64_t id) {
    const auto it = std::find_if(handlers_.begin(), handlers_.end(), [id](const auto& e) { return e->id == id; });
    if (it == handlers_.end()) return nullptr;
    std::shared_ptr<Entry> entry = *it;
    entry->removed = true;
    handlers_.erase(it);
    return entry;
  }

  mutable std::mutex mu_;
  mutable std::atomic<uint64_t> calls_ended_{0};  // kept constexpr-constructible for static events
  uint64_t next_id_ = 1;
  std::vector<std::shared_ptr<Entry>> handlers_;
};

}  // namespace quelo
