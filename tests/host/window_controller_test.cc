// The window's host logic on fake platform layers: waiting for start-up,
// the first load with the token, the AI key prompt, the script bridge's
// messages, shared files, the navigation policy, the page's script panels
// and the microphone permission flow.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "host/host_texts.h"
#include "host/web_view_delegates.h"
#include "tests/host/window_fixture.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

// lstat looks at a symbolic link itself, not at what it points to, and the mask drops the file
// type. A path that cannot be read gives 07777, which equals neither 0600 nor 0700, so a missing
// file fails a mode check instead of passing it.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 07777;
}

TEST_F(WindowTest, StartupThatEndsDuringThe239thWaitLoadsTheDuring240thShowsTheError) {
  struct Case {
    int waits_before;  // whole waits passed before start-up finishes
    bool loads;
  };
  // With waits of 150 ms, 238 of them plus a half end at 35775 ms, so the check at 35850 ms, after
  // the 239th, still loads the page. 239 plus a half end at 35925 ms, and at 36000 ms the limit of
  // 240 waits is reached: the error is expected although ready_ is already true.
  for (const Case c : {Case{238, true}, Case{239, false}}) {
    SCOPED_TRACE(c.waits_before);
    FakeMainLoop loop;
    FakeAppWindow window;
    // The options read ready_ through the fixture, so the value true left by the previous case has
    // to be taken back before this controller starts.
    ready_ = false;
    MainViewController controller(window, loop, Options());
    controller.ViewDidLoad();
    EXPECT_TRUE(window.overlay_visible);
    EXPECT_EQ(window.overlay_text, host_texts::WaitingText);
    loop.Advance(150ms * c.waits_before + 75ms);  // halfway through the next wait
    ready_ = true;
    loop.Advance(10s);
    EXPECT_EQ(window.loaded.size(), c.loads ? 1u : 0u);
    EXPECT_EQ(window.overlay_error, !c.loads);
    if (!c.loads) {
      EXPECT_EQ(window.overlay_text,
                std::string(host_texts::LoadErrorPrefix) + std::string(host_texts::LoadTimeoutText));
    }
    EXPECT_EQ(loop.DelayedTasks(), 0u);
  }
}

TEST_F(WindowTest, FirstLoadCarriesTheTokenInTheFragmentAndAStartupErrorShowsAtTheNextAttempt) {
  controller_ = std::make_unique<MainViewController>(window_, loop_, Options());
  controller_->ViewDidLoad();
  EXPECT_EQ(window_.config().script_handler_name, "quelo");
  loop_.Advance(300ms);
  ready_ = true;
  loop_.Advance(150ms);
  ASSERT_EQ(window_.loaded.size(), 1u);
  EXPECT_EQ(window_.loaded[0], std::string(kBase) + "index.html#token=" + kToken);
  EXPECT_EQ(Log().find(kToken), std::string::npos);
  EXPECT_NE(Log().find(kBase), std::string::npos);
  // The overlay goes with the first finished load; the key is configured,
  // so the notification permission is asked at once, and only once.
  EXPECT_TRUE(window_.overlay_visible);
  window_.events()->OnLoadFinished();
  window_.events()->OnLoadFinished();  // a reload, e.g. after the page's process restarted
  loop_.RunPending();
  EXPECT_FALSE(window_.overlay_visible);
  EXPECT_EQ(notification_requests_, 1);
  // Every load gets the host's recording state.
  EXPECT_EQ(state_pushes_, 2);
  EXPECT_TRUE(window_.shown_alerts.empty());

  // A failed start-up: its text within one wait, and no page.
  FakeMainLoop loop;
  FakeAppWindow window;
  ready_ = false;
  MainViewController failing(window, loop, Options());
  failing.ViewDidLoad();
  // Six waits end at 900 ms and the seventh at 1050 ms. The error is set at 1000 ms, so moving on
  // by 150 ms passes exactly one check, which must show it.
  loop.Advance(1000ms);
  startup_error_ = "std::system_error: cannot create the data folder";
  loop.Advance(150ms);
  EXPECT_TRUE(window.overlay_error);
  EXPECT_EQ(window.overlay_text, std::string(host_texts::LoadErrorPrefix) + startup_error_);
  EXPECT_TRUE(window.loaded.empty());
}

