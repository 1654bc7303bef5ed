#pragma once
// Shared pieces of the benchmark programs: a data directory of their own,
// seeded vectors with an embedder that answers from them in process (so a
// figure never includes the AI service), the statement that bulk-loads
// generated items, the generated corpus of the recall benchmarks, the
// quelo program run as a child up to its page address, a child whose
// output is read line by line, and one HTTP request on a connection of its
// own, as the page sends them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_chat_client.h"
#include "capture/capture_service.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "util/crypto.h"
#include "util/sqlite.h"
#include "vectors/vector_index_store.h"

extern char** environ;

namespace quelo::bench {

// A fresh directory under the temp folder, removed with its content by the
// destructor unless QUELO_BENCH_KEEP is set (to look at the data).
class BenchDirectory {
 public:
  explicit BenchDirectory(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~BenchDirectory() {
    std::error_code ec;
    if (!std::getenv("QUELO_BENCH_KEEP")) std::filesystem::remove_all(path_, ec);
  }
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A program started as a child on a data folder (`--data-dir FOLDER
// --no-browser`, standard error dropped) and read up to its page address.
struct ChildProgram {
  pid_t pid = 0;
  int output = -1;  // the read end of its standard output
  std::chrono::steady_clock::time_point started;
  double ready_seconds = -1;  // until the address line; -1 if it never came
};

// Starts argv[0] with argv, its standard output on a pipe (whose read end
// goes to *output) and its standard error dropped; its pid.
inline pid_t SpawnReadingOutput(std::vector<std::string> argv, int* output) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  *output = out[0];
  return pid;
}

inline ChildProgram StartUntilReady(const std::string& program, const std::string& folder) {
  ChildProgram child;
  child.started = std::chrono::steady_clock::now();
  child.pid = SpawnReadingOutput({program, "--data-dir", folder, "--no-browser"}, &child.output);
  std::string seen;
  char buffer[4096];
  while (child.ready_seconds < 0) {
    const ssize_t n = ::read(child.output, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find("http://127.0.0.1") != std::string::npos && seen.back() == '\n') {
      child.ready_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - child.started).count();
    }
  }
  return child;
}

// Stops the child with SIGTERM, reads its output to the end and waits for it.
inline void StopChild(ChildProgram& child) {
  ::kill(child.pid, SIGTERM);
  char buffer[4096];
  while (::read(child.output, buffer, sizeof buffer) > 0) {
  }
  ::close(child.output);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

// A child process whose standard output is read line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) : pid_(SpawnReadingOutput(std::move(argv), &output_)) {}
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line that contains `marker` (earlier lines are passed over);
  // aborts when the output ends first.
  std::string WaitForLine(std::string_view marker) {
    for (;;) {
      const auto end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        if (line.find(marker) != std::string::npos) return line;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) {
        fmt::print(stderr, "child ended before a line with \"{}\"\n", marker);
        std::abort();
      }
      buffered_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid() const { return pid_; }

  // SIGTERM, then its output read to the end and its exit waited for.
  void Stop() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    char buffer[4096];
    while (::read(output_, buffer, sizeof buffer) > 0) {
    }
    ::close(output_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  int output_ = -1;
  pid_t pid_ = 0;
  std::string buffered_;
};

// An HTTP answer: its status (0 when the request failed) and body.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Sends a whole HTTP/1.1 request (with "Connection: close") on a new
// connection to 127.0.0.1:port and reads the answer to its end.
inline HttpAnswer SendOnce(int port, const std::string& request) {
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string text;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 202 Accepted"
    if (text.size() > 12 && text.compare(0, 5, "HTTP/") == 0) answer.status = std::atoi(text.c_str() + 9);
    if (const auto end = text.find("\r\n\r\n"); end != std::string::npos) answer.body = text.substr(end + 4);
  }
  ::close(fd);
  return answer;
}

// The default embedding model's size.
inline constexpr std::size_t kDimensions = 1536;

// A vector of values in [-1, 1] from a xorshift sequence of the seed.
inline std::vector<float> SeededVector(uint64_t seed) {
  std::vector<float> v(kDimensions);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& f : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    f = static_cast<float>(static_cast<int64_t>(x % 20001) - 10000) / 10000.0f;
  }
  return v;
}

// Embeds each text as the seeded vector of its hash.
class DeterministicEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) out.push_back(SeededVector(std::hash<std::string>{}(t)));
    return out;
  }
};

