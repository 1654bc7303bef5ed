#pragma once
// MicrophonePermission: whether this program may record from the
// microphone, and the request that asks the user. The answer of Request is
// delivered off the calling thread (never inline).
//
// The desktop grants recording to every program of the user, so the system
// permission reports granted; the fake lets tests choose each state.
//
// Thread-safety: every member is safe from any thread.

#include <atomic>
#include <future>
#include <memory>

namespace quelo {

enum class RecordPermission { kUndetermined, kDenied, kGranted };

class MicrophonePermission {
 public:
  virtual ~MicrophonePermission() = default;
  virtual RecordPermission Current() const = 0;
  // Asks the user; the future's value is the answer.
  virtual std::future<bool> Request() = 0;
};

std::shared_ptr<MicrophonePermission> SystemMicrophonePermission();

}  // namespace quelo
