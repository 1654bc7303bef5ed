/*
 * Builds the widget's page as one HTML string. RenderPage fills the accent colour into the style
 * sheet and calls Render for each state and presentation; Render assembles a body from small
 * fragment helpers, and View wraps it in the element that the sheet's data-view selectors match.
 * State texts and translated texts are escaped where they enter a fragment, so later steps join
 * finished markup and must not escape it again.
 */
#include "widget/widget_views.h"

#include <libintl.h>

#include <cmath>

#include <fmt/format.h>

#include "util/markup.h"

namespace quelo::widget {
namespace {

constexpr const char* kTextDomain = "quelo-live-activity";

// The accent colour: sRGB (0.18, 0.42, 1.0).
constexpr std::string_view kAccent = "rgb(46, 107, 255)";

// Bundled symbols (24x24 outlines drawn with the current colour): a head
// in profile with a brain fold, and two arrows chasing round a circle.
constexpr std::string_view kMemorySymbol =
    R"(<svg class="symbol" data-symbol="memory" viewBox="0 0 24 24" aria-hidden="true">)"
    R"(<path d="M13.5 2.5c-4.4 0-7.8 3.3-7.8 7.6 0 1.3.3 2.4.8 3.4L4.8 17c-.3.6.1 1.3.8 1.3h1.6v2.2c0 .6.4 1 1 1h3.3v-3h2)"
    R"(c4.3 0 7.8-3.4 7.8-7.8 0-4.6-3.4-8.2-7.8-8.2z" fill="none" stroke="currentColor" stroke-width="1.6" )"
    R"(stroke-linejoin="round"/>)"
    R"(<path d="M11 7.2c1-.9 2.7-.9 3.6.1.9-.2 1.9.5 1.9 1.5.9.4 1.1 1.6.5 2.3.4.9-.2 2-1.2 2.1-.4.8-1.5 1.1-2.3.6)"
    R"(-.7.5-1.8.3-2.2-.5-.9-.1-1.5-1-1.2-1.9-.7-.6-.6-1.8.2-2.3 0-1 .8-1.8 1.8-1.8" fill="none" )"
    R"(stroke="currentColor" stroke-width="1.3" stroke-linecap="round"/></svg>)";
constexpr std::string_view kSyncSymbol =
    R"(<svg class="symbol" data-symbol="sync" viewBox="0 0 24 24" aria-hidden="true">)"
    R"(<path d="M19.5 9.5A8 8 0 0 0 5.2 7.6" fill="none" stroke="currentColor" stroke-width="1.8" )"
    R"(stroke-linecap="round"/><path d="M4.5 3.8v4.4h4.4" fill="none" stroke="currentColor" stroke-width="1.8" )"
    R"(stroke-linecap="round" stroke-linejoin="round"/>)"
    R"(<path d="M4.5 14.5a8 8 0 0 0 14.3 1.9" fill="none" stroke="currentColor" stroke-width="1.8" )"
    R"(stroke-linecap="round"/><path d="M19.5 20.2v-4.4h-4.4" fill="none" stroke="currentColor" stroke-width="1.8" )"
    R"(stroke-linecap="round" stroke-linejoin="round"/></svg>)";

// ACCENT is a placeholder that RenderPage replaces. The data-view values here must stay equal to
// what PresentationName returns. A line needs its min-width of 0 to shrink inside a flex row and
// end in an ellipsis rather than push its neighbours out.
constexpr std::string_view kStyle = R"css(
:root { color-scheme: dark; }
body { margin: 0; padding: 12px; background: #1c1c1e; color: #fff;
  font: 15px "Noto Sans CJK SC", "Noto Sans", sans-serif; display: flex; flex-direction: column; gap: 14px; }
