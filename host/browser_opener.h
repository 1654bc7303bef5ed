#pragma once
// Opens the start page in the desktop's browser without putting its
// address on a command line, where every local user could read the access
// token in /proc: the address goes into a small redirect page (mode 0600,
// in a new private folder, 0700), and only that page's file:// address is
// passed to the opener.

#include <string>

namespace quelo {

// The redirect page for one address. The destructor removes the page and
// its folder.
class RedirectPage {
 public:
  // Writes the page into a new folder under the user's runtime directory
  // ($XDG_RUNTIME_DIR), else the temporary directory. Throws
  // std::system_error when it cannot.
  explicit RedirectPage(const std::string& url);
  ~RedirectPage();
  RedirectPage(const RedirectPage&) = delete;
  RedirectPage& operator=(const RedirectPage&) = delete;

  const std::string& path() const { return path_; }
  // "file://" and the page's path.
  std::string FileUrl() const { return "file://" + path_; }

 private:
  std::string directory_;
  std::string path_;
};

// A display (X11 or Wayland) is there to open a browser on.
bool HasDesktop();

// The desktop's opener (xdg-open, found on PATH) started with the address;
// nothing is started without a display. The start never waits for the
// opener (a slow one must not hold up the stop signals); the destructor
// reaps it when it has ended and otherwise leaves it to finish on its own.
// Never throws.
class BrowserLaunch {
 public:
  explicit BrowserLaunch(const std::string& address);
  ~BrowserLaunch();
  BrowserLaunch(const BrowserLaunch&) = delete;
  BrowserLaunch& operator=(const BrowserLaunch&) = delete;

  bool Started() const { return child_ > 0; }

 private:
  int child_ = -1;
};

}  // namespace quelo
