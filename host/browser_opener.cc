#include "host/browser_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

#include "util/unique_fd.h"

extern char** environ;

namespace quelo {
namespace {

// The address as HTML attribute text.
std::string EscapeAttribute(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string BaseFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') return runtime;
  std::error_code ignored;
  const std::string temp = std::filesystem::temp_directory_path(ignored).string();
  return temp.empty() ? std::string("/tmp") : temp;
}

}  // namespace

RedirectPage::RedirectPage(const std::string& url) {
  std::string pattern = BaseFolder() + "/quelo-open-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create the redirect folder");
  }
  directory_ = pattern;
  path_ = directory_ + "/open.html";
  const std::string attribute = EscapeAttribute(url);
  const std::string page = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>Quelo</title></head>\n"
      "<body><p><a href=\"{0}\">Open Quelo</a></p></body></html>\n",
      attribute);
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  std::string_view rest = page;
  int error = fd ? 0 : errno;
  while (fd && !rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error != 0) {
    fd.Reset();
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write the redirect page");
  }
}

RedirectPage::~RedirectPage() {
  ::unlink(path_.c_str());
  ::rmdir(directory_.c_str());
}

bool HasDesktop() { return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr; }

void OpenInBrowser(const std::string& address) {
  if (!HasDesktop()) return;
  pid_t child = 0;
  char program[] = "xdg-open";
  std::string argument = address;
  char* argv[] = {program, argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&child, program, &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace quelo
