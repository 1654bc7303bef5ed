#pragma once
// The Live Activity widget's views, rendered as HTML: the lock-screen row
// and the four Dynamic Island presentations (expanded, compact leading,
// compact trailing, minimal) of one activity's content state, and the
// page that shows them. The symbols are bundled vector icons; state texts
// are HTML-escaped and kept to one line each.
//
// Pure functions; no shared state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LiveActivity/Shared/quelo_activity_attributes.h"

namespace quelo::widget {

using State = QueloActivityAttributes::ContentState;

enum class Presentation { kLockScreen, kExpanded, kCompactLeading, kCompactTrailing, kMinimal };

inline constexpr Presentation AllPresentations[] = {Presentation::kLockScreen, Presentation::kExpanded,
                                                    Presentation::kCompactLeading, Presentation::kCompactTrailing,
                                                    Presentation::kMinimal};

// The kind that selects the sync symbol on the lock screen, and the two
// fixed texts (shown through the translation lookup).
inline constexpr std::string_view SyncKind = "同步";
inline constexpr std::string_view BottomText = "泊岚 · 本地记忆";
inline constexpr std::string_view ShortName = "泊岚";

// "lock", "expanded", "compact-leading", "compact-trailing", "minimal".
std::string_view PresentationName(Presentation presentation);
// min(p, 1) (a NaN gives 1), then 0 when below 0.
double ClampProgress(double progress);
// The text through the translation catalogue; unchanged without one.
std::string Localized(std::string_view text);

// One presentation of the state, as an HTML fragment.
std::string Render(Presentation presentation, const State& state);
// A whole page: the style sheet and, per state, the presentations asked
// for (all when empty). With no state, a quiet placeholder.
std::string RenderPage(const std::vector<State>& states, const std::vector<Presentation>& presentations = {});

}  // namespace quelo::widget
