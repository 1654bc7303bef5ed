/*
 * Answers the web view's questions on behalf of the main view controller. A navigation is first
 * classified by Decide, which only compares the address, and DecidePolicy then turns the verdict
 * into a load, a hand-over to the outside or a log line. Confirm and prompt panels reply through a
 * callback: at once with the negative value while the window is presenting something, otherwise
 * from the button pressed.
 */
#include "host/web_view_delegates.h"

#include <memory>

#include "host/host_bridge.h"
#include "host/host_texts.h"
#include "host/main_view_controller.h"
#include "services/app_services.h"
#include "util/text.h"
#include "util/url.h"

namespace quelo {

namespace texts = host_texts;

LocalNavigationDelegate::Decision LocalNavigationDelegate::Decide(const std::string& address,
                                                                  const std::string& base_url) {
  if (address.empty()) return Decision::kAllow;
  // Before start-up knows its address nothing but the fixed prefixes loads.
  if (!base_url.empty() && text::StartsWithIgnoreCase(address, base_url)) return Decision::kAllow;
  for (const std::string_view prefix : texts::AllowedPrefixes) {
    if (text::StartsWithIgnoreCase(address, prefix)) return Decision::kAllow;
  }
  // An address that does not parse, or has another scheme, falls through to kCancel.
  const auto parts = ParseAbsoluteUrl(address);
  if (parts && (parts->scheme == texts::HttpScheme || parts->scheme == texts::HttpsScheme)) {
    return Decision::kOpenOutside;
  }
  return Decision::kCancel;
}

bool LocalNavigationDelegate::DecidePolicy(const NavigationRequest& request) {
  switch (Decide(request.url, owner_.BaseUrl())) {
    case Decision::kAllow:
      // A new window of an own address stays in this one.
      if (request.new_window) owner_.Window().LoadUrl(request.url);
      // False for a new window, because its address has just been loaded here; a plain navigation
      // proceeds by itself.
      return !request.new_window;
    case Decision::kOpenOutside:
      // A subframe does not open the browser on its own.
      if (request.main_frame || request.new_window) owner_.OpenOutside(request.url);
      // Refused inside the window in either case, even when nothing was opened outside.
      return false;
    case Decision::kCancel:
      AppServices::Log("Window: address not loaded: {}", EscapeForLog(request.url, 200));
      return false;
  }
  return false;
}

void LocalNavigationDelegate::DidFinishNavigation() { owner_.OnPageLoaded(); }

void LocalNavigationDelegate::DidFailNavigation(const std::string& description) {
  owner_.ReportLoadError(description);
}

void LocalNavigationDelegate::DidFailProvisionalNavigation(const std::string& description, int code) {
  owner_.ReportLoadError(fmt::format("Load error: {} ({});", description, code));
}

void LocalUiDelegate::RunAlertPanel(const std::string& message) {
  // The page goes on at once; an alert is dropped while another is shown.
  owner_.ShowAlert(std::string(texts::PanelTitle), message);
}

void LocalUiDelegate::RunConfirmPanel(const std::string& message, std::function<void(bool)> done) {
  if (owner_.Window().IsPresenting()) {
    done(false);
    return;
  }
  // Both button handlers need the callback, so they share one copy, which lives as long as either
  // handler does.
  auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
  Alert alert;
  alert.title = std::string(texts::PanelTitle);
  alert.message = message;
  alert.actions.push_back({std::string(texts::CancelTitle), AlertAction::Style::kCancel,
                           [answer](const std::string&) { (*answer)(false); }});
  alert.actions.push_back({std::string(texts::ConfirmTitle), AlertAction::Style::kDefault,
                           [answer](const std::string&) { (*answer)(true); }});
  owner_.Window().PresentAlert(std::move(alert));
}

// Cancelling, a busy window and confirming an empty field all give an empty string, so the caller
// cannot tell them apart.
void LocalUiDelegate::RunTextInputPanel(const std::string& prompt, const std::string& default_text,
                                        std::function<void(std::string)> done) {
  if (owner_.Window().IsPresenting()) {
    done(std::string());
    return;
  }
  auto answer = std::make_shared<std::function<void(std::string)>>(std::move(done));
  Alert alert;
  alert.title = std::string(texts::PanelTitle);
  alert.message = prompt;
  alert.field = AlertTextField{"", default_text, false};
  alert.actions.push_back({std::string(texts::CancelTitle), AlertAction::Style::kCancel,
                           [answer](const std::string&) { (*answer)(std::string()); }});
  alert.actions.push_back({std::string(texts::ConfirmTitle), AlertAction::Style::kDefault,
                           [answer](const std::string& field_text) { (*answer)(field_text); }});
  owner_.Window().PresentAlert(std::move(alert));
}

void WebViewDelegates::OnScriptMessage(const ScriptMessage& message) { bridge_.DidReceiveScriptMessage(message); }

// Only a provisional failure passes its code on; otherwise the description is reported alone.
void WebViewDelegates::OnLoadFailed(const std::string& description, int code, bool provisional) {
  if (provisional) {
    navigation_.DidFailProvisionalNavigation(description, code);
  } else {
    navigation_.DidFailNavigation(description);
  }
}

}  // namespace quelo
