// Vectors that fell behind the database (a power cut before the index's
// write, a restored copy) are indexed again for an account that signs in
// after start-up, not only for the one signed in at start-up: nobody is
// signed in when the program starts here (no remembered session), the
// account signs in later, and its item without vectors gets them.
//
// The program runs in this process (start-up as the program does it) so
// that the test can sign in without an account server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "accounts/account_service.h"
#include "capture/capture_service.h"
#include "host/app_lifecycle.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "tests/host/program_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_timing.h"
#include "util/files.h"
#include "util/json.h"
#include "vectors/vector_index_store.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "user-5";

class FixedEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0.5f, 0.25f});
  }
};

class IndexAtSignInTest : public ProgramTest {};

TEST_F(IndexAtSignInTest, AnAccountThatSignsInLaterGetsTheVectorsItsItemsLack) {
  // An AI service whose embeddings answer at once.
  FakeHttpServer ai;
  ai.server().Post(".*", [](const httplib::Request& req, httplib::Response& res) {
    if (!req.path.ends_with("/embeddings")) {
      res.status = 503;
      return;
    }
    const json::Json body = json::ParseOrDiscarded(req.body);
    json::Json data = json::Json::array();
    const std::size_t n = body.is_object() && body.contains("input") && body["input"].is_array() ? body["input"].size() : 1;
    for (std::size_t i = 0; i < n; ++i) data.push_back({{"index", i}, {"embedding", {1.0, 0.5, 0.25}}});
    res.set_content(json::Json{{"data", data}}.dump(), "application/json");
  });
  ai.Start();

  const std::string data = dir_.File("data");
  files::EnsureDirectory(data);
  const UtcTime now = UtcTime::Now();
  LocalDatabase::Initialize(data);
  {
    // The vector files, last written an hour ago, hold the first note only.
    FakeClock written(now - 1h);
    VectorIndexOptions options;
    options.clock = &written;
    VectorIndexStore store(data, options);
    FixedEmbedder embedder;
    store.UpsertAsync(embedder, kUser, "note-a", "Kayak trip on the lake", CancellationToken::None(),
                      std::string(AppSettings::DefaultEmbeddingModel), 1);
    store.Checkpoint(kUser);
  }
  {
    // The database, newer: both notes marked indexed.
    MemoryItemRepository items;
    items.SetScope(std::string(kUser));
    for (const auto& [id, text] : {std::pair<std::string, std::string>{"note-a", "Kayak trip on the lake"},
                                   std::pair<std::string, std::string>{"note-b", "Dry bag for the kayak"}}) {
      MemoryItem note;
      note.Id = id;
      note.Title = text;
      note.Content = text;
      note.Summary = text;
      note.IndexStatus = std::string(CaptureService::IndexStatusOk);
      note.CreatedAt = note.UpdatedAt = now - 10min;
      items.Save(note);
    }
    // Finished as far as the database tells: indexed at their last change.
    auto db = LocalDatabase::OpenConnection();
    auto mark = db.Prepare("UPDATE memory_items SET index_status = :status, indexed_at = updated_at");
    mark.Bind(":status", CaptureService::IndexStatusOk);
    mark.Run();
  }
  LocalDatabase::CloseIdleConnections();

  AppSettings settings;
  settings.UseHostedService = false;
  settings.ApiKey = "test-key";
  settings.ApiBaseUrl = ai.BaseUrl() + "/v1";
  settings.AutoSync = false;
  SettingsFile::Save(settings, data);
  ASSERT_TRUE(StartProgram(data)) << AppLifecycle::StartupError();
  ASSERT_FALSE(AccountService::IsSignedIn());
  const auto capture = AppServices::Capture();
  ASSERT_TRUE(capture);
  // The start-up resume has run (for nobody's account): it ends with a
  // checkpoint of that collection.
  const std::string nobody(AccountService::DefaultAccountId);
  for (const auto until = std::chrono::steady_clock::now() + Scaled(10s);
       !capture->VectorIndex().WrittenThrough(nobody) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(capture->VectorIndex().WrittenThrough(nobody)) << "the start-up resume did not end";

  AccountService::ApplyRemoteSession(AccountService::ServerUrl(), "token-5", kUser, "five", std::nullopt,
                                     std::nullopt);
  auto has_vectors = [&](const std::string& id) {
    return capture->VectorIndex().LoadCollectionAsync(kUser).Items.contains(id);
  };
  ASSERT_TRUE(has_vectors("note-a"));
  const auto deadline = std::chrono::steady_clock::now() + Scaled(15s);
  while (!has_vectors("note-b") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(has_vectors("note-b")) << files::Read(files::Join(data, "quelo.log")).value_or("(no log)");
  AppLifecycle::Shutdown();
  ai.Stop();
}

}  // namespace
}  // namespace quelo::testing
