/*
 * Starts and ends the activities shown for uploads, and passes the status on or off straight
 * through. OnCaptureStarted records an upload together with a timer entry; an item event, the time
 * limit or a newer upload beyond the cap then leads to EndCapture, where removing the record
 * decides which caller sends the final state. One mutex guards the records, and the activity
 * service is called outside it.
 */
#include "notify/activity_indicators.h"

#include <algorithm>
#include <deque>

#include "notify/live_activity_texts.h"

namespace quelo {

namespace texts = live_activity_texts;

// `captures` and `started` hold the same ids and change together under `mu`; the other fields are
// set in the constructor and then only read.
struct ActivityIndicators::Shared {
  std::shared_ptr<LiveActivityService> activities;
  Options options;
  Scheduler* timers = nullptr;
  mutable std::mutex mu;
  // Running upload activities: item id -> (title at the start, time-limit entry).
  std::map<std::string, std::pair<std::string, uint64_t>> captures;
  // Their item ids, oldest first.
  std::deque<std::string> started;
};

ActivityIndicators::ActivityIndicators(std::shared_ptr<LiveActivityService> activities, Scheduler& timers,
                                       Options options)
    : shared_(std::make_shared<Shared>()), timers_(timers) {
  shared_->activities = std::move(activities);
  shared_->options = std::move(options);
  shared_->timers = &timers;
}

ActivityIndicators::~ActivityIndicators() {
  std::lock_guard lock(shared_->mu);
  // A time limit that is already waiting for the lock finds no record afterwards and ends nothing.
  for (const auto& [id, capture] : shared_->captures) timers_.Cancel(capture.second);
  shared_->captures.clear();
  shared_->started.clear();
}

void ActivityIndicators::OnCaptureStarted(const std::string& title, const std::string& item_id) {
  // The item's processing starts after this returns, so its end comes
  // after the activity's start.
  shared_->activities->Start(item_id, std::string(texts::CaptureTitle), title, std::string(texts::CaptureKind));
  std::vector<std::string> oldest;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->captures.contains(item_id)) return;
    // The time limit holds only a weak reference: it does nothing once the
    // indicators are gone.
    std::weak_ptr<Shared> weak = shared_;
    // Planned under the lock: a limit that fires at once waits in EndCapture until the record
    // below exists, instead of finding nothing and leaving the upload without a limit.
    const uint64_t entry = timers_.After(shared_->options.capture_limit, [weak, item_id] {
      if (auto shared = weak.lock()) EndCapture(shared, item_id);
    });
    shared_->captures.emplace(item_id, std::make_pair(title, entry));
    shared_->started.push_back(item_id);
    // A cap of 0 counts as 1, so the upload just added stays. With a cap of 3 and four ids, only
    // index 0 satisfies i + 3 < 4, so the oldest one goes. The ids are copied out because
    // EndCapture takes the same mutex.
    const std::size_t limit = std::max<std::size_t>(1, shared_->options.max_running_captures);
    for (std::size_t i = 0; i + limit < shared_->started.size(); ++i) oldest.push_back(shared_->started[i]);
  }
  for (const std::string& id : oldest) EndCapture(shared_, id);
}

void ActivityIndicators::OnItemChanged(const std::string& item_id) { EndCapture(shared_, item_id); }

void ActivityIndicators::EndCapture(const std::shared_ptr<Shared>& shared, const std::string& item_id) {
  std::string title;
  {
    std::lock_guard lock(shared->mu);
    const auto found = shared->captures.find(item_id);
    // An item event, the time limit and the cap can all reach the same upload; the first removes
    // the record and the rest stop here.
    if (found == shared->captures.end()) return;
    title = found->second.first;
    shared->timers->Cancel(found->second.second);
    shared->captures.erase(found);
    std::erase(shared->started, item_id);
  }
  // The lookup runs without the lock, as it calls code outside this class. With no current title,
  // the one from the start is shown.
  if (shared->options.item_title) {
    if (auto current = shared->options.item_title(item_id)) title = std::move(*current);
  }
  shared->activities->End(item_id, std::string(texts::CaptureDoneTitle), title, std::string(texts::CaptureKind));
}

void ActivityIndicators::OnStatusChanged(bool on, const std::string& text) {
  if (on) {
    shared_->activities->Start(std::string(texts::StatusActivityId), std::string(texts::StatusOnTitle), text,
                               std::string(texts::StatusKind));
  } else {
    shared_->activities->End(std::string(texts::StatusActivityId), std::string(texts::StatusOffTitle), text,
                             std::string(texts::StatusKind));
  }
}

std::size_t ActivityIndicators::RunningCaptures() const {
  std::lock_guard lock(shared_->mu);
  return shared_->captures.size();
}

}  // namespace quelo
