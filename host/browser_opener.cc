/*
 * Writes an HTML page that redirects to an address, and starts the desktop's opener on an address
 * without waiting for it. The two classes are independent: a caller passes the page's file URL to
 * the launch. The RedirectPage has to outlive the browser's read of it, because its destructor
 * deletes the file.
 */
#include "host/browser_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "util/files.h"
#include "util/markup.h"

extern char** environ;

namespace quelo {

RedirectPage::RedirectPage(const std::string& url) {
  directory_ = files::CreatePrivateDirectory(files::RuntimeDirectory(), "quelo-open-");
  path_ = directory_ + "/open.html";
  const std::string attribute = markup::HtmlAttribute(url);
  const std::string page = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>Quelo</title></head>\n"
      "<body><p><a href=\"{0}\">Open Quelo</a></p></body></html>\n",
      attribute);
  // A destructor does not run for a constructor that throws, so the new folder is removed here
  // before the error goes on.
  try {
    files::WriteNew(path_, page, 0600);
  } catch (...) {
    ::rmdir(directory_.c_str());
    throw;
  }
}

RedirectPage::~RedirectPage() {
  ::unlink(path_.c_str());
  ::rmdir(directory_.c_str());
}

bool HasDesktop() { return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr; }

BrowserLaunch::BrowserLaunch(const std::string& address) {
  if (!HasDesktop()) return;
  pid_t child = 0;
  char program[] = "xdg-open";
  std::string argument = address;
  char* argv[] = {program, argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawnp returns an error number instead of setting errno; on failure child_ stays -1 and
  // Started() is false.
  if (posix_spawnp(&child, program, &actions, nullptr, argv, environ) == 0) child_ = child;
  posix_spawn_file_actions_destroy(&actions);
}

BrowserLaunch::~BrowserLaunch() {
  if (child_ <= 0) return;
  int status = 0;
  // With WNOHANG a still running opener yields 0 and ends the loop at once; only an interrupted
  // call is repeated.
  while (::waitpid(child_, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace quelo
