#pragma once
// ActivityEvents: the process-wide hub through which the upload handling
// announces that a new memory item is being captured, and through which an
// on/off status with a text is announced. The host subscribes once at
// start-up and turns both into desktop activity indicators.
//
// Handlers run synchronously on the raiser's thread, in subscription
// order; a handler's exception reaches the raiser and skips the rest.

#include <string>

#include "util/event.h"

namespace quelo {

class ActivityEvents {
 public:
  ActivityEvents() = delete;

  // (title, itemId)
  static Event<const std::string&, const std::string&> CaptureStarted;
  // (active, text)
  static Event<bool, const std::string&> StatusChanged;

  // Calls every CaptureStarted handler with the item's title and id;
  // nothing happens without subscribers.
  static void RaiseCaptureStarted(const std::string& title, const std::string& item_id);
  static void RaiseStatusChanged(bool active, const std::string& text);
};

}  // namespace quelo
