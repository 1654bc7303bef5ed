// quelo: the Linux program. Starts the services, serves the web
// application on loopback, prints the page address with its access token
// and opens it in a browser through a private redirect page, then runs until SIGINT or SIGTERM.

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_lifecycle.h"
#include "host/browser_opener.h"
#include "util/stop_signals.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: quelo [--data-dir DIR] [--no-browser] [--help] [--version]\n"
    "\n"
    "Starts Quelo and serves its web application on 127.0.0.1.\n"
    "\n"
    "  --data-dir DIR   keep the data in DIR (default: $XDG_DATA_HOME/quelo,\n"
    "                   else ~/.local/share/quelo)\n"
    "  --no-browser     only print the page address; do not open a browser\n"
    "  --help           show this text\n"
    "  --version        show the version\n";

}  // namespace

int main(int argc, char** argv) {
  quelo::StartupOptions options;
  bool open_browser = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "quelo " << QUELO_VERSION << "\n";
      return 0;
    }
    if (arg == "--no-browser") {
      open_browser = false;
    } else if (arg == "--data-dir" && i + 1 < argc) {
      options.data_directory = argv[++i];
    } else if (arg.starts_with("--data-dir=")) {
      options.data_directory = std::string(arg.substr(std::strlen("--data-dir=")));
    } else {
      std::cerr << "quelo: unknown option " << arg << "\n\n" << kUsage;
      return 2;
    }
  }

  // Request bodies of up to 16 MiB come and go; blocks of 1 MiB and more
  // are mapped and unmapped on their own, so a burst's memory goes back to
  // the system instead of staying in the heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Room for the loopback server's connections (its bound is 2,048).
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // Before any thread starts: every thread inherits the blocked signals.
  const quelo::StopSignals stop_signals;
  signal(SIGPIPE, SIG_IGN);

  quelo::AppLifecycle::Initialize(options);
  if (!quelo::AppLifecycle::IsReady()) {
    std::cerr << "quelo: start-up failed: " << quelo::AppLifecycle::StartupError() << "\n";
    quelo::AppLifecycle::Shutdown();
    return 1;
  }
  const std::string url = quelo::AppLifecycle::StartUrl();
  std::cout << "Quelo is running. Open this address in your browser:\n" << url << std::endl;
  // The browser gets a private redirect page, not the address: a command
  // line is readable by every local user.
  std::optional<quelo::RedirectPage> redirect;
  if (open_browser && quelo::HasDesktop()) {
    try {
      redirect.emplace(url);
      quelo::OpenInBrowser(redirect->FileUrl());
    } catch (const std::exception& failure) {
      std::cerr << "quelo: cannot open a browser: " << failure.what() << "\n";
    }
  }

  stop_signals.Wait();
  std::cout << "Stopping." << std::endl;
  quelo::AppLifecycle::OnBackground();
  quelo::AppLifecycle::Shutdown();
  return 0;
}
