// First sync of a filled device to an empty second one through the
// development sync server (the quelo-devserver code, in process on
// 127.0.0.1), beside a plain insert of the same rows, in one run.
//
//   build/bench/sync/sync_bench [items] [images] [note bytes]
//                                        (default 10000 100 0)
//
// Device A holds the items (one in every items/images with a small image;
// with note bytes, each item's content is a note of that size, e.g.
// `30 0 4194304` for 30 notes of 4 MiB) and sends them; device B starts
// empty and receives them all: its first
// sync is timed up to the moment every received item is indexed. The plain
// insert writes the same rows in one transaction and the same image files
// into a third data directory. Reported: both times and their ratio, B's
// passes, requests and database opens per pass, and the time of a pass
// with nothing to send or receive.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account_service.h"
#include "bench/support/bench_support.h"
#include "capture/capture_service.h"
#include "devserver/sync_endpoint.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "sync/sync_client.h"
#include "util/clock.h"
#include "util/files.h"

namespace quelo {
namespace {

constexpr char kAccount[] = "bench-account";
constexpr char kToken[] = "bench-token";

class InstantEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(64, 0.25f));
  }
};

std::string ImageBytes(int i) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(2048, static_cast<char>('a' + i % 26));
  return bytes;
}

// A note of the size: sentences, like a long text pasted in.
std::string NoteText(int i, std::size_t bytes) {
  const std::string sentence = "Line " + std::to_string(i) + " of a long pasted note about the garden budget. ";
  std::string text;
  text.reserve(bytes + sentence.size());
  while (text.size() < bytes) text += sentence;
  text.resize(bytes);
  return text;
}

MemoryItem GeneratedItem(int i, int image_every, UtcTime base, std::size_t note_bytes) {
  MemoryItem item;
  item.Id = "item-" + std::to_string(i);
  item.Title = "Note " + std::to_string(i);
  item.Content = "Met the garden group about the budget for next month; call Anna about invoice " +
                 std::to_string(i) + ".";
  if (note_bytes > 0) item.Content = NoteText(i, note_bytes);
  item.Summary = "Garden budget, invoice " + std::to_string(i);
  item.Tags = {"work"};
  item.Keywords = {"garden", "budget"};
  item.CreatedAt = base + std::chrono::seconds(i);
  item.UpdatedAt = item.CreatedAt;
  item.OwnerId = kAccount;
  if (image_every > 0 && i % image_every == 0) {
    item.MediaPath = item.Id + ".png";
    item.ContentType = "image/png";
  }
  return item;
}

// Writes the rows in one transaction and the image files: the plain insert.
void InsertPlain(const std::string& directory, int items, int image_every, UtcTime base, std::size_t note_bytes) {
  LocalDatabase::Initialize(directory);
  const std::string media = files::Join(directory, CaptureService::MediaFolderName);
  files::EnsureDirectory(media);
  auto db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  auto insert = db.Prepare(bench::kInsertItemSql);
  for (int i = 0; i < items; ++i) {
    const MemoryItem item = GeneratedItem(i, image_every, base, note_bytes);
    insert.Reset();
    MemoryItemRepository::BindItemParameters(insert, item);
    insert.Run();
    if (item.MediaPath) files::WriteAtomic(files::Join(media, *item.MediaPath), ImageBytes(i));
  }
  tx.Commit();
}

double Seconds(Clock::MonotonicTime start, Clock::MonotonicTime end) {
  return std::chrono::duration<double>(end - start).count();
}