TEST_F(WindowTest, TheAiKeyPromptCancelsSavesAndIgnoresABlankKey) {
  // The fixture publishes a key, and with one the first finished load asks for the notification
  // permission at once instead of opening the prompt.
  AppServices::UpdateSettings([](AppSettings& settings) {  // no key, not hosted
    settings.ApiKey.clear();
    settings.UseHostedService = false;
  });
  struct Case {
    std::string button, text;
    bool asks_permission;
    std::string saved_key;
  };
  // The settings carry over from case to case, so the order matters: the first two leave the key
  // empty, and the one that saves a key comes last because the prompt would not open after it.
  for (const Case& c : {Case{"Not now", "ignored", true, ""}, Case{"Save", "  \t ", false, ""},
                        Case{"Save", "  sk-secret-1 ", true, "sk-secret-1"}}) {
    SCOPED_TRACE(c.button + "/" + c.text);
    FakeMainLoop loop;
    FakeAppWindow window;
    notification_requests_ = 0;
    ready_ = true;
    MainViewController controller(window, loop, Options());
    controller.ViewDidLoad();
    window.events()->OnLoadFinished();
    loop.RunPending();
    ASSERT_EQ(window.open_alerts.size(), 1u);
    ASSERT_TRUE(window.open_alerts[0].field.has_value());
    EXPECT_TRUE(window.open_alerts[0].field->secure);
    EXPECT_EQ(notification_requests_, 0);
    window.Tap(c.button, c.text);
    // Declining and saving both go on to the permission request, while a blank key counts as no
    // answer: no request, no reload and no change to the key.
    EXPECT_EQ(notification_requests_, c.asks_permission ? 1 : 0);
    EXPECT_EQ(window.reloads, c.saved_key.empty() ? 0 : 1);
    const auto file = files::Read(SettingsFile::SettingsPath(data_));
    if (c.saved_key.empty()) {
      EXPECT_EQ(AppServices::Settings()->ApiKey, "");
    } else {
      EXPECT_EQ(AppServices::Settings()->ApiKey, c.saved_key);
      ASSERT_TRUE(file.has_value());
      EXPECT_NE(file->find(c.saved_key), std::string::npos);
      EXPECT_EQ(ModeOf(SettingsFile::SettingsPath(data_)), 0600u);
      EXPECT_EQ(Log().find(c.saved_key), std::string::npos);
    }
    // Shown once per window, whatever was answered.
    window.events()->OnLoadFinished();
    loop.RunPending();
    EXPECT_TRUE(window.open_alerts.empty());
  }
}

