/*
 * Tests add items through the repository, move the clock by hand and run the scheduler, then check
 * the outcome through it or straight in the review_reminders table. The scheduler is built on
 * first use, so a test can prepare rows, scope and settings before it exists. The chat handler
 * runs on the server's side and shares the prompts, the reply and the hang flag with the test
 * under one mutex. One condition variable signals both a new prompt and the release of held
 * requests.
 */
#pragma once
// A fresh database, a repository scoped to one account, a clock the test
// moves, and a scheduler over them. The AI client points at a fake service
// on 127.0.0.1 that answers every chat request with the reply the test
// set; without a key the client is not configured.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "tests/support/fake_ai_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo::testing {

class ReminderTest : public ::testing::Test {
 public:
  static inline const UtcTime T0 = UtcTime::FromCivil(2024, 5, 1, 12, 0, 0);

  ReminderTest() {
    AppServices::SetLogPath(dir_.File("app.log"));
    LocalDatabase::Initialize(dir_.File("data"));
    repo_->SetScope("alice");
    // The prompt is recorded before the wait, so AwaitPrompts returns while its request is still
    // held. Waiting gives up the mutex, which lets the test call Prompts or ReleaseHang meanwhile.
    // The reply is read after the wait, so a SetReply made during a hang applies to the held
    // request.
    fake_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      prompts_.push_back(json::Json::parse(req.body)["messages"][0]["content"].get<std::string>());
      prompted_.notify_all();
      // A service that never answers holds the request until released.
      prompted_.wait(lock, [this] { return !hang_; });
      res.set_content(ChatReply(reply_), "application/json");
    });
    // One request per connection, so no idle kept-alive connection lingers when the server shuts
    // down.
    fake_.server().set_keep_alive_max_count(1);
    fake_.Start();
    settings_->UseHostedService = false;
    settings_->ApiKey = "";
    settings_->ApiBaseUrl = fake_.BaseUrl() + "/v1";
    settings_->ChatModel = "chat-model";
  }
  ~ReminderTest() override {
    // A request still held would keep its handler waiting, so the release precedes the teardown of
    // the scheduler.
    ReleaseHang();
    scheduler_.reset();
    AppServices::SetLogPath("");
  }

  // The client's settings callback hands out this same object, so the key may also be set after
  // Scheduler() was called.
  void UseAi() { settings_->ApiKey = "test-key"; }
  void SetReply(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  std::vector<std::string> Prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  // Chat requests get no answer until ReleaseHang.
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void ReleaseHang() {
    {
      std::lock_guard lock(mu_);
      hang_ = false;
    }
    prompted_.notify_all();
  }
  // Counts all prompts since the fixture was built and has no time limit: after two prompts, a
  // count of 3 waits for one more.
  void AwaitPrompts(std::size_t count) {
    std::unique_lock lock(mu_);
    prompted_.wait(lock, [&] { return prompts_.size() >= count; });
  }

  ReminderScheduler& Scheduler() {
    if (!scheduler_) {
      ReminderSchedulerOptions options;
      options.clock = &clock_;
      options.ai_timeout = std::chrono::seconds(5);
      auto ai = std::make_shared<AiChatClient>([this] { return std::shared_ptr<const AppSettings>(settings_); });
      scheduler_ = std::make_unique<ReminderScheduler>(repo_, ai, options);
    }
    return *scheduler_;
  }

  void SetNow(UtcTime t) { clock_.Set(t); }
  void Advance(std::chrono::minutes m) { SetNow(Now() + m); }
  UtcTime Now() const { return clock_.Now(); }

  // An item of the current scope, created `age` minutes before T0 (so
  // newer items list first).
  MemoryItem AddItem(const std::string& id, std::vector<std::string> tags = {},
                     std::optional<std::string> follow_up = std::nullopt, int age = 0,
                     std::optional<std::string> time_hint = std::nullopt) {
    MemoryItem item;
    item.Id = id;
    item.Title = "Title " + id;
    item.Tags = std::move(tags);
    item.FollowUp = std::move(follow_up);
    item.TimeHint = std::move(time_hint);
    // Counted from T0, not from the moved clock: age 5 gives 11:55 even after Advance.
    item.CreatedAt = T0 - std::chrono::minutes(age);
    item.UpdatedAt = item.CreatedAt;
    repo_->Save(item);
    return item;
  }

  // Gives nullopt for a missing row as well as for a NULL column; HasRow tells them apart. The
  // column name is joined into the SQL because only values can be bound.
  static std::optional<std::string> Column(const std::string& id, const std::string& column) {
    auto db = LocalDatabase::OpenConnection();
    auto q = db.Prepare("SELECT " + column + " FROM review_reminders WHERE item_id = :id");
    q.Bind(":id", id);
    if (!q.Step()) return std::nullopt;
    return q.OptionalText(0);
  }
  static bool HasRow(const std::string& id) {
    auto db = LocalDatabase::OpenConnection();
    auto q = db.Prepare("SELECT 1 FROM review_reminders WHERE item_id = :id");
    q.Bind(":id", id);
    return q.Step();
  }
  static void Exec(const std::string& sql) { LocalDatabase::OpenConnection().Exec(sql); }
  std::string LogText() const { return files::Read(dir_.File("app.log")).value_or(""); }

  // Declared first and so destroyed last, after the members that may use files in it.
  TempDir dir_;
  std::shared_ptr<MemoryItemRepository> repo_ = std::make_shared<MemoryItemRepository>();
  std::shared_ptr<AppSettings> settings_ = std::make_shared<AppSettings>();
  quelo::testing::FakeClock clock_{T0};
  std::mutex mu_;
  std::string reply_ = "[]";
  std::vector<std::string> prompts_;
  std::condition_variable prompted_;
  bool hang_ = false;
  // Declared after the mutex, reply and condition variable its handler uses, so it is destroyed
  // before them.
  FakeHttpServer fake_;
  std::unique_ptr<ReminderScheduler> scheduler_;
};

}  // namespace quelo::testing
