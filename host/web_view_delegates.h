#pragma once
// The web view's delegates of the main view controller.
// LocalNavigationDelegate keeps the window on the app's own loopback
// address (and three fixed prefixes); an http or https address elsewhere
// is opened in the desktop's browser and every other address is cancelled.
// It also reports finished and failed loads. LocalUiDelegate turns the
// page's alert, confirm and prompt into native alerts. WebViewDelegates is
// what the window reports to: it hands script messages to the bridge and
// everything else to the two delegates.
//
// Thread-safety: main thread only.

#include <functional>
#include <string>

#include "platform/app_window.h"

namespace quelo {

class HostBridge;
class MainViewController;

class LocalNavigationDelegate {
 public:
  explicit LocalNavigationDelegate(MainViewController& owner) : owner_(owner) {}

  // True allows the navigation inside the window.
  bool DecidePolicy(const NavigationRequest& request);
  void DidFinishNavigation();
  void DidFailNavigation(const std::string& description);
  void DidFailProvisionalNavigation(const std::string& description, int code);

  // The decision for an address against a base address (pure).
  enum class Decision { kAllow, kOpenOutside, kCancel };
  static Decision Decide(const std::string& address, const std::string& base_url);

 private:
  MainViewController& owner_;
};

class LocalUiDelegate {
 public:
  explicit LocalUiDelegate(MainViewController& owner) : owner_(owner) {}

  void RunAlertPanel(const std::string& message);
  void RunConfirmPanel(const std::string& message, std::function<void(bool)> done);
  void RunTextInputPanel(const std::string& prompt, const std::string& default_text,
                         std::function<void(std::string)> done);

 private:
  MainViewController& owner_;
};

class WebViewDelegates final : public WebViewEvents {
 public:
  WebViewDelegates(MainViewController& owner, const HostBridge& bridge)
      : bridge_(bridge), navigation_(owner), ui_(owner) {}

  void OnScriptMessage(const ScriptMessage& message) override;
  bool DecidePolicy(const NavigationRequest& request) override { return navigation_.DecidePolicy(request); }
  void OnLoadFinished() override { navigation_.DidFinishNavigation(); }
  void OnLoadFailed(const std::string& description, int code, bool provisional) override;
  void OnScriptAlert(const std::string& message) override { ui_.RunAlertPanel(message); }
  void OnScriptConfirm(const std::string& message, std::function<void(bool)> done) override {
    ui_.RunConfirmPanel(message, std::move(done));
  }
  void OnScriptPrompt(const std::string& prompt, const std::string& default_text,
                      std::function<void(std::string)> done) override {
    ui_.RunTextInputPanel(prompt, default_text, std::move(done));
  }

 private:
  const HostBridge& bridge_;
  LocalNavigationDelegate navigation_;
  LocalUiDelegate ui_;
};

}  // namespace quelo
