/*
 * Builds the application's services inside the test process and offers helpers that drive them.
 * Requests run from Get, Post or Put through Request and Send straight into HandleRequest on the
 * calling thread, while Store writes to the same repository without passing the API. SetUp changes
 * process-wide state, and TearDown resets the services, session, log path and TMPDIR, so two
 * fixtures must not be live at once in one process. Form and PngBytes produce the bytes of upload
 * requests.
 */
#pragma once
// An in-process API over a temporary data directory: the capture service
// (AI not configured, so analysis falls back to the local one), a recall
// engine sharing its repository and index, a signed-in account, and an
// embedder of our own so indexing needs no service. Temporary files of the
// upload route go to a folder of the test (TMPDIR).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "recall/recall_engine.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "tests/support/api_requests.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo::testing {

// One id for the session and the repository scope, so items saved by Store belong to the signed-in
// account.
inline constexpr char kUser[] = "user-1";

// Words hashed into 16 buckets: texts sharing words are similar.
class WordEmbedder : public TextEmbedder {
 public:
  // Counts words per bucket: "Apple, apple!" puts 2.01 in one bucket and leaves 0.01 in the other
  // fifteen. Different words can land in the same bucket, so similarity is only rough.
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      // The small base keeps the vector non-zero for a text without letters or digits.
      std::vector<float> v(16, 0.01f);
      std::string word;
      // The added space ends the last word, which would otherwise not be counted.
      for (const char c : t + " ") {
        // A negative char passed to isalnum or tolower is undefined behaviour, hence the casts.
        if (std::isalnum(static_cast<unsigned char>(c))) {
          word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
          v[std::hash<std::string>()(word) % 16] += 1;
          word.clear();
        }
      }
      out.push_back(std::move(v));
    }
    return out;
  }
};

class RoutesTest : public ::testing::Test {
 protected:
  // Used for both the base URL and the requests, so that they agree.
  static constexpr int kPort = 5174;

  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv runs, which may invalidate the pointer from getenv. An empty optional
    // records that the variable was unset, as opposed to set to an empty value.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    // TempEntries iterates this folder and would throw if it did not exist.
    files::EnsureDirectory(TempFolder());
    ::setenv("TMPDIR", TempFolder().c_str(), 1);

    AppServices::SetLogPath(dir_.File("app.log"));
    auto settings = std::make_shared<AppSettings>();
    settings->UseHostedService = false;
    settings->ApiKey = "";
    settings_ = settings;
    AppServices::SetSettings(settings_);
    LocalDatabase::Initialize(DataDir());
    AccountService::SetSession({kUser, "session-token", std::nullopt, std::nullopt});

    // One embedder for capture and recall, so stored texts and queries are turned into vectors the
    // same way.
    auto embedder = std::make_shared<WordEmbedder>();
    CaptureOptions options;
    options.embedder = embedder;
    const std::shared_ptr<const AppSettings> snapshot = settings_;
    capture_ = std::make_shared<CaptureService>(DataDir(), [snapshot] { return snapshot; }, options);
    capture_->Repository().SetScope(std::string(kUser));
    // An aliasing pointer, like index and ai below: it points into the capture service but shares
    // ownership of it, so the service stays alive while one of them is held.
    items_ = std::shared_ptr<MemoryItemRepository>(capture_, &capture_->Repository());
    auto index = std::shared_ptr<VectorIndexStore>(capture_, &capture_->VectorIndex());
    auto ai = std::shared_ptr<AiChatClient>(capture_, &capture_->Ai());
    recall_ = std::make_shared<RecallEngine>(items_, index, ai, embedder);
    AppServices::SetRecall(recall_);
    // Wired as start-up wires it: item changes clear the recall cache.
    ChangeListener changes;
    // A weak pointer, because the engine is built on pointers that own the capture service; a
    // strong one in the service's listener could close a cycle that is never freed.
    changes.items_changed = [recall = std::weak_ptr<RecallEngine>(recall_)] {
      if (auto engine = recall.lock()) engine->ClearCache();
    };
    capture_->SetChangeListener(changes);

