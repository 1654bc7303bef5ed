/*
 * Keeps a list of activities in memory and mirrors it as a JSON document at the hand-over path; an
 * empty path turns the mirror off. Each change of the list goes through ChangedLocked, which
 * writes at once or, while a publisher exists, plans one delayed write. No timer removes dismissed
 * activities: they go when a later request or listing finds their time has passed. Methods ending
 * in Locked expect mu_ to be held.
 */
#include "platform/live_activity_store.h"

#include <cstdlib>
#include <exception>

#include "util/app_log.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo {
namespace {

// Separate from the mu_ of a store: it guards only the process-wide pointer below.
std::mutex& SharedLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<LiveActivityStore>& SharedValue() {
  static std::shared_ptr<LiveActivityStore> store;
  return store;
}

}  // namespace

LiveActivityStore::LiveActivityStore(const Clock& clock, std::string handover_path, Scheduler* publisher)
    : clock_(clock), handover_path_(std::move(handover_path)) {
  std::lock_guard lock(mu_);
  // publisher_ is still null, so this writes the empty list directly; created earlier, it would
  // only delay the write.
  ChangedLocked();  // an earlier run's activities are gone, at once
  if (publisher && !handover_path_.empty()) publisher_ = std::make_unique<Debouncer>(*publisher);
}

LiveActivityStore::~LiveActivityStore() {
  // Stops the publisher before any member goes away. With it gone, the ChangedLocked below writes
  // the emptied list at once.
  Close();
  std::lock_guard lock(mu_);
  activities_.clear();
  ChangedLocked();
}

void LiveActivityStore::Close() {
  std::unique_ptr<Debouncer> publisher;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but destroyed outside it: the reset waits for a running Publish,
    // which itself needs mu_, so waiting with the lock held would deadlock.
    publisher = std::move(publisher_);
  }
  publisher.reset();  // cancels a planned write, waits for a running one
  std::lock_guard lock(mu_);
  // With publisher_ now null this writes immediately, so a planned change is not lost. Later
  // changes are written directly too.
  if (publish_pending_) ChangedLocked();
}

std::string LiveActivityStore::DefaultHandoverPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty value fails this test as well, since its first character is the terminator.
  if (runtime == nullptr || *runtime != '/') return {};
  return files::Join(files::Join(runtime, HandoverFolder), HandoverFile);
}

std::shared_ptr<LiveActivityStore> LiveActivityStore::Shared() {
  std::lock_guard lock(SharedLock());
  return SharedValue();
}

void LiveActivityStore::SetShared(std::shared_ptr<LiveActivityStore> store) {
  std::lock_guard lock(SharedLock());
  // If this drops the last reference to the previous store, its destructor and final write run
  // under the shared lock.
  SharedValue() = std::move(store);
}

bool LiveActivityStore::ActivitiesEnabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void LiveActivityStore::SetActivitiesEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}

std::optional<std::string> LiveActivityStore::Request(std::string attributes_json, std::string state_json,
                                                      std::optional<UtcTime> stale_date, double relevance_score) {
  std::lock_guard lock(mu_);
  // Only new activities are refused; Update and End still work on existing ones.
  if (!enabled_) return std::nullopt;
  DropDismissedLocked(clock_.Now());
  LiveActivityRecord record;
  record.Id = "activity-" + std::to_string(next_id_++);
  record.AttributesJson = std::move(attributes_json);
  record.StateJson = std::move(state_json);
  record.StaleDate = stale_date;
  record.RelevanceScore = relevance_score;
  activities_.push_back(record);
  ChangedLocked();
  return record.Id;
}

std::vector<LiveActivityRecord> LiveActivityStore::RunningActivities() const {
  std::lock_guard lock(mu_);
  // Even this const read can shrink the list and so cause a write.
  DropDismissedLocked(clock_.Now());
  std::vector<LiveActivityRecord> running;
  for (const auto& record : activities_) {
    if (!record.Ended) running.push_back(record);
  }
  return running;
}

std::vector<LiveActivityRecord> LiveActivityStore::AllActivities() const {
  std::lock_guard lock(mu_);
  DropDismissedLocked(clock_.Now());
  return activities_;
}