TEST_F(WindowTest, TheBridgeDispatchesEachMessageTypeAndLogsWhatItCannotUse) {
  StartLoaded();
  struct Case {
    std::string message;
    std::string logged;  // a line the log must hold afterwards ("" = none)
  };
  // The raw strings leave the escapes to the JSON parser, so the page text really holds a line
  // break and an escape character, and the log must show them as visible \n and \x1b on one line.
  // In the message without a type the expected "\n" is the real end of the log line, proving that
  // nothing follows the colon and the blank.
  const std::vector<Case> cases = {
      {R"({"type":"recordStart"})", ""},
      {R"({"type":"recordStop"})", ""},
      {R"({"type":"open_data_dir"})", ""},
      {R"({"type":"open_external","url":"https://example.org/a?b=1"})", ""},
      {R"({"type":"open_external","url":"HTTPS://example.org/upper"})", "Bridge: link not opened: HTTPS://example.org/upper"},
      {R"({"type":"open_external","url":"file:///etc/passwd"})", "Bridge: link not opened: file:///etc/passwd"},
      {R"({"type":"logMsg","text":"two\nlines\u001b[31m"})", "page: two\\nlines\\x1b[31m"},
      {R"({"type":"jsError","text":"TypeError: x\r\n at y"})", "page error: TypeError: x\\r\\n at y"},
      {R"({"type":"recordstop"})", "Bridge: unknown message type: recordstop"},
      {R"({})", "Bridge: unknown message type: \n"},
      {R"({"type":7})", "Bridge: unreadable message: {\"type\":7}"},
      {"not json", "Bridge: unreadable message: not json"},
      {"   ", ""},
  };
  for (const Case& c : cases) Post(c.message);
  loop_.RunPending();
  // Types match by exact spelling: "recordstop" reaches the log but not the recording commands,
  // which leaves two commands from thirteen messages.
  EXPECT_EQ(commands_, (std::vector<std::string>{"recordStart", "recordStop"}));
  ASSERT_EQ(window_.shown_alerts.size(), 1u);
  EXPECT_EQ(window_.shown_alerts[0].message.find(data_), 0u);
  EXPECT_EQ(window_.opened, (std::vector<std::string>{"https://example.org/a?b=1"}));
  const std::string log = Log();
  for (const Case& c : cases) {
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
    }
  }

  // Only the top-level document of the app's own address is heard; a body
  // that is not a text is not read.
  window_.PostFromPage(R"({"type":"recordStop"})", base_ + "index.html", false);
  // The posts from other addresses carry a valid recordStop, so accepting one would raise the
  // count of two commands. This address differs from the app's just in its port, 5175 instead of
  // 5174.
  window_.PostFromPage(R"({"type":"recordStop"})", "http://127.0.0.1:5175/index.html");
  window_.PostFromPage(R"({"type":"recordStop"})", "http://evil.example/");
  ScriptMessage object_body;
  object_body.body = "[object Object]";
  object_body.page_url = base_ + "index.html";
  window_.events()->OnScriptMessage(object_body);
  EXPECT_EQ(commands_.size(), 2u);
  const std::string after = Log();
  EXPECT_NE(after.find("Bridge: message of a subframe ignored"), std::string::npos);
  EXPECT_NE(after.find("Bridge: message of another page ignored (http://127.0.0.1:5175/index.html)"), std::string::npos);
  EXPECT_NE(after.find("Bridge: message of another page ignored (http://evil.example/)"), std::string::npos);
  EXPECT_NE(after.find("Bridge: message is not a text: [object Object]"), std::string::npos);
  // Before start-up knows its address, nothing is accepted.
  base_.clear();
  // The base_url option reads base_ at each call, so clearing it takes the address away from the
  // running controller. Post() builds its page address from base_ too, which is why the address is
  // written out here.
  window_.PostFromPage(R"({"type":"recordStop"})", "http://127.0.0.1:5174/index.html");
  EXPECT_EQ(commands_.size(), 2u);
}

TEST_F(WindowTest, PushesReachThePageFromAnyThread) {
  StartLoaded();
  // join() ends the thread before the loop runs, so a push queued for the main loop is still
  // waiting when RunPending starts. The state pushes of the load itself just raise the fixture's
  // counter, hence a single script.
  std::thread([this] { post_(R"({"type":"recordingState","state":{"count":1}})"); }).join();
  loop_.RunPending();
  ASSERT_EQ(window_.scripts.size(), 1u);
  EXPECT_EQ(window_.scripts[0], R"(window.queloPush({"type":"recordingState","state":{"count":1}});)");
}

TEST_F(WindowTest, SharedFilesGetACleanNameInAPrivateFolderThatGoesAfterSaving) {
  // The last part of a path counts, and a name with nothing usable left becomes quelo-export.txt.
  // For instance "../x/report" loses its folders and, lacking an ending, gets .txt; ".hidden" gets
  // one too because its leading dot starts no ending. The NUL case needs the explicit length 3, as
  // a plain literal would stop at the NUL.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"notes.md", "notes.md"},       {"../x/report", "report.txt"}, {"///", "quelo-export.txt"},
      {".", "quelo-export.txt"},      {"..", "quelo-export.txt"},    {"a/..", "quelo-export.txt"},
      {"  spaced.txt ", "spaced.txt"}, {std::string("a\0b", 3), "a_b.txt"}, {"a\\b.csv", "a_b.csv"},
      {".hidden", ".hidden.txt"},      {"trailing.", "trailing..txt"}};
  for (const auto& [given, cleaned] : names) {
    EXPECT_EQ(MainViewController::CleanShareFileName(given), cleaned) << given;
  }
  // At most 200 bytes may stay in front of the four bytes of .txt. The given .md lies far behind
  // the cut, so the shortened name must end in .txt.
  const std::string long_name = MainViewController::CleanShareFileName(std::string(100000, 'a') + "\u00e9.md");
  EXPECT_LE(long_name.size(), 204u);
  EXPECT_TRUE(long_name.ends_with(".txt"));

  StartLoaded();
  Post(R"({"type":"exportFile","fileName":"../../etc/notes.md","content":"héllo"})");
  Post(R"({"type":"exportFile","fileName":"plain.TXT","content":"x"})");
  Post(R"({"type":"exportFile","fileName":"no-content.txt"})");
  Post(R"({"type":"exportFile","fileName":"  ","content":"x"})");
  loop_.RunPending();
  ASSERT_EQ(window_.saved_names, (std::vector<std::string>{"notes.md", "plain.TXT"}));
  const std::string first = window_.saved_sources[0];
  const std::string folder = std::filesystem::path(first).parent_path().string();
  EXPECT_EQ(std::filesystem::path(folder).parent_path().string(), dir_.File("share"));
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(first), 0600u);
  // The .md file starts with EF BB BF, the UTF-8 byte order mark, before the six bytes of "héllo".
  // The .TXT file has none, so the ending is compared without regard to case.
  EXPECT_EQ(files::Read(first).value_or(""), "\xEF\xBB\xBFh\xC3\xA9llo");   // a mark except on .txt
  EXPECT_EQ(files::Read(window_.saved_sources[1]).value_or(""), "x");
  window_.save_done(true);  // the last dialog's answer
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(window_.saved_sources[1]).parent_path()));
}

