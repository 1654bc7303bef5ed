// Upload import, AI enrichment with local fallback, background indexing.

#include <condition_variable>
#include <thread>
#include <filesystem>

#include "capture/media_files.h"
#include "store/image_format.h"
#include "tests/capture/capture_fixture.h"
#include "tests/support/fake_clock.h"
#include "util/crypto.h"
#include "util/scheduler.h"
#include "util/thread_pool.h"

namespace quelo {
namespace {

TEST_F(CaptureTest, TextImportGivesAnItemAtOnceThenTheAiAnalysisAndTheIndexStatus) {
  SetChat(ChatJson({{"title", "Budget meeting"},
                    {"summary", "Talked budget."},
                    {"tags", {"work", "not-a-tag", 7, " idea "}},
                    {"keywords", {"budget", " ", "Q3"}},
                    {"time_hint", "next Monday"},
                    {"follow_up", "Send the slides"}}));
  std::atomic<int> changed{0};
  Capture().ItemChanged().Subscribe([&](const std::string&) { ++changed; });

  std::optional<std::string> error;
  auto item = Capture().ImportFile("  Budget meeting with Anna  ", std::nullopt, error);
  ASSERT_TRUE(item) << error.value_or("");
  EXPECT_FALSE(error);
  EXPECT_EQ(item->Title, CaptureService::NewItemTitle);
  EXPECT_EQ(item->Content, "Budget meeting with Anna");
  EXPECT_FALSE(item->MediaPath);
  EXPECT_FALSE(item->ContentType);
  EXPECT_FALSE(item->FileName);

  Capture().WaitForBackgroundTasks();
  const MemoryItem stored = Stored(item->Id);
  EXPECT_EQ(stored.Title, "Budget meeting");
  EXPECT_EQ(stored.Summary, "Talked budget.");
  EXPECT_EQ(stored.Tags, (std::vector<std::string>{"work", "idea"}));
  EXPECT_EQ(stored.Keywords, (std::vector<std::string>{"budget", "Q3"}));
  EXPECT_EQ(stored.TimeHint, "next Monday");
  EXPECT_EQ(stored.FollowUp, "Send the slides");
  EXPECT_EQ(stored.IndexStatus, CaptureService::IndexStatusOk);
  EXPECT_TRUE(Indexed(item->Id));
  EXPECT_EQ(changed.load(), 1);

  // The prompt carries the vocabulary and the item text.
  const auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto request = json::Json::parse(bodies[0]);
  const std::string prompt = request["messages"][0]["content"][0]["text"];
  EXPECT_NE(prompt.find("Allowed tags (5 in all): work, life, memory, idea, note."), std::string::npos);
  EXPECT_NE(prompt.find("Budget meeting with Anna"), std::string::npos);
  EXPECT_NE(LogText().find(": analysed in "), std::string::npos);
}

TEST_F(CaptureTest, EveryImageFormatIsStoredUnderItsIdAndSentInline) {
  struct Case {
    std::string bytes, type, extension;
  };
  std::string webp("RIFF\x10\x00\x00\x00WEBPVP8 ", 16);
  webp.resize(40, '\x02');
  const Case cases[] = {
      {std::string("BM") + std::string(30, '\x03'), "image/bmp", ".bmp"},
      {std::string("GIF89a") + std::string(30, '\x03'), "image/gif", ".gif"},
      {webp, "image/webp", ".webp"},
      {PngBytes(), "image/png", ".png"},
      {std::string("\xFF\xD8\xFF\xE0", 4) + std::string(30, '\x03'), "image/jpeg", ".jpg"},
  };
  SetChat(ChatJson({{"title", "Receipt"}, {"image_text", "Total 12.50"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string path = WriteFile(CaptureService::UploadTempFileName("my photo" + c.extension), c.bytes);
    std::optional<std::string> error;
    auto item = Capture().ImportFile(std::nullopt, path, error);
    ASSERT_TRUE(item) << error.value_or("");
    EXPECT_EQ(item->MediaPath, item->Id + c.extension);
    EXPECT_EQ(item->ContentType, c.type);
    EXPECT_EQ(item->FileName, "my photo" + c.extension);
    EXPECT_EQ(files::Read(MediaDir() + "/" + *item->MediaPath), c.bytes);
    Capture().WaitForBackgroundTasks();
    const MemoryItem stored = Stored(item->Id);
    EXPECT_EQ(stored.Title, "Receipt");
    EXPECT_EQ(stored.Content, "Total 12.50");  // the text read off the image
    const auto request = json::Json::parse(ChatBodies().back());
    EXPECT_EQ(request["messages"][0]["content"][1]["image_url"]["url"],
              "data:" + c.type + ";base64," + crypto::Base64Encode(c.bytes));
  }
}

TEST_F(CaptureTest, NotConfiguredMakesNoRequestAndAppliesTheFallback) {
  UpdateSettings([](AppSettings& s) { s.ApiKey = ""; });
  std::optional<std::string> error;
  auto item = Capture().ImportFile("Meeting with the client. Bring the report", std::nullopt, error);
  ASSERT_TRUE(item);
  Capture().WaitForBackgroundTasks();
  const MemoryItem stored = Stored(item->Id);
  EXPECT_EQ(stored.Title, "Meeting with the client");
  EXPECT_EQ(stored.Tags, std::vector<std::string>{"work"});
  EXPECT_TRUE(ChatBodies().empty());
  EXPECT_EQ(EmbeddingRequests(), 0u);
  // Without embeddings the index status ends failed after the retries,
  // with the reason the item holds the local analysis.
  EXPECT_EQ(stored.IndexStatus, CaptureService::IndexStatusFailed);
  EXPECT_EQ(stored.IndexError, "No AI service is set up.");
  const std::string log = LogText();
  EXPECT_NE(log.find(": AI service not configured"), std::string::npos);
  EXPECT_EQ(log.find("AI enrichment"), std::string::npos);  // no enrichment retry
}

// Without a service to analyse it, a capture's one write holds the local
// analysis (and, with no embeddings to be had, its index state): nothing
// is written again in the background, and the capture has ended when the
// import returns. With embeddings, only the indexing follows.
TEST_F(CaptureTest, WithoutAServiceTheCapturesOneWriteHoldsItsLocalAnalysis) {
  UpdateSettings([](AppSettings& s) { s.ApiKey = ""; });
  struct Case {
    const char* name;
    std::shared_ptr<TextEmbedder> embedder;
    std::string_view status_after;
  };
  class Fixed : public TextEmbedder {
   public:
    std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                       const CancellationToken&) override {
      return std::vector<std::vector<float>>(texts.size(), std::vector<float>(8, 0.5f));
    }
  };
  const Case cases[] = {{"no embeddings", nullptr, CaptureService::IndexStatusFailed},
                        {"an embedder", std::make_shared<Fixed>(), CaptureService::IndexStatusLocal}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.reset();
    CaptureOptions options;
    options.embedder = c.embedder;
    std::atomic<int> ended{0};
    Capture(options).CaptureEnded().Subscribe([&](const std::string&) { ++ended; });
    // Each write of the row that moves its update time (to be synced) takes
    // the next change number.
    const auto writes = [] {
      sql::Database db = LocalDatabase::OpenConnection();
      auto counter = db.Prepare("SELECT value FROM sync_change_counter WHERE id = 1");
      return counter.Step() ? counter.Int64(0) : -1;
    };
    const int64_t before = writes();
    std::optional<std::string> error;
    const auto item = Capture().ImportFile("Meeting with the client. Remind me to send the report", std::nullopt, error);
    ASSERT_TRUE(item) << error.value_or("");
    EXPECT_EQ(item->Title, "Meeting with the client");
    EXPECT_EQ(item->Tags, std::vector<std::string>{"work"});
    EXPECT_EQ(item->IndexError, "No AI service is set up.");
    const MemoryItem stored = Stored(item->Id);
    EXPECT_EQ(stored.Title, item->Title);
    EXPECT_EQ(stored.Summary, item->Summary);
    EXPECT_EQ(stored.FollowUp, item->FollowUp);
    EXPECT_EQ(stored.CreatedAt, stored.UpdatedAt);  // one write
    if (!c.embedder) {
      EXPECT_EQ(writes(), before + 1);  // the row with its analysis and its index state
      EXPECT_EQ(stored.IndexStatus, CaptureService::IndexStatusFailed);
      EXPECT_EQ(ended.load(), 1);  // nothing left to run
    }
    Capture().WaitForBackgroundTasks();
    const MemoryItem after = Stored(item->Id);
    EXPECT_EQ(after.IndexStatus, c.status_after);
    EXPECT_EQ(after.IndexError, "No AI service is set up.");
    EXPECT_EQ(after.UpdatedAt, stored.UpdatedAt);  // the analysis is not written again
    EXPECT_EQ(after.Title, stored.Title);
    EXPECT_EQ(writes(), before + 1);  // the index state alone followed
    EXPECT_EQ(ended.load(), 1);
  }
  EXPECT_TRUE(ChatBodies().empty());
}

TEST_F(CaptureTest, AFailingServiceGivesTheFallbackThenTheEnrichmentRetryAppliesTheAnalysis) {
  std::atomic<int> calls{0};
  SetChat([&](const httplib::Request&, httplib::Response& res) {
    if (calls++ == 0) {
      res.status = 500;
      res.set_content("{}", "application/json");
      return;
    }
    res.set_content(ChatReply(R"({"title":"From the retry","tags":["memory"]})"), "application/json");
  });
  std::optional<std::string> error;
  auto item = Capture().ImportFile("just some words", std::nullopt, error);
  ASSERT_TRUE(item);
  Capture().WaitForBackgroundTasks();
  const MemoryItem stored = Stored(item->Id);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(stored.Title, "From the retry");
  EXPECT_EQ(stored.Tags, (std::vector<std::string>{"memory", "life"}));  // the fallback tag stays
  EXPECT_EQ(stored.IndexStatus, CaptureService::IndexStatusOk);
  const std::string log = LogText();
  EXPECT_NE(log.find(": AI analysis failed after "), std::string::npos);
  EXPECT_NE(log.find("AI enrichment applied to " + item->Id + ": From the retry"), std::string::npos);
}

// Each item keeps why its own last analysis failed; a later try that fails
// again stamps nothing new, and once the service answers the finisher
// replaces the local analysis (indexing alone would leave its title).
TEST_F(CaptureTest, AnItemKeepsItsOwnReasonUntilTheServiceAnalysesIt) {
  // Shared with the fake service's threads, which may outlive the test body.
  auto status = std::make_shared<std::atomic<int>>(500);
  SetChat([status](const httplib::Request&, httplib::Response& res) {
    if (*status != 200) {
      res.status = *status;
      res.set_content("{}", "application/json");
      return;
    }
    res.set_content(ChatReply(R"({"title":"Roses on Sunday","summary":"Watering."})"), "application/json");
  });
  const Handler embed = EmbedEverything();
  SetEmbeddings([status, embed](const httplib::Request& req, httplib::Response& res) {
    if (*status != 200) {
      res.status = *status;
      return;
    }
    embed(req, res);
  });
  std::optional<std::string> error;
  const auto first = Capture().ImportFile("Water the roses on Sunday", std::nullopt, error);
  ASSERT_TRUE(first);
  Capture().WaitForBackgroundTasks();
  *status = 503;
  const auto second = Capture().ImportFile("Call the plumber", std::nullopt, error);
  ASSERT_TRUE(second);
  Capture().WaitForBackgroundTasks();
  const MemoryItem local = Stored(first->Id);
  EXPECT_EQ(local.Title, "Water the roses on Sunday");
  EXPECT_EQ(local.IndexStatus, CaptureService::IndexStatusFailed);
  EXPECT_EQ(local.IndexError, "The AI service answered with status 500.");
  EXPECT_EQ(Stored(second->Id).IndexError, "The AI service answered with status 503.");

  Capture().Finisher().RunNowAndWait(CancellationToken::None());
  Capture().WaitForBackgroundTasks();
  EXPECT_EQ(Stored(first->Id).UpdatedAt, local.UpdatedAt);
  EXPECT_EQ(Stored(first->Id).IndexError, "The AI service answered with status 503.");

  *status = 200;
  Capture().Finisher().RunNowAndWait(CancellationToken::None());
  Capture().WaitForBackgroundTasks();
  const MemoryItem analysed = Stored(first->Id);
  EXPECT_EQ(analysed.Title, "Roses on Sunday");
  EXPECT_EQ(analysed.IndexStatus, CaptureService::IndexStatusOk);
  EXPECT_FALSE(analysed.IndexError);
}

TEST_F(CaptureTest, AnAnalysisTimeLimitIsLoggedWithTheLimit) {
  CaptureOptions options;
  options.limits = FastLimits();
  options.limits.text_analysis = 100ms;
  options.limits.enrichment = 100ms;
  // Shared with the handler: a retry scheduled by the service can reach the
  // fake after this test body has returned, so the flag must outlive it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  SetChat([release](const httplib::Request&, httplib::Response& res) {
    while (!*release) std::this_thread::sleep_for(5ms);
    res.status = 503;
  });
  Capture(options);
  std::optional<std::string> error;
  auto item = Capture().ImportFile("slow words", std::nullopt, error);
  ASSERT_TRUE(item);
  // The fallback is applied while the service still hangs.
  for (int i = 0; i < 6000 && Stored(item->Id).Title == CaptureService::NewItemTitle; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Stored(item->Id).Title, "slow words");
  *release = true;
  Capture().WaitForBackgroundTasks();
  EXPECT_NE(LogText().find(": AI analysis timed out after 100 ms."), std::string::npos);
}

// The analysis's text is indexed before its write finds the row changed:
// the index ends with what is stored, and a deleted item keeps no vectors.
TEST_F(CaptureTest, ALateAnalysisNeverOverwritesAnEditNorIndexesADeletedItem) {
  for (const bool delete_it : {false, true}) {
    SCOPED_TRACE(delete_it ? "deleted" : "edited");
    // Shared with the fake service's thread, which may outlive this pass.
    struct Held {
      std::mutex m;
      std::condition_variable cv;
      bool asked = false, released = false;
    };
    auto held = std::make_shared<Held>();
    SetChat([held](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(held->m);
      held->asked = true;
      held->cv.notify_all();
      held->cv.wait(lock, [&] { return held->released; });
      res.set_content(ChatReply(R"({"title":"AI title"})"), "application/json");
    });
    std::optional<std::string> error;
    auto item = Capture().ImportFile("words", std::nullopt, error);
    ASSERT_TRUE(item);
    {
      std::unique_lock lock(held->m);
      held->cv.wait(lock, [&] { return held->asked; });
    }
    MemoryItem edit = Stored(item->Id);
    edit.Title = "My own title";
    const auto vectors_text = [&]() -> std::optional<std::string> {
      const auto collection = Capture().VectorIndex().LoadCollectionAsync(CaptureService::VectorCollection());
      const auto found = collection.Items.find(item->Id);
      if (found == collection.Items.end() || found->second.empty()) return std::nullopt;
      return found->second.front().Text;
    };
    if (delete_it) {
      Capture().DeleteItem(edit);
    } else {
      ASSERT_TRUE(Capture().UpdateItem(edit));
      // The edit's own indexing runs before the held analysis goes on.
      for (int i = 0; i < 2000 && vectors_text().value_or("").find("My own title") == std::string::npos; ++i) {
        std::this_thread::sleep_for(5ms);
      }
    }
    {
      std::lock_guard lock(held->m);
      held->released = true;
    }
    held->cv.notify_all();
    Capture().WaitForBackgroundTasks();
    EXPECT_NE(LogText().find("analysis dropped, the item was edited meanwhile"), std::string::npos);
    if (delete_it) {
      EXPECT_FALSE(Capture().Repository().GetById(item->Id).has_value());
      EXPECT_EQ(vectors_text(), std::nullopt);
    } else {
      EXPECT_EQ(Stored(item->Id).Title, "My own title");
      EXPECT_NE(vectors_text().value_or("").find("My own title"), std::string::npos) << vectors_text().value_or("");
    }
  }
}

TEST_F(CaptureTest, AnEditSentRightAfterACaptureSurvivesItsAnalysis) {
  // The service answers after a short delay; every capture is edited at
  // once, before or while its analysis starts.
  SetChat([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(15ms);
    res.set_content(ChatReply(R"({"title":"AI title","summary":"AI summary"})"), "application/json");
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    std::optional<std::string> error;
    auto item = Capture().ImportFile("note " + std::to_string(i), std::nullopt, error);
    ASSERT_TRUE(item) << error.value_or("");
    MemoryItem edit = *item;
    edit.Title = "Mine " + std::to_string(i);
    ASSERT_TRUE(Capture().UpdateItem(edit));
    ids.push_back(item->Id);
  }
  Capture().WaitForBackgroundTasks();
  for (int i = 0; i < 50; ++i) {
    const MemoryItem stored = Stored(ids[i]);
    EXPECT_EQ(stored.Title, "Mine " + std::to_string(i));
    EXPECT_NE(stored.Summary, "AI summary");
    EXPECT_EQ(stored.IndexStatus, CaptureService::IndexStatusOk);
  }
}

TEST_F(CaptureTest, ASessionChangeDuringAnAnalysisLeavesTheItemAnalysedAndIndexedUnderItsOwner) {
  AccountService::SetSession({"alice", "token", std::nullopt, std::nullopt});
  Capture().Repository().SetScope("alice");
  std::mutex m;
  std::condition_variable cv;
  bool asked = false, switched = false;
  SetChat([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return switched; });
    res.set_content(ChatReply(R"({"title":"Analysed for alice"})"), "application/json");
  });
  std::optional<std::string> error;
  auto item = Capture().ImportFile("alice's words", std::nullopt, error);
  ASSERT_TRUE(item);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return asked; });
  }
  // Another account signs in while the analysis waits.
  AccountService::SetSession({"bob", "token-2", std::nullopt, std::nullopt});
  Capture().Repository().SetScope("bob");
  {
    std::lock_guard lock(m);
    switched = true;
  }
  cv.notify_all();
  Capture().WaitForBackgroundTasks();

  MemoryItemRepository alice("alice");
  const auto stored = alice.GetById(item->Id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Title, "Analysed for alice");
  EXPECT_EQ(stored->IndexStatus, CaptureService::IndexStatusOk);
  EXPECT_EQ(Capture().VectorIndex().LoadCollectionAsync("alice").Items.count(item->Id), 1u);
  EXPECT_EQ(Capture().VectorIndex().LoadCollectionAsync("bob").Items.count(item->Id), 0u);
  EXPECT_FALSE(Capture().Repository().GetById(item->Id));  // not bob's
}

