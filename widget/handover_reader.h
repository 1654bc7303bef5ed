#pragma once
// Reads the running activities' content states from the hand-over file
// that the app's activity store publishes, the widget's only input. An
// ended activity is left out once its dismissal moment has passed; an
// entry that does not decode is skipped.
//
// Pure functions; no shared state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LiveActivity/Shared/quelo_activity_attributes.h"

namespace quelo::widget {

// The states to draw, in the store's order.
std::vector<QueloActivityAttributes::ContentState> ReadHandover(std::string_view document, UtcTime now);
// The earliest dismissal still ahead (to redraw then), if any.
std::optional<UtcTime> NextDismissal(std::string_view document, UtcTime now);

}  // namespace quelo::widget
