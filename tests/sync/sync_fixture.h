/*
 * Runs the server and the devices of a test in one process, talking over HTTP. SetUp starts the
 * server and points the settings and the session at it; AddItem and Sync then switch to their
 * device through Use before they touch its data. The database, settings and session are shared by
 * the whole process, so a device's background work has to end before the database moves to another
 * device, and Use waits for that. TearDown takes down the devices, then the server, then the
 * shared state.
 */
#pragma once
// The sync tests' world: the fake sync server (the dev server's sync logic
// with its fault switches) on 127.0.0.1, one signed-in account, and
// devices, each a data directory with its own capture service and sync
// client. The database of the process follows the device in use (Use).

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/account_service.h"
#include "capture/capture_service.h"
#include "devserver/sync_endpoint.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "store/memory_link_repository.h"
#include "sync/sync_client.h"
#include "sync/sync_wire_names.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo::testing {

// The server's session table, the signed-in session and the scope of each device's data must name
// the same account.
inline constexpr char kAccount[] = "account-1";
inline constexpr char kToken[] = "token-1";

class FakeSyncServer {
 public:
  explicit FakeSyncServer(const std::string& directory)
      : store_(files::Join(directory, devserver::SyncServerStore::DatabaseFileName)) {
    // The endpoint works on the store and the controls and calls back into this object, so it is
    // installed before Start and all three must outlive http_.
    devserver::InstallSyncEndpoint(
        http_.server(), store_,
        [this](const std::string& token) -> std::optional<std::string> {
          // A request may look up its token while a test calls AddSession, hence the lock. An
          // unknown token gives no account.
          std::lock_guard lock(mu_);
          const auto it = sessions_.find(token);
          if (it == sessions_.end()) return std::nullopt;
          return it->second;
        },
        &controls_);
    AddSession(kToken, kAccount);
    http_.Start();
  }

  void AddSession(const std::string& token, const std::string& account) {
    std::lock_guard lock(mu_);
    sessions_[token] = account;
  }
  std::string BaseUrl() const { return http_.BaseUrl(); }
  int Port() const { return http_.port(); }
  devserver::SyncEndpointControls& controls() { return controls_; }
  devserver::SyncServerStore& store() { return store_; }

  // What another device would push: (status, answer).
  std::pair<int, json::Json> PushRaw(const json::Json& body) { return PushText(body.dump()); }
  // Sends the text as it stands, so a body that is not JSON can be pushed too. It carries kToken
  // whatever the session of the process is. Status 0 means that no answer came.
  std::pair<int, json::Json> PushText(const std::string& body) {
    httplib::Client client("127.0.0.1", http_.port());
    httplib::Headers headers = {{"Authorization", std::string(sync_wire::kAuthScheme) + kToken}};
    const auto result = client.Post(std::string(sync_wire::kSyncPath), headers, body, "application/json");
    if (!result) return {0, nullptr};
    // With exceptions off, an answer that is not JSON becomes a discarded value, and its status is
    // still reported.
    return {result->status, json::Json::parse(result->body, nullptr, false)};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> sessions_;
  devserver::SyncServerStore store_;
  devserver::SyncEndpointControls controls_;
  FakeHttpServer http_;  // last: stops first
};

// Words hashed into 8 buckets; enough for the vector index.
class SmallEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      std::vector<float> v(8, 0.1f);
      // The whole text picks one bucket, which becomes 1.1 while the other seven stay at 0.1.
      // Equal texts get equal vectors, and no vector is all zeros.
      v[std::hash<std::string>()(t) % 8] += 1;
      out.push_back(std::move(v));
    }
    return out;
  }
};

struct Device {
  std::string directory;
  std::shared_ptr<CaptureService> capture;
  std::shared_ptr<SyncClient> client;

  MemoryItemRepository& Items() { return capture->Repository(); }
  std::string MediaDirectory() const { return capture->MediaDirectory(); }
};

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppServices::SetLogPath(dir_.File("app.log"));
    // The settings below need the server's address, so it starts first.
    server_ = std::make_unique<FakeSyncServer>(dir_.path());
    auto settings = std::make_shared<AppSettings>();
    settings->UseHostedService = false;
    settings->ServerUrl = server_->BaseUrl() + "/";
    AppServices::SetSettings(settings);
    AppServices::SetDataDirectory(dir_.File("app"));
    SignIn();
  }

  void TearDown() override {
    for (auto& device : devices_) {
      // The client goes first because it works on the capture service; the background tasks then
      // finish while the server and the database are still there. A test may already have reset
      // the client, which does no harm here.
      device->client.reset();
      if (device->capture) device->capture->WaitForBackgroundTasks();
      device->capture.reset();
    }
    server_.reset();
    AppServices::ClearServices();
    AccountService::SetSession({});
    AppServices::SetLogPath("");
  }

  static void SignIn() {
    UserRecord user;
    user.Id = kAccount;
    user.UserName = "ann";
    user.Email = "ann@example.com";
    AccountService::SetSession({kAccount, kToken, std::nullopt, user});
  }

  Device& MakeDevice(const std::string& name, std::optional<SyncConnection> connection = std::nullopt) {
    auto device = std::make_unique<Device>();
    device->directory = dir_.File(name);
    LocalDatabase::Initialize(device->directory);
    CaptureOptions options;
    options.embedder = std::make_shared<SmallEmbedder>();
    auto settings = AppServices::Settings();
    // The service keeps the settings object current at this moment; a later SetSettings with
    // another object does not reach it.
    device->capture = std::make_shared<CaptureService>(device->directory, [settings] { return settings; }, options);
    device->capture->Repository().SetScope(std::string(kAccount));
    device->capture->SyncState().SetScope(std::string(kAccount));
    device->client = std::make_shared<SyncClient>(device->capture, std::move(connection));
    // The vector holds pointers, so the reference returned here stays valid when more devices are
    // added.
    devices_.push_back(std::move(device));
    current_ = devices_.back().get();
    return *devices_.back();
  }

  // Makes the device's data directory the process's database.
  Device& Use(Device& device) {
    // Without this wait, tasks of the previous device could write into the next device's database.
    if (current_ != nullptr && current_ != &device) current_->capture->WaitForBackgroundTasks();
    LocalDatabase::Initialize(device.directory);
    current_ = &device;
    return device;
  }

  // Stores an item as the capture service would, stamped now (or at time).
  MemoryItem AddItem(Device& device, const std::string& id, const std::string& title,
                     std::optional<UtcTime> time = std::nullopt) {
    Use(device);
    MemoryItem item;
    item.Id = id;
    item.Title = title;
    item.Content = "content of " + title;
    item.CreatedAt = time.value_or(LocalDatabase::UtcNow());
    // Both times start equal. A caller that changes the returned copy and saves it again sets
    // UpdatedAt itself.
    item.UpdatedAt = item.CreatedAt;
    device.Items().Save(item);
    return item;
  }

  bool Sync(Device& device) {
    Use(device);
    const bool ok = device.client->SyncAsync(CancellationToken());
    // Work the pass left in the background ends here, so checks after Sync see its results.
    device.capture->WaitForBackgroundTasks();
    return ok;
  }

  // Declared first and so destroyed last, after the server and the devices that keep files in it.
  TempDir dir_;
  std::unique_ptr<FakeSyncServer> server_;
  std::vector<std::unique_ptr<Device>> devices_;
  Device* current_ = nullptr;
};

}  // namespace quelo::testing
