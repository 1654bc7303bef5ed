// The Live Activity module: the coded forms of its type, and the three
// control functions over an activity store on a fake clock.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "LiveActivity/Bridge/quelo_live_activity_bridge.h"
#include "LiveActivity/Shared/quelo_activity_attributes.h"
#include "platform/live_activity_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_timing.h"
#include "util/files.h"
#include "util/json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quelo::testing {
namespace {

using State = QueloActivityAttributes::ContentState;

TEST(ActivityCodingTest, DecodesStrictlyAndWritesProgressOnlyWhenPresent) {
  const UtcTime t = UtcTime::FromCivil(2026, 3, 1, 8, 0, 0);
  const State none("同步中", "", "同步", std::nullopt, t);
  // The key order is fixed, the time is in UTC with six decimals, and there is no progress key at
  // all without a value.
  EXPECT_EQ(none.Encode(), R"({"title":"同步中","subtitle":"","kind":"同步","updatedAt":"2026-03-01T08:00:00.000000Z"})");
  EXPECT_EQ(State::Decode(none.Encode()), none);

  // In the rows below, null reads as absent, the integer 0 as 0.0, and the unknown key x is
  // ignored. A missing subtitle, a progress given as text, a title that is no string and a
  // document that is no object each make the whole decode fail.
  struct Case {
    const char* json;
    bool decodes;
    std::optional<double> progress;
  } cases[] = {
      {R"({"title":"a","subtitle":"","kind":"k","updatedAt":"2026-03-01T08:00:00Z"})", true, std::nullopt},
      {R"({"title":"a","subtitle":"","kind":"k","progress":null,"updatedAt":"2026-03-01T08:00:00Z"})", true, std::nullopt},
      {R"({"title":"a","subtitle":"","kind":"k","progress":0,"updatedAt":"2026-03-01T08:00:00Z","x":1})", true, 0.0},
      {R"({"title":"a","kind":"k","updatedAt":"2026-03-01T08:00:00Z"})", false, std::nullopt},
      {R"({"title":"a","subtitle":"","kind":"k","progress":"0.5","updatedAt":"2026-03-01T08:00:00Z"})", false, std::nullopt},
      {R"({"title":1,"subtitle":"","kind":"k","updatedAt":"2026-03-01T08:00:00Z"})", false, std::nullopt},
      {R"(["a"])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto state = State::Decode(c.json);
    ASSERT_EQ(state.has_value(), c.decodes) << c.json;
    if (state) {
      EXPECT_EQ(state->progress, c.progress) << c.json;
    }
  }
  // The key is activityId; the id used in the payloads of the control functions does not count
  // here.
  EXPECT_FALSE(QueloActivityAttributes::Decode(R"({"id":"x"})"));
  EXPECT_EQ(QueloActivityAttributes::Decode(R"({"activityId":"x","y":2})")->activityId, "x");
}

TEST(ActivityCodingTest, EqualityTreatsZeroSignsAlikeAndNaNAsUnequal) {
  const UtcTime t = UtcTime::FromCivil(2026, 3, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto state = [&](std::optional<double> p, UtcTime at) { return State("t", "s", "k", p, at); };
  EXPECT_EQ(state(0.0, t), state(-0.0, t));
  // 0.0 and -0.0 differ in their bits but compare equal, so hashing the raw bits would break the
  // rule that equal states have equal hashes.
  EXPECT_EQ(state(0.0, t).Hash(), state(-0.0, t).Hash());
  EXPECT_NE(state(0.0, t), state(std::nullopt, t));
  // NaN compares unequal to itself and the state follows that, so two states built from the same
  // values can still differ.
  EXPECT_NE(state(nan, t), state(nan, t));
  EXPECT_NE(state(0.5, t), state(0.5, t + std::chrono::microseconds(1)));
  EXPECT_EQ(state(std::nullopt, t).Hash(), state(std::nullopt, t).Hash());
}

// The control functions take no store argument; they act on the shared one. Each test therefore
// installs a fresh store and takes it away again. clock_ is declared before store_, which is built
// on it.
class ModuleTest : public ::testing::Test {
 public:
  ModuleTest() { LiveActivityStore::SetShared(store_); }
  ~ModuleTest() override { LiveActivityStore::SetShared(nullptr); }

  // Pastes its arguments into the JSON unescaped. So progress is JSON text: 0.25 becomes a number,
  // and with quotes around it a string. A title must not contain quotes or backslashes. Without
  // progress the key is left out.
  static std::string Payload(const std::string& id, const std::string& title, const char* progress = nullptr) {
    std::string json = R"({"id":")" + id + R"(","title":")" + title + R"(","subtitle":"sub","kind":"记忆")";
    if (progress) json += std::string(R"(,"progress":)") + progress;
    return json + "}";
  }
  State StateOf(const LiveActivityRecord& record) { return *State::Decode(record.StateJson); }

  FakeClock clock_;
  std::shared_ptr<LiveActivityStore> store_ = std::make_shared<LiveActivityStore>(clock_);
};

TEST_F(ModuleTest, StartReadsThePayloadStrictly) {
  // The functions report success as 1 and refusal as 0, and a refused start must leave no activity
  // behind.
  EXPECT_EQ(quelo_live_activity_start(nullptr), 0);
  EXPECT_EQ(quelo_live_activity_start("not json"), 0);
  EXPECT_EQ(quelo_live_activity_start(R"(["id"])"), 0);
  EXPECT_EQ(quelo_live_activity_start(R"({"id":"a","title":"t","kind":"k"})"), 0);  // no subtitle
  EXPECT_EQ(quelo_live_activity_start(Payload("a", "t", "\"0.5\"").c_str()), 0);
  EXPECT_TRUE(store_->RunningActivities().empty());

  struct Case {
    const char* progress;
    std::optional<double> want;
  } cases[] = {{nullptr, std::nullopt}, {"null", std::nullopt}, {"0", 0.0}, {"0.25", 0.25}};
  for (const auto& c : cases) {
    // All four starts use the id p. A start does not replace an earlier activity of that id, so
    // the newest is taken from the back.
    ASSERT_EQ(quelo_live_activity_start(Payload("p", "t", c.progress).c_str()), 1);
    const State state = StateOf(store_->RunningActivities().back());
    EXPECT_EQ(state.progress, c.want) << (c.progress ? c.progress : "(absent)");
    EXPECT_EQ(state.updatedAt, clock_.Now());
  }
  // Ill-formed UTF-8 is read as the replacement character.
  ASSERT_EQ(quelo_live_activity_start(Payload("u", "bad\xFFtitle").c_str()), 1);
  EXPECT_EQ(StateOf(store_->RunningActivities().back()).title, "bad\xEF\xBF\xBDtitle");
  const auto attributes = QueloActivityAttributes::Decode(store_->RunningActivities().back().AttributesJson);
  EXPECT_EQ(attributes->activityId, "u");
}

TEST_F(ModuleTest, SwitchedOffRefusesStartsButStillUpdatesAndEnds) {
  ASSERT_EQ(quelo_live_activity_start(Payload("a", "one").c_str()), 1);
  store_->SetActivitiesEnabled(false);
  EXPECT_EQ(quelo_live_activity_start(Payload("b", "two").c_str()), 0);
  EXPECT_EQ(store_->RunningActivities().size(), 1u);
  // The switch applies to starts alone, so an activity that is already shown can still be changed
  // and brought to its end.
  EXPECT_EQ(quelo_live_activity_update(Payload("a", "changed", "0.5").c_str()), 1);
  EXPECT_EQ(StateOf(store_->RunningActivities()[0]).title, "changed");
  // An update starts nothing: with no running activity of that id it returns 0.
  EXPECT_EQ(quelo_live_activity_update(Payload("zz", "x").c_str()), 0);
  EXPECT_EQ(quelo_live_activity_end("a", nullptr), 1);
  EXPECT_TRUE(store_->RunningActivities().empty());
}

TEST_F(ModuleTest, EndSelectsByTheIdArgumentAndFallsBackToTheDefaultState) {
  ASSERT_EQ(quelo_live_activity_start(Payload("a", "first").c_str()), 1);
  ASSERT_EQ(quelo_live_activity_start(Payload("a", "second").c_str()), 1);
  ASSERT_EQ(quelo_live_activity_start(Payload("b", "other").c_str()), 1);
  // The id inside the payload does not make up for the missing argument.
  EXPECT_EQ(quelo_live_activity_end(nullptr, Payload("a", "x").c_str()), 0);

  // A final payload of another id: the argument's activities end with its texts.
  EXPECT_EQ(quelo_live_activity_end("a", Payload("b", "final").c_str()), 1);
  const auto all = store_->AllActivities();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].Ended && all[1].Ended);
  EXPECT_FALSE(all[2].Ended);
  EXPECT_EQ(StateOf(all[0]).title, "final");
  EXPECT_EQ(StateOf(all[1]).subtitle, "sub");
  EXPECT_EQ(quelo_live_activity_end("a", nullptr), 0);  // already ended

  // The cast gives both list elements one type; a bare nullptr next to a string would not compile
  // here.
  for (const char* final_payload : {static_cast<const char*>(nullptr), "not json"}) {
    ASSERT_EQ(quelo_live_activity_start(Payload("c", "t").c_str()), 1);
    ASSERT_EQ(quelo_live_activity_end("c", final_payload), 1);
    const State state = StateOf(store_->AllActivities().back());
    // Without a readable final payload the texts of the running activity are not kept: the title t
    // gives way to the default state, dated now.
    EXPECT_EQ(state, State("已结束", "", "记忆", std::nullopt, clock_.Now()));
  }
}

TEST_F(ModuleTest, StatesGoStaleAfter1800SecondsAndEndedOnesLeaveAfterFive) {
  ASSERT_EQ(quelo_live_activity_start(Payload("a", "t").c_str()), 1);
  const std::string id = store_->RunningActivities()[0].Id;
  clock_.Advance(std::chrono::seconds(1799));
  EXPECT_FALSE(store_->IsStale(id));
  // 1799 + 1 = 1800 s: the limit itself already counts as stale.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(store_->IsStale(id));
  ASSERT_EQ(quelo_live_activity_update(Payload("a", "t2").c_str()), 1);  // an update is fresh again
  EXPECT_FALSE(store_->IsStale(id));

  ASSERT_EQ(quelo_live_activity_end("a", nullptr), 1);
  EXPECT_FALSE(store_->IsStale(id));  // an end clears the stale date
  clock_.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(store_->AllActivities().size(), 1u);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(store_->AllActivities().empty());
}

TEST_F(ModuleTest, StorePublishesTheRunningActivitiesToItsHandOverFile) {
  // The process id keeps simultaneous runs from sharing a folder.
  const std::string dir = ::testing::TempDir() + "/handover-" + std::to_string(::getpid());
  {
    LiveActivityStore store(clock_, dir + "/quelo/live-activities.json");
    // The store lives on the stack, so the shared pointer gets a deleter that does nothing.
    LiveActivityStore::SetShared(std::shared_ptr<LiveActivityStore>(&store, [](LiveActivityStore*) {}));
    ASSERT_EQ(quelo_live_activity_start(Payload("a", "标题").c_str()), 1);
    const auto text = files::Read(store.HandoverPath());
    ASSERT_TRUE(text);
    const auto document = json::Json::parse(*text);
    ASSERT_EQ(document["activities"].size(), 1u);
    EXPECT_EQ(document["activities"][0]["attributes"]["activityId"], "a");
    EXPECT_EQ(document["activities"][0]["state"]["title"], "标题");
    struct stat info {};
    ASSERT_EQ(::stat(store.HandoverPath().c_str(), &info), 0);
    // Only the owner may read the file or enter its folder, as it holds the texts of the
    // activities.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir + "/quelo").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Must come before the closing brace, or the shared pointer would refer to a destroyed store.
    LiveActivityStore::SetShared(store_);
  }
  std::filesystem::remove_all(dir);
}

// With a publisher, changes are written together once the delay has
// passed, never on the changing thread; Close writes what is pending.
TEST_F(ModuleTest, APublisherWritesChangesTogetherAfterItsDelay) {
  const std::string dir = ::testing::TempDir() + "/handover-publisher-" + std::to_string(::getpid());
  auto listed = [&](const std::string& path) -> std::size_t {
    // 99 marks a file that is absent or not a JSON object. No step expects that count, so it
    // cannot pass for an empty list.
    const json::Json document = json::ParseOrDiscarded(files::Read(path).value_or(""));
    return document.is_object() ? document["activities"].size() : 99;
  };
  {
    // Declared before the store that uses it, so it outlives the store.
    Scheduler timers(clock_);
    LiveActivityStore store(clock_, dir + "/quelo/live-activities.json", &timers);
    const std::string path = store.HandoverPath();
    EXPECT_EQ(listed(path), 0u);  // an earlier run's activities are gone at once
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.Request("{}", "{}", std::nullopt, 0));
    // The fake clock has not moved, so the five changes are pending and the file still shows the
    // empty list.
    EXPECT_EQ(listed(path), 0u);

    clock_.Advance(LiveActivityStore::PublishDelay, /*waiters=*/1);  // once the timer thread sleeps
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(10));
    // The advance only makes the write due; it happens on the timer thread, so the test polls in
    // real time up to a deadline.
    while (listed(path) != 5u && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(listed(path), 5u);

    ASSERT_TRUE(store.Request("{}", "{}", std::nullopt, 0));
    EXPECT_EQ(listed(path), 5u);
    // The clock is not advanced again, so the sixth activity can reach the file only through
    // Close.
    store.Close();
    EXPECT_EQ(listed(path), 6u);
  }
  std::filesystem::remove_all(dir);
}

// Ended activities wait for their dismissal, but only the newest few.
TEST_F(ModuleTest, OnlyTheNewestEndedActivitiesWaitForTheirDismissal) {
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(*store_->Request("{}", "{}", std::nullopt, 0));
  // All 30 end at the same instant with the same dismissal time, so time alone removes none of
  // them and the limit has to.
  for (const auto& id : ids) ASSERT_TRUE(store_->End(id, "{}", clock_.Now() + std::chrono::seconds(5)));
  const auto all = store_->AllActivities();
  ASSERT_EQ(all.size(), LiveActivityStore::MaxEndedShown);
  EXPECT_EQ(all.back().Id, ids.back());
}

}  // namespace
}  // namespace quelo::testing
