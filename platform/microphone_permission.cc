#include "platform/microphone_permission.h"

#include <thread>

namespace quelo {
namespace {

class DesktopMicrophonePermission final : public MicrophonePermission {
 public:
  RecordPermission Current() const override { return RecordPermission::kGranted; }
  std::future<bool> Request() override {
    std::promise<bool> answer;
    answer.set_value(true);
    return answer.get_future();
  }
};

}  // namespace

std::shared_ptr<MicrophonePermission> SystemMicrophonePermission() {
  static const auto permission = std::make_shared<DesktopMicrophonePermission>();
  return permission;
}

std::future<bool> FakeMicrophonePermission::Request() {
  ++requests_;
  // The answer comes from another thread, as the system's would.
  return std::async(std::launch::async, [answer = answer_.load()] { return answer; });
}

}  // namespace quelo
