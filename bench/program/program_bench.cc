// The real program as a child, beside the floors of what it does, in one
// run per store size: a data folder of N items (the recall benchmarks'
// generated corpus, each item with one vector in its account's
// collection), the quelo program started on it as a user starts it,
// signed in to an account of quelo-devserver (also a child), with an AI
// service of the benchmark's own on 127.0.0.1 that answers at once
// (embeddings from the seeded vectors, a fixed analysis). Every handler
// the program wires in runs (Live Activities, the capture pipeline, the
// finisher, the recall cache); automatic sync, reminders and the import
// folder are switched off in its settings, so their background passes do
// not run through the measurements.
//
// - capture: text notes sent as the page sends them (a multipart form, one
//   connection per request) by 16 clients, then by one, in rounds; notes/s
//   until the last 202, beside a plain SQLite insert of the same rows (one
//   connection, one prepared INSERT, one transaction per row) into a
//   database holding the same N items, the two sides alternating round by
//   round. `ratio` per round.
// - search: POST /api/search, one connection per request, each query once
//   (so the program's answer cache never answers), for queries that match
//   (titles of the corpus) and queries whose words match nothing; the mean
//   per query, once with the AI service (the query's embedding, the
//   similar chunks, the full-text side, the answer) and once without one
//   (an empty key: the text side only). The floor: numpy (a matrix product
//   over the same vectors, the top chunks by cosine) plus SQLite FTS5 (the
//   same phrase query on the program's own database, and the answer's rows
//   read), timed per query in one Python process
//   (bench/program/search_floor.py); with the AI service, the floor also
//   has the service's two answers (an embedding and a chat, sent by the
//   benchmark itself), and the ratios are taken against that sum.
//
// - capture in the default configuration (a new user's: hosted mode on
//   quelo-devserver, which offers no AI service): the same rounds, each
//   beside two plain inserts of the same rows as the program stores them
//   (with the local analysis and the index state), into a fresh database
//   with the same schema and indexes and into the one of the benchmark's
//   size; `ratio` against the faster of the two, and `cpu_ratio`: the
//   floor's CPU time per row over the program's (all its threads) per note.
// - growth (QUELO_BENCH_GROWTH=N): the default configuration from an empty
//   folder to N notes in rounds of 2,000, beside the floor growing alike.
//
// Prints one JSON object per size on its last lines. Needs Debian's
// python3-numpy (scripts/setup installs it).
//
//   build/bench/program/program_bench [N ...]        (default: 10000)
//   QUELO_BENCH_ROUNDS=4 QUELO_BENCH_CAPTURES=1000 QUELO_BENCH_QUERIES=200
//   QUELO_BENCH_GROWTH=100000

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "bench/support/bench_support.h"
#include "capture/capture_service.h"
#include "capture/capture_texts.h"
#include "recall/recall_engine.h"
#include "store/local_database.h"
#include "util/allocator.h"
#include "util/json.h"

