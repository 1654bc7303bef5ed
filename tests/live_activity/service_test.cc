// The app side of Live Activities: the exact payload, the guarded calls
// into the module found by name in this executable, and the indicators
// driven by the activity events.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "LiveActivity/Shared/quelo_activity_attributes.h"
#include "notify/activity_indicators.h"
#include "notify/live_activity_service.h"
#include "notify/live_activity_texts.h"
#include "platform/live_activity_store.h"
#include "services/app_services.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo::testing {
namespace {

using State = QueloActivityAttributes::ContentState;
namespace texts = live_activity_texts;

// The expected strings are compared byte for byte, so the member order, the lack of spaces and the
// unescaped UTF-8 text are part of the contract. A missing title or progress keeps its member with
// the value null, while an empty subtitle stays an empty string.
TEST(PayloadTest, WritesTheFiveMembersInOrderWithNullForNone) {
  EXPECT_EQ(LiveActivityService::BuildPayloadJson("u1", "新记忆", "午饭 🍜", "记忆", std::nullopt),
            R"({"id":"u1","title":"新记忆","subtitle":"午饭 🍜","kind":"记忆","progress":null})");
  EXPECT_EQ(LiveActivityService::BuildPayloadJson("u1", std::nullopt, "", "k", 0.5),
            R"({"id":"u1","title":null,"subtitle":"","kind":"k","progress":0.5})");
  // JSON has no notation for NaN, so building the payload throws instead of producing text the
  // module could not read.
  EXPECT_THROW(LiveActivityService::BuildPayloadJson("u1", "t", "", "k", std::numeric_limits<double>::quiet_NaN()),
               std::invalid_argument);
}

// The log path and the store are process-wide settings, so the services under test reach them
// without being handed either. Assertions on store_ therefore see exactly what a service caused.
class ServiceTest : public ::testing::Test {
 public:
  ServiceTest() {
    AppServices::SetLogPath(dir_.File("app.log"));
    LiveActivityStore::SetShared(store_);
  }
  // The destructor body runs before the members are destroyed, so the shared settings are reset
  // while the directory and the store still exist.
  ~ServiceTest() override {
    LiveActivityStore::SetShared(nullptr);
    AppServices::SetLogPath("");
  }
  std::string LogText() const { return files::Read(dir_.File("app.log")).value_or(""); }
  // Counts newline characters, and a log file that was not created reads as empty text, which
  // gives 0.
  int LogLines() const {
    const std::string log = LogText();
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  // Dereferences the decoded state without a check, so the record must hold valid state JSON.
  State StateOf(const LiveActivityRecord& record) { return *State::Decode(record.StateJson); }

  TempDir dir_;
  FakeClock clock_;
  // Built from clock_, which therefore has to be declared before it.
  std::shared_ptr<LiveActivityStore> store_ = std::make_shared<LiveActivityStore>(clock_);
};

TEST_F(ServiceTest, FindsTheModuleInTheProgramAndStartsUpdatesAndEnds) {
  LiveActivityService service;
  ASSERT_TRUE(service.Start("a", "标题", "副标题", "记忆"));
  ASSERT_EQ(store_->RunningActivities().size(), 1u);
  // The comparison includes the time stamp and holds because the fake clock has not moved since
  // Start.
  EXPECT_EQ(StateOf(store_->RunningActivities()[0]), State("标题", "副标题", "记忆", std::nullopt, clock_.Now()));
  EXPECT_TRUE(service.Update("a", "标题", "一半", "记忆", 0.5));
  EXPECT_EQ(StateOf(store_->RunningActivities()[0]).progress, 0.5);
  EXPECT_TRUE(service.End("a", "完成", "", "记忆"));
  EXPECT_FALSE(service.End("a", "完成", "", "记忆"));  // nothing runs: false, not logged
  // A null title: the module refuses the payload; no log line.
  EXPECT_FALSE(service.Start("b", std::nullopt, "", "k"));
  EXPECT_EQ(LogLines(), 0);
}

TEST_F(ServiceTest, FailuresBecomeOneLogLineAndFalse) {
  LiveActivityServiceOptions missing;
  // A lookup that finds nothing stands for an executable without the module. Three calls then give
  // three log lines.
  missing.lookup = [](const char*) -> void* { return nullptr; };
  LiveActivityService service(missing);
  EXPECT_FALSE(service.Start("a", "t", "", "k"));
  EXPECT_FALSE(service.Update("a", "t", "", "k"));
  EXPECT_FALSE(service.End("a", "t", "", "k"));
  EXPECT_EQ(LogLines(), 3);
  EXPECT_NE(LogText().find("quelo_live_activity_end"), std::string::npos);

  LiveActivityService found;
  // Here the lookup works and the progress value is the problem: Start turns it into false and one
  // more line, 3 + 1 = 4.
  EXPECT_FALSE(found.Start("a", "t", "", "k", std::numeric_limits<double>::infinity()));
  EXPECT_EQ(LogLines(), 4);
  EXPECT_TRUE(store_->RunningActivities().empty());

  LiveActivityServiceOptions old_desktop;
  // An unsupported desktop is an expected condition, not a failure, so both calls return false and
  // the log stays at 4 lines.
  old_desktop.is_supported = [] { return false; };
  LiveActivityService unsupported(old_desktop);
  EXPECT_FALSE(unsupported.Start("a", "t", "", "k"));
  EXPECT_FALSE(unsupported.End("a", "t", "", "k"));
  EXPECT_EQ(LogLines(), 4);
  EXPECT_TRUE(store_->RunningActivities().empty());
}

TEST_F(ServiceTest, UploadActivityEndsOnTheItemsChangeOrAtItsTimeLimit) {
  Scheduler timers(clock_);
  ActivityIndicatorOptions options;
  // Supplies the final subtitle when a capture ends. It knows i1 alone, which is why the ended
  // activity below shows this title instead of the one given at the start.
  options.item_title = [](const std::string& id) -> std::optional<std::string> {
    if (id == "i1") return std::string("分析后的标题");
    return std::nullopt;
  };
  ActivityIndicators indicators(std::make_shared<LiveActivityService>(), timers, options);
  indicators.OnCaptureStarted("原标题", "i1");
  indicators.OnCaptureStarted("另一个", "i2");
  ASSERT_EQ(store_->RunningActivities().size(), 2u);
  EXPECT_EQ(StateOf(store_->RunningActivities()[0]),
            State(std::string(texts::CaptureTitle), "原标题", std::string(texts::CaptureKind), std::nullopt,
                  clock_.Now()));

  indicators.OnItemChanged("i1");
  indicators.OnItemChanged("i1");  // a second change of the item does nothing more
  // An ended activity leaves the running list but is still found among all activities, so the
  // final state has to be read from here.
  auto all = store_->AllActivities();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].Ended);
  EXPECT_EQ(StateOf(all[0]).title, texts::CaptureDoneTitle);
  EXPECT_EQ(StateOf(all[0]).subtitle, "分析后的标题");
  EXPECT_EQ(indicators.RunningCaptures(), 1u);

