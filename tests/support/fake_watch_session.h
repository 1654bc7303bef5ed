#pragma once
// FakeWatchSession: a watch connection in memory. The test sets whether a
// watch is paired and reachable; what the bridge sends is recorded as
// immediate messages or as the application context.

#include <mutex>
#include <vector>

#include "platform/watch_session.h"

namespace quelo::testing {

class FakeWatchSession final : public WatchSession {
 public:
  bool IsSupported() const override { return supported; }
  void Activate(WatchSessionDelegate* delegate) override { delegate_ = delegate; }
  bool IsPaired() const override { return paired; }
  bool IsWatchAppInstalled() const override { return true; }
  bool IsReachable() const override { return reachable; }
  void SendMessage(const WatchPayload& payload, std::function<void(const std::string&)>) override {
    std::lock_guard lock(mu_);
    messages_.push_back(payload);
  }
  void UpdateApplicationContext(const WatchPayload& payload) override {
    std::lock_guard lock(mu_);
    contexts_.push_back(payload);
  }

  std::vector<WatchPayload> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<WatchPayload> Contexts() const {
    std::lock_guard lock(mu_);
    return contexts_;
  }
  WatchSessionDelegate* delegate() const { return delegate_; }

  bool supported = true;
  bool paired = true;
  bool reachable = true;

 private:
  mutable std::mutex mu_;
  std::vector<WatchPayload> messages_;
  std::vector<WatchPayload> contexts_;
  WatchSessionDelegate* delegate_ = nullptr;
};

}  // namespace quelo::testing
