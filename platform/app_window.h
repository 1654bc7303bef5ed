#pragma once
// AppWindow: the program's one window, a full-screen web view with a
// status overlay above it, and the few native panels the host shows
// (alerts, an alert with a text field, the save dialog of a shared file).
// WebViewEvents is how the web view reports back: script messages,
// navigation decisions, finished and failed loads, and the page's script
// dialogs. MainLoop is the queue of the thread that owns the window.
//
// The desktop implementation (platform/gtk/) is WebKitGTK; tests use the
// in-memory doubles of tests/support/fake_app_window.h.
//
// Thread-safety: AppWindow and WebViewEvents are used on the main thread
// only. MainLoop::Post may be called from any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quelo {

// The queue of the main thread.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `task` on the main thread after the current work; any thread.
  virtual void Post(std::function<void()> task) = 0;
  // Runs `task` on the main thread once `delay` has passed.
  virtual void PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// One message the page posted to the script handler.
struct ScriptMessage {
  // The text form of the body (for a string body the string itself); none
  // when the page posted nothing.
  std::optional<std::string> body;
  bool body_is_string = false;
  // Posted by the top-level document (a layer that cannot tell reports
  // true).
  bool main_frame = true;
  // The address of the document shown in the web view when it arrived.
  std::string page_url;
};

// A navigation the web view is about to make.
struct NavigationRequest {
  std::string url;
  bool main_frame = true;
  // The page asked for a new window (a target="_blank" link, window.open).
  bool new_window = false;
};

// What the web view is built with.
struct WebViewConfig {
  // The page posts through window.webkit.messageHandlers.<name>.
  std::string script_handler_name;
  // Injected at document start in every frame.
  std::string user_script;
  // Appended to the user agent.
  std::string application_name;
};

class WebViewEvents {
 public:
  virtual ~WebViewEvents() = default;
  virtual void OnScriptMessage(const ScriptMessage& message) = 0;
  // True lets the web view load the address; false cancels it.
  virtual bool DecidePolicy(const NavigationRequest& request) = 0;
  virtual void OnLoadFinished() = 0;
  // `provisional`: the load failed before any content arrived.
  virtual void OnLoadFailed(const std::string& description, int code, bool provisional) = 0;
  // The page's alert(), confirm() and prompt(). Each `done` must be called
  // exactly once, possibly later.
  virtual void OnScriptAlert(const std::string& message) = 0;
  virtual void OnScriptConfirm(const std::string& message, std::function<void(bool)> done) = 0;
  virtual void OnScriptPrompt(const std::string& prompt, const std::string& default_text,
                              std::function<void(std::string)> done) = 0;
};

// A native alert: a title, a message, an optional text field and its
// buttons. The button handlers get the text field's text ("" without one).
struct AlertAction {
  enum class Style { kDefault, kCancel };
  std::string title;
  Style style = Style::kDefault;
  std::function<void(const std::string& field_text)> handler;
};

struct AlertTextField {
  std::string placeholder;
  std::string text;
  // Hidden entry (a password or key).
  bool secure = false;
};

struct Alert {
  std::string title;
  std::string message;
  std::optional<AlertTextField> field;
  std::vector<AlertAction> actions;
};

class AppWindow {
 public:
  virtual ~AppWindow() = default;

  // Where the web view reports; set before BuildWebView. Not owned.
  virtual void SetEvents(WebViewEvents* events) = 0;
  virtual void BuildWebView(const WebViewConfig& config) = 0;
  virtual void LoadUrl(const std::string& url) = 0;
  virtual void Reload() = 0;
  // Runs the script in the page; `done` (optional) gets the result as
  // JSON text, or none when the script failed.
  virtual void EvaluateScript(const std::string& script,
                              std::function<void(std::optional<std::string>)> done = nullptr) = 0;

  // The status overlay: a spinner with a waiting text; the error form
  // stops the spinner and shows the text in the error colour.
  virtual void ShowOverlay(const std::string& text) = 0;
  virtual void ShowOverlayError(const std::string& text) = 0;
  virtual void HideOverlay() = 0;

  // An alert or dialog of ours is open.
  virtual bool IsPresenting() const = 0;
  virtual void PresentAlert(Alert alert) = 0;
  // Lets the user save the file (the desktop's save dialog or portal);
  // `done` says whether it was saved.
  virtual void SaveFileAs(const std::string& source_path, const std::string& suggested_name,
                          std::function<void(bool saved)> done) = 0;
  // Opens the address in the desktop's browser.
  virtual void OpenExternal(const std::string& url) = 0;
  // Shows the window and brings it to the front.
  virtual void Present() = 0;
};

}  // namespace quelo
