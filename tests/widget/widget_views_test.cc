// The widget's views over the edge cases of its content states, and the
// hand-over reader.

#include <gtest/gtest.h>

#include <limits>

#include "widget/handover_reader.h"
#include "widget/widget_views.h"

namespace quelo::widget {
namespace {

// The update time of each state built here, and the base of the hand-over test: its JSON writes
// the same instant as 2026-01-15T09:00:00Z, so times there compare exactly with kT plus an offset.
const UtcTime kT = UtcTime::FromCivil(2026, 1, 15, 9);

// Takes the kind first, unlike State's constructor, so a test can name the kind alone and get a
// state without progress.
State MakeState(std::string kind, std::string subtitle = "sub", std::optional<double> progress = std::nullopt,
                std::string title = "Title") {
  return State(std::move(title), std::move(subtitle), std::move(kind), progress, kT);
}

bool Has(const std::string& html, std::string_view needle) { return html.find(needle) != std::string::npos; }

TEST(WidgetViewsTest, OnlyTheExactSyncKindShowsTheSyncSymbolAndOnlyOnTheLockScreen) {
  // Two cases hold the sync kind inside a longer text, once at its start and once at its end, so a
  // prefix, suffix or substring match in the view would fail here. The empty kind must fall back
  // to the memory symbol.
  struct Case {
    std::string kind;
    bool sync;
  } cases[] = {{"同步", true}, {"同步中", false}, {"正在同步", false}, {"", false}, {"记忆", false}};
  for (const auto& c : cases) {
    const State state = MakeState(c.kind);
    const std::string lock = Render(Presentation::kLockScreen, state);
    EXPECT_EQ(Has(lock, "data-symbol=\"sync\""), c.sync) << c.kind;
    EXPECT_EQ(Has(lock, "data-symbol=\"memory\""), !c.sync) << c.kind;
    // The compact trailing view is not asked for a symbol; the progress test below expects a bar
    // or the name there.
    for (const auto island : {Presentation::kExpanded, Presentation::kCompactLeading, Presentation::kMinimal}) {
      const std::string html = Render(island, state);
      EXPECT_TRUE(Has(html, "data-symbol=\"memory\"")) << c.kind << " " << PresentationName(island);
      EXPECT_FALSE(Has(html, "data-symbol=\"sync\"")) << c.kind << " " << PresentationName(island);
    }
  }
}

TEST(WidgetViewsTest, AnEmptySubtitleLeavesTheLockScreenWithTheTitleAlone) {
  const State state = MakeState("记忆", "");
  // The bare word finds the element by its class name, so this fails even if an empty subtitle box
  // is left behind. The expanded view, by contrast, keeps the empty box.
  EXPECT_FALSE(Has(Render(Presentation::kLockScreen, state), "subtitle"));
  EXPECT_TRUE(Has(Render(Presentation::kExpanded, state), "class=\"line caption secondary subtitle\"></div>"));
  EXPECT_TRUE(Has(Render(Presentation::kLockScreen, MakeState("记忆", "x")), ">x</div>"));
}

TEST(WidgetViewsTest, ProgressIsClampedAndAbsentProgressShowsTheKindAndTheName) {
  // NaN compares false with every bound, so a clamp can let it through; the table expects a full
  // bar for it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Out-of-range values land on the nearer end (1.7 gives 1, -0.2 gives 0), 0.25 passes unchanged,
  // and negative zero must print without its sign.
  struct Case {
    std::optional<double> progress;
    const char* value;  // the bar's value, none: no bar
  } cases[] = {{1.7, "1"}, {-0.2, "0"}, {0.25, "0.25"}, {nan, "1"}, {-0.0, "0"}, {std::nullopt, nullptr}};
  for (const auto& c : cases) {
    const State state = MakeState("记忆", "sub", c.progress);
    const std::string lock = Render(Presentation::kLockScreen, state);
    const std::string expanded = Render(Presentation::kExpanded, state);
    const std::string trailing = Render(Presentation::kCompactTrailing, state);
    if (c.value) {
      // The closing quote makes the match exact: without it, an expected 0 would also be found in
      // 0.25.
      const std::string value = std::string("value=\"") + c.value + "\"";
      EXPECT_TRUE(Has(lock, value + " max=\"1\" style=\"width:52px\"")) << lock;
      EXPECT_TRUE(Has(expanded, value + " max=\"1\" style=\"width:44px\"")) << expanded;
      EXPECT_TRUE(Has(trailing, value + " max=\"1\" style=\"width:22px\"")) << trailing;
      EXPECT_FALSE(Has(expanded, "class=\"line caption2 secondary kind\""));
    } else {
      // The three views are joined, so one search shows that none of them draws a bar.
      EXPECT_FALSE(Has(lock + expanded + trailing, "<progress"));
      // The leading bracket matters: the expanded view also has a line that ends in the same two
      // characters, checked below, and a looser search would match that one.
      EXPECT_TRUE(Has(expanded, ">记忆</div>"));
      EXPECT_TRUE(Has(trailing, ">泊岚</div>"));
    }
  }
  // With the kind set to k, the text found here cannot have come from the state.
  EXPECT_TRUE(Has(Render(Presentation::kExpanded, MakeState("k")), ">泊岚 · 本地记忆</div>"));
}

TEST(WidgetViewsTest, StateTextsAreEscapedAndKeptToOneLine) {
  const std::string title = "<img src=x onerror=alert(1)> & " + std::string(200, 'L');
  const State state = MakeState("<k>", "\"quoted\"", std::nullopt, title);
  for (const auto presentation : AllPresentations) {
    const std::string html = Render(presentation, state);
    EXPECT_FALSE(Has(html, "<img")) << PresentationName(presentation);
    EXPECT_FALSE(Has(html, "<k>")) << PresentationName(presentation);
  }
  const std::string lock = Render(Presentation::kLockScreen, state);
  // The needle stops after three of the 200 letters, so it checks the escaping and not how much of
  // the title is kept.
  EXPECT_TRUE(Has(lock, "class=\"line headline title\">&lt;img src=x onerror=alert(1)&gt; &amp; LLL"));
  // Quotes between tags are plain text, shown as written.
  EXPECT_TRUE(Has(lock, "class=\"line caption secondary subtitle\">\"quoted\"</div>"));
  // Every text sits in a one-line box: no wrapping, cut with an ellipsis.
  const std::string page = RenderPage({state});
  EXPECT_TRUE(Has(page, ".line { white-space: nowrap; overflow: hidden; text-overflow: ellipsis;"));
}

TEST(HandoverReaderTest, ReadsStatesAndDropsDismissedOrBrokenEntries) {
  const std::string document = R"({"activities":[
    {"state":{"title":"a","subtitle":"","kind":"k","updatedAt":"2026-01-15T09:00:00Z"},"dismissAt":null},
    {"state":{"title":"gone","subtitle":"","kind":"k","updatedAt":"2026-01-15T09:00:00Z"},
     "dismissAt":"2026-01-15T09:00:05.000000Z"},
    {"state":{"title":"broken","kind":"k","updatedAt":"2026-01-15T09:00:00Z"}},
    {"state":{"title":"b","subtitle":"s","kind":"k","progress":0.5,"updatedAt":"2026-01-15T09:00:00Z"},
     "dismissAt":"2026-01-15T09:01:00.000000Z"}]})";
  // Exactly the second entry's dismissal time, which tests the boundary: an entry is gone at that
  // instant, not only after it.
  const auto now = kT + std::chrono::seconds(5);
  const auto states = ReadHandover(document, now);
  // The entries titled a and b remain; the broken one, which has no subtitle, must not take its
  // neighbours with it. ASSERT stops the test before the indexing below could run past a shorter
  // list.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].title, "a");
  EXPECT_EQ(states[1].progress, 0.5);
  // The null dismissal and the one already reached at 09:00:05 are passed over, which leaves
  // 09:01:00.
  EXPECT_EQ(NextDismissal(document, now), kT + std::chrono::minutes(1));
  // Text that does not parse, and activities of the wrong type, both give an empty list.
  EXPECT_TRUE(ReadHandover("not json", now).empty());
  EXPECT_TRUE(ReadHandover(R"({"activities":3})", now).empty());
}

}  // namespace
}  // namespace quelo::widget
