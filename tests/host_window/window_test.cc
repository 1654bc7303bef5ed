// The program's real window: start-up on a temporary data folder, the
// page loaded in WebKitGTK with its token, a capture made through the
// page, a bridge message from the page, a push from the host, and an
// outside link handed to the opener instead of being followed. A
// screenshot of the window is kept as a test artifact.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "accounts/account_service.h"
#include "host/app_lifecycle.h"
#include "host/host_texts.h"
#include "host/main_view_controller.h"
#include "platform/gtk/gtk_app_window.h"
#include "tests/host/program_fixture.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

// Runs the GLib main loop until `done` holds; false after `limit`.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RealWindowTest : public ProgramTest {
 protected:
  // Evaluates a script and gives its JSON result.
  std::optional<std::string> Evaluate(GtkAppWindow& window, const std::string& script) {
    bool finished = false;
    std::optional<std::string> result;
    window.EvaluateScript(script, [&](std::optional<std::string> value) {
      result = std::move(value);
      finished = true;
    });
    EXPECT_TRUE(RunUntil([&] { return finished; }));
    return result;
  }
  // Polls a page expression until it is truthy; gives its last value.
  std::string WaitForPage(GtkAppWindow& window, const std::string& expression) {
    std::string value;
    RunUntil([&] {
      value = Evaluate(window, expression).value_or("");
      return !value.empty() && value != "null" && value != "false" && value != "undefined";
    });
    return value;
  }
  std::string Log() const { return files::Read(dir_.File("data/quelo.log")).value_or(""); }
};

