#pragma once
// The fixed texts of the desktop host: the script bridge's message types
// and members (the page's own constants, web/app/js/constants.js, and
// docs/API.md), the script call of pushes, the window's overlay, alert and
// prompt texts, the allowed in-window addresses and the share file names.
// Each lives once, here.

#include <array>
#include <string_view>

#include "api/api_texts.h"
#include "voice/voice_texts.h"

namespace quelo::host_texts {

// ---- Script bridge (page to host)
inline constexpr std::string_view ScriptHandlerName = api::kBridgeName;
inline constexpr std::string_view TypeMember = "type";
inline constexpr std::string_view TextMember = "text";
inline constexpr std::string_view UrlMember = "url";
inline constexpr std::string_view FileNameMember = "fileName";
inline constexpr std::string_view ContentMember = "content";
// The recording types are the recording controller's own commands.
inline constexpr std::string_view RecordStartType = voice::texts::StartCommand;
inline constexpr std::string_view RecordStopType = voice::texts::StopCommand;
inline constexpr std::string_view DataDirectoryType = "open_data_dir";
inline constexpr std::string_view ExternalLinkType = "open_external";
inline constexpr std::string_view ShareFileType = "exportFile";
inline constexpr std::string_view LogType = "logMsg";
inline constexpr std::string_view ErrorLogType = "jsError";

// The page's first script defines the push receiver itself, so the user
// script injected at document start has nothing to do.
inline constexpr std::string_view UserScript = "";
inline constexpr std::string_view ApplicationName = "Quelo";
inline constexpr std::string_view WindowTitle = "Quelo";
// A second start on a data folder in use (followed by the folder).
inline constexpr std::string_view AlreadyRunning = "Quelo already runs on this data folder: ";

// ---- Pushes (host to page): prefix + JSON + suffix.
inline constexpr std::string_view PushPrefix = "window.queloPush(";
inline constexpr std::string_view PushSuffix = ");";

// ---- Overlay
inline constexpr std::string_view WaitingText = "Starting Quelo…";
inline constexpr std::string_view LoadErrorPrefix = "Quelo could not start: ";
inline constexpr std::string_view LoadTimeoutText = "start-up did not finish in time.";

// ---- Alerts
inline constexpr std::string_view ConfirmTitle = "OK";
inline constexpr std::string_view CancelTitle = "Cancel";
inline constexpr std::string_view ApiKeyTitle = "AI service key";
inline constexpr std::string_view ApiKeyMessage =
    "Enter the key of your AI service to enrich and recall your memories. You can also add it later in the settings.";
inline constexpr std::string_view ApiKeyPlaceholder = "API key";
inline constexpr std::string_view ApiKeySaveTitle = "Save";
inline constexpr std::string_view ApiKeyLaterTitle = "Not now";
// The two denied-permission alerts: the message, then a button that opens
// the desktop's settings panel where the desktop has a known one, else the
// hint that says where to look.
inline constexpr std::string_view OpenSettingsTitle = "Open settings";
inline constexpr std::string_view NotificationsDeniedTitle = "Notifications are off";
inline constexpr std::string_view NotificationsDeniedMessage =
    "Quelo cannot show review reminders: the desktop's notification service is not available or refused them.";
inline constexpr std::string_view NotificationsSettingsHint =
    "\n\nTo turn them on, look for Notifications in your desktop's settings. A desktop without a notification "
    "service needs one running (such as dunst or mako).";
inline constexpr std::string_view MicrophoneDeniedTitle = "No microphone access";
inline constexpr std::string_view MicrophoneDeniedMessage =
    "Quelo cannot record from the microphone, so voice notes cannot be recorded.";
inline constexpr std::string_view MicrophoneSettingsHint =
    "\n\nChoose and test the input device in your desktop's sound settings, and check that your user may use "
    "the audio devices (on many systems, as a member of the audio group).";
inline constexpr std::string_view DataDirectoryTitle = "Data folder";
inline constexpr std::string_view DataDirectorySuffix = "\n\nYour memories, settings and log are kept here.";
// The page's alert(), confirm() and prompt().
inline constexpr std::string_view PanelTitle = "Quelo";

// ---- Navigation: besides the app's own address, only these load inside
// the window; http and https addresses elsewhere open in the browser.
inline constexpr std::array<std::string_view, 3> AllowedPrefixes = {"about:blank", "about:srcdoc",
                                                                    "blob:http://127.0.0.1:"};
inline constexpr std::string_view HttpScheme = "http";
inline constexpr std::string_view HttpsScheme = "https";

// ---- Shared files
inline constexpr std::string_view DefaultShareFileName = "quelo-export.txt";
inline constexpr std::string_view DefaultShareExtension = ".txt";
// Written without a byte-order mark; other extensions get one.
inline constexpr std::string_view PlainTextExtension = ".txt";
inline constexpr std::string_view ShareFolderPrefix = "quelo-share-";

}  // namespace quelo::host_texts