TEST_F(WindowTest, ASharedFileLeftInItsDialogGoesAtCloseAndAtTheNextStart) {
  namespace fs = std::filesystem;
  StartLoaded();
  Post(R"({"type":"exportFile","fileName":"note.txt","content":"the note's text"})");
  loop_.RunPending();
  ASSERT_EQ(window_.saved_sources.size(), 1u);
  const fs::path folder = fs::path(window_.saved_sources[0]).parent_path();
  ASSERT_TRUE(fs::exists(folder));
  controller_.reset();  // the window closes with the save dialog open
  EXPECT_FALSE(fs::exists(folder));
  // The callback outlives the controller, so it must not reach into the destroyed object; the
  // folder it would remove is already gone.
  window_.save_done(false);  // the dialog's late answer finds nothing to do

  // A run that ended without closing (killed) left folders behind: the
  // next start on the same data folder removes its own, nothing else.
  const std::string share = dir_.File("share");
  // The prefix is derived from the data folder. That is how the clean-up tells its own leftovers
  // from those of another data folder under the same share root.
  const std::string ours = files::CreatePrivateDirectory(share, MainViewController::ShareFolderPrefix(data_));
  files::WriteNew(files::Join(ours, "note.txt"), "left", 0600);
  const std::string others =
      files::CreatePrivateDirectory(share, MainViewController::ShareFolderPrefix(dir_.File("other")));
  const std::string outside = dir_.File("outside");
  files::EnsureDirectory(outside);
  files::WriteNew(files::Join(outside, "keep.txt"), "keep", 0600);
  // The link carries this data folder's own prefix but leads outside the share root. The clean-up
  // must neither follow it, or keep.txt would be lost, nor count it: the log line speaks of one
  // removed entry, the real folder.
  fs::create_directory_symlink(outside, files::Join(share, MainViewController::ShareFolderPrefix(data_) + "link"));
  StartLoaded();
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(others));
  EXPECT_TRUE(fs::exists(files::Join(outside, "keep.txt")));
  EXPECT_NE(Log().find("removed 1 shared files left by an earlier run"), std::string::npos);
}

