#pragma once
// The processes a test started, read from /proc: each one's name, parent
// and the signal state it runs with (blocked and ignored signals of its
// main thread), and the descendants of a process.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/files.h"

namespace quelo::testing {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
  char state = '?';
  uint64_t blocked = 0;  // SigBlk
  uint64_t ignored = 0;  // SigIgn

  static bool Has(uint64_t mask, int signal_number) { return (mask >> (signal_number - 1)) & 1; }
  // SIGINT or SIGTERM blocked or ignored: only SIGKILL would stop it.
  bool DeafToStops() const {
    return Has(blocked, SIGINT) || Has(blocked, SIGTERM) || Has(ignored, SIGINT) || Has(ignored, SIGTERM);
  }
  std::string Describe() const {
    std::ostringstream out;
    out << name << " (" << pid << ", state " << state << ", SigBlk " << std::hex << blocked << ", SigIgn " << ignored
        << ")";
    return out.str();
  }
};

// Parses the text of /proc/<pid>/status.
inline ProcessInfo ParseProcessStatus(pid_t pid, const std::string& status) {
  ProcessInfo info;
  info.pid = pid;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (key == "Name") info.name = value;
    if (key == "State" && !value.empty()) info.state = value[0];
    if (key == "PPid") info.parent = static_cast<pid_t>(std::stol(value));
    if (key == "SigBlk") info.blocked = std::stoull(value, nullptr, 16);
    if (key == "SigIgn") info.ignored = std::stoull(value, nullptr, 16);
  }
  return info;
}

inline std::optional<ProcessInfo> ReadProcess(pid_t pid) {
  const auto status = files::Read("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  return ParseProcessStatus(pid, *status);
}

inline std::vector<ProcessInfo> AllProcesses() {
  std::vector<ProcessInfo> all;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto info = ReadProcess(static_cast<pid_t>(std::stol(name)))) all.push_back(std::move(*info));
  }
  return all;
}

// Every process below `root` (children, their children, ...), zombies too.
inline std::vector<ProcessInfo> DescendantsOf(pid_t root) {
  const std::vector<ProcessInfo> all = AllProcesses();
  std::vector<ProcessInfo> found;
  std::vector<pid_t> parents{root};
  for (std::size_t next = 0; next < parents.size(); ++next) {
    for (const auto& process : all) {
      if (process.parent == parents[next] && process.pid != root) {
        found.push_back(process);
        parents.push_back(process.pid);
      }
    }
  }
  return found;
}

}  // namespace quelo::testing
