// quelo: the Linux program. Starts the services, serves the web
// application on loopback and shows it in its own window; without a window
// (--no-window, or no display) it prints the page address with its access
// token and opens it in a browser through a private redirect page. It runs
// until the window closes, or SIGINT or SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "host/app_lifecycle.h"
#include "host/browser_opener.h"
#include "host/data_folder_lock.h"
#include "host/desktop_host.h"
#include "host/host_texts.h"
#include "platform/gtk/gtk_desktop_application.h"

#include <glib-unix.h>
#include "util/allocator.h"
#include "util/stop_signals.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: quelo [--data-dir DIR] [--no-window] [--no-browser] [--help] [--version]\n"
    "\n"
    "Starts Quelo and shows it in its own window (its web application is\n"
    "served on 127.0.0.1).\n"
    "\n"
    "  --data-dir DIR   keep the data in DIR (default: $XDG_DATA_HOME/quelo,\n"
    "                   else ~/.local/share/quelo)\n"
    "  --no-window      no window: print the page address and open it in a browser\n"
    "  --no-browser     no window and no browser: only print the page address\n"
    "  --help           show this text\n"
    "  --version        show the version\n";

constexpr std::string_view kApplicationId = "org.quelo.Quelo";

// Without a session bus the desktop libraries start one of their own
// (GLib and libdbus run `dbus-launch --autolaunch` when there is a
// display), and that bus starts the accessibility bus: daemons that
// outlive the program. When no session bus is named and the user's bus
// socket is absent, the session bus is named by an address no library can
// use, so they find it missing instead of launching one, and the toolkit's
// accessibility bridge stays off. A session bus that exists is used as it
// is (a second launch hands over to the first window through it). Runs
// before any thread starts: the environment is not thread-safe.
void KeepFromLaunchingASessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    struct stat bus {};
    if (::stat((std::string(runtime) + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode)) return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

// A stop that comes while start-up runs ends the process at once: every
// write of start-up survives being cut anywhere (as by a kill), and
// nothing has been acknowledged to anyone yet, so there is nothing to save
// and nothing to wait for.
[[noreturn]] void StopDuringStartup() {
  static constexpr char kLine[] = "Stopped during start-up.\n";
  (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  std::_Exit(0);
}

// Watches the stop request while start-up runs on this thread (see
// StopDuringStartup); a request that comes after it stays for Wait.
class StartupStopWatch {
 public:
  explicit StartupStopWatch(const quelo::StopSignals& signals) : signals_(signals) {
    if (::pipe2(done_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] {
      pollfd fds[2] = {{signals_.Fd(), POLLIN, 0}, {done_[0], POLLIN, 0}};
      while (true) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) StopDuringStartup();
      }
    });
  }
  ~StartupStopWatch() {
    if (thread_.joinable()) {
      (void)!::write(done_[1], "x", 1);
      thread_.join();
    }
    for (const int fd : done_) {
      if (fd >= 0) ::close(fd);
    }
  }
  StartupStopWatch(const StartupStopWatch&) = delete;
  StartupStopWatch& operator=(const StartupStopWatch&) = delete;

 private:
  const quelo::StopSignals& signals_;
  int done_[2] = {-1, -1};
  std::thread thread_;
};