TEST_F(WindowTest, NavigationStaysOnTheAppAndOpensOnlyWebAddressesOutside) {
  using Decision = LocalNavigationDelegate::Decision;
  const std::string base = kBase;
  struct Case {
    std::string address;
    Decision decision;
  };
  const std::vector<Case> cases = {
      {"", Decision::kAllow},
      {"http://127.0.0.1:5174/index.html#token=x", Decision::kAllow},
      {"HTTP://127.0.0.1:5174/Index.html", Decision::kAllow},
      {"about:blank", Decision::kAllow},
      {"ABOUT:srcdoc", Decision::kAllow},
      {"blob:http://127.0.0.1:5174/0f0e", Decision::kAllow},
      {"http://127.0.0.1:51740/", Decision::kOpenOutside},
      {"https://example.org/", Decision::kOpenOutside},
      {"file:///etc/passwd", Decision::kCancel},
      {"javascript:alert(1)", Decision::kCancel},
      {"mailto:a@example.org", Decision::kCancel},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalNavigationDelegate::Decide(c.address, base), c.decision) << c.address;
  // Before start-up knows its address, no web address loads inside.
  EXPECT_EQ(LocalNavigationDelegate::Decide("http://127.0.0.1:5174/", ""), Decision::kOpenOutside);

  StartLoaded();
  // The answer says whether the window itself may load the address. A refused web address is
  // opened outside when the top page asked for it; the subframe's address and the file address are
  // dropped, so two addresses end up in opened.
  EXPECT_TRUE(window_.events()->DecidePolicy({std::string(kBase) + "x", true, false}));
  EXPECT_FALSE(window_.events()->DecidePolicy({"https://example.org/", true, false}));
  EXPECT_FALSE(window_.events()->DecidePolicy({"https://ads.example/", false, false}));  // a subframe
  EXPECT_FALSE(window_.events()->DecidePolicy({"https://example.org/new", true, true}));
  EXPECT_FALSE(window_.events()->DecidePolicy({"file:///etc/passwd", true, false}));
  loop_.RunPending();
  EXPECT_EQ(window_.opened, (std::vector<std::string>{"https://example.org/", "https://example.org/new"}));
  // A failed load is only logged.
  window_.events()->OnLoadFailed("Could not connect", 7, true);
  EXPECT_NE(Log().find("Load error: Could not connect (7);"), std::string::npos);
}

TEST_F(WindowTest, ScriptPanelsAnswerAtOnceWhileAnAlertIsUp) {
  StartLoaded();
  std::optional<bool> confirmed;
  std::optional<std::string> prompted;
  window_.events()->OnScriptConfirm("Delete?", [&](bool answer) { confirmed = answer; });
  window_.Tap("OK");
  EXPECT_EQ(confirmed, true);
  window_.events()->OnScriptPrompt("Name?", "first", [&](std::string answer) { prompted = answer; });
  ASSERT_EQ(window_.open_alerts.size(), 1u);
  EXPECT_EQ(window_.open_alerts[0].field->text, "first");
  window_.Tap("Cancel", "typed");
  EXPECT_EQ(prompted, "");  // empty, never none
  window_.events()->OnScriptPrompt("Name?", "", [&](std::string answer) { prompted = answer; });
  window_.Tap("OK", "typed");
  EXPECT_EQ(prompted, "typed");

  // This alert stays up, so the confirm and the prompt after it must be answered without a tap.
  // confirmed was true and prompted "typed"; their change to false and "" proves that both
  // callbacks ran.
  window_.events()->OnScriptAlert("first alert");
  window_.events()->OnScriptAlert("dropped while the first is up");
  window_.events()->OnScriptConfirm("busy", [&](bool answer) { confirmed = answer; });
  window_.events()->OnScriptPrompt("busy", "x", [&](std::string answer) { prompted = answer; });
  EXPECT_EQ(window_.open_alerts.size(), 1u);
  EXPECT_EQ(confirmed, false);
  EXPECT_EQ(prompted, "");
}

