// The memory peak of one sync pass against the largest record it carries,
// with the real programs as children: quelo-devserver, a quelo program A
// that holds one large note and sends it, and a quelo program B on an
// empty folder of the same account that receives it. Each process's peak
// resident size (VmHWM, reset through /proc/<pid>/clear_refs just before
// the sign-in that starts the pass) is set against its resident size at
// that moment; the rise is reported in MiB and as a multiple of the
// note's size.
//
//   build/bench/sync_memory/sync_memory_bench [MiB ...]     (default: 60; at most 94)
//   QUELO_BENCH_PROGRAM=... QUELO_BENCH_DEVSERVER=...  (other builds of the
//   two programs, e.g. an older one, to compare)
//
// The note goes into A's database while A is stopped, as a text capture
// stores it (already indexed, so no indexing runs beside the pass). Sign-in
// starts the sync (after the session change's delay); the pass is over when
// the status shows a sync with the note pushed (A) or pulled (B) and
// nothing running. Prints one JSON object per size on its last lines.
//
//   build/bench/sync_memory/sync_memory_bench --while-editing GAP_MS [MiB]
//
// The same note with automatic sync on, while the user captures a short
// note through the API every GAP_MS (each capture asks for a sync 2.5 s
// later): the seconds until A's first sync operation completes (and so
// the large note is on the server), at most 60 s.

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_texts.h"
#include "bench/support/bench_support.h"
#include "capture/capture_service.h"
#include "store/local_database.h"
#include "util/json.h"

namespace quelo {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kEmail = "memory@example.com";
constexpr const char* kPassword = "bench-password-1";
constexpr double kMiB = 1024.0 * 1024.0;

double Seconds(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::string ProgramPath() {
  const char* path = std::getenv("QUELO_BENCH_PROGRAM");
  return path && *path ? path : QUELO_PROGRAM;
}

std::string DevserverPath() {
  const char* path = std::getenv("QUELO_BENCH_DEVSERVER");
  return path && *path ? path : QUELO_DEVSERVER_PROGRAM;
}

// The quelo program on a data folder, with its port and access token.
struct Program {
  explicit Program(const std::string& folder) : child({ProgramPath(), "--data-dir", folder, "--no-browser"}) {
    const std::string line = child.WaitForLine("http://127.0.0.1:");
    port = std::atoi(line.c_str() + line.find("127.0.0.1:") + 10);
    token = line.substr(line.find("token=") + 6);
  }
  // A short text note captured as the page sends it.
  bench::HttpAnswer Capture(const std::string& text) const {
    static constexpr const char* kBoundary = "----QueloBenchBoundary7MA4YWxkTrZu0gW";
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string body = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n" + text + "\r\n--" +
                             kBoundary + "--\r\n";
    return bench::SendOnce(
        port, fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n{}: {}\r\nOrigin: http://{}\r\nReferer: http://{}/\r\n"
                          "Connection: close\r\nContent-Type: multipart/form-data; boundary={}\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          api::kUploadPath, host, api::kTokenHeader, token, host, host, kBoundary, body.size(), body));
  }
  bench::HttpAnswer Call(std::string_view method, std::string_view path, const json::Json& body = nullptr) const {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::string head = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\n{}: {}\r\nOrigin: http://{}\r\nReferer: http://{}/\r\nAccept: "
        "application/json\r\nConnection: close\r\n",
        method, path, host, api::kTokenHeader, token, host, host);
    if (body.is_null()) return bench::SendOnce(port, head + "\r\n");
    const std::string text = json::Compact(body);
    return bench::SendOnce(port, head + "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(text.size()) + "\r\n\r\n" + text);
  }
  bench::Child child;
  int port = 0;
  std::string token;
};

void Require(const bench::HttpAnswer& answer, int status, std::string_view what) {
  if (answer.status == status) return;
  fmt::print(stderr, "{}: {} {}\n", what, answer.status, answer.body);
  std::abort();
}

// A field of /proc/<pid>/status in bytes (the kB figures).
int64_t ProcStatusBytes(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0 && line.size() > field.size() && line[field.size()] == ':') {
      return std::atoll(line.c_str() + field.size() + 1) * 1024;
    }
  }
  return -1;
}

// The peak of a process from now on, against its size now.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid) : pid_(pid) {
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";  // resets VmHWM to VmRSS
    start_ = ProcStatusBytes(pid, "VmRSS");
  }
  // The rise of the peak over the size at the start, in bytes.
  int64_t Rise() const { return ProcStatusBytes(pid_, "VmHWM") - start_; }
  int64_t Start() const { return start_; }

 private:
  pid_t pid_;
  int64_t start_;
};

