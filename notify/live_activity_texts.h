#pragma once
// The fixed texts of the app's Live Activities. "同步" as kind makes the
// widget show the sync symbol on the lock screen.

#include <string_view>

namespace quelo::live_activity_texts {

inline constexpr std::string_view CaptureTitle = "正在整理新记忆";
inline constexpr std::string_view CaptureDoneTitle = "已保存";
inline constexpr std::string_view CaptureKind = "记忆";
inline constexpr std::string_view StatusActivityId = "quelo-status";
inline constexpr std::string_view StatusOnTitle = "泊岚";
inline constexpr std::string_view StatusOffTitle = "已完成";
inline constexpr std::string_view StatusKind = "同步";

}  // namespace quelo::live_activity_texts
