#pragma once
// A small recall world for one test: a fresh database and vector index,
// an in-process embedder with chosen vectors, and a fake AI service on
// 127.0.0.1 whose chat answers are recorded.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_service.h"
#include "recall/recall_engine.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "tests/support/fake_ai_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "util/errors.h"
#include "util/json.h"

namespace quelo::testing {

// The query texts map to (1, 0, 0); a chunk text given a similarity s maps
// to (s, sqrt(1 - s²), 0), so its cosine to the query is s; anything else
// maps to (0, 0, 1).
class FakeEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken& token) override {
    ++calls;
    if (fail) throw InvalidOperationError("embedding service down");
    // A service that never answers: only the token ends the wait.
    while (hang && !token.WaitFor(std::chrono::milliseconds(5))) {
    }
    token.ThrowIfCancelled();
    std::lock_guard lock(mu);
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      if (queries.count(t)) {
        out.push_back({1, 0, 0});
      } else if (auto it = similarity.find(t); it != similarity.end()) {
        const double s = it->second;
        out.push_back({static_cast<float>(s), static_cast<float>(std::sqrt(1 - s * s)), 0});
      } else {
        out.push_back({0, 0, 1});
      }
    }
    return out;
  }

  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> hang{false};
  std::mutex mu;
  std::map<std::string, int> queries;
  std::map<std::string, double> similarity;
};

class RecallTest : public ::testing::Test {
 protected:
  RecallTest() {
    AppServices::SetLogPath(dir_.File("app.log"));
    LocalDatabase::Initialize(dir_.File("data"));
    AccountService::SetSession({std::string(kAccountA), std::nullopt, std::nullopt, std::nullopt});
    repository_ = std::make_shared<MemoryItemRepository>();
    repository_->SetScope(std::string(kAccountA));
    index_ = std::make_shared<VectorIndexStore>(dir_.File("data"));

    fake_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      chat_bodies_.push_back(req.body);
      chat_cv_.notify_all();
      // A hanging service holds the request until the test releases it.
      chat_cv_.wait(lock, [this] { return !hang_; });
      res.status = chat_status_;
      res.set_content(ChatReply(chat_answer_), "application/json");
    });
    fake_.server().set_keep_alive_max_count(1);
    fake_.Start();
    settings_->UseHostedService = false;
    settings_->ApiKey = "test-key";
    settings_->ApiBaseUrl = fake_.BaseUrl() + "/v1";
    ai_ = std::make_shared<AiChatClient>(
        [this] {
          std::lock_guard lock(mu_);
          return std::shared_ptr<const AppSettings>(settings_);
        },
        AiClientLimits(), &clock_);
    embedder_ = std::make_shared<FakeEmbedder>();
    engine_ = std::make_shared<RecallEngine>(repository_, index_, ai_, embedder_, &clock_);
  }
  ~RecallTest() override {
    ReleaseHang();
    fake_.Stop();
    AccountService::SetSession({});
    AppServices::ClearServices();
    AppServices::SetSettings(std::make_shared<AppSettings>());
    AppServices::SetLogPath("");
  }

  static constexpr std::string_view kAccountA = "acct-a";
  static constexpr std::string_view kAccountB = "acct-b";
  static UtcTime Base() { return UtcTime::FromCivil(2024, 5, 1, 12); }

  // Stores an item (created `hour` hours after Base) and, when `chunk` is
  // given, indexes that text with the given similarity to the queries.
  MemoryItem Add(const std::string& id, const std::string& title, const std::string& content, int hour,
                 std::optional<double> similarity = std::nullopt) {
    MemoryItem item;
    item.Id = id;
    item.Title = title;
    item.Content = content;
    item.CreatedAt = Base() + std::chrono::hours(hour);
    item.UpdatedAt = item.CreatedAt;
    repository_->Save(item);
    if (similarity) {
      {
        std::lock_guard lock(embedder_->mu);
        embedder_->similarity[content] = *similarity;
      }
      index_->UpsertAsync(*embedder_, RecallEngine::CurrentCollection(), id, content, CancellationToken::None(),
                          "test-model", 1);
    }
    return item;
  }
  void Query(const std::string& text) {
    std::lock_guard lock(embedder_->mu);
    embedder_->queries[text] = 1;
  }

  std::vector<std::string> Ids(const RecallResponse& r) {
    std::vector<std::string> ids;
    for (const MemoryItem& item : r.Items) ids.push_back(item.Id);
    return ids;
  }
  std::vector<std::string> ChatBodies() {
    std::lock_guard lock(mu_);
    return chat_bodies_;
  }
  void SetAiKey(std::string key) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<AppSettings>(*settings_);
    next->ApiKey = std::move(key);
    settings_ = next;
  }
  // Chat requests get no answer until ReleaseHang.
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void ReleaseHang() {
    std::lock_guard lock(mu_);
    hang_ = false;
    chat_cv_.notify_all();
  }
  // Waits until the service has received `count` chat requests; false
  // when they did not come within a minute (the caller fails the test).
  bool AwaitChatRequests(std::size_t count) {
    std::unique_lock lock(mu_);
    return chat_cv_.wait_for(lock, std::chrono::minutes(1), [&] { return chat_bodies_.size() >= count; });
  }
  // A thread that cancels the source once the service has received
  // `count` chat requests, or after the wait above ran out (then failing
  // the test), so a search that never asks still ends.
  std::thread CancelAtChatRequest(CancellationSource& source, std::size_t count) {
    return std::thread([this, &source, count] {
      if (!AwaitChatRequests(count)) ADD_FAILURE() << "chat request " << count << " never came";
      source.Cancel();
    });
  }
  void SetChatStatus(int status) {
    std::lock_guard lock(mu_);
    chat_status_ = status;
  }

  TempDir dir_;
  std::shared_ptr<MemoryItemRepository> repository_;
  std::shared_ptr<VectorIndexStore> index_;
  std::shared_ptr<AiChatClient> ai_;
  quelo::testing::FakeClock clock_;
  std::shared_ptr<FakeEmbedder> embedder_;
  std::shared_ptr<RecallEngine> engine_;

  FakeHttpServer fake_;
  std::mutex mu_;
  std::shared_ptr<AppSettings> settings_ = std::make_shared<AppSettings>();
  std::vector<std::string> chat_bodies_;
  std::condition_variable chat_cv_;
  bool hang_ = false;
  std::string chat_answer_ = "From your notes: yes.";
  int chat_status_ = 200;
};

}  // namespace quelo::testing
