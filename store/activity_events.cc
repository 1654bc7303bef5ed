#include "store/activity_events.h"

namespace quelo {

// Constant-initialised, so subscribing from another static initialiser is safe.
constinit Event<const std::string&, const std::string&> ActivityEvents::CaptureStarted;
constinit Event<bool, const std::string&> ActivityEvents::StatusChanged;

void ActivityEvents::RaiseCaptureStarted(const std::string& title, const std::string& item_id) {
  CaptureStarted.Raise(title, item_id);
}

void ActivityEvents::RaiseStatusChanged(bool active, const std::string& text) { StatusChanged.Raise(active, text); }

}  // namespace quelo
