#pragma once
// ActivityIndicators: turns the app's activity events into Live
// Activities. An accepted upload starts an activity with the item's id
// and title; it ends, showing the item's analysed title, when the item's
// background processing first reports a change or has ended, and at the
// latest after `capture_limit`. At most `max_running_captures` run at
// once: a new one ends the oldest (its item is stored already; only its
// analysis is still to come). The status event starts (on) or ends (off)
// the one status activity.
//
// Thread-safety: every member is safe from any thread; handlers run on the
// thread that raised the event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "notify/live_activity_service.h"
#include "util/scheduler.h"

namespace quelo {

struct ActivityIndicatorOptions {
  std::chrono::microseconds capture_limit = std::chrono::minutes(2);
  std::size_t max_running_captures = 3;
  // The current title of an item (for the final state); none: the title
  // at the start is kept.
  std::function<std::optional<std::string>(const std::string&)> item_title;
};

class ActivityIndicators {
 public:
  using Options = ActivityIndicatorOptions;

  ActivityIndicators(std::shared_ptr<LiveActivityService> activities, Scheduler& timers,
                     Options options = Options());
  // Cancels the pending time limits (the activities stay as they are).
  ~ActivityIndicators();
  ActivityIndicators(const ActivityIndicators&) = delete;
  ActivityIndicators& operator=(const ActivityIndicators&) = delete;

  void OnCaptureStarted(const std::string& title, const std::string& item_id);
  // An item changed (analysis or index), or its capture ended: ends its
  // upload activity.
  void OnItemChanged(const std::string& item_id);
  void OnStatusChanged(bool on, const std::string& text);
  // Upload activities not ended yet.
  std::size_t RunningCaptures() const;

 private:
  struct Shared;
  static void EndCapture(const std::shared_ptr<Shared>& shared, const std::string& item_id);

  std::shared_ptr<Shared> shared_;
  Scheduler& timers_;
};

}  // namespace quelo