// Serves until SIGINT or SIGTERM; the page is opened in a browser when
// asked and there is a display.
int ServeWithoutWindow(const quelo::StartupOptions& options, const quelo::StopSignals& stop_signals,
                       bool open_browser) {
  {
    const StartupStopWatch watch(stop_signals);
    quelo::AppLifecycle::Initialize(options);
  }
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
  std::optional<quelo::BrowserLaunch> browser;  // reaped before the page goes
  if (open_browser && quelo::HasDesktop()) {
    try {
      redirect.emplace(url);
      browser.emplace(redirect->FileUrl());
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

// How long a start waits for the data folder of a program that is ending
// (its stop takes at most a few seconds).
constexpr std::chrono::milliseconds kLockWait{4000};

int AlreadyRunning(const std::string& data_directory) {
  std::cerr << "quelo: " << quelo::host_texts::AlreadyRunning << data_directory << "\n";
  return 1;
}

// What the main loop's watch of the stop request needs.
struct StopWatch {
  const quelo::StopSignals& signals;
  quelo::DesktopHost& host;
};

int RunWindow(const quelo::StartupOptions& options, const quelo::StopSignals& stop_signals,
              std::optional<quelo::DataFolderLock> lock) {
  const std::string& data_directory = options.data_directory;
  quelo::GtkAppWindowOptions window_options;
  window_options.title = std::string(quelo::host_texts::WindowTitle);
  quelo::GtkDesktopApplication app(quelo::GtkDesktopApplication::InstanceId(kApplicationId, data_directory),
                                   window_options);
  quelo::DesktopHostOptions host_options;
  host_options.startup = options;
  quelo::DesktopHost host(app, host_options);
  if (!host.Claim()) {
    std::cout << "Quelo is already running with this data folder; its window was brought to the front."
              << std::endl;
    return 0;
  }
  // No running window took the start over: the folder must be free.
  if (!lock) lock = quelo::DataFolderLock::TryAcquire(data_directory, kLockWait);
  if (!lock) return AlreadyRunning(data_directory);
  // SIGINT and SIGTERM close the window: the main loop watches the stop
  // request (also one that came before it ran).
  const auto quit = +[](gint, GIOCondition, gpointer data) -> gboolean {
    auto* stop = static_cast<StopWatch*>(data);
    if (!stop->signals.TakeRequest()) return G_SOURCE_CONTINUE;
    // Start-up still running on its thread: nothing to close yet.
    if (!quelo::AppLifecycle::IsReady() && quelo::AppLifecycle::StartupError().empty()) StopDuringStartup();
    stop->host.Quit();
    return G_SOURCE_CONTINUE;
  };
  StopWatch stop{stop_signals, host};
  const guint stop_source = g_unix_fd_add(stop_signals.Fd(), G_IO_IN, quit, &stop);
  const int status = host.Run();
  g_source_remove(stop_source);
  if (status != 0 && !quelo::AppLifecycle::StartupError().empty()) {
    std::cerr << "quelo: start-up failed: " << quelo::AppLifecycle::StartupError() << "\n";
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  quelo::StartupOptions options;
  bool window = true;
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
    if (arg == "--no-window") {
      window = false;
    } else if (arg == "--no-browser") {
      window = false;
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

  // First: a stop from here on is this program's to answer (see
  // StopDuringStartup), never the signal's default end. Before any thread
  // starts.
  const quelo::StopSignals stop_signals;
  signal(SIGPIPE, SIG_IGN);

  KeepFromLaunchingASessionBus();

  // Few malloc arenas for the server's threads; request bodies of up to
  // 16 MiB mapped on their own, so a burst's memory goes back to the
  // system instead of staying in the heap.
  quelo::ConfigureAllocator();

  // Room for the loopback server's connections (its bound is 2,048).
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // One program per data folder: the lock is taken before anything in the
  // folder is opened and held until the process ends. A window start that
  // finds it taken first offers itself to the running window.
  if (options.data_directory.empty()) options.data_directory = quelo::AppLifecycle::DefaultDataDirectory();
  std::optional<quelo::DataFolderLock> lock;
  try {
    // Any spelling of the folder ("data", "./data/", an absolute path, a
    // link) names the same program.
    options.data_directory = quelo::DataFolderLock::CanonicalFolder(options.data_directory);
    lock = quelo::DataFolderLock::TryAcquire(options.data_directory, window ? std::chrono::milliseconds(0) : kLockWait);
  } catch (const std::exception& failure) {
    std::cerr << "quelo: the data folder cannot be used: " << failure.what() << "\n";
    return 1;
  }
  // A stop that came while the folder was awaited ends the start here.
  if (stop_signals.TakeRequest()) StopDuringStartup();
  if (!lock && !window) return AlreadyRunning(options.data_directory);

  if (window && !quelo::HasDesktop()) {
    std::cerr << "quelo: no display; running without a window.\n";
    window = false;
    open_browser = false;
  }
  if (window && !gtk_init_check(&argc, &argv)) {
    std::cerr << "quelo: the display cannot be opened; running without a window.\n";
    window = false;
    open_browser = false;
  }
  if (!window) {
    if (!lock) lock = quelo::DataFolderLock::TryAcquire(options.data_directory, kLockWait);
    if (!lock && stop_signals.TakeRequest()) StopDuringStartup();
    if (!lock) return AlreadyRunning(options.data_directory);
    return ServeWithoutWindow(options, stop_signals, open_browser);
  }
  return RunWindow(options, stop_signals, std::move(lock));
}
