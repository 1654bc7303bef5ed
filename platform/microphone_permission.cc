/*
 * Answers both permission questions with granted, through one shared object built on first use.
 */
#include "platform/microphone_permission.h"

#include <thread>

namespace quelo {
namespace {

class DesktopMicrophonePermission final : public MicrophonePermission {
 public:
  RecordPermission Current() const override { return RecordPermission::kGranted; }
  std::future<bool> Request() override {
    // The value is set before the future is handed out, so get() returns without waiting.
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

}  // namespace quelo
