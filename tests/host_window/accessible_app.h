#pragma once
// AccessibleApp: drives a running program's window the way a screen reader
// does, over the accessibility bus (AT-SPI): finds the controls of the
// program's process by role and name (the page inside its web view too),
// presses them, types into fields and reads the texts shown. Needs a
// session bus (dbus-run-session), which starts the accessibility bus.
//
// Thread-safety: one thread uses an object.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace quelo::testing {

class AccessibleApp {
 public:
  // The program of that process; its accessible tree is looked up at each
  // call (it comes once the window shows).
  explicit AccessibleApp(pid_t pid);

  // Waits until a control of the role (AT-SPI role name: "push button",
  // "toggle button", "entry", "link") named `name` is there, then does its
  // first action (press, click, jump). False when none came in time.
  bool Press(std::string_view role, std::string_view name,
             std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the entry named `name` (its label) and sets its text.
  bool Type(std::string_view name, const std::string& text,
            std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until some name or text shown contains `text`.
  bool WaitForText(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every role, name and text of the tree, one a line, for failure messages.
  std::string Dump();

 private:
  pid_t pid_;
};

}  // namespace quelo::testing
