/*
 * Runs a real CaptureService against replies the test scripts. A test sets handlers and settings,
 * then calls Capture(), which builds the service on first use and returns the same one afterwards.
 * The service's requests arrive on the fake server's threads, where the POST handler records the
 * body and answers with the current Handler. Those threads and the test share handlers, recorded
 * bodies and the settings pointer, all under mu_.
 */
#pragma once
// Shared set-up of the capture tests: a fresh data directory with its
// database and app log, and a fake AI service on 127.0.0.1 whose chat and
// embedding answers the test chooses.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/account_service.h"
#include "capture/capture_service.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "tests/support/fake_ai_service.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace quelo {

using namespace std::chrono_literals;

using testing::ChatReply;

class CaptureTest : public ::testing::Test {
 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  void SetUp() override {
    LocalDatabase::Initialize(dir_.path());
    AppServices::SetLogPath(dir_.File("app.log"));
    AccountService::SetSession({});
    fake_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        const bool embedding = text::EndsWith(req.path, "/embeddings");
        (embedding ? embedding_bodies_ : chat_bodies_).push_back(req.body);
        // Copied under the lock but called after it: a handler may block until the test releases
        // it, and holding mu_ meanwhile would stall the service's settings reads and the test's
        // own helpers.
        handler = embedding ? embeddings_ : chat_;
      }
      // SetUp sets no chat handler, so until SetChat is called chat requests get a 500.
      if (handler) {
        handler(req, res);
      } else {
        res.status = 500;
      }
    });
    fake_.server().set_keep_alive_max_count(1);
    fake_.Start();
    embeddings_ = EmbedEverything();
    UpdateSettings([this](AppSettings& s) {
      s.UseHostedService = false;
      s.ApiKey = "test-key";
      s.ApiBaseUrl = fake_.BaseUrl() + "/v1";
      s.ChatModel = "chat-model";
      s.EmbeddingModel = "embed-model";
    });
  }

  void TearDown() override {
    capture_.reset();
    AppServices::ClearServices();
    AccountService::SetSession({});
    AppServices::SetLogPath("");
  }

  // Short limits so the retries of the pipeline run in test time.
  static CaptureLimits FastLimits() {
    CaptureLimits limits;
    limits.reindex_pause = 20ms;
    return limits;
  }

  // Options count only on the call that builds the service; a test that needs others must reset
  // capture_ first.
  CaptureService& Capture(CaptureOptions options = {}) {
    if (!capture_) {
      // An unchanged reindex_pause replaces the whole limits with FastLimits(): a test that set
      // only text_analysis on default limits would lose it, while one that starts from
      // FastLimits() has a pause of 20 ms and keeps its changes.
      options.limits = options.limits.reindex_pause == CaptureLimits().reindex_pause ? FastLimits() : options.limits;
      options.ai_limits.embedding_retry_delay = 5ms;
      capture_ = std::make_shared<CaptureService>(
          dir_.path(),
          [this] {
            std::lock_guard lock(mu_);
            return std::shared_ptr<const AppSettings>(settings_);
          },
          std::move(options));
    }
    return *capture_;
  }
  // The capture service as start-up holds it, for the services built on it.
  std::shared_ptr<CaptureService> SharedCapture() {
    Capture();
    return capture_;
  }

  // Replaces the settings with a changed copy, so a snapshot the service already holds stays as it
  // was. The change runs under mu_ and must not call helpers that lock it, such as SetChat.
  void UpdateSettings(const std::function<void(AppSettings&)>& change) {
    std::lock_guard lock(mu_);
    auto copy = std::make_shared<AppSettings>(*settings_);
    change(*copy);
    settings_ = copy;
  }
  void SetChat(Handler handler) {
    std::lock_guard lock(mu_);
    chat_ = std::move(handler);
  }
  void SetEmbeddings(Handler handler) {
    std::lock_guard lock(mu_);
    embeddings_ = std::move(handler);
  }
  static Handler ReplyWith(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }
  static Handler ChatJson(const json::Json& object) { return ReplyWith(200, ChatReply(object.dump())); }
  // One small vector per input text.
  static Handler EmbedEverything() {
    return [](const httplib::Request& req, httplib::Response& res) {
      const auto body = json::Json::parse(req.body);
      json::Json data = json::Json::array();
      for (std::size_t i = 0; i < body["input"].size(); ++i) {
        // Two inputs give [1, 1, 0.5] and [1, 2, 0.5], so the vectors of one request differ.
        data.push_back({{"index", i}, {"embedding", {1.0, static_cast<double>(i + 1), 0.5}}});
      }
      res.set_content(json::Json({{"data", data}}).dump(), "application/json");
    };
  }
  std::vector<std::string> ChatBodies() {
    std::lock_guard lock(mu_);
    return chat_bodies_;
  }
  std::size_t EmbeddingRequests() {
    std::lock_guard lock(mu_);
    return embedding_bodies_.size();
  }
  std::string LogText() { return files::Read(dir_.File("app.log")).value_or(""); }
  std::string MediaDir() { return dir_.path() + "/media"; }

  // Looks in the repository's current scope, so an item of another account fails the test and
  // comes back empty.
  MemoryItem Stored(const std::string& id) {
    auto item = Capture().Repository().GetById(id);
    EXPECT_TRUE(item.has_value()) << id;
    return item.value_or(MemoryItem{});
  }
  bool Indexed(const std::string& id) {
    auto collection = Capture().VectorIndex().LoadCollectionAsync(CaptureService::VectorCollection());
    return collection.Items.count(id) > 0;
  }
  // Writes bytes to a file of the temp directory and returns its path.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.File(name);
    files::WriteAtomic(path, bytes);
    return path;
  }

  // Members are destroyed from last to first, so the directory and the state under mu_ outlive the
  // server whose handler uses them.
  testing::TempDir dir_;
  std::mutex mu_;
  std::shared_ptr<AppSettings> settings_ = std::make_shared<AppSettings>();
  Handler chat_;
  Handler embeddings_;
  std::vector<std::string> chat_bodies_;
  std::vector<std::string> embedding_bodies_;
  testing::FakeHttpServer fake_;
  std::shared_ptr<CaptureService> capture_;  // last: joined before the fake stops
};

// A PNG signature padded to the given size.
inline std::string PngBytes(std::size_t size = 64) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  // The default of 64 gives the 8 signature bytes and 56 filler bytes; a size below 8 would cut
  // the signature itself.
  bytes.resize(size, '\x01');
  return bytes;
}

}  // namespace quelo
