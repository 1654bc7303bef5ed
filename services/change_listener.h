#pragma once
// ChangeListener: what the services below the sync client, the recall
// engine and the reminder scheduler tell them. The composition root
// (host/app_lifecycle.cc) builds it from the services it has and hands it
// to the capture service and the API; a hook left empty is a service that
// does not run in this process, visible where the listener is wired.
//
// Thread-safety: a value type; the hooks are called from any thread and
// must be safe for that.

#include <functional>

namespace quelo {

struct ChangeListener {
  // One debounced sync pass after the delay; never throws.
  std::function<void(int delay_ms)> request_sync;
  // One reminder planning pass after the delay.
  std::function<void(int delay_ms)> request_reminder_pass;
  // Stored items changed: answers computed from the old ones (the recall
  // cache) are dropped.
  std::function<void()> items_changed;

  void RequestSync(int delay_ms) const {
    if (request_sync) request_sync(delay_ms);
  }
  void RequestReminderPass(int delay_ms) const {
    if (request_reminder_pass) request_reminder_pass(delay_ms);
  }
  void ItemsChanged() const {
    if (items_changed) items_changed();
  }
};

}  // namespace quelo