  // i2 never reports a change: its time limit ends it.
  clock_.Advance(std::chrono::minutes(2), 1);
  // The time limit fires on another thread, so the test polls in real time, for at most about 2500
  // × 2 ms = 5 s, and stops as soon as nothing runs.
  for (int i = 0; i < 2500 && !store_->RunningActivities().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(store_->RunningActivities().empty());
  EXPECT_EQ(indicators.RunningCaptures(), 0u);
}

TEST_F(ServiceTest, TwoStatusOnsStartTwoActivitiesAndOneOffEndsBoth) {
  Scheduler timers(clock_);
  ActivityIndicators indicators(std::make_shared<LiveActivityService>(), timers);
  // An off without a preceding on must not create an activity just to end it.
  indicators.OnStatusChanged(false, "nothing runs");
  EXPECT_TRUE(store_->AllActivities().empty());
  indicators.OnStatusChanged(true, "同步中");
  indicators.OnStatusChanged(true, "仍在同步");
  ASSERT_EQ(store_->RunningActivities().size(), 2u);
  EXPECT_EQ(StateOf(store_->RunningActivities()[1]).kind, texts::StatusKind);
  indicators.OnStatusChanged(false, "同步完成");
  const auto all = store_->AllActivities();
  ASSERT_EQ(all.size(), 2u);
  // The single off gives both activities the same closing state, replacing the different texts
  // they were started with.
  for (const auto& record : all) {
    EXPECT_TRUE(record.Ended);
    EXPECT_EQ(StateOf(record), State(std::string(texts::StatusOffTitle), "同步完成", std::string(texts::StatusKind),
                                     std::nullopt, clock_.Now()));
  }
}

}  // namespace
}  // namespace quelo::testing
