#pragma once
// In-memory doubles of the window layers: FakeMainLoop (a queue the test
// runs, with its own virtual time for delayed tasks), FakeAppWindow (records
// what the host asked for and lets the test answer alerts and post script
// messages) and FakeDesktopApplication (runs the handlers the test calls).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_window.h"
#include "platform/desktop_application.h"

namespace quelo::testing {

class FakeMainLoop final : public MainLoop {
 public:
  void Post(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  void PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mu_);
    timers_.emplace(now_ + delay.count() * 1000 + (sequence_++ % 1000), std::move(task));
  }
  // Runs queued tasks (and those they queue) until none is left.
  int RunPending() {
    int ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return ran;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      ++ran;
    }
  }
  // Moves the virtual time on, running each delayed task at its time.
  void Advance(std::chrono::milliseconds duration) {
    const int64_t end = Now() + duration.count() * 1000;
    for (;;) {
      RunPending();
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (timers_.empty() || timers_.begin()->first > end) break;
        now_ = std::max(now_, timers_.begin()->first);
        task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
      }
      task();
    }
    std::lock_guard lock(mu_);
    now_ = end;
  }
  // Runs queued tasks until `done` holds (work of other threads posts
  // here); false after `limit` of real time.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (RunPending() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return true;
  }
  int64_t Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::size_t DelayedTasks() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::multimap<int64_t, std::function<void()>> timers_;  // microseconds (+ order)
  int64_t now_ = 0;
  int64_t sequence_ = 0;
};

class FakeAppWindow final : public AppWindow {
 public:
  void SetEvents(WebViewEvents* events) override { events_ = events; }
  void BuildWebView(const WebViewConfig& config) override { config_ = config; }
  void LoadUrl(const std::string& url) override { loaded.push_back(url); }
  void Reload() override { ++reloads; }
  void EvaluateScript(const std::string& script, std::function<void(std::optional<std::string>)> done) override {
    scripts.push_back(script);
    if (done) done(std::nullopt);
  }
  void ShowOverlay(const std::string& text) override {
    overlay_visible = true;
    overlay_text = text;
    overlay_error = false;
  }
  void ShowOverlayError(const std::string& text) override {
    overlay_visible = true;
    overlay_text = text;
    overlay_error = true;
  }
  void HideOverlay() override { overlay_visible = false; }
  bool IsPresenting() const override { return !open_alerts.empty() || saving; }
  void PresentAlert(Alert alert) override {
    shown_alerts.push_back(alert);
    open_alerts.push_back(std::move(alert));
  }
  void SaveFileAs(const std::string& source_path, const std::string& suggested_name,
                  std::function<void(bool)> done) override {
    saved_sources.push_back(source_path);
    saved_names.push_back(suggested_name);
    save_done = std::move(done);
  }
  void OpenExternal(const std::string& url) override { opened.push_back(url); }
  void Present() override { ++presented; }

  // Presses the button of the oldest open alert with that title.
  void Tap(const std::string& button, const std::string& field_text = "") {
    ASSERT_FALSE(open_alerts.empty());
    Alert alert = std::move(open_alerts.front());
    open_alerts.erase(open_alerts.begin());
    for (const auto& action : alert.actions) {
      if (action.title == button) {
        if (action.handler) action.handler(field_text);
        return;
      }
    }
    FAIL() << "no button " << button;
  }
  // The page (at `page_url`) posts a text.
  void PostFromPage(const std::string& text, const std::string& page_url, bool main_frame = true) {
    ScriptMessage message;
    message.body = text;
    message.body_is_string = true;
    message.main_frame = main_frame;
    message.page_url = page_url;
    events_->OnScriptMessage(message);
  }

  WebViewEvents* events() const { return events_; }
  const WebViewConfig& config() const { return config_; }

  std::vector<std::string> loaded;
  std::vector<std::string> scripts;
  std::vector<std::string> opened;
  std::vector<Alert> shown_alerts;
  std::vector<Alert> open_alerts;
  std::vector<std::string> saved_sources;
  std::vector<std::string> saved_names;
  std::function<void(bool)> save_done;
  bool saving = false;
  bool overlay_visible = false;
  bool overlay_error = false;
  std::string overlay_text;
  int reloads = 0;
  int presented = 0;

 private:
  WebViewEvents* events_ = nullptr;
  WebViewConfig config_;
};

class FakeDesktopApplication final : public DesktopApplication {
 public:
  bool RegisterOrForward() override { return !another_instance; }
  // Starts the window and returns at once; the test then calls the
  // handlers (Activate, Background, ...) and Finish.
  int Run(DesktopApplicationHandlers handlers) override {
    handlers_ = std::move(handlers);
    if (handlers_.startup) handlers_.startup();
    if (on_run) on_run(*this);
    return 0;
  }
  void Quit() override { ++quits; }
  MainLoop& Loop() override { return loop; }
  AppWindow& Window() override { return window; }

  const DesktopApplicationHandlers& handlers() const { return handlers_; }

  bool another_instance = false;
  int quits = 0;
  // Runs inside Run, after startup: the test's part of the session.
  std::function<void(FakeDesktopApplication&)> on_run;
  FakeMainLoop loop;
  FakeAppWindow window;

 private:
  DesktopApplicationHandlers handlers_;
};

}  // namespace quelo::testing