// Polls the sync status until a sync has ended (with `counter` at least 1
// when one is named).
json::Json WaitForSync(const Program& program, const std::string& counter) {
  const auto limit = SteadyClock::now() + std::chrono::minutes(5);
  for (;;) {
    const auto answer = program.Call("GET", api::kSyncStatusPath);
    const json::Json status = json::ParseOrDiscarded(answer.body);
    if (answer.status == 200 && status.is_object() && !status.value("syncing", true) &&
        (counter.empty() || status.value(counter, 0) >= 1) && !status["lastSyncAt"].is_null()) {
      return status;
    }
    if (status.is_object() && status["lastError"].is_string()) {
      fmt::print(stderr, "sync failed: {}\n", status["lastError"].get<std::string>());
      std::abort();
    }
    if (SteadyClock::now() > limit) {
      fmt::print(stderr, "no sync within 5 minutes: {}\n", answer.body);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A note of the size: sentences, like a long text pasted in.
std::string NoteText(std::size_t bytes) {
  const std::string sentence = "A line of a long pasted note about the garden budget and the roof repairs. ";
  std::string text;
  text.reserve(bytes);
  while (text.size() + sentence.size() <= bytes) text += sentence;
  text.append(bytes - text.size(), '.');
  return text;
}

struct Figures {
  double rise_mib = 0;
  double ratio = 0;
};

Figures Report(std::string_view who, const PeakWatch& watch, std::size_t record) {
  Figures f;
  f.rise_mib = static_cast<double>(watch.Rise()) / kMiB;
  f.ratio = static_cast<double>(watch.Rise()) / static_cast<double>(record);
  fmt::print(stderr, "  {:<28} at start {:7.1f} MiB, peak +{:7.1f} MiB = {:.2f}x the note\n", who,
             static_cast<double>(watch.Start()) / kMiB, f.rise_mib, f.ratio);
  return f;
}

int RunSize(int mib, int edit_gap_ms) {
  const std::size_t note_bytes = static_cast<std::size_t>(mib) << 20;
  bench::BenchDirectory work("quelo-sync-memory-bench");
  const std::string folder_a = work.path() + "/a";
  const std::string folder_b = work.path() + "/b";
  bench::Child devserver({DevserverPath(), "--dir", work.path() + "/devserver", "--port", "0"});
  const std::string listening = devserver.WaitForLine("listening on ");
  const std::string server_url = listening.substr(listening.find("http://"));
  for (const std::string& folder : {folder_a, folder_b}) {
    std::filesystem::create_directories(folder);
    const json::Json settings = {{"ServerUrl", server_url},   {"UseHostedService", false},
                                 {"ApiKey", ""},              {"AutoSync", edit_gap_ms > 0},
                                 {"RemindersEnabled", false}, {"ImportFlag", false},
                                 {"PeriodicAnalysisEnabled", false}};
    std::ofstream(folder + "/settings.json") << settings.dump(2);
  }

  // The account, registered on A's empty folder.
  std::string owner;
  {
    Program a(folder_a);
    Require(a.Call("POST", "/api/account/request-code", {{"email", kEmail}}), 200, "request-code");
    const std::string line = devserver.WaitForLine(std::string("Verification code for ") + kEmail);
    const std::string code = line.substr(line.rfind(' ') + 1);
    const auto registered = a.Call("POST", "/api/account/register",
                                   {{"email", kEmail}, {"userName", "Memory"}, {"password", kPassword}, {"code", code}});
    Require(registered, 200, "register");
    owner = json::ParseOrDiscarded(registered.body)["state"]["userId"].get<std::string>();
    WaitForSync(a, "");
  }

  // The note, written while A is stopped.
  {
    LocalDatabase::Initialize(folder_a);
    sql::Database db = LocalDatabase::OpenConnection();
    sql::Statement insert = db.Prepare(bench::kInsertItemSql);
    MemoryItem item;
    item.Id = "large-note";
    item.Title = "A large note";
    item.Content = NoteText(note_bytes);
    item.Status = std::string(CaptureService::ImportedStatus);
    item.IndexStatus = std::string(CaptureService::IndexStatusOk);
    item.OwnerId = owner;
    item.CreatedAt = item.UpdatedAt = LocalDatabase::UtcNow();
    MemoryItemRepository::BindItemParameters(insert, item);
    insert.Run();
  }
  LocalDatabase::CloseIdleConnections();

  if (edit_gap_ms > 0) {
    // The note goes with the sync the sign-in starts; captures follow.
    Program a(folder_a);
    Require(a.Call("POST", "/api/account/sign-in", {{"login", kEmail}, {"password", kPassword}}), 200, "sign-in A");
    const auto start = SteadyClock::now();
    auto next_edit = start;
    int edits = 0;
    double seconds = -1;
    while (Seconds(start) < 60) {
      if (SteadyClock::now() >= next_edit) {
        Require(a.Capture(fmt::format("Short note {} while the large one syncs.", edits++)), 202, "capture");
        next_edit += std::chrono::milliseconds(edit_gap_ms);
      }
      const json::Json status = json::ParseOrDiscarded(a.Call("GET", api::kSyncStatusPath).body);
      if (status.is_object() && !status["lastSyncAt"].is_null()) {
        seconds = Seconds(start);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fmt::print(stderr, "{} MiB note, a capture every {} ms: first sync done after {}\n", mib, edit_gap_ms,
               seconds < 0 ? std::string("more than 60 s") : fmt::format("{:.1f} s ({} captures)", seconds, edits));
    fmt::print("{}\n", json::Compact(json::Json{{"note_mib", mib},
                                                 {"edit_gap_ms", edit_gap_ms},
                                                 {"first_sync_seconds", seconds},
                                                 {"captures", edits}}));
    return 0;
  }

  fmt::print(stderr, "{} MiB note\n", mib);
  Figures send, server_receive, receive, server_send;
  {
    Program a(folder_a);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up's own work settles
    PeakWatch a_watch(a.child.pid());
    PeakWatch server_watch(devserver.pid());
    Require(a.Call("POST", "/api/account/sign-in", {{"login", kEmail}, {"password", kPassword}}), 200, "sign-in A");
    WaitForSync(a, "lastPushed");
    send = Report("A sending", a_watch, note_bytes);
    server_receive = Report("dev server receiving", server_watch, note_bytes);
  }
  {
    Program b(folder_b);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    PeakWatch b_watch(b.child.pid());
    PeakWatch server_watch(devserver.pid());
    Require(b.Call("POST", "/api/account/sign-in", {{"login", kEmail}, {"password", kPassword}}), 200, "sign-in B");
    WaitForSync(b, "lastPulled");
    receive = Report("B receiving", b_watch, note_bytes);
    server_send = Report("dev server answering", server_watch, note_bytes);
  }
  fmt::print("{}\n", json::Compact(json::Json{{"note_mib", mib},
                                               {"sender_rise_mib", send.rise_mib},
                                               {"sender_ratio", send.ratio},
                                               {"receiver_rise_mib", receive.rise_mib},
                                               {"receiver_ratio", receive.ratio},
                                               {"server_receiving_rise_mib", server_receive.rise_mib},
                                               {"server_receiving_ratio", server_receive.ratio},
                                               {"server_answering_rise_mib", server_send.rise_mib},
                                               {"server_answering_ratio", server_send.ratio}}));
  return 0;
}

}  // namespace
}  // namespace quelo

int main(int argc, char** argv) {
  std::vector<int> sizes;
  int edit_gap_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--while-editing" && i + 1 < argc) {
      edit_gap_ms = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes.push_back(60);
  for (const int mib : sizes) {
    // A record over 95 MiB of JSON never goes (it is left out with a log
    // line), so no pass would carry it.
    if (mib <= 0 || mib > 94) {
      fmt::print(stderr, "sizes are whole MiB from 1 to 94\n");
      return 2;
    }
    quelo::RunSize(mib, edit_gap_ms);
  }
  return 0;
}
