#pragma once
// Where the desktop lets the user change what Quelo was refused (showing
// notifications, using the microphone). There is no cross-desktop standard
// for opening a settings page, so only desktops whose settings program we
// know get a command (GNOME, KDE Plasma, Xfce, Cinnamon), and only when
// that program is installed; elsewhere the caller says in words where to
// look.
//
// Thread-safety: the functions keep no state; any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelo {

enum class SettingsPanel { kNotifications, kMicrophone };

// The command (program and arguments, no shell) that opens the panel on
// the desktop named by `current_desktop` (the colon-separated list of
// $XDG_CURRENT_DESKTOP, compared ignoring case), when `installed` finds
// its program; else none.
std::optional<std::vector<std::string>> SettingsPanelCommand(
    SettingsPanel panel, std::string_view current_desktop,
    const std::function<bool(const std::string& program)>& installed);
// The same for the running session ($XDG_CURRENT_DESKTOP, programs on
// $PATH).
std::optional<std::vector<std::string>> SettingsPanelCommand(SettingsPanel panel);

// Starts the command in a process of its own without waiting for it (it is
// reaped by the system, not by us). False with the error text when it
// could not be started.
bool StartDetached(const std::vector<std::string>& command, std::string* error);

}  // namespace quelo
