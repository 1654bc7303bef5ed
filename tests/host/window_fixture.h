/*
 * Builds the host's window logic on fakes, afresh for each test. SetUp publishes a data folder, a
 * log path and settings with a key through the static AppServices, and TearDown takes them back so
 * that nothing leaks into the next test. Options() gives the controller callbacks bound to the
 * fixture's fields: a test steers start-up by changing a field, even after the controller exists,
 * and reads the effects from counters and lists. StartLoaded() brings a controller past its first
 * finished load, after which Post() plays the page.
 */
#pragma once
// The fixture of the window's host logic on fakes: a data folder with its
// log, published settings, a fake window and main loop, a recording sink
// and a main view controller built on them with a chosen start-up state.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/main_view_controller.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "tests/support/fake_app_window.h"
#include "tests/support/fake_microphone_permission.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo::testing {

// Records the recording commands the controller passes on.
class RecordingSink final : public RecordingCommands {
 public:
  // Both pointers lead to fields of the fixture and are not owned, so the records can still be
  // read after the sink is gone.
  RecordingSink(std::vector<std::string>* commands, int* publishes) : commands_(commands), publishes_(publishes) {}
  void HandleCommand(std::string_view command) override { commands_->emplace_back(command); }
  void PublishState() override { ++*publishes_; }

 private:
  std::vector<std::string>* commands_;
  int* publishes_;
};

class WindowTest : public ::testing::Test {
 protected:
  static constexpr const char* kBase = "http://127.0.0.1:5174/";
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  void SetUp() override {
    data_ = dir_.File("data");
    files::EnsureDirectory(data_);
    AppServices::SetDataDirectory(data_);
    AppServices::SetLogPath(files::Join(data_, "quelo.log"));
    AppSettings settings;
    // With a key present the first load opens no key prompt; a test of the prompt has to clear it.
    settings.ApiKey = "configured";
    AppServices::SetSettings(std::make_shared<const AppSettings>(settings));
    microphone_ = std::make_shared<FakeMicrophonePermission>();
  }
  void TearDown() override {
    // The controller goes first, while the settings and paths it may use on its way out are still
    // set.
    controller_.reset();
    AppServices::SetLogPath("");
    AppServices::SetDataDirectory("");
    AppServices::SetSettings(std::make_shared<const AppSettings>());
  }

  MainViewControllerOptions Options() {
    MainViewControllerOptions options;
    options.is_ready = [this] { return ready_.load(); };
    options.startup_error = [this] { return startup_error_; };
    options.base_url = [this] { return base_; };
    options.start_url = [this] { return base_ + "index.html#token=" + kToken; };
    options.request_notifications = [this] { ++notification_requests_; };
    options.microphone = microphone_;
    options.make_recording = [this](std::function<void(const std::string&)> post) {
      // Keeps the controller's push callback so that a test can send a message to the page itself;
      // a later call replaces it.
      post_ = std::move(post);
      return std::make_unique<RecordingSink>(&commands_, &state_pushes_);
    };
    options.settings_command = [this](SettingsPanel panel) -> std::optional<std::vector<std::string>> {
      if (!settings_panels_) return std::nullopt;
      return std::vector<std::string>{"settings", panel == SettingsPanel::kNotifications ? "notifications" : "sound"};
    };
    options.start_command = [this](const std::vector<std::string>& command, std::string* error) {
      started_commands_.push_back(command);
      if (!start_fails_) return true;
      *error = "no such program";
      return false;
    };
    options.share_root = dir_.File("share");
    files::EnsureDirectory(options.share_root);
    return options;
  }

  // A controller whose start-up is ready and whose page has loaded.
  void StartLoaded() {
    ready_ = true;
    // When called again, the new controller is built before the assignment destroys the old one,
    // so both exist for a moment on the same window and loop. The finished load is then announced
    // by hand, as the web view would do it.
    controller_ = std::make_unique<MainViewController>(window_, loop_, Options());
    controller_->ViewDidLoad();
    window_.events()->OnLoadFinished();
    loop_.RunPending();
  }
  void Post(const std::string& text) { window_.PostFromPage(text, base_ + "index.html"); }

  std::string Log() const { return files::Read(files::Join(data_, "quelo.log")).value_or(""); }

  TempDir dir_;
  std::string data_;
  std::string base_ = kBase;
  std::atomic<bool> ready_{false};
  std::string startup_error_;
  int notification_requests_ = 0;
  std::vector<std::string> commands_;
  int state_pushes_ = 0;
  std::function<void(const std::string&)> post_;
  std::shared_ptr<FakeMicrophonePermission> microphone_;
  // The desktop has settings panels to open; starting them fails.
  bool settings_panels_ = false;
  bool start_fails_ = false;
  std::vector<std::vector<std::string>> started_commands_;
  FakeMainLoop loop_;
  FakeAppWindow window_;
  // Declared last and so destroyed first, before the window and the loop it was given by
  // reference.
  std::unique_ptr<MainViewController> controller_;
};

}  // namespace quelo::testing
