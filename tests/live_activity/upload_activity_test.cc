// End to end: an upload through the API starts an upload Live Activity
// (through the start-up wiring of the desktop services), and the item's
// background processing ends it with the analysed title.

#include <gtest/gtest.h>

#include <thread>

#include "store/activity_events.h"
#include "util/files.h"
#include "util/json.h"

#include "LiveActivity/Shared/quelo_activity_attributes.h"
#include "notify/desktop_services.h"
#include "notify/live_activity_texts.h"
#include "tests/support/fake_notification_center.h"
#include "tests/api_routes/routes_fixture.h"

namespace quelo::testing {
namespace {

using State = QueloActivityAttributes::ContentState;

class UploadActivityTest : public RoutesTest {};

TEST_F(UploadActivityTest, AnUploadStartsAnActivityThatEndsWhenTheItemIsProcessed) {
  DesktopServicesOptions options;
  options.center = std::make_shared<FakeNotificationCenter>();
  options.handover_path = "";
  DesktopServices desktop(options);
  desktop.Start(capture_, nullptr);

  ApiRequest request = Request("POST", "/api/upload");
  request.Headers["Content-Type"] = "multipart/form-data; boundary=b0undary";
  request.Body = Form{"Buy bread tomorrow at the corner bakery", std::nullopt, ""}.Body();
  const ApiResponse response = Send(request);
  ASSERT_EQ(response.StatusCode, 202) << response.Body;
  const std::string id = BodyJson(response)["id"].get<std::string>();

  capture_->WaitForBackgroundTasks();
  const auto all = desktop.Activities().AllActivities();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(QueloActivityAttributes::Decode(all[0].AttributesJson)->activityId, id);
  EXPECT_TRUE(all[0].Ended);
  const State state = *State::Decode(all[0].StateJson);
  EXPECT_EQ(state.title, live_activity_texts::CaptureDoneTitle);
  EXPECT_EQ(state.subtitle, items_->GetById(id)->Title);
  EXPECT_EQ(desktop.Indicators().RunningCaptures(), 0u);
}

// Whatever becomes of a capture (analysed, removed or edited before its
// analysis ran), its activity ends, and the hand-over file lists no
// activity of it as running.
TEST_F(UploadActivityTest, EveryCaptureEndsItsActivityWhateverBecomesOfIt) {
  DesktopServicesOptions options;
  options.center = std::make_shared<FakeNotificationCenter>();
  const std::string handover = dir_.File("runtime/quelo/live-activities.json");
  options.handover_path = handover;
  DesktopServices desktop(options);
  desktop.Start(capture_, nullptr);

  enum class Fate { kAnalysed, kRemoved, kEdited };
  for (const Fate fate : {Fate::kAnalysed, Fate::kRemoved, Fate::kEdited, Fate::kAnalysed}) {
    std::optional<std::string> error;
    const auto item = capture_->ImportFile("Call the plumber about the kitchen sink", std::nullopt, error, nullptr,
                                           [&](const MemoryItem& stored) {
                                             ActivityEvents::RaiseCaptureStarted(stored.Title, stored.Id);
                                             // Before the background processing starts.
                                             if (fate == Fate::kRemoved) capture_->DeleteItemById(stored.Id);
                                             if (fate == Fate::kEdited) {
                                               MemoryItem edited = stored;
                                               edited.Title = "Plumber";
                                               ASSERT_TRUE(capture_->UpdateItem(edited));
                                             }
                                           });
    ASSERT_TRUE(item) << error.value_or("");
  }
  capture_->WaitForBackgroundTasks();

  EXPECT_EQ(desktop.Indicators().RunningCaptures(), 0u);
  EXPECT_TRUE(desktop.Activities().RunningActivities().empty());
  desktop.Activities().Close();  // the planned write, now
  const json::Json written = json::ParseOrDiscarded(files::Read(handover).value_or(""));
  ASSERT_TRUE(written.contains("activities")) << written.dump();
  EXPECT_FALSE(written["activities"].empty());
  for (const auto& entry : written["activities"]) EXPECT_TRUE(entry["ended"].get<bool>()) << entry.dump();
}

// Many captures at once: only the newest few run, and the hand-over file
// stays small however many were started.
TEST_F(UploadActivityTest, OnlyAFewCaptureActivitiesRunAtOnce) {
  DesktopServicesOptions options;
  options.center = std::make_shared<FakeNotificationCenter>();
  options.handover_path = dir_.File("runtime/quelo/live-activities.json");
  DesktopServices desktop(options);
  desktop.Start(capture_, nullptr);

  for (int i = 0; i < 40; ++i) {
    ActivityEvents::RaiseCaptureStarted("Note " + std::to_string(i), "item-" + std::to_string(i));
  }
  const std::size_t limit = ActivityIndicatorOptions().max_running_captures;
  EXPECT_EQ(desktop.Indicators().RunningCaptures(), limit);
  const auto running = desktop.Activities().RunningActivities();
  ASSERT_EQ(running.size(), limit);
  EXPECT_EQ(QueloActivityAttributes::Decode(running.back().AttributesJson)->activityId, "item-39");
  EXPECT_LE(desktop.Activities().AllActivities().size(), limit + LiveActivityStore::MaxEndedShown);
}

}  // namespace
}  // namespace quelo::testing