.activity { display: flex; flex-direction: column; gap: 10px; }
.view { box-sizing: border-box; }
.line { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; min-width: 0; max-width: 100%; }
.headline { font-weight: 600; font-size: 15px; }
.caption { font-size: 12px; }
.caption2 { font-size: 11px; }
.secondary { color: rgba(235, 235, 245, 0.6); }
.white { color: #fff; }
.accent { color: ACCENT; }
.symbol { width: 1em; height: 1em; display: block; }
.title2 { font-size: 22px; }
progress { height: 4px; accent-color: ACCENT; }
.view[data-view="lock"] { display: flex; flex-direction: row; align-items: center; gap: 12px; padding: 16px;
  width: 360px; border-radius: 20px; background: #2c2c2e; }
.lock-icon { width: 38px; height: 38px; flex: none; display: flex; align-items: center; justify-content: center;
  border-radius: 11px; background: ACCENT; color: #fff; }
.column { display: flex; flex-direction: column; align-items: flex-start; gap: 2px; min-width: 0; flex: 0 1 auto;
  overflow: hidden; }
.spacer { flex: 1 1 auto; }
.view[data-view="expanded"] { display: grid; grid-template-columns: auto 1fr auto; grid-template-rows: auto auto;
  gap: 6px 10px; align-items: center; width: 360px; padding: 14px 18px; border-radius: 36px; background: #000; }
.view[data-view="expanded"] .center { min-width: 0; }
.view[data-view="expanded"] .bottom { grid-column: 1 / 4; text-align: center; }
.island { display: inline-flex; align-items: center; height: 36px; padding: 0 14px; border-radius: 18px;
  background: #000; max-width: 120px; }
)css";

std::string Symbol(bool sync) { return std::string(sync ? kSyncSymbol : kMemorySymbol); }

// The value is clamped before it is printed, so a progress of 1.7 is written as 1 and -0.3 as 0.
// The width is in CSS pixels and differs by presentation.
std::string ProgressBar(double progress, int width) {
  // The value as text the page and the tests read back.
  return fmt::format(R"(<progress class="bar" value="{}" max="1" style="width:{}px"></progress>)",
                     ClampProgress(progress), width);
}

std::string TitleLine(const State& state) {
  return "<div class=\"line headline title\">" + markup::HtmlText(state.title) + "</div>";
}

std::string SubtitleLine(const State& state) {
  return "<div class=\"line caption secondary subtitle\">" + markup::HtmlText(state.subtitle) + "</div>";
}

// Takes a body that is already HTML. The compact and minimal presentations share the black pill of
// the island class, while lock and expanded have layouts of their own in the sheet.
std::string View(Presentation presentation, const std::string& body) {
  const std::string_view name = PresentationName(presentation);
  const bool island = presentation == Presentation::kCompactLeading ||
                      presentation == Presentation::kCompactTrailing || presentation == Presentation::kMinimal;
  // The body is passed as an argument, not as part of the format string, so braces in a title are
  // copied as they are.
  return fmt::format(R"(<div class="view{}" data-view="{}">{}</div>)", island ? " island" : "", name, body);
}

}  // namespace

// These names serve as data-view values in the page and as the file names of the screenshots, so
// changing one affects both.
std::string_view PresentationName(Presentation presentation) {
  switch (presentation) {
    case Presentation::kLockScreen:
      return "lock";
    case Presentation::kExpanded:
      return "expanded";
    case Presentation::kCompactLeading:
      return "compact-leading";
    case Presentation::kCompactTrailing:
      return "compact-trailing";
    case Presentation::kMinimal:
      // Leaves the switch so that a value outside the enum gets the same answer as kMinimal.
      break;
  }
  return "minimal";
}

double ClampProgress(double progress) {
  // NaN needs its own test, because std::min would hand it through: every comparison with NaN is
  // false.
  double value = std::isnan(progress) ? 1.0 : std::min(progress, 1.0);
  if (value < 0) value = 0;
  // Negative zero passes the test above, since it isn't less than 0, but it equals 0 and is
  // replaced here.
  return value == 0 ? 0.0 : value;  // no "-0" in the page
}

// Without a translation dgettext returns the pointer it was given. The result is copied into the
// returned string before key goes out of scope, so that pointer is still valid.
std::string Localized(std::string_view text) {
  const std::string key(text);
  return ::dgettext(kTextDomain, key.c_str());
}

// Progress is tested for presence, not for its value: a progress of 0 draws an empty bar, and only
// a missing one selects the text shown instead.
std::string Render(Presentation presentation, const State& state) {
  switch (presentation) {
    case Presentation::kLockScreen: {
      // The lock screen is the one presentation whose symbol depends on the kind; the others draw
      // the memory symbol.
      std::string body = "<div class=\"lock-icon title2\">" + Symbol(state.kind == SyncKind) + "</div>";
      body += "<div class=\"column\">" + TitleLine(state);
      // An empty subtitle is left out here, so the title stands alone in the centred column. The
      // expanded view writes the line regardless.
      if (!state.subtitle.empty()) body += SubtitleLine(state);
      // The spacer takes up the free width and pushes the bar to the right edge.
      body += "</div><div class=\"spacer\"></div>";
      if (state.progress) body += ProgressBar(*state.progress, 52);
      return View(presentation, body);
    }
    case Presentation::kExpanded: {
      std::string body = "<div class=\"leading accent title2\">" + Symbol(false) + "</div>";
      body += "<div class=\"center column\">" + TitleLine(state) + SubtitleLine(state) + "</div>";
      body += "<div class=\"trailing\">";
      // The third grid column holds either the bar or the kind as text, never both.
      body += state.progress ? ProgressBar(*state.progress, 44)
                             : "<div class=\"line caption2 secondary kind\">" + markup::HtmlText(state.kind) + "</div>";
      body += "</div><div class=\"bottom line caption2 secondary\">" + markup::HtmlText(Localized(BottomText)) + "</div>";
      return View(presentation, body);
    }
    case Presentation::kCompactLeading:
      return View(presentation, "<div class=\"white\">" + Symbol(false) + "</div>");
    case Presentation::kCompactTrailing:
      // The island is at most 120 pixels wide, so this side shows a short bar or the short name.
      return View(presentation, state.progress ? ProgressBar(*state.progress, 22)
                                               : "<div class=\"line caption2 white name\">" +
                                                     markup::HtmlText(Localized(ShortName)) + "</div>");
    case Presentation::kMinimal:
      break;
  }
  return View(presentation, "<div class=\"white\">" + Symbol(false) + "</div>");
}

// The same states, presentations and translations give the same string, and the viewer relies on
// this when it compares pages to decide on a reload.
std::string RenderPage(const std::vector<State>& states, const std::vector<Presentation>& presentations) {
  std::string style(kStyle);
  // The search resumes at the replaced spot and still ends, because the colour text doesn't
  // contain ACCENT. The match is case-sensitive, so the accent class and the accent-color property
  // stay as they are.
  for (std::size_t at = style.find("ACCENT"); at != std::string::npos; at = style.find("ACCENT", at)) {
    style.replace(at, 6, kAccent);
  }
  std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>" + style + "</style></head><body>";
  for (const auto& state : states) {
    page += "<div class=\"activity\">";
    // An empty list means all presentations, in the order of AllPresentations.
    if (presentations.empty()) {
      for (const auto presentation : AllPresentations) page += Render(presentation, state);
    } else {
      for (const auto presentation : presentations) page += Render(presentation, state);
    }
    page += "</div>";
  }
  if (states.empty()) page += "<div class=\"caption secondary\">" + markup::HtmlText(Localized(BottomText)) + "</div>";
  return page + "</body></html>";
}

}  // namespace quelo::widget
