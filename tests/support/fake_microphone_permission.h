#pragma once
// A microphone permission whose state and answer the test sets.
// Thread-safe: the state, answer and request count are atomic.

#include <atomic>
#include <future>

#include "platform/microphone_permission.h"

namespace quelo {

class FakeMicrophonePermission final : public MicrophonePermission {
 public:
  explicit FakeMicrophonePermission(RecordPermission state = RecordPermission::kGranted, bool answer = true)
      : state_(state), answer_(answer) {}
  RecordPermission Current() const override { return state_; }
  std::future<bool> Request() override {
    ++requests_;
    // The answer comes from another thread, as the system's would.
    return std::async(std::launch::async, [answer = answer_.load()] { return answer; });
  }
  void Set(RecordPermission state, bool answer) {
    state_ = state;
    answer_ = answer;
  }
  int requests() const { return requests_; }

 private:
  std::atomic<RecordPermission> state_;
  std::atomic<bool> answer_;
  std::atomic<int> requests_{0};
};

}  // namespace quelo