TEST_F(WindowTest, TwoRecordStartsAskOnceAndEveryAnswerClearsTheQuestion) {
  // The second argument is the answer the fake gives when asked. It has not arrived when the
  // second recordStart is posted, so that message meets an open question and is swallowed, not
  // queued: one command comes out.
  microphone_->Set(RecordPermission::kUndetermined, true);
  StartLoaded();
  Post(R"({"type":"recordStart"})");
  Post(R"({"type":"recordStart"})");
  EXPECT_TRUE(controller_->PermissionRequestPending());
  ASSERT_TRUE(loop_.RunUntil([&] { return !commands_.empty(); }));
  EXPECT_EQ(microphone_->requests(), 1);
  EXPECT_EQ(commands_, (std::vector<std::string>{"recordStart"}));
  EXPECT_FALSE(controller_->PermissionRequestPending());

  // A refusal shows the alert and does not block the next start.
  microphone_->Set(RecordPermission::kUndetermined, false);
  Post(R"({"type":"recordStart"})");
  ASSERT_TRUE(loop_.RunUntil([&] { return !window_.open_alerts.empty(); }));
  EXPECT_EQ(window_.open_alerts[0].title, host_texts::MicrophoneDeniedTitle);
  EXPECT_FALSE(controller_->PermissionRequestPending());
  Post(R"({"type":"recordStart"})");
  // The count goes on from before: one for the first pair, one for the refusal, one for this
  // start. The refusal's alert is still open and must not hold the question back.
  EXPECT_EQ(microphone_->requests(), 3);

  // A denied permission shows the alert without asking.
  ASSERT_TRUE(loop_.RunUntil([&] { return !controller_->PermissionRequestPending(); }));
  // The wait above lets the third answer arrive first; coming after the clearing below, its alert
  // could be mistaken for the one under test.
  microphone_->Set(RecordPermission::kDenied, false);
  window_.open_alerts.clear();
  Post(R"({"type":"recordStart"})");
  EXPECT_EQ(microphone_->requests(), 3);
  ASSERT_EQ(window_.open_alerts.size(), 1u);
  EXPECT_EQ(window_.open_alerts[0].title, host_texts::MicrophoneDeniedTitle);
}

TEST_F(WindowTest, ADeniedNotificationPermissionShowsItsAlertOnce) {
  StartLoaded();
  // Being authorized shows nothing. Two denials follow, one of them from another thread, and the
  // loop runs after both, so one alert has to come out even if both are waiting in the queue
  // together.
  controller_->OnAuthorizationChanged(NotificationAuthorization::kAuthorized);
  std::thread([this] { controller_->OnAuthorizationChanged(NotificationAuthorization::kDenied); }).join();
  controller_->OnAuthorizationChanged(NotificationAuthorization::kDenied);
  loop_.RunPending();
  ASSERT_EQ(window_.shown_alerts.size(), 1u);
  EXPECT_EQ(window_.shown_alerts[0].title, host_texts::NotificationsDeniedTitle);

  // The next start on the same data folder says nothing; another folder's
  // first start says it.
  window_.open_alerts.clear();
  // The open alert is cleared first so that it cannot be the reason why the new controller stays
  // silent. That the notice was shown is remembered in the data folder, so an unused folder shows
  // it again. shown_alerts is not cleared here, hence the count of 2 at the end.
  controller_ = std::make_unique<MainViewController>(window_, loop_, Options());
  controller_->OnAuthorizationChanged(NotificationAuthorization::kDenied);
  loop_.RunPending();
  EXPECT_EQ(window_.shown_alerts.size(), 1u);
  const std::string other = dir_.File("other");
  files::EnsureDirectory(other);
  AppServices::SetDataDirectory(other);
  controller_ = std::make_unique<MainViewController>(window_, loop_, Options());
  controller_->OnAuthorizationChanged(NotificationAuthorization::kDenied);
  loop_.RunPending();
  EXPECT_EQ(window_.shown_alerts.size(), 2u);
}

