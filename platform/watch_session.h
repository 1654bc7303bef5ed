#pragma once
// WatchSession: the connection to a companion watch application: its
// activation, whether a watch is paired, has the application installed and
// is reachable now, messages in both directions (text dictionaries), raw
// message data and transferred files from the watch, and the application
// context (the latest state, delivered when the watch next wakes).
//
// This desktop has no watch connection: UnsupportedWatchSession reports
// "not supported" and does nothing. Tests use FakeWatchSession
// (tests/support/fake_watch_session.h).
//
// Thread-safety: every member is safe from any thread; the delegate's
// callbacks arrive on the session's own threads.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelo {

// A message from the watch: text keys to text values.
using WatchDictionary = std::map<std::string, std::string>;
// A message to the watch, entries in the order they are sent.
using WatchPayload = std::vector<std::pair<std::string, std::string>>;

enum class WatchActivationState { kNotActivated, kInactive, kActivated };

class WatchSessionDelegate {
 public:
  virtual ~WatchSessionDelegate() = default;
  virtual void OnActivationCompleted(WatchActivationState state, const std::string& error) = 0;
  virtual void OnDeactivated() = 0;
  virtual void OnWatchStateChanged() = 0;
  virtual void OnMessage(const WatchDictionary& message) = 0;
  virtual void OnMessageWithReply(const WatchDictionary& message,
                                  std::function<void(const WatchPayload&)> reply) = 0;
  virtual void OnMessageData(const std::vector<uint8_t>& data) = 0;
  // A transferred file; its path is valid only during the call. None when
  // the file has no local path.
  virtual void OnFileReceived(const std::optional<std::string>& path) = 0;
};

class WatchSession {
 public:
  virtual ~WatchSession() = default;
  virtual bool IsSupported() const = 0;
  // Makes `delegate` (not owned; it must outlive the session's use) the
  // receiver of every callback and starts the activation.
  virtual void Activate(WatchSessionDelegate* delegate) = 0;
  virtual bool IsPaired() const = 0;
  virtual bool IsWatchAppInstalled() const = 0;
  virtual bool IsReachable() const = 0;
  // Sends at once; `on_error` gets the error's description.
  virtual void SendMessage(const WatchPayload& payload, std::function<void(const std::string&)> on_error) = 0;
  // Replaces the application context. Throws std::runtime_error on failure.
  virtual void UpdateApplicationContext(const WatchPayload& payload) = 0;
};

// The session of this desktop: not supported.
std::shared_ptr<WatchSession> UnsupportedWatchSession();

}  // namespace quelo
