#pragma once
// DesktopApplication: the program's application object on the desktop:
// one running instance per user and data folder (a second launch asks the
// first to show its window and ends), the main loop, and the window's
// focus and minimising mapped to the application becoming active or going
// to the background.
//
// The desktop implementation is GTK (platform/gtk/); the host's lifecycle
// logic is tested with fakes.
//
// Thread-safety: Quit and Loop().Post from any thread; everything else on
// the main thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/app_window.h"

namespace quelo {

struct DesktopApplicationHandlers {
  // The main loop runs in the first instance: build the window.
  std::function<void()> startup;
  // Another launch asked this instance to show itself.
  std::function<void()> reactivated;
  // The window got the focus / lost it or was minimised.
  std::function<void()> activated;
  std::function<void()> background;
  // The user closed the window; the loop ends after this.
  std::function<void()> closing;
};

class DesktopApplication {
 public:
  virtual ~DesktopApplication() = default;
  // Claims the instance. False when another instance holds it: that one
  // has been asked to show its window, and this one should end.
  virtual bool RegisterOrForward() = 0;
  // Runs the main loop until Quit or the window closes; gives the exit
  // status.
  virtual int Run(DesktopApplicationHandlers handlers) = 0;
  virtual void Quit() = 0;
  virtual MainLoop& Loop() = 0;
  // The one window (made on the first call, inside `startup`).
  virtual AppWindow& Window() = 0;
};

}  // namespace quelo