    LocalApiServer::Dependencies dependencies;
    dependencies.capture = capture_;
    dependencies.recall = recall_;
    dependencies.items = items_;
    dependencies.ai = ai;
    api_ = std::make_unique<LocalApiServer>(std::move(dependencies));
    api_->SetBaseUrl("http://127.0.0.1:" + std::to_string(kPort) + "/");
  }

  void TearDown() override {
    // Background tasks are waited for while the services and the data directory still exist. The
    // null check covers a SetUp that failed before the service was made.
    if (capture_) capture_->WaitForBackgroundTasks();
    api_.reset();
    recall_.reset();
    items_.reset();
    capture_.reset();
    AppServices::ClearServices();
    AccountService::SetSession({});
    AppServices::SetLogPath("");
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::string DataDir() const { return dir_.File("data"); }
  std::string TempFolder() const { return dir_.File("tmp"); }
  std::string MediaDir() const { return capture_->MediaDirectory(); }

  // Entries left in the upload route's temporary folder.
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(TempFolder())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  ApiRequest Request(std::string method, std::string path, std::string body = "{}") const {
    return PassingRequest(*api_, kPort, std::move(method), std::move(path), std::move(body));
  }

  ApiResponse Send(const ApiRequest& request) { return api_->HandleRequest(request, CancellationToken()); }
  ApiResponse Get(const std::string& path) { return Send(Request("GET", path)); }
  ApiResponse Post(const std::string& path, const json::Json& body) { return Send(Request("POST", path, body.dump())); }
  // Takes raw text, unlike Post, so a body need not be valid JSON.
  ApiResponse Put(const std::string& path, const std::string& body) { return Send(Request("PUT", path, body)); }

  static std::string ErrorOf(const ApiResponse& response) {
    // An answer without the error property yields an empty string, so a comparison with a message
    // fails instead of throwing.
    return BodyJson(response).value(std::string(kErrorProperty), std::string());
  }

  // Stores an item directly (no analysis), created at the given time.
  MemoryItem Store(const std::string& title, const std::string& content = "note text",
                   UtcTime created = UtcTime::Now()) {
    MemoryItem item;
    // The counter makes ids unique within one test: item-1, item-2 and so on.
    item.Id = crypto_id_prefix_ + std::to_string(++counter_);
    item.Title = title;
    item.Content = content;
    item.CreatedAt = created;
    item.UpdatedAt = created;
    // The caller gets a copy; later changes to it reach the repository only through another Save.
    items_->Save(item);
    return item;
  }

  // Declared first and so destroyed last, after the services that keep files in it.
  TempDir dir_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<const AppSettings> settings_;
  std::shared_ptr<CaptureService> capture_;
  std::shared_ptr<MemoryItemRepository> items_;
  std::shared_ptr<RecallEngine> recall_;
  std::unique_ptr<LocalApiServer> api_;
  std::string crypto_id_prefix_ = "item-";
  int counter_ = 0;
};

// A multipart form body with an optional text field and an optional file.
struct Form {
  // An absent content leaves the field out, while an empty one sends it with no text.
  std::optional<std::string> content;
  std::optional<std::string> file_name;
  std::string file_bytes;

  // The boundary must equal the one in the request's Content-Type. With neither field set, the
  // body is just the closing delimiter. Values are inserted unescaped, so a quote in file_name
  // would end the name early.
  std::string Body() const {
    std::string body;
    if (content) {
      body += "--b0undary\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n" + *content + "\r\n";
    }
    if (file_name) {
      body += "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + *file_name +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file_bytes + "\r\n";
    }
    return body + "--b0undary--\r\n";
  }
};

// The eight-byte PNG signature followed by filler, which is not a decodable image: the default 64
// gives 56 filler bytes. A size below 8 would cut the signature.
inline std::string PngBytes(std::size_t size = 64) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, '\x01');
  return bytes;
}

}  // namespace quelo::testing