TEST_F(CaptureTest, AnItemWhoseIndexingFailedIsIndexedWhenItsAccountsSessionStarts) {
  SetEmbeddings(ReplyWith(500, "{}"));
  std::optional<std::string> error;
  auto item = Capture().ImportFile("indexed later", std::nullopt, error);
  ASSERT_TRUE(item);
  Capture().WaitForBackgroundTasks();
  ASSERT_EQ(Stored(item->Id).IndexStatus, CaptureService::IndexStatusFailed);

  // Later the service works again and the account's session starts.
  SetChat(ChatJson({{"title", "Indexed later"}}));
  SetEmbeddings(EmbedEverything());
  const int64_t passes = Capture().Finisher().CompletedPasses();
  Capture().SessionChanged(std::nullopt);
  Capture().Finisher().AwaitPasses(passes + 1);
  EXPECT_EQ(Stored(item->Id).IndexStatus, CaptureService::IndexStatusOk);
  EXPECT_TRUE(Indexed(item->Id));
}

// Another account signs in while a finishing pass waits on the AI service
// for the account before it: that pass stops, no pass runs beside it, and
// the next one finishes the new account's items, writing nothing of the
// old account's into it.
TEST_F(CaptureTest, ASignInDuringAFinishingPassFinishesTheNewAccountsItemsAfterIt) {
  testing::FakeClock clock;  // the retries after failures stay far off
  ThreadPool pool(4);
  Scheduler scheduler(clock, pool);
  // Shared with the fake service's thread, which outlives this body.
  struct Held {
    std::mutex m;
    std::condition_variable cv;
    bool alice_asked = false, released = false;
    std::optional<int64_t> passes_when_bob_asked;
  };
  const auto held = std::make_shared<Held>();
  // Last: lets the held request go and stops the service before the
  // scheduler goes, whatever the test's end.
  const std::shared_ptr<void> stop(nullptr, [this, held](void*) {
    {
      std::lock_guard lock(held->m);
      held->released = true;
    }
    held->cv.notify_all();
    capture_.reset();
  });
  CaptureOptions options;
  options.scheduler = &scheduler;
  Capture(options);
  auto sign_in_quietly = [&](const std::string& user) {
    AccountService::SetSession({user, "token", std::nullopt, std::nullopt});
    Capture().Repository().SetScope(user);
    Capture().SyncState().SetScope(user);
  };
  auto import_unindexed = [&](const std::string& user, const std::string& words) {
    sign_in_quietly(user);
    SetChat(ChatJson({{"title", words}}));
    SetEmbeddings(ReplyWith(500, "{}"));
    std::optional<std::string> error;
    auto item = Capture().ImportFile(words, std::nullopt, error);
    EXPECT_TRUE(item) << error.value_or("");
    Capture().WaitForBackgroundTasks();
    EXPECT_EQ(Stored(item->Id).IndexStatus, CaptureService::IndexStatusFailed);
    return item->Id;
  };
  const std::string alice_item = import_unindexed("alice", "alice's words");
  const std::string bob_item = import_unindexed("bob", "bob's words");
  sign_in_quietly("alice");

  // Alice's item waits on the AI service until the test ends; bob's is
  // embedded at once.
  const int64_t before = Capture().Finisher().CompletedPasses();
  ItemFinisher* finisher = &Capture().Finisher();
  SetEmbeddings([held, finisher](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(held->m);
    if (req.body.find("alice's words") != std::string::npos) {
      held->alice_asked = true;
      held->cv.notify_all();
      held->cv.wait(lock, [&] { return held->released; });
      res.status = 500;
      return;
    }
    // Read only before the release, while the service lives.
    if (!held->released) held->passes_when_bob_asked = finisher->CompletedPasses();
    lock.unlock();
    EmbedEverything()(req, res);
  });
  Capture().Finisher().RunNow();
  {
    std::unique_lock lock(held->m);
    held->cv.wait(lock, [&] { return held->alice_asked; });
  }
  AccountService::SetSession({"bob", "token", std::nullopt, std::nullopt});
  Capture().SessionChanged("bob");
  Capture().Finisher().AwaitPasses(before + 2);

  {
    std::lock_guard lock(held->m);
    // Bob's pass began once alice's had ended.
    EXPECT_EQ(held->passes_when_bob_asked, before + 1);
  }
  MemoryItemRepository alice("alice"), bob("bob");
  EXPECT_EQ(bob.GetById(bob_item)->IndexStatus, CaptureService::IndexStatusOk);
  EXPECT_EQ(Capture().VectorIndex().LoadCollectionAsync("bob").Items.count(bob_item), 1u);
  EXPECT_EQ(alice.GetById(alice_item)->IndexStatus, CaptureService::IndexStatusFailed);
  EXPECT_FALSE(bob.GetById(alice_item));
  EXPECT_EQ(Capture().VectorIndex().LoadCollectionAsync("bob").Items.count(alice_item), 0u);
  EXPECT_EQ(Capture().Finisher().CompletedPasses(), before + 2);
}

