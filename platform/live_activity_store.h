#pragma once
// LiveActivityStore: the desktop's keeper of Live Activities, standing in
// for a phone's activity service. It holds each activity's attributes and
// latest content state (both as their JSON coded forms, so this layer
// knows no activity type), a stale date, and after an end the moment the
// activity is dismissed. A user-facing switch turns Live Activities off
// for new requests.
//
// After a change the store publishes its activities to its hand-over file
// (when it has one): a JSON document replaced atomically in a 0700 folder
// under $XDG_RUNTIME_DIR, which the widget program reads to draw them. It
// is a hand-over rebuilt at every start, so it is not flushed to disk.
// Given a scheduler, the store writes it off the caller's thread, at most
// once per `PublishDelay` (changes meanwhile ride along); without one, at
// once. The file lists the running activities and at most
// `MaxEndedShown` ended ones until their dismissal (older ended ones go
// at once), so its size never grows with the number of activities ever
// started. Times come from the injected clock; a dismissal takes effect
// when the store is next read after its moment, and the widget hides an
// ended activity by itself once that moment has passed.
//
// Thread-safety: every member is safe from any thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/scheduler.h"

namespace quelo {

struct LiveActivityRecord {
  // The store's own unique id of the activity.
  std::string Id;
  std::string AttributesJson;
  std::string StateJson;
  std::optional<UtcTime> StaleDate;
  double RelevanceScore = 0;
  bool Ended = false;
  // Set by an end: the activity disappears at this moment.
  std::optional<UtcTime> DismissAt;
};

class LiveActivityStore {
 public:
  // The hand-over file inside its folder under $XDG_RUNTIME_DIR.
  static constexpr const char* HandoverFolder = "quelo";
  static constexpr const char* HandoverFile = "live-activities.json";
  // The shortest time between two writes of the hand-over file.
  static constexpr std::chrono::milliseconds PublishDelay{250};
  // Ended activities kept (for the widget's final state) until dismissed.
  static constexpr std::size_t MaxEndedShown = 8;

  // `handover_path` empty: nothing is published. `publisher`, when given,
  // writes the hand-over file (it must outlive the store, or `Close` must
  // be called first); none: every change writes it at once.
  explicit LiveActivityStore(const Clock& clock, std::string handover_path = {}, Scheduler* publisher = nullptr);
  // Close, then an empty hand-over file.
  ~LiveActivityStore();
  LiveActivityStore(const LiveActivityStore&) = delete;
  LiveActivityStore& operator=(const LiveActivityStore&) = delete;

  // $XDG_RUNTIME_DIR/quelo/live-activities.json; empty without a runtime
  // folder.
  static std::string DefaultHandoverPath();

  // The process-wide store that the Live Activity functions use; none
  // until start-up (or a test) installs one.
  static std::shared_ptr<LiveActivityStore> Shared();
  static void SetShared(std::shared_ptr<LiveActivityStore> store);

  const Clock& clock() const { return clock_; }
  bool ActivitiesEnabled() const;
  void SetActivitiesEnabled(bool enabled);

  // A new activity; none when Live Activities are switched off.
  std::optional<std::string> Request(std::string attributes_json, std::string state_json,
                                     std::optional<UtcTime> stale_date, double relevance_score);
  // The activities that have not ended, in the order they were requested.
  std::vector<LiveActivityRecord> RunningActivities() const;
  // Every activity not yet dismissed (ended ones included).
  std::vector<LiveActivityRecord> AllActivities() const;
  // False when the activity is no longer running.
  bool Update(const std::string& id, std::string state_json, std::optional<UtcTime> stale_date,
              double relevance_score);
  // Ends the activity with its final state; it is dismissed at
  // `dismiss_at`. False when it is no longer running.
  bool End(const std::string& id, std::string state_json, UtcTime dismiss_at);
  // Whether the activity's state went stale (its stale date passed).
  bool IsStale(const std::string& id) const;

  const std::string& HandoverPath() const { return handover_path_; }
  // Writes a pending change now and stops using the publisher (waiting
  // for a write it runs); later changes are written at once.
  void Close();

 private:
  void DropDismissedLocked(UtcTime now) const;
  // Marks the activities changed: written now, or by the publisher soon.
  void ChangedLocked() const;
  // The publisher's write: the activities as they are then.
  void Publish() const;
  void WriteLocked() const;

  const Clock& clock_;
  const std::string handover_path_;
  mutable std::mutex mu_;
  bool enabled_ = true;
  uint64_t next_id_ = 1;
  mutable std::vector<LiveActivityRecord> activities_;
  // A change not written yet (the publisher's write is planned).
  mutable bool publish_pending_ = false;
  // Set while the store writes through a publisher; reset by Close.
  std::unique_ptr<Debouncer> publisher_;
};

}  // namespace quelo
