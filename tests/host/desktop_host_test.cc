// The program's lifecycle with its window, on a fake application: the
// instance claim, start-up on its own thread, activation and background
// mapped to the lifecycle steps, a second launch, the permission request
// after the first page load, and the stop sequence.

#include <gtest/gtest.h>

#include <thread>

#include "host/desktop_host.h"
#include "host/host_texts.h"
#include "tests/host/window_fixture.h"

namespace quelo::testing {
namespace {

using DesktopHostTest = WindowTest;

TEST_F(DesktopHostTest, MapsTheApplicationLifecycleAndStopsInOrder) {
  FakeDesktopApplication app;
  std::vector<std::string> steps;
  DesktopHostOptions options;
  options.controller = Options();
  options.start_initialization = [&](const StartupOptions& startup) {
    steps.push_back(startup.request_notifications ? "start+notify" : "start");
  };
  options.on_activated = [&] { steps.push_back("activated"); };
  options.on_background = [&] { steps.push_back("background"); };
  options.shutdown = [&] { steps.push_back("shutdown"); };
  options.request_notifications = [&](std::function<void(NotificationAuthorization)> on_status) {
    steps.push_back("permission");
    on_status(NotificationAuthorization::kDenied);
  };
  DesktopHost host(app, options);

  app.another_instance = true;
  EXPECT_FALSE(host.Claim());
  app.another_instance = false;
  ASSERT_TRUE(host.Claim());

  ready_ = true;
  app.on_run = [&](FakeDesktopApplication& running) {
    // The window is built and waits for start-up.
    ASSERT_NE(host.Controller(), nullptr);
    EXPECT_EQ(running.window.presented, 1);
    EXPECT_EQ(running.window.loaded.size(), 1u);
    running.handlers().activated();
    running.handlers().background();
    running.handlers().reactivated();
    EXPECT_EQ(running.window.presented, 2);
    // After the first load the permission is asked (off the main thread);
    // its denial shows the alert.
    running.window.events()->OnLoadFinished();
    running.loop.RunPending();
    ASSERT_TRUE(running.loop.RunUntil([&] { return !running.window.shown_alerts.empty(); }));
    EXPECT_EQ(running.window.shown_alerts[0].title, host_texts::NotificationsDeniedTitle);
  };
  EXPECT_EQ(host.Run(), 1);  // AppLifecycle itself never started here
  EXPECT_EQ(steps, (std::vector<std::string>{"start", "activated", "background", "permission", "background",
                                             "shutdown"}));
  EXPECT_EQ(host.Controller(), nullptr);
}

TEST_F(DesktopHostTest, ANotificationClickShowsTheWindowWhileItRuns) {
  FakeDesktopApplication app;
  DesktopHostOptions options;
  options.controller = Options();
  StartupOptions started;
  options.start_initialization = [&](const StartupOptions& startup) { started = startup; };
  options.on_activated = [] {};
  options.on_background = [] {};
  options.shutdown = [] {};
  DesktopHost host(app, options);
  ASSERT_TRUE(host.Claim());
  app.on_run = [&](FakeDesktopApplication& running) {
    ASSERT_TRUE(started.bring_to_front);
    const int shown = running.window.presented;
    // Called on a pool thread by the notification center: the window is
    // shown on the main loop.
    std::thread([&] { started.bring_to_front(); }).join();
    EXPECT_EQ(running.window.presented, shown);
    running.loop.RunPending();
    EXPECT_EQ(running.window.presented, shown + 1);
  };
  host.Run();
  // After the window closed, a late click shows nothing.
  const int shown = app.window.presented;
  started.bring_to_front();
  app.loop.RunPending();
  EXPECT_EQ(app.window.presented, shown);
}

}  // namespace
}  // namespace quelo::testing
