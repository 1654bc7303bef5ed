/*
 * Provides the watch session for a desktop without a watch: every query answers false, activation
 * is ignored and sending fails.
 */
#include "platform/watch_session.h"

#include <stdexcept>

namespace quelo {
namespace {

class NoWatchSession final : public WatchSession {
 public:
  bool IsSupported() const override { return false; }
  void Activate(WatchSessionDelegate*) override {}
  bool IsPaired() const override { return false; }
  bool IsWatchAppInstalled() const override { return false; }
  bool IsReachable() const override { return false; }
  void SendMessage(const WatchPayload&, std::function<void(const std::string&)> on_error) override {
    // Called inline, before SendMessage returns; an empty callback is skipped.
    if (on_error) on_error("no watch connection");
  }
  void UpdateApplicationContext(const WatchPayload&) override {
    // There is no error callback here, so callers must catch this.
    throw std::runtime_error("no watch connection");
  }
};

}  // namespace

std::shared_ptr<WatchSession> UnsupportedWatchSession() { return std::make_shared<NoWatchSession>(); }

}  // namespace quelo