// Inserts one row of memory_items with every column; bind it with
// MemoryItemRepository::BindItemParameters.
inline constexpr const char* kInsertItemSql =
    "INSERT INTO memory_items (id, title, content, summary, tags, keywords, time_hint, follow_up, file_name, "
    "media_path, content_type, status, content_kind, source_type, index_status, indexed_at, index_error, "
    "created_at, updated_at, source, source_ref, owner_id) VALUES (:id, :title, :content, :summary, :tags, "
    ":keywords, :time_hint, :follow_up, :file_name, :media_path, :content_type, :status, :content_kind, "
    ":source_type, :index_status, :indexed_at, :index_error, :created_at, :updated_at, :source, :source_ref, "
    ":owner_id)";

// The CPU time this thread has used, in seconds.
inline double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The CPU time every thread of the process has used so far, in seconds
// (the sum of its threads' run times; 0 when it cannot be read).
inline double ProcessCpuSeconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    unsigned long long run_ns = 0;
    if (stat >> run_ns) total += static_cast<double>(run_ns) * 1e-9;
  }
  return total;
}

// The one-minute load average, as /proc/loadavg gives it.
inline double LoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  double one = 0;
  loadavg >> one;
  return one;
}

// Inserts notes first..first+count-1 (texts from note_text) as a text
// capture stores them, into the initialised database: one connection, one
// prepared INSERT reused, one transaction per row, the store's triggers
// included. The floor of capture benchmarks; rows per second. `shape`, when
// given, makes each row as the capture measured beside it stores it (its
// analysis, its index state), so the floor writes the same bytes; it runs
// before the timing of its row. *cpu_seconds, when given, receives the
// CPU time of the inserts.
inline double InsertNoteRows(int first, int count, std::string_view owner,
                             const std::function<std::string(int)>& note_text,
                             const std::function<void(MemoryItem&)>& shape = nullptr, double* cpu_seconds = nullptr) {
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Statement insert = db.Prepare(kInsertItemSql);
  std::vector<MemoryItem> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = first; i < first + count; ++i) {
    MemoryItem item;
    item.Id = crypto::NewGuid();
    item.Title = std::string(CaptureService::NewItemTitle);
    item.Content = note_text(i);
    item.Status = std::string(CaptureService::ImportedStatus);
    item.OwnerId = std::string(owner);
    if (shape) shape(item);
    rows.push_back(std::move(item));
  }
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = ThreadCpuSeconds();
  for (MemoryItem& item : rows) {
    item.CreatedAt = item.UpdatedAt = LocalDatabase::UtcNow();
    if (item.IndexedAt) item.IndexedAt = item.CreatedAt;
    insert.Reset();
    MemoryItemRepository::BindItemParameters(insert, item);
    insert.Run();
  }
  if (cpu_seconds) *cpu_seconds = ThreadCpuSeconds() - cpu_start;
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The query the recall corpus is built around.
inline constexpr const char* kRecallQuery = "quarterly roadmap review";

// Stores `count` generated items of the owner in the initialised database
// ("item-<n>": titles, texts, summaries and a tag of words drawn from one
// list with a fixed seed, 1 % of the texts holding kRecallQuery) and
// returns their vector collection: one chunk each, the seeded vector of n.
inline VectorCollection InsertRecallCorpus(const std::string& owner, int count) {
  constexpr const char* kWords[] = {"garden", "meeting", "coffee", "invoice", "trip",   "family", "doctor",
                                    "recipe", "budget",  "launch", "draft",   "report", "gym",    "music"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> word(0, std::size(kWords) - 1);
  auto sentence = [&](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) s += (i ? " " : "") + std::string(kWords[word(rng)]);
    return s;
  };
  VectorCollection collection;
  auto db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  auto insert = db.Prepare(kInsertItemSql);
  for (int i = 0; i < count; ++i) {
    MemoryItem item;
    item.Id = "item-" + std::to_string(i);
    item.Title = sentence(4);
    item.Content = sentence(30);
    if (i % 100 == 0) item.Content += std::string(" ") + kRecallQuery;
    item.Summary = sentence(10);
    item.Tags = {kWords[word(rng)]};
    item.CreatedAt = UtcTime::FromCivil(2024, 1, 1) + std::chrono::minutes(i);
    item.UpdatedAt = item.CreatedAt;
    item.OwnerId = owner;
    insert.Reset();
    MemoryItemRepository::BindItemParameters(insert, item);
    insert.Run();
    collection.Items[item.Id] = {VectorRecord{item.Id + ":0", 0, item.Title + ".",
                                              SeededVector(static_cast<uint64_t>(i)), "text-embedding-3-small", 1}};
  }
  tx.Commit();
  return collection;
}

// An AI client with no service configured: recall answers without the AI,
// so a figure is recall's own work.
inline std::shared_ptr<AiChatClient> OfflineAiClient() {
  auto settings = std::make_shared<AppSettings>();
  settings->UseHostedService = false;
  settings->ApiKey = "";
  return std::make_shared<AiChatClient>([settings] { return std::shared_ptr<const AppSettings>(settings); });
}

}  // namespace quelo::bench