int Run(int items, int images, std::size_t note_bytes) {
  Clock& clock = Clock::System();
  const int image_every = images > 0 ? std::max(1, items / images) : 0;  // 0: no images
  bench::BenchDirectory dir("quelo-sync-bench");
  AppServices::SetLogPath(files::Join(dir.path(), "bench.log"));

  // The development sync server.
  devserver::SyncServerStore store(files::Join(dir.path(), devserver::SyncServerStore::DatabaseFileName));
  httplib::Server server;
  devserver::InstallSyncEndpoint(server, store, [](const std::string& token) -> std::optional<std::string> {
    if (token == kToken) return std::string(kAccount);
    return std::nullopt;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto settings = std::make_shared<AppSettings>();
  settings->UseHostedService = false;
  settings->ServerUrl = "http://127.0.0.1:" + std::to_string(port);
  AppServices::SetSettings(settings);
  UserRecord user;
  user.Id = kAccount;
  user.UserName = "bench";
  AccountService::SetSession({kAccount, kToken, std::nullopt, user});
  const SettingsSource source = [settings] { return std::shared_ptr<const AppSettings>(settings); };
  CaptureOptions options;
  options.embedder = std::make_shared<InstantEmbedder>();

  const UtcTime base = UtcTime::Now() - std::chrono::hours(24 * 30);

  // Device A: the items and images, sent once (not timed against B).
  const std::string a_dir = files::Join(dir.path(), "device-a");
  InsertPlain(a_dir, items, image_every, base, note_bytes);
  double push_seconds = 0;
  int64_t push_requests = 0;
  {
    auto capture = std::make_shared<CaptureService>(a_dir, source, options);
    capture->Repository().SetScope(std::string(kAccount));
    SyncClient client(capture);
    const auto start = clock.MonotonicNow();
    while (client.SyncAsync(CancellationToken()) && client.LastPushedCount() > 0) {
    }
    push_seconds = Seconds(start, clock.MonotonicNow());
    push_requests = client.RequestCount();
    capture->WaitForBackgroundTasks();
  }

  // Device B: empty, first sync until every received item is indexed.
  const std::string b_dir = files::Join(dir.path(), "device-b");
  LocalDatabase::Initialize(b_dir);
  auto capture = std::make_shared<CaptureService>(b_dir, source, options);
  capture->Repository().SetScope(std::string(kAccount));
  SyncClient client(capture);
  const uint64_t opens_before = LocalDatabase::OpenCount();
  const auto start = clock.MonotonicNow();
  const bool ok = client.SyncAsync(CancellationToken());
  const double apply_seconds = Seconds(start, clock.MonotonicNow());
  capture->WaitForBackgroundTasks();
  const double sync_seconds = Seconds(start, clock.MonotonicNow());
  const uint64_t opens = LocalDatabase::OpenCount() - opens_before;
  const int64_t passes = client.RequestCount();
  // Passes with nothing to send or receive: the best and the median of 21.
  std::vector<double> quiet;
  for (int i = 0; i < 21; ++i) {
    const auto pass_start = clock.MonotonicNow();
    client.RunPassAsync(CancellationToken());
    quiet.push_back(Seconds(pass_start, clock.MonotonicNow()) * 1000);
  }
  std::sort(quiet.begin(), quiet.end());
  const int received = capture->Repository().CountItems();
  int media_files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(capture->MediaDirectory())) {
    ++media_files;
  }
  capture.reset();

  // The plain insert of the same rows and files.
  const auto insert_start = clock.MonotonicNow();
  InsertPlain(files::Join(dir.path(), "plain"), items, image_every, base, note_bytes);
  const double insert_seconds = Seconds(insert_start, clock.MonotonicNow());

  server.stop();
  serving.join();

  std::printf("items %d (notes of %zu bytes), images %d; device A sent them in %.2f s with %lld requests\n", items,
              note_bytes, images, push_seconds, static_cast<long long>(push_requests));
  std::printf("first sync of device B: %s, %d items and %d media files received, %.2f s\n", ok ? "ok" : "FAILED",
              received, media_files, sync_seconds);
  std::printf("  of which the passes (store, media, bookkeeping): %.2f s, indexing after them: %.2f s\n",
              apply_seconds, sync_seconds - apply_seconds);
  std::printf("plain insert of the same rows and files: %.3f s\n", insert_seconds);
  std::printf("ratio first sync / plain insert: %.1f (passes alone: %.1f)\n", sync_seconds / insert_seconds,
              apply_seconds / insert_seconds);
  std::printf("nothing-changed pass: best %.1f ms, median %.1f ms\n", quiet.front(), quiet[quiet.size() / 2]);
  std::printf("passes %lld, requests %lld, database opens %llu (%.0f per pass)\n", static_cast<long long>(passes),
              static_cast<long long>(passes), static_cast<unsigned long long>(opens),
              passes > 0 ? static_cast<double>(opens) / static_cast<double>(passes) : 0.0);
  AccountService::SetSession({});
  AppServices::ClearServices();
  AppServices::SetLogPath("");
  return ok && received == items && media_files >= images ? 0 : 1;
}

}  // namespace
}  // namespace quelo

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int images = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::size_t note_bytes = argc > 3 ? static_cast<std::size_t>(std::atoll(argv[3])) : 0;
  return quelo::Run(items, images, note_bytes);
}
