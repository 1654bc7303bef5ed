// End to end: an upload through the API starts an upload Live Activity
// (through the start-up wiring of the desktop services), and the item's
// background processing ends it with the analysed title.

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace quelo::testing