bool LiveActivityStore::Update(const std::string& id, std::string state_json, std::optional<UtcTime> stale_date,
                               double relevance_score) {
  std::lock_guard lock(mu_);
  for (auto& record : activities_) {
    if (record.Id != id || record.Ended) continue;
    record.StateJson = std::move(state_json);
    record.StaleDate = stale_date;
    record.RelevanceScore = relevance_score;
    ChangedLocked();
    return true;
  }
  return false;
}

bool LiveActivityStore::End(const std::string& id, std::string state_json, UtcTime dismiss_at) {
  std::lock_guard lock(mu_);
  for (auto& record : activities_) {
    if (record.Id != id || record.Ended) continue;
    record.StateJson = std::move(state_json);
    record.StaleDate.reset();
    record.Ended = true;
    record.DismissAt = dismiss_at;
    // Only the newest ended activities wait for their dismissal.
    std::size_t ended = 0;
    for (const auto& other : activities_) ended += other.Ended ? 1 : 0;
    // Erases from the front, in request order, until the limit holds: were it 4, a fifth ended
    // entry would cost one erase. Erasing moves elements, so record must not be used after this
    // loop.
    for (auto it = activities_.begin(); ended > MaxEndedShown && it != activities_.end();) {
      if (it->Ended) {
        it = activities_.erase(it);
        --ended;
      } else {
        ++it;
      }
    }
    ChangedLocked();
    return true;
  }
  return false;
}

bool LiveActivityStore::IsStale(const std::string& id) const {
  std::lock_guard lock(mu_);
  const UtcTime now = clock_.Now();
  for (const auto& record : activities_) {
    // The stale date itself already counts as stale. End clears the date, so an ended activity is
    // not stale.
    if (record.Id == id) return record.StaleDate && *record.StaleDate <= now;
  }
  return false;
}

void LiveActivityStore::DropDismissedLocked(UtcTime now) const {
  const auto before = activities_.size();
  // A running activity has no DismissAt and is therefore kept.
  std::erase_if(activities_, [&](const LiveActivityRecord& r) { return r.DismissAt && *r.DismissAt <= now; });
  if (activities_.size() != before) ChangedLocked();
}

void LiveActivityStore::ChangedLocked() const {
  if (handover_path_.empty()) return;
  if (publisher_) {
    if (publish_pending_) return;  // the planned write takes this change along
    publish_pending_ = true;
    // Not triggered again while a write is pending, so the delay counts from the first change and
    // steady updates cannot keep postponing the write.
    publisher_->Trigger(PublishDelay, [this] { Publish(); });
    return;
  }
  publish_pending_ = false;
  WriteLocked();
}

void LiveActivityStore::Publish() const {
  // Called by the publisher without mu_ held. The flag is cleared under the same lock as the
  // write, so a change made afterwards plans a new one.
  std::lock_guard lock(mu_);
  if (!publish_pending_) return;
  publish_pending_ = false;
  WriteLocked();
}

void LiveActivityStore::WriteLocked() const {
  // {"activities":[{"id":…, "attributes":{…}, "state":{…}, "ended":…,
  //   "staleDate":…, "dismissAt":…}]}: the coded forms are embedded as JSON values.
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& record : activities_) {
    json::OrderedJson entry = json::OrderedJson::object();
    entry["id"] = record.Id;
    entry["attributes"] = json::ParseOrDiscarded<json::OrderedJson>(record.AttributesJson);
    entry["state"] = json::ParseOrDiscarded<json::OrderedJson>(record.StateJson);
    entry["ended"] = record.Ended;
    entry["staleDate"] = record.StaleDate ? json::OrderedJson(record.StaleDate->ToText()) : json::OrderedJson(nullptr);
    entry["dismissAt"] = record.DismissAt ? json::OrderedJson(record.DismissAt->ToText()) : json::OrderedJson(nullptr);
    list.push_back(std::move(entry));
  }
  json::OrderedJson document = json::OrderedJson::object();
  document["activities"] = std::move(list);
  // A failure is only logged, as this also runs from the destructor. The next attempt comes with
  // the next change.
  try {
    // The part before the last slash: "/run/a/b.json" gives "/run/a".
    const std::string folder = handover_path_.substr(0, handover_path_.find_last_of('/'));
    files::EnsureDirectory(folder, 0700);
    files::WriteAtomicUnflushed(handover_path_, json::Compact(document), 0600);
  } catch (const std::exception& failure) {
    AppLog::Write("Live Activity hand-over not written: {}", failure.what());
  }
}

}  // namespace quelo
