#pragma once
// Starting programs from host tests: a child process with its output
// discarded and chosen environment entries, and the path of the program
// of the same build.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quelo::testing {

// Starts the program with its output discarded, in this process's
// environment with the NAME=value entries given replacing those of the same
// name (a bare NAME removes it). Gives the process id, or -1 when it cannot
// start.
inline pid_t Spawn(std::vector<std::string> args, const std::vector<std::string>& env_overrides = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& o : env_overrides) {
    if (o.find('=') != std::string::npos) env_text.push_back(o);
  }
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const bool replaced = std::any_of(env_overrides.begin(), env_overrides.end(), [&](const std::string& o) {
      const std::size_t end = o.find('=');
      return entry.starts_with((end == std::string::npos ? o : o.substr(0, end)) + "=");
    });
    if (!replaced) env_text.emplace_back(entry);
  }
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The program of the same build: <build>/host/quelo beside <build>/tests/host/.
inline std::string ProgramPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../host/quelo").lexically_normal().string();
}

}  // namespace quelo::testing