TEST_F(CaptureTest, ImportRefusalsStoreNothing) {
  std::optional<std::string> error;
  ImportFailure failure = ImportFailure::kNone;
  EXPECT_FALSE(Capture().ImportFile("  ", std::nullopt, error, &failure));
  EXPECT_EQ(error, std::string(CaptureService::NothingToImportText));
  EXPECT_EQ(failure, ImportFailure::kNothingToImport);

  EXPECT_FALSE(Capture().ImportFile(std::nullopt, WriteFile("notes.txt", "just a text file here"), error, &failure));
  EXPECT_EQ(error, std::string(ImageFormat::UnsupportedFormatText));
  EXPECT_EQ(failure, ImportFailure::kUnsupported);

  EXPECT_FALSE(Capture().ImportFile("x", dir_.File("missing.png"), error, &failure));
  EXPECT_EQ(error, std::string(CaptureService::ImportFailedText));
  EXPECT_EQ(failure, ImportFailure::kFailed);

  // One byte over 12 MiB is refused before the format test: not even a
  // valid image gets through.
  EXPECT_FALSE(Capture().ImportFile(std::nullopt, WriteFile("big.png", PngBytes(12582913)), error, &failure));
  EXPECT_EQ(error, std::string(CaptureService::FileTooLargeText));
  EXPECT_EQ(failure, ImportFailure::kTooLarge);
  EXPECT_FALSE(Capture().ImportFile(std::nullopt, WriteFile("big.txt", std::string(12582913, 'a')), error, &failure));
  EXPECT_EQ(failure, ImportFailure::kTooLarge);

  EXPECT_EQ(Capture().Repository().CountItems(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(MediaDir()));

  // Exactly 12 MiB is accepted.
  UpdateSettings([](AppSettings& s) { s.ApiKey = ""; });
  auto item = Capture().ImportFile(std::nullopt, WriteFile("exact.png", PngBytes(12582912)), error, &failure);
  ASSERT_TRUE(item) << error.value_or("");
  EXPECT_EQ(failure, ImportFailure::kNone);
  EXPECT_EQ(std::filesystem::file_size(MediaDir() + "/" + *item->MediaPath), 12582912u);
  Capture().WaitForBackgroundTasks();
  EXPECT_EQ(Stored(item->Id).Title, "exact");  // fallback title from the file name
}

TEST_F(CaptureTest, ClearAllItemsRemovesRowsAndMedia) {
  UpdateSettings([](AppSettings& s) { s.ApiKey = ""; });
  EXPECT_EQ(Capture().ClearAllItems(), 0);
  std::optional<std::string> error;
  auto a = Capture().ImportFile(std::nullopt, WriteFile("a.png", PngBytes()), error);
  auto b = Capture().ImportFile("text", std::nullopt, error);
  ASSERT_TRUE(a && b);
  Capture().WaitForBackgroundTasks();
  EXPECT_EQ(Capture().ClearAllItems(), 2);
  EXPECT_TRUE(std::filesystem::is_empty(MediaDir()));
}

}  // namespace
}  // namespace quelo