namespace quelo {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kBoundary = "----QueloBenchBoundary7MA4YWxkTrZu0gW";
constexpr const char* kEmail = "bench@example.com";
constexpr const char* kPassword = "bench-password-1";

int EnvOr(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

double Seconds(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::string NoteText(int i) {
  return "Meeting note " + std::to_string(i) +
         ". Talked about the garden project and the budget for next month; remind me to call Anna about the "
         "invoice.";
}

// The vector the benchmark's AI service gives a text, and the floor's
// query vector for it.
std::vector<float> EmbeddingOf(const std::string& text) {
  return bench::SeededVector(std::hash<std::string>{}(text));
}

// An OpenAI-style service that answers at once: embeddings of the seeded
// vectors, and one fixed analysis for every chat (also a search's answer).
// Its answers go out uncompressed: the HTTP library would compress a plain
// "application/json" answer with Brotli at its highest level, 30 ms and
// more for an embedding, which no figure here should hold.
constexpr const char* kJsonType = "application/json; charset=utf-8";
class InstantAiService {
 public:
  InstantAiService() {
    server_.set_tcp_nodelay(true);
    server_.Post("/v1/embeddings", [](const httplib::Request& request, httplib::Response& response) {
      const json::Json body = json::ParseOrDiscarded(request.body);
      std::vector<std::string> inputs;
      if (body.contains("input") && body["input"].is_string()) inputs.push_back(body["input"].get<std::string>());
      if (body.contains("input") && body["input"].is_array()) {
        for (const auto& input : body["input"]) inputs.push_back(input.is_string() ? input.get<std::string>() : "");
      }
      json::Json data = json::Json::array();
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", EmbeddingOf(inputs[i])}});
      }
      response.set_content(json::Compact(json::Json{{"object", "list"}, {"data", data}}), kJsonType);
    });
    server_.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& response) {
      const std::string content =
          R"({"title":"Garden budget","summary":"A note about the garden budget.","tags":["work"],)"
          R"("keywords":["garden","budget"]})";
      const json::Json reply = {
          {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
      response.set_content(json::Compact(reply), kJsonType);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~InstantAiService() {
    server_.stop();
    thread_.join();
  }
  std::string BaseUrl() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

  // The mean time of one embedding request and one chat request, sent as
  // the program sends them (a query's embedding, then the answer).
  double RoundTripsMs(const std::vector<std::string>& texts) const {
    const auto start = SteadyClock::now();
    for (const std::string& text : texts) {
      for (const auto& [path, body] :
           {std::pair<std::string, json::Json>{"/v1/embeddings", {{"model", "m"}, {"input", {text}}}},
            std::pair<std::string, json::Json>{"/v1/chat/completions",
                                               {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", text}}}}}}}) {
        const std::string payload = json::Compact(body);
        bench::SendOnce(port_, fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                           "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                           path, payload.size(), payload));
      }
    }
    return Seconds(start) * 1e3 / static_cast<double>(texts.size());
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// The quelo program on a data folder, with its port and access token.
struct Program {
  explicit Program(const std::string& folder)
      : child({QUELO_PROGRAM, "--data-dir", folder, "--no-browser"}) {
    // "http://127.0.0.1:PORT/index.html#token=HEX"
    const std::string line = child.WaitForLine("http://127.0.0.1:");
    port = std::atoi(line.c_str() + line.find("127.0.0.1:") + 10);
    token = line.substr(line.find("token=") + 6);
  }

  std::string Head(std::string_view method, std::string_view path) const {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\n{}: {}\r\nOrigin: http://{}\r\nReferer: http://{}/\r\nAccept: "
        "application/json\r\nConnection: close\r\n",
        method, path, host, api::kTokenHeader, token, host, host);
  }
  bench::HttpAnswer Call(std::string_view method, std::string_view path, const json::Json& body) const {
    const std::string text = json::Compact(body);
    return bench::SendOnce(port, Head(method, path) + "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(text.size()) + "\r\n\r\n" + text);
  }
  std::string UploadRequest(int i) const {
    const std::string body = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n" + NoteText(i) + "\r\n--" +
                             kBoundary + "--\r\n";
    return Head("POST", api::kUploadPath) + "Content-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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

// A side's figures for one round: per second, and CPU seconds per row.
struct Rate {
  double per_s = 0;
  double cpu_per_row = 0;
};

// A note's row as the program stores it without an AI service (the
// default configuration: the account server offers none): the local
// analysis, its reason and, with no embeddings either, its index state.
void AsStoredWithoutService(MemoryItem& item) {
  item = CaptureService::WithLocalAnalysis(item);
  item.IndexError = std::string(capture_texts::kNoHostedServiceReason);
  item.IndexStatus = std::string(CaptureService::IndexStatusFailed);
  item.IndexedAt = LocalDatabase::UtcNow();
}

// Rows as a text capture stores them, into `folder`'s database (which
// holds the same items as the program's, or none). Rows per second.
Rate PlainInsert(const std::string& folder, int first, int count,
                 const std::function<void(MemoryItem&)>& shape = nullptr) {
  LocalDatabase::Initialize(folder);
  double cpu = 0;
  const double rate = bench::InsertNoteRows(first, count, "plain-owner", NoteText, shape, &cpu);
  LocalDatabase::CloseIdleConnections();
  return {rate, cpu / count};
}

// Captures through the program: `count` notes from `clients` clients;
// notes/s until the last 202, and the program's CPU time (all its threads)
// per capture until then.
Rate CaptureThroughProgram(const Program& program, int first, int count, int clients, int& failures) {
  std::vector<std::string> requests;
  requests.reserve(count);
  for (int i = first; i < first + count; ++i) requests.push_back(program.UploadRequest(i));
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const double cpu_start = bench::ProcessCpuSeconds(program.child.pid());
  const auto start = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        if (bench::SendOnce(program.port, requests[i]).status != 202) ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = Seconds(start);
  failures += failed;
  return {count / seconds, (bench::ProcessCpuSeconds(program.child.pid()) - cpu_start) / count};
}

// The folder's items, their vectors as the program stores them, and the
// same vectors as one float32 matrix for the floor (row i = item-i).
void MakeFolder(const std::string& folder, const std::string& owner, int items, const std::string& matrix_path) {
  LocalDatabase::Initialize(folder);
  VectorCollection collection = bench::InsertRecallCorpus(owner, items);
  {
    auto db = LocalDatabase::OpenConnection();
    auto mark = db.Prepare("UPDATE memory_items SET index_status = :status, indexed_at = updated_at");
    mark.Bind(":status", CaptureService::IndexStatusOk);
    mark.Run();
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  LocalDatabase::CloseIdleConnections();
  std::ofstream matrix(matrix_path, std::ios::binary);
  for (int i = 0; i < items; ++i) {
    const auto& vector = collection.Items["item-" + std::to_string(i)][0].Vector;
    matrix.write(reinterpret_cast<const char*>(vector.data()), static_cast<std::streamsize>(vector.size() * 4));
  }
  VectorIndexStore store(folder);
  store.SaveCollectionAsync(owner, collection, VectorIndexStore::DefaultTag);
  store.WaitLoaded(owner, CancellationToken::None());  // writes the snapshot, as a first start does
  store.Checkpoint(owner);                              // all of it is on disk
}

struct SearchFigures {
  double match_ms = 0, nomatch_ms = 0;
  int failures = 0;
};

SearchFigures SearchThroughProgram(const Program& program, const std::vector<std::string>& matching,
                                   const std::vector<std::string>& nothing) {
  SearchFigures figures;
  auto run = [&](const std::vector<std::string>& queries) {
    const auto start = SteadyClock::now();
    for (const std::string& query : queries) {
      const auto answer = program.Call("POST", api::kSearchPath, {{"query", query}, {"limit", 5}});
      if (answer.status != 200) ++figures.failures;
    }
    return Seconds(start) * 1e3 / static_cast<double>(queries.size());
  };
  figures.match_ms = run(matching);
  figures.nomatch_ms = run(nothing);
  return figures;
}

int RunSize(int items) {
  const int rounds = EnvOr("QUELO_BENCH_ROUNDS", 4);
  const int captures = EnvOr("QUELO_BENCH_CAPTURES", 1000);
  const int queries = EnvOr("QUELO_BENCH_QUERIES", 200);
  bench::BenchDirectory work("quelo-program-bench");
  const std::string data = work.path() + "/data";
  const std::string plain = work.path() + "/plain";
  const std::string matrix = work.path() + "/vectors.f32";
  InstantAiService ai;

  bench::Child devserver({QUELO_DEVSERVER_PROGRAM, "--dir", work.path() + "/devserver", "--port", "0"});
  const std::string listening = devserver.WaitForLine("listening on ");
  const std::string server_url = listening.substr(listening.find("http://"));
  std::filesystem::create_directories(data);
  // With the AI service, or (an empty key) without one: the text side only.
  auto write_settings = [&](bool with_ai) {
    const json::Json settings = {{"ServerUrl", server_url},
                                 {"UseHostedService", false},
                                 {"ApiKey", with_ai ? "bench-key" : ""},
                                 {"ApiBaseUrl", ai.BaseUrl()},
                                 {"AutoSync", false},
                                 {"RemindersEnabled", false},
                                 {"ImportFlag", false},
                                 {"PeriodicAnalysisEnabled", false}};
    std::ofstream(data + "/settings.json") << settings.dump(2);
  };
  write_settings(true);

  // The account, registered once on the empty folder; its items are then
  // written while the program is stopped.
  std::string owner;
  {
    Program program(data);
    Require(program.Call("POST", "/api/account/request-code", {{"email", kEmail}}), 200, "request-code");
    const std::string line = devserver.WaitForLine(std::string("Verification code for ") + kEmail);
    const std::string code = line.substr(line.rfind(' ') + 1);
    const auto registered = program.Call(
        "POST", "/api/account/register",
        {{"email", kEmail}, {"userName", "Bench"}, {"password", kPassword}, {"code", code}});
    Require(registered, 200, "register");
    owner = json::ParseOrDiscarded(registered.body)["state"]["userId"].get<std::string>();
  }
  auto phase = SteadyClock::now();
  MakeFolder(data, owner, items, matrix);
  LocalDatabase::Initialize(plain);
  bench::InsertRecallCorpus("plain-owner", items);
  LocalDatabase::CloseIdleConnections();
  fmt::print(stderr, "{} items: folders made in {:.1f} s\n", items, Seconds(phase));

  // The program on the folder, signed in, its collection loaded (a search
  // says while it is not).
  auto start_program = [&] {
    auto program = std::make_unique<Program>(data);
    Require(program->Call("POST", "/api/account/sign-in", {{"login", kEmail}, {"password", kPassword}}), 200,
            "sign-in");
    for (int i = 0;; ++i) {
      const auto answer = program->Call("POST", api::kSearchPath, {{"query", "loading check " + std::to_string(i)}});
      Require(answer, 200, "search");
      if (answer.body.find(api::kSimilarityLoadingMember) == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return program;
  };

  // Search: distinct queries, each once.
  std::vector<std::string> matching, nothing;
  {
    LocalDatabase::Initialize(plain);
    auto db = LocalDatabase::OpenConnection();
    auto titles = db.Prepare("SELECT title FROM memory_items ORDER BY random() LIMIT :n");
    titles.Bind(":n", queries);
    while (titles.Step()) matching.push_back(titles.Text(0));
    LocalDatabase::CloseIdleConnections();
  }
  for (int i = 0; i < queries; ++i) {
    std::string letters;
    for (int n = i + 26; n > 0; n /= 26) letters += static_cast<char>('a' + n % 26);
    nothing.push_back("quartz nebula " + letters);
  }
  {
    std::ofstream list(work.path() + "/queries.json");
    list << json::Json{{"matching", matching}, {"nothing", nothing}}.dump();
    std::ofstream vectors(work.path() + "/queries.f32", std::ios::binary);
    for (const auto* group : {&matching, &nothing}) {
      for (const std::string& query : *group) {
        const auto v = EmbeddingOf(query);
        vectors.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
      }
    }
  }
  SearchFigures text_only;
  {
    write_settings(false);
    const auto text_program = start_program();
    // Without an embedder no search waits for the collection, which still
    // loads in the background: let it finish first (about 6 ms per 1,000
    // items here).
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + items / 20));
    text_only = SearchThroughProgram(*text_program, matching, nothing);
    write_settings(true);
  }
  const auto program = start_program();
  const SearchFigures program_search = SearchThroughProgram(*program, matching, nothing);
  const std::string floor_command =
      fmt::format("/usr/bin/python3 {} {} {} {} {} {} {} {}", QUELO_SEARCH_FLOOR, data + "/quelo.db", owner, matrix,
                  bench::kDimensions, work.path() + "/queries.json", work.path() + "/queries.f32",
                  std::max(RecallEngine::MinSimilarChunks, 5 * RecallEngine::SimilarChunksPerResult));
  double floor_match_ms = 0, floor_nomatch_ms = 0;
  if (FILE* floor = ::popen(floor_command.c_str(), "r")) {
    char line[512] = {};
    if (std::fgets(line, sizeof line, floor)) {
      const json::Json figures = json::ParseOrDiscarded(std::string(line));
      if (figures.is_object()) {
        floor_match_ms = figures.value("match_ms", 0.0);
        floor_nomatch_ms = figures.value("nomatch_ms", 0.0);
      }
    }
    ::pclose(floor);
  }
  const double ai_ms = ai.RoundTripsMs(matching);
  fmt::print(stderr, "the AI service's two answers per search: {:.2f} ms\n", ai_ms);
  fmt::print(stderr,
             "search: matching {:.2f} ms (text side only {:.2f}; floor {:.2f}), nothing {:.2f} ms (text side only "
             "{:.2f}; floor {:.2f})\n",
             program_search.match_ms, text_only.match_ms, floor_match_ms, program_search.nomatch_ms,
             text_only.nomatch_ms, floor_nomatch_ms);

  // Capture: rounds of 16 clients, then of one, each beside a plain insert.
  json::Json capture_rounds = json::Json::array();
  int failures = program_search.failures + text_only.failures;
  int next_note = 0;
  for (const int clients : {16, 1}) {
    const int count = clients == 1 ? std::max(1, captures / 4) : captures;
    for (int round = 0; round < rounds; ++round) {
      const Rate plain_rate = PlainInsert(plain, next_note, count);
      const Rate program_rate = CaptureThroughProgram(*program, next_note, count, clients, failures);
      next_note += count;
      fmt::print(stderr,
                 "capture, {} clients, round {}: {:.0f} notes/s, plain {:.0f} rows/s, ratio {:.3f}; CPU per note "
                 "{:.3f} ms until the last 202, per row {:.3f} ms; load {:.1f}\n",
                 clients, round + 1, program_rate.per_s, plain_rate.per_s, program_rate.per_s / plain_rate.per_s,
                 program_rate.cpu_per_row * 1e3, plain_rate.cpu_per_row * 1e3, bench::LoadAverage());
      capture_rounds.push_back({{"clients", clients},
                                {"notes", count},
                                {"program_per_s", program_rate.per_s},
                                {"plain_per_s", plain_rate.per_s},
                                {"ratio", program_rate.per_s / plain_rate.per_s},
                                {"load", bench::LoadAverage()}});
    }
  }
  program->child.Stop();

  // The default configuration every new user starts with: hosted mode on
  // the account server (quelo-devserver), which offers no AI service, and
  // no key of the user's own. Each round beside two floors: the same rows
  // into a fresh database with the same schema and indexes, and into the
  // database of the benchmark's size; the ratio is taken against the
  // faster of the two.
  json::Json default_rounds = json::Json::array();
  {
    const json::Json settings = {{"ServerUrl", server_url},
                                 {"AutoSync", false},
                                 {"RemindersEnabled", false},
                                 {"ImportFlag", false},
                                 {"PeriodicAnalysisEnabled", false}};
    std::ofstream(data + "/settings.json") << settings.dump(2);
    const auto default_program = start_program();
    int fresh_index = 0;
    for (const int clients : {16, 1}) {
      const int count = clients == 1 ? std::max(1, captures / 4) : captures;
      for (int round = 0; round < rounds; ++round) {
        const std::string fresh = work.path() + "/fresh-" + std::to_string(fresh_index++);
        std::filesystem::create_directories(fresh);
        // The floors write the rows as the program stores them here.
        const Rate fresh_rate = PlainInsert(fresh, next_note, count, AsStoredWithoutService);
        const Rate sized_rate = PlainInsert(plain, next_note, count, AsStoredWithoutService);
        const Rate program_rate = CaptureThroughProgram(*default_program, next_note, count, clients, failures);
        next_note += count;
        const Rate& floor_rate = fresh_rate.per_s >= sized_rate.per_s ? fresh_rate : sized_rate;
        fmt::print(stderr,
                   "default configuration, {} clients, round {}: {:.0f} notes/s, plain {:.0f} rows/s fresh, {:.0f} "
                   "at {} items, ratio {:.3f}; CPU per note {:.3f} ms, per row of the faster floor {:.3f} ms "
                   "(ratio {:.3f}); load {:.1f}\n",
                   clients, round + 1, program_rate.per_s, fresh_rate.per_s, sized_rate.per_s, items,
                   program_rate.per_s / floor_rate.per_s, program_rate.cpu_per_row * 1e3,
                   floor_rate.cpu_per_row * 1e3, floor_rate.cpu_per_row / program_rate.cpu_per_row,
                   bench::LoadAverage());
        default_rounds.push_back({{"clients", clients},
                                  {"notes", count},
                                  {"program_per_s", program_rate.per_s},
                                  {"plain_fresh_per_s", fresh_rate.per_s},
                                  {"plain_sized_per_s", sized_rate.per_s},
                                  {"ratio", program_rate.per_s / floor_rate.per_s},
                                  {"cpu_ratio", floor_rate.cpu_per_row / program_rate.cpu_per_row},
                                  {"load", bench::LoadAverage()}});
      }
    }
    default_program->child.Stop();
  }

  // Growth (QUELO_BENCH_GROWTH=N): the default configuration on an empty
  // folder, N notes by 16 clients in rounds of 2,000, each round beside the
  // floor writing the same rows into a database that grows alike. Capture
  // is flat when the last round's rate (and CPU per note) stays within 10 %
  // of the first's.
  json::Json growth_rounds = json::Json::array();
  if (const int growth = EnvOr("QUELO_BENCH_GROWTH", 0); growth > 0) {
    constexpr int kGrowthRound = 2000;
    const std::string grow = work.path() + "/growth";
    const std::string grow_plain = work.path() + "/growth-plain";
    std::filesystem::create_directories(grow);
    std::filesystem::create_directories(grow_plain);
    const json::Json settings = {{"ServerUrl", server_url},
                                 {"AutoSync", false},
                                 {"RemindersEnabled", false},
                                 {"ImportFlag", false},
                                 {"PeriodicAnalysisEnabled", false}};
    std::ofstream(grow + "/settings.json") << settings.dump(2);
    Program grown(grow);
    Require(grown.Call("POST", "/api/account/sign-in", {{"login", kEmail}, {"password", kPassword}}), 200, "sign-in");
    for (int stored = 0; stored < growth; stored += kGrowthRound) {
      const Rate floor_rate = PlainInsert(grow_plain, next_note, kGrowthRound, AsStoredWithoutService);
      const Rate program_rate = CaptureThroughProgram(grown, next_note, kGrowthRound, 16, failures);
      next_note += kGrowthRound;
      fmt::print(stderr,
                 "growth to {} items: {:.0f} notes/s, CPU per note {:.3f} ms; plain {:.0f} rows/s, CPU per row "
                 "{:.3f} ms; load {:.1f}\n",
                 stored + kGrowthRound, program_rate.per_s, program_rate.cpu_per_row * 1e3, floor_rate.per_s,
                 floor_rate.cpu_per_row * 1e3, bench::LoadAverage());
      growth_rounds.push_back({{"items", stored + kGrowthRound},
                               {"program_per_s", program_rate.per_s},
                               {"program_cpu_ms", program_rate.cpu_per_row * 1e3},
                               {"plain_per_s", floor_rate.per_s},
                               {"plain_cpu_ms", floor_rate.cpu_per_row * 1e3},
                               {"load", bench::LoadAverage()}});
    }
    // The first round is left out: it holds the start's one-off work (the
    // first capture asks the account server for its AI service).
    if (growth_rounds.size() >= 7) {
      auto mean = [&](std::size_t from, std::size_t count, const char* key) {
        double sum = 0;
        for (std::size_t i = from; i < from + count; ++i) sum += growth_rounds[i][key].get<double>();
        return sum / static_cast<double>(count);
      };
      const std::size_t last = growth_rounds.size() - 5;
      fmt::print(stderr,
                 "growth, the last five rounds over rounds 2-6: notes/s {:.3f}, CPU per note {:.3f}; floor rows/s "
                 "{:.3f}, CPU per row {:.3f}\n",
                 mean(last, 5, "program_per_s") / mean(1, 5, "program_per_s"),
                 mean(last, 5, "program_cpu_ms") / mean(1, 5, "program_cpu_ms"),
                 mean(last, 5, "plain_per_s") / mean(1, 5, "plain_per_s"),
                 mean(last, 5, "plain_cpu_ms") / mean(1, 5, "plain_cpu_ms"));
    }
    grown.child.Stop();
  }

  const json::Json result = {
      {"items", items},
      {"search_match_ms", program_search.match_ms},
      {"floor_match_ms", floor_match_ms},
      {"ai_round_trips_ms", ai_ms},
      {"search_match_ratio", floor_match_ms > 0 ? program_search.match_ms / (floor_match_ms + ai_ms) : 0.0},
      {"search_nothing_ms", program_search.nomatch_ms},
      {"floor_nothing_ms", floor_nomatch_ms},
      {"search_nothing_ratio", floor_nomatch_ms > 0 ? program_search.nomatch_ms / (floor_nomatch_ms + ai_ms) : 0.0},
      {"text_only_match_ms", text_only.match_ms},
      {"text_only_match_ratio", floor_match_ms > 0 ? text_only.match_ms / floor_match_ms : 0.0},
      {"text_only_nothing_ms", text_only.nomatch_ms},
      {"text_only_nothing_ratio", floor_nomatch_ms > 0 ? text_only.nomatch_ms / floor_nomatch_ms : 0.0},
      {"capture", capture_rounds},
      {"capture_default_configuration", default_rounds},
      {"capture_growth", growth_rounds},
      {"failures", failures}};
  fmt::print("{}\n", json::Compact(result));
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quelo

int main(int argc, char** argv) {
  quelo::ConfigureAllocator();
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes.push_back(10000);
  int status = 0;
  for (const int items : sizes) status |= quelo::RunSize(items);
  return status;
}