TEST_F(RealWindowTest, ThePageRunsInTheWindowWithTheBridgeBothWays) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";

  StartupOptions startup;
  startup.data_directory = dir_.File("data");
  startup.port = 0;
  startup.request_notifications = false;
  AppLifecycle::StartInitialization(startup);

  std::vector<std::string> opened;
  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkAppWindowOptions window_options;
  window_options.title = "Quelo";
  window_options.width = 1000;
  window_options.height = 760;
  window_options.opener = [&](const std::string& url) { opened.push_back(url); };
  auto window = std::make_unique<GtkAppWindow>(GTK_WINDOW(toplevel), window_options);
  GtkMainLoop loop;
  MainViewControllerOptions controller_options;
  controller_options.share_root = dir_.File("share");
  auto controller = std::make_unique<MainViewController>(*window, loop, controller_options);
  controller->ViewDidLoad();
  window->Present();

  // The page loads once start-up is ready and reaches the API with the
  // token it took from the address (its first bridge message says so).
  ASSERT_TRUE(RunUntil([&] { return Log().find("page: started at /index.html") != std::string::npos; }, 60s))
      << AppLifecycle::StartupError() << "\n" << Log();
  const std::string base = AppLifecycle::BaseUrl();
  EXPECT_EQ(window->CurrentUrl().rfind(base + "index.html", 0), 0u) << window->CurrentUrl();
  EXPECT_EQ(window->CurrentUrl().find("token="), std::string::npos);  // moved into session storage
  EXPECT_EQ(Evaluate(*window, "sessionStorage.getItem('quelo.token').length").value_or(""), "64");
  EXPECT_EQ(Evaluate(*window, "document.cookie").value_or(""), "\"\"");

  // A capture through the page, as a signed-in account.
  AccountService::ApplyRemoteSession(AccountService::ServerUrl(),
                                     "token-window", "user-window", "window", std::nullopt, std::nullopt);
  Evaluate(*window,
           "window.__capture = null;"
           "(async () => {"
           "  const form = new FormData(); form.append('content', 'A note typed in the window');"
           "  const headers = {'X-Quelo-Token': sessionStorage.getItem('quelo.token')};"
           "  const upload = await fetch('/api/upload', {method: 'POST', body: form, headers, credentials: 'omit'});"
           "  const list = await fetch('/api/items', {headers, credentials: 'omit'});"
           "  window.__capture = upload.status + ' ' + JSON.stringify(await list.json());"
           "})(); true");
  const std::string capture = WaitForPage(*window, "window.__capture");
  EXPECT_EQ(capture.rfind("\"202 ", 0), 0u) << capture;
  EXPECT_NE(capture.find("A note typed in the window"), std::string::npos) << capture;

  // A bridge message from the page reaches the host.
  Evaluate(*window,
           "window.webkit.messageHandlers.quelo.postMessage(JSON.stringify("
           "{type: 'open_external', url: 'https://example.org/from-the-bridge'})); true");
  ASSERT_TRUE(RunUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(opened[0], "https://example.org/from-the-bridge");

  // No subframe can load a document of its own, not even one of the app's
  // address (the page's policy allows no frame source), so every message
  // comes from the top-level document.
  Evaluate(*window,
           "window.__frame = null; const frame = document.createElement('iframe');"
           "frame.onload = () => { window.__frame = String(frame.contentWindow.location.href); };"
           "frame.src = '/index.html'; document.body.append(frame); true");
  const std::string frame = WaitForPage(*window, "window.__frame");
  EXPECT_TRUE(frame.starts_with("\"") && frame.find("index.html") == std::string::npos) << frame;

  // A push from the host reaches the page's receiver.
  Evaluate(*window,
           "window.__pushes = []; const receive = window.queloPush;"
           "window.queloPush = (m) => { window.__pushes.push(m); return receive(m); }; true");
  controller->PostToPage(R"({"type":"recordingState","state":{"status":"pushed from the host"}})");
  EXPECT_EQ(WaitForPage(*window, "window.__pushes.length ? window.__pushes[0].state.status : null"),
            "\"pushed from the host\"");

  // An outside link goes to the opener; the window stays on the page.
  const std::string before = window->CurrentUrl();
  Evaluate(*window, "location.href = 'https://example.org/followed-link'; true");
  ASSERT_TRUE(RunUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(opened[1], "https://example.org/followed-link");
  RunUntil([] { return false; }, 300ms);
  EXPECT_EQ(window->CurrentUrl(), before);

  // The memories screen after a fresh load: the token stayed in the tab's
  // session storage. The screenshot is kept for people to look at.
  window->LoadUrl(base + "memories");
  EXPECT_NE(WaitForPage(*window,
                        "document.body.innerText.includes('A note typed in the window') && document.body.innerText")
                .find("A note typed"),
            std::string::npos);
  const char* artifacts = std::getenv("QUELO_ARTIFACT_DIR");
  const std::string folder = artifacts != nullptr ? artifacts : dir_.File("artifacts");
  std::filesystem::create_directories(folder);
  bool shot = false, done = false;
  window->SaveSnapshot(folder + "/window.png", [&](bool saved) {
    shot = saved;
    done = true;
  });
  ASSERT_TRUE(RunUntil([&] { return done; }));
  EXPECT_TRUE(shot);
  EXPECT_EQ(files::Read(folder + "/window.png").value_or("").substr(1, 3), "PNG");

  // A screen opened from a scrolled one starts at its top, its top bar in
  // view, in a window lower than the screens. The screen left was opened
  // from the navigation too (its heading holds the focus) and the next one
  // is drawn at once: there the engine keeps the old scroll position unless
  // the page resets it.
  gtk_window_resize(GTK_WINDOW(toplevel), 1000, 320);
  RunUntil([] { return false; }, 500ms);
  Evaluate(*window, "document.querySelector('nav a[href=\"/settings\"]').click(); true");
  WaitForPage(*window, "document.querySelector('h1').textContent === 'Settings' && !!document.querySelector('form')");
  Evaluate(*window, "window.scrollTo(0, document.documentElement.scrollHeight); true");
  const std::string scrolled = Evaluate(*window, "window.scrollY").value_or("");
  EXPECT_NE(scrolled, "0");
  Evaluate(*window, "document.querySelector('nav a[href=\"/capture\"]').click(); true");
  WaitForPage(*window, "document.querySelector('h1').textContent === 'Capture' && !!document.querySelector('textarea')");
  RunUntil([] { return false; }, 500ms);
  EXPECT_EQ(Evaluate(*window, "JSON.stringify({scrollY: window.scrollY, "
                              "topBarTop: document.querySelector('.app-header').getBoundingClientRect().top})")
                .value_or(""),
            R"("{\"scrollY\":0,\"topBarTop\":0}")")
      << "the Settings screen was scrolled to " << scrolled;

  controller.reset();
  window.reset();
  gtk_widget_destroy(toplevel);
  AppLifecycle::Shutdown();
}

// A close request reaches the window while one of its own dialogs is
// open (the "Notifications are off" one among them): the dialog holds no
// grab that would swallow it, and goes with the window.
TEST(AppWindowDialogTest, ClosingTheWindowClosesItWithADialogOpen) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  bool closed = false;
  g_signal_connect(toplevel, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { *static_cast<bool*>(data) = true; }),
                   &closed);
  GtkAppWindowOptions options;
  options.title = "Quelo";
  auto window = std::make_unique<GtkAppWindow>(GTK_WINDOW(toplevel), options);
  window->Present();
  bool answered = false;
  Alert alert;
  alert.title = std::string(host_texts::NotificationsDeniedTitle);
  alert.message = "Turn them on in the desktop's settings.";
  alert.actions.push_back({"OK", AlertAction::Style::kDefault, [&](const std::string&) { answered = true; }});
  window->PresentAlert(std::move(alert));
  ASSERT_TRUE(window->IsPresenting());
  RunUntil([] { return false; }, 200ms);

  // What the window manager sends when the user closes the window.
  GdkEvent* close = gdk_event_new(GDK_DELETE);
  close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
  close->any.send_event = TRUE;
  gtk_main_do_event(close);
  gdk_event_free(close);
  EXPECT_TRUE(RunUntil([&] { return closed; }, 5s));
  EXPECT_FALSE(answered);
  window.reset();
  if (!closed) gtk_widget_destroy(toplevel);
}

}  // namespace
}  // namespace quelo::testing
