#include "notify/activity_indicators.h"

#include "notify/live_activity_texts.h"

namespace quelo {

namespace texts = live_activity_texts;

struct ActivityIndicators::Shared {
  std::shared_ptr<LiveActivityService> activities;
  Options options;
  Scheduler* timers = nullptr;
  mutable std::mutex mu;
  // Running upload activities: item id -> (title at the start, time-limit entry).
  std::map<std::string, std::pair<std::string, uint64_t>> captures;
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
  for (const auto& [id, capture] : shared_->captures) timers_.Cancel(capture.second);
  shared_->captures.clear();
}

void ActivityIndicators::OnCaptureStarted(const std::string& title, const std::string& item_id) {
  shared_->activities->Start(item_id, std::string(texts::CaptureTitle), title, std::string(texts::CaptureKind));
  std::lock_guard lock(shared_->mu);
  if (shared_->captures.contains(item_id)) return;
  // The time limit holds only a weak reference: it does nothing once the
  // indicators are gone.
  std::weak_ptr<Shared> weak = shared_;
  const uint64_t entry = timers_.After(shared_->options.capture_limit, [weak, item_id] {
    if (auto shared = weak.lock()) EndCapture(shared, item_id);
  });
  shared_->captures.emplace(item_id, std::make_pair(title, entry));
}

void ActivityIndicators::OnItemChanged(const std::string& item_id) { EndCapture(shared_, item_id); }

void ActivityIndicators::EndCapture(const std::shared_ptr<Shared>& shared, const std::string& item_id) {
  std::string title;
  {
    std::lock_guard lock(shared->mu);
    const auto found = shared->captures.find(item_id);
    if (found == shared->captures.end()) return;
    title = found->second.first;
    shared->timers->Cancel(found->second.second);
    shared->captures.erase(found);
  }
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
