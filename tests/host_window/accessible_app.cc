/*
 * Reads and operates another process's user interface through the AT-SPI accessibility tree.
 * Lookups begin at the desktop, keep the applications whose process id matches, and walk each one
 * depth first. Find repeats that whole lookup until a predicate accepts a node or time runs out,
 * so no node is cached between calls. Press and Type then act on the node found, WaitForText only
 * needs to know that one exists, and Dump makes a single pass without waiting.
 */
#include "tests/host_window/accessible_app.h"

#include <atspi/atspi.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

struct Unref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using Ref = std::unique_ptr<AtspiAccessible, Unref>;

// A g_free'd text as a string (empty for none); the error is dropped.
std::string Take(gchar* text, GError* error) {
  if (error != nullptr) g_error_free(error);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

std::string RoleName(AtspiAccessible* node) {
  GError* error = nullptr;
  return Take(atspi_accessible_get_role_name(node, &error), error);
}
std::string Name(AtspiAccessible* node) {
  GError* error = nullptr;
  return Take(atspi_accessible_get_name(node, &error), error);
}
// Nodes without the text interface give an empty string, so callers can ask any node. The
// interface pointer is a reference of its own and is released here.
std::string TextOf(AtspiAccessible* node) {
  AtspiText* text = atspi_accessible_get_text_iface(node);
  if (text == nullptr) return {};
  GError* error = nullptr;
  std::string out = Take(atspi_text_get_text(text, 0, -1, &error), error);
  g_object_unref(text);
  return out;
}

// Walks the tree under the node, depth first, until the visitor says stop.
bool Walk(AtspiAccessible* node, int depth, const std::function<bool(AtspiAccessible*, int)>& visit) {
  // The root has depth 0, so depths 0 to 80 are visited. A deeper branch is dropped with false,
  // which lets the walk go on with its siblings.
  if (depth > 80) return false;
  if (visit(node, depth)) return true;
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(node, &error);
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    Ref child(atspi_accessible_get_child_at_index(node, i, &error));
    if (error != nullptr) {
      g_error_free(error);
      // The pointer is passed to the next call again, and GLib expects it to be null then. One
      // unreadable child is skipped and the rest are still walked.
      error = nullptr;
      continue;
    }
    // The child's reference ends with this iteration, so a visitor that wants to keep a node must
    // take its own.
    if (child && Walk(child.get(), depth + 1, visit)) return true;
  }
  return false;
}

// The applications of the process on the desktop.
std::vector<Ref> AppsOf(pid_t pid) {
  static std::once_flag init;
  std::call_once(init, [] { atspi_init(); });
  std::vector<Ref> apps;
  Ref desktop(atspi_get_desktop(0));
  if (!desktop) return apps;
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(desktop.get(), &error);
  if (error != nullptr) {
    g_error_free(error);
    return apps;
  }
  for (int i = 0; i < count; ++i) {
    Ref app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
    if (error != nullptr) {
      g_error_free(error);
      error = nullptr;
      continue;
    }
    if (!app) continue;
    const guint app_pid = atspi_accessible_get_process_id(app.get(), &error);
    if (error != nullptr) {
      g_error_free(error);
      error = nullptr;
      continue;
    }
    // No early exit: one process may have several applications on the desktop.
    if (static_cast<pid_t>(app_pid) == pid) apps.push_back(std::move(app));
  }
  return apps;
}

// The first node the predicate accepts, polled until the limit.
Ref Find(pid_t pid, const std::function<bool(AtspiAccessible*)>& accept, std::chrono::milliseconds limit) {
  // The deadline is tested only after a full pass, so even a limit of 0 looks once, and a slow
  // pass can overrun it.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const Ref& app : AppsOf(pid)) {
      Ref found;
      Walk(app.get(), 0, [&](AtspiAccessible* node, int) {
        if (!accept(node)) return false;
        // Walk releases its reference while unwinding; this extra one keeps the node alive for the
        // caller.
        found.reset(static_cast<AtspiAccessible*>(g_object_ref(node)));
        return true;
      });
      if (found) return found;
    }
    if (std::chrono::steady_clock::now() >= end) return nullptr;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

AccessibleApp::AccessibleApp(pid_t pid) : pid_(pid) {}

bool AccessibleApp::Press(std::string_view role, std::string_view name, std::chrono::milliseconds limit) {
  const Ref control = Find(
      pid_,
      [&](AtspiAccessible* node) {
        // The name is asked for only when the role matches, which saves a call for most nodes.
        if (RoleName(node) != role || Name(node) != name) return false;
        AtspiStateSet* states = atspi_accessible_get_state_set(node);
        // A matching control that is disabled or hidden is refused, so Find keeps polling until it
        // becomes usable. Without a state set, the node counts as usable.
        const bool usable = states == nullptr || (atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE) &&
                                                  atspi_state_set_contains(states, ATSPI_STATE_SHOWING));
        if (states != nullptr) g_object_unref(states);
        return usable;
      },
      limit);
  if (!control) return false;
  AtspiAction* action = atspi_accessible_get_action_iface(control.get());
  if (action == nullptr) return false;
  GError* error = nullptr;
  // Tried once: a failed action returns false even if time is left.
  const gboolean done = atspi_action_do_action(action, 0, &error);
  g_object_unref(action);
  if (error != nullptr) g_error_free(error);
  return done;
}

bool AccessibleApp::Type(std::string_view name, const std::string& text, std::chrono::milliseconds limit) {
  // Both plain and password fields match, by exact name; unlike in Press, their state is not
  // checked.
  const Ref entry = Find(
      pid_,
      [&](AtspiAccessible* node) {
        const std::string role = RoleName(node);
        return (role == "entry" || role == "password text") && Name(node) == name;
      },
      limit);
  if (!entry) return false;
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(entry.get());
  if (editable == nullptr) return false;
  GError* error = nullptr;
  // Replaces the whole contents instead of adding to them.
  const gboolean done = atspi_editable_text_set_text_contents(editable, text.c_str(), &error);
  g_object_unref(editable);
  if (error != nullptr) g_error_free(error);
  return done;
}

bool AccessibleApp::WaitForText(std::string_view text, std::chrono::milliseconds limit) {
  return static_cast<bool>(Find(
      pid_,
      [&](AtspiAccessible* node) {
        // A substring is enough, in either the name or the text.
        return Name(node).find(text) != std::string::npos || TextOf(node).find(text) != std::string::npos;
      },
      limit));
}

std::string AccessibleApp::Dump() {
  std::string out;
  for (const Ref& app : AppsOf(pid_)) {
    Walk(app.get(), 0, [&](AtspiAccessible* node, int depth) {
      out += std::string(static_cast<std::size_t>(depth), ' ') + RoleName(node) + " '" + Name(node) + "'";
      if (const std::string text = TextOf(node); !text.empty()) out += " text '" + text + "'";
      out += '\n';
      // Never stops the walk, so every reachable node gets its line, indented one space per level.
      return false;
    });
  }
  return out;
}

}  // namespace quelo::testing