// The desktop's name and the installed check are passed in, so the table needs no real desktop. A
// name may stand between colons and in either case: "ubuntu:GNOME" gives GNOME's program and "kde"
// is recognised. An unknown or empty name gives no command, and neither does a program that is not
// installed.
TEST(SettingsPanelTest, KnownDesktopsWithTheirProgramInstalledGetACommand) {
  using Command = std::optional<std::vector<std::string>>;
  const auto all = [](const std::string&) { return true; };
  const auto none = [](const std::string&) { return false; };
  struct Case {
    std::string desktop;
    SettingsPanel panel;
    bool installed;
    Command want;
  } cases[] = {
      {"GNOME", SettingsPanel::kNotifications, true,
       std::vector<std::string>{"gnome-control-center", "notifications"}},
      {"ubuntu:GNOME", SettingsPanel::kMicrophone, true, std::vector<std::string>{"gnome-control-center", "sound"}},
      {"kde", SettingsPanel::kNotifications, true, std::vector<std::string>{"systemsettings", "kcm_notifications"}},
      {"XFCE", SettingsPanel::kNotifications, true, std::vector<std::string>{"xfce4-notifyd-config"}},
      {"XFCE", SettingsPanel::kMicrophone, true, std::nullopt},  // no panel of its own
      {"GNOME", SettingsPanel::kNotifications, false, std::nullopt},
      {"sway", SettingsPanel::kNotifications, true, std::nullopt},
      {"", SettingsPanel::kNotifications, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The two lambdas have different types, so both arms are turned into the same std::function
    // for the conditional to compile.
    EXPECT_EQ(SettingsPanelCommand(c.panel, c.desktop, c.installed ? std::function<bool(const std::string&)>(all)
                                                                      : std::function<bool(const std::string&)>(none)),
              c.want)
        << c.desktop;
  }
  // A command starts without being waited for; one that cannot start says why.
  std::string error;
  EXPECT_TRUE(StartDetached({"true"}, &error)) << error;
  EXPECT_FALSE(StartDetached({"quelo-no-such-settings-program"}, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(WindowTest, DeniedPermissionAlertsOpenTheDesktopsSettingsOrSayWhereToLook) {
  // Both refusals: the notification permission, and the microphone's.
  const auto refuse = [&](bool notifications) {
    // A failed ASSERT would leave just this lambda, so the steps below check again that an alert
    // is there before they read the first one.
    window_.open_alerts.clear();
    window_.shown_alerts.clear();
    if (notifications) {
      // This file in the data folder records that the notice was shown; if it stayed, later
      // refusals would be silent. Removing a file that is not there is no error, which covers the
      // first call.
      std::filesystem::remove(files::Join(data_, "notifications_notice_shown"));
      controller_ = std::make_unique<MainViewController>(window_, loop_, Options());
      controller_->OnAuthorizationChanged(NotificationAuthorization::kDenied);
      loop_.RunPending();
    } else {
      StartLoaded();
      microphone_->Set(RecordPermission::kDenied, false);
      Post(R"({"type":"recordStart"})");
    }
    EXPECT_EQ(window_.open_alerts.size(), 1u);
  };
  for (const bool notifications : {true, false}) {
    const std::string message(notifications ? host_texts::NotificationsDeniedMessage
                                            : host_texts::MicrophoneDeniedMessage);
    const std::string hint(notifications ? host_texts::NotificationsSettingsHint : host_texts::MicrophoneSettingsHint);
    const std::string panel = notifications ? "notifications" : "sound";
    SCOPED_TRACE(panel);

    // No known panel: the alert says where to look.
    settings_panels_ = false;
    refuse(notifications);
    ASSERT_FALSE(window_.open_alerts.empty());
    EXPECT_EQ(window_.open_alerts[0].message, message + hint);
    ASSERT_EQ(window_.open_alerts[0].actions.size(), 1u);
    EXPECT_EQ(window_.open_alerts[0].actions[0].title, host_texts::ConfirmTitle);

    // A panel: its button opens it.
    settings_panels_ = true;
    // Failed starts are recorded too, so the list still holds commands of the previous round and
    // is emptied to leave the one started by this tap.
    started_commands_.clear();
    refuse(notifications);
    ASSERT_FALSE(window_.open_alerts.empty());
    EXPECT_EQ(window_.open_alerts[0].message, message);
    ASSERT_EQ(window_.open_alerts[0].actions.size(), 2u);
    window_.Tap(std::string(host_texts::OpenSettingsTitle));
    EXPECT_EQ(started_commands_, (std::vector<std::vector<std::string>>{{"settings", panel}}));
    EXPECT_TRUE(window_.open_alerts.empty());

    // The panel cannot be started: logged, and said in words.
    start_fails_ = true;
    // A start that fails closes the tapped alert and opens another, with the same message and the
    // hint added, so the user still learns where to look.
    refuse(notifications);
    window_.Tap(std::string(host_texts::OpenSettingsTitle));
    ASSERT_EQ(window_.open_alerts.size(), 1u);
    EXPECT_EQ(window_.open_alerts[0].message, message + hint);
    EXPECT_NE(Log().find("the desktop's settings could not be opened: no such program"), std::string::npos);
    start_fails_ = false;
  }
}

}  // namespace
}  // namespace quelo::testing
