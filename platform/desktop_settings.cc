/*
 * Finds the command that opens a settings panel of the running desktop, and starts commands. The
 * shorter SettingsPanelCommand feeds the session's desktop list and a PATH lookup into the longer
 * one, which matches the names against kPanels; its result has the form StartDetached takes.
 */
#include "platform/desktop_settings.h"

#include <glib.h>

#include <algorithm>
#include <array>

#include "util/text.h"

namespace quelo {
namespace {

struct PanelCommand {
  // One of the names a desktop puts in $XDG_CURRENT_DESKTOP.
  std::string_view desktop;
  SettingsPanel panel;
  // The program and at most one argument; an empty second part is left out of the finished
  // command.
  std::array<std::string_view, 2> command;
};

// The microphone has no per-program permission on these desktops: the
// panel is where the input device is chosen and its level set.
constexpr PanelCommand kPanels[] = {
    {"GNOME", SettingsPanel::kNotifications, {"gnome-control-center", "notifications"}},
    {"GNOME", SettingsPanel::kMicrophone, {"gnome-control-center", "sound"}},
    {"KDE", SettingsPanel::kNotifications, {"systemsettings", "kcm_notifications"}},
    {"KDE", SettingsPanel::kMicrophone, {"systemsettings", "kcm_pulseaudio"}},
    {"XFCE", SettingsPanel::kNotifications, {"xfce4-notifyd-config", ""}},
    {"X-Cinnamon", SettingsPanel::kNotifications, {"cinnamon-settings", "notifications"}},
    {"X-Cinnamon", SettingsPanel::kMicrophone, {"cinnamon-settings", "sound"}},
};

}  // namespace

std::optional<std::vector<std::string>> SettingsPanelCommand(
    SettingsPanel panel, std::string_view current_desktop,
    const std::function<bool(const std::string& program)>& installed) {
  std::vector<std::string_view> names;
  // "KDE:GNOME" gives KDE and GNOME: the first name ends at 3, the next starts at 4, and a missing
  // colon counts as the end, 9. An empty list gives one empty name, which matches no entry.
  for (std::size_t start = 0; start <= current_desktop.size();) {
    const std::size_t colon = std::min(current_desktop.find(':', start), current_desktop.size());
    names.push_back(current_desktop.substr(start, colon - start));
    start = colon + 1;
  }
  // The session's order goes before the table's: the first listed desktop with an installed
  // program is used, and a match whose program is missing only moves the search on.
  for (const std::string_view name : names) {
    for (const auto& entry : kPanels) {
      if (entry.panel != panel || !text::EqualsIgnoreCase(name, entry.desktop)) continue;
      std::vector<std::string> command;
      for (const std::string_view part : entry.command) {
        if (!part.empty()) command.emplace_back(part);
      }
      if (installed(command.front())) return command;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> SettingsPanelCommand(SettingsPanel panel) {
  const char* desktop = g_getenv("XDG_CURRENT_DESKTOP");
  if (desktop == nullptr) return std::nullopt;
  return SettingsPanelCommand(panel, desktop, [](const std::string& program) {
    gchar* found = g_find_program_in_path(program.c_str());
    g_free(found);
    return found != nullptr;
  });
}

bool StartDetached(const std::vector<std::string>& command, std::string* error) {
  if (command.empty()) {
    if (error) *error = "no command";
    return false;
  }
  std::vector<gchar*> argv;
  // The pointers borrow from command, which outlives the spawn call; GLib finds the end of the
  // list by the null added next.
  for (const auto& part : command) argv.push_back(const_cast<gchar*>(part.c_str()));
  argv.push_back(nullptr);
  GError* failure = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts it through a short-lived
  // intermediate process, so it never becomes our zombie.
  const gboolean started = g_spawn_async(
      nullptr, argv.data(), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL |
                               G_SPAWN_STDIN_FROM_DEV_NULL),
      nullptr, nullptr, nullptr, &failure);
  // Only a failure to start shows here; how the program ends later is not reported.
  if (!started) {
    if (error) *error = failure != nullptr && failure->message != nullptr ? failure->message : "cannot start";
    if (failure != nullptr) g_error_free(failure);
    return false;
  }
  return true;
}

}  // namespace quelo
