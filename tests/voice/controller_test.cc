// The page's recording controller end to end: the test source recorder,
// the live pipeline against the fake speech service, summaries from a fake
// AI service, the page-state messages and the stored note.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstring>

#include "accounts/account_service.h"
#include "capture/capture_service.h"
#include "capture/item_text.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "tests/support/fake_ai_service.h"
#include "tests/support/fake_audio_session.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_microphone_permission.h"
#include "tests/voice/voice_fixture.h"
#include "util/files.h"
#include "util/wav_format.h"
#include "voice/pending_dictations.h"
#include "voice/recording_controller.h"
#include "voice/transcript_text.h"
#include "voice/voice_texts.h"

namespace quelo::testing {
namespace {

using Session = FakeSpeechServer::Session;

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() : speech_(false) {}

  void SetUp() override {
    LocalDatabase::Initialize(dir_.path());
    AccountService::SetSession({});
    ai_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        chat_bodies_.push_back(req.body);
        if (ai_mode_ == AiMode::kHang) {
          // Accepts and never answers, until the test ends.
          ai_released_cv_.wait(lock, [this] { return ai_released_; });
        }
        if (ai_mode_ == AiMode::kFail) {
          res.status = 400;
          res.set_content(R"({"error":{"message":"bad request"}})", "application/json");
          return;
        }
      }
      res.set_content(ChatReply("Title: Shopping list\nMilk and bread."), "application/json");
    });
    ai_.Start();
    auto ai_settings = std::make_shared<AppSettings>();
    ai_settings->UseHostedService = false;
    ai_settings->ApiKey = "test-key";
    ai_settings->ApiBaseUrl = ai_.BaseUrl() + "/v1";
    capture_ = std::make_shared<CaptureService>(dir_.path(), [ai_settings] { return ai_settings; });
  }
  void TearDown() override {
    // The stored note's background enrichment still calls the AI server:
    // the service is joined (every copy dropped) and the server stopped
    // before the handler's records go.
    {
      std::lock_guard lock(mu_);
      ai_released_ = true;
    }
    ai_released_cv_.notify_all();
    controller_.reset();
    options_.capture = nullptr;
    if (capture_) capture_->WaitForBackgroundTasks();
    capture_.reset();
    ai_.Stop();
    AppServices::ClearServices();
  }

  void MakeController(TestSourceOptions source, std::shared_ptr<const AppSettings> settings = nullptr) {
    RecordingControllerOptionsFor(std::move(source), std::move(settings));
    controller_ = std::make_unique<voice::RecordingController>(
        [this](const std::string& message) {
          std::lock_guard lock(mu_);
          messages_.push_back(json::Json::parse(message));
        },
        options_);
  }
  void RecordingControllerOptionsFor(TestSourceOptions source, std::shared_ptr<const AppSettings> settings) {
    voice::VoiceContext context = SpeechContext(speech_, dir_);
    if (settings) context.settings = [settings] { return settings; };
    context.platform.permission = std::make_shared<FakeMicrophonePermission>();
    context.platform.session = std::make_shared<FakeAudioSession>();
    context.platform.recorder = TestSourceRecorderFactory(std::move(source));
    context.platform.poll_period = 20ms;
    options_.context = context;
    // Long enough that a burst of partial texts spread out by a loaded
    // machine still falls into one delayed push.
    options_.publish_delay = 1s;
    auto capture = capture_;
    options_.capture = [capture] { return capture; };
  }
  std::vector<json::Json> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  template <typename P>
  bool WaitFor(P predicate) {
    for (int i = 0; i < 4000; ++i) {  // up to 20 s: the live path is slow under load
      for (const auto& m : Messages()) {
        if (predicate(m["state"])) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  TempDir dir_;
  // What the servers' handlers and the page callback record: declared
  // before them, so it outlives every thread that writes it.
  std::mutex mu_;
  std::vector<json::Json> messages_;
  std::vector<std::string> chat_bodies_;
  enum class AiMode { kAnswer, kHang, kFail };
  AiMode ai_mode_ = AiMode::kAnswer;
  bool ai_released_ = false;
  std::condition_variable ai_released_cv_;
  FakeSpeechServer speech_;
  FakeHttpServer ai_;
  std::shared_ptr<CaptureService> capture_;
  voice::RecordingControllerOptions options_;
  std::unique_ptr<voice::RecordingController> controller_;
};

TEST_F(ControllerTest, LiveRecordingIsShownAsItGrowsAndStoredAsANote) {
  speech_.Push({0, [](Session& s) {
                  s.ReadStart();
                  s.SendStarted();
                  s.Read();  // the first frame
                  for (int i = 1; i <= 10; ++i) s.SendResult(0, "partial " + std::to_string(i), false);
                  s.SendResult(0, "Buy milk.", true);
                  s.SendResult(1, "And  bread", true);
                  s.ReadAudioUntilFinish();
                  s.SendFinished();
                }});
  TestSourceOptions source;
  source.samples = ToneSamples(16000, 1.0, 300, 5000);
  MakeController(source);
  EXPECT_FALSE(Messages().size());
  controller_->HandleCommand(voice::texts::StartCommand);
  controller_->WaitForCommands();
  ASSERT_TRUE(WaitFor([](const json::Json& s) { return s["count"] == 2; }));
  controller_->HandleCommand(voice::texts::StartCommand);  // while recording: nothing
  controller_->HandleCommand(voice::texts::StopCommand);
  controller_->WaitForCommands();

  const auto messages = Messages();
  ASSERT_GE(messages.size(), 5u);
  // The page message: a type and 10 camelCase members in order.
  EXPECT_EQ(messages[0]["type"], voice::texts::MessageType);
  std::vector<std::string> names;
  for (const auto& [name, _] : messages[0]["state"].items()) names.push_back(name);
  EXPECT_EQ(names.size(), 10u);
  EXPECT_EQ(messages[0]["state"]["busy"], true);
  EXPECT_EQ(messages[0]["state"]["status"], voice::texts::StatusStarting);
  EXPECT_EQ(messages[0]["state"]["started"], nullptr);
  EXPECT_EQ(messages[1]["state"]["busy"], false);
  EXPECT_EQ(messages[1]["state"]["active"], true);
  EXPECT_EQ(messages[1]["state"]["status"], voice::texts::StatusRecording);
  EXPECT_TRUE(messages[1]["state"]["started"].is_string());
  // Ten partial texts within a moment: at most one delayed push shows one.
  int partial_pushes = 0;
  for (const auto& m : messages) {
    if (std::string(m["state"]["text"]).find("partial") != std::string::npos) ++partial_pushes;
  }
  EXPECT_LE(partial_pushes, 1);
  const auto& last = messages.back()["state"];
  EXPECT_EQ(last["active"], false);
  EXPECT_EQ(last["busy"], false);
  EXPECT_EQ(last["status"], std::string(voice::texts::StatusSaved) + "Shopping list");
  EXPECT_EQ(last["savedTitle"], "Shopping list");
  EXPECT_EQ(last["summary"], "Title: Shopping list\nMilk and bread.");
  // Live sentences lose their closing separators at the seam merge.
  EXPECT_EQ(last["text"], "Buy milk And bread");
  EXPECT_EQ(last["count"], 2);
  EXPECT_EQ(last["elapsed"], voice::texts::ElapsedIdle);
  EXPECT_EQ(last["started"], messages[1]["state"]["started"]);

  const auto items = capture_->Repository().ListRecent(5);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Title, "Shopping list");
  EXPECT_EQ(items[0].Content, "Buy milk And bread");
  // The summaries went to the AI service with the transcript.
  std::lock_guard lock(mu_);
  ASSERT_FALSE(chat_bodies_.empty());
  EXPECT_NE(chat_bodies_.back().find("Buy milk And bread"), std::string::npos);
}

TEST_F(ControllerTest, RefusedAndFailedStartsAndEmptyRecordings) {
  // No AI credentials: one message, nothing created.
  auto none = std::make_shared<AppSettings>();
  none->UseHostedService = false;
  MakeController({}, none);
  controller_->HandleCommand(voice::texts::StartCommand);
  controller_->HandleCommand(voice::texts::StopCommand);  // idle: nothing
  controller_->HandleCommand("something else");
  controller_->WaitForCommands();
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["state"]["status"], voice::texts::StatusNeedsConfiguration);
  EXPECT_EQ(messages[0]["state"]["active"], false);
  controller_.reset();

  // A refused microphone: busy, then the failure; a new start is accepted.
  {
    std::lock_guard lock(mu_);
    messages_.clear();
  }
  MakeController({});
  auto denied = std::make_shared<FakeMicrophonePermission>(RecordPermission::kDenied);
  options_.context.platform.permission = denied;
  controller_ = std::make_unique<voice::RecordingController>(
      [this](const std::string& message) {
        std::lock_guard lock(mu_);
        messages_.push_back(json::Json::parse(message));
      },
      options_);
  speech_.Push({0, [](Session& s) {
                  s.ReadStart();
                  s.SendStarted();
                  s.ReadAudioUntilFinish();
                  s.SendFinished();
                }});
  controller_->StartAsync();
  messages = Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["state"]["status"],
            std::string(voice::texts::StatusStartFailed) + std::string(voice::texts::MicrophoneDenied));
  EXPECT_FALSE(controller_->IsActive());
  denied->Set(RecordPermission::kGranted, true);
  controller_->StartAsync();
  EXPECT_TRUE(controller_->IsActive());
  // Nothing was said: the note is not stored and the capture's reason shows.
  controller_->StopAsync();
  const json::Json last = Messages().back()["state"];
  EXPECT_FALSE(std::string(last["status"]).starts_with(voice::texts::StatusSaved));
  EXPECT_EQ(last["savedTitle"], "");
  EXPECT_TRUE(capture_->Repository().ListRecent(5).empty());
}

TEST_F(ControllerTest, TheElapsedTimeIsPushedEverySecondOnTheChunkPath) {
  // The live service refuses, so the recording runs on chunks (none due
  // yet); the only pushes while it runs are the elapsed time's.
  speech_.Push({500, nullptr});
  FakeClock clock;
  Scheduler scheduler(clock);
  TestSourceOptions source;
  source.samples = std::vector<int16_t>(1600, 0);
  RecordingControllerOptionsFor(source, nullptr);
  options_.context.clock = &clock;
  options_.scheduler = &scheduler;
  controller_ = std::make_unique<voice::RecordingController>(
      [this](const std::string& message) {
        std::lock_guard lock(mu_);
        messages_.push_back(json::Json::parse(message));
      },
      options_);
  controller_->StartAsync();
  ASSERT_TRUE(controller_->IsActive());
  EXPECT_EQ(Messages().back()["state"]["elapsed"], voice::texts::ElapsedIdle);
  for (const std::string expected : {"00:01", "00:02", "00:03"}) {
    clock.Advance(1s, 1);  // the scheduler waits for the next push
    EXPECT_TRUE(WaitFor([&](const json::Json& state) { return state["elapsed"] == expected && state["active"] == true; }))
        << expected;
  }
  controller_->StopAsync();
  const std::size_t after_stop = Messages().size();
  clock.Advance(5s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Messages().size(), after_stop);  // no pushes once stopped
  EXPECT_EQ(Messages().back()["state"]["elapsed"], voice::texts::ElapsedIdle);
  controller_.reset();  // before the clock and scheduler it uses
}

// A live session that recognises the given sentences and then listens
// until the client goes, answering no finish.
FakeSpeechServer::Script SentencesThenSilence(std::vector<std::string> sentences) {
  return {0, [sentences](Session& s) {
            s.ReadStart();
            s.SendStarted();
            s.Read();
            for (std::size_t i = 0; i < sentences.size(); ++i) s.SendResult(static_cast<int>(i), sentences[i], true);
            s.ReadUntilClosed();
          }};
}

TEST_F(ControllerTest, TheTranscriptIsStoredBeforeTheSummaryAndKeptWhenTheSummaryFails) {
  struct Case {
    AiMode mode;
    bool close_while_summarising;
  };
  // The live session never finishes, so a stop waits out the live path's
  // limit; a loaded machine must not then run out the stop's own budget
  // (which keeps the rest for later, as other tests show).
  options_.stop_budget = 10min;
  for (const Case c : {Case{AiMode::kFail, false}, Case{AiMode::kHang, true}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    {
      std::lock_guard lock(mu_);
      ai_mode_ = c.mode;
      messages_.clear();
    }
    speech_.Push(SentencesThenSilence({"Buy milk.", "Call Anna."}));
    TestSourceOptions source;
    source.samples = ToneSamples(16000, 1.0, 300, 5000);
    MakeController(source);
    controller_->HandleCommand(voice::texts::StartCommand);
    ASSERT_TRUE(WaitFor([](const json::Json& s) { return s["count"] == 2; }));
    controller_->HandleCommand(voice::texts::StopCommand);
    // Stored with its transcript while the summary is still outstanding.
    ASSERT_TRUE(WaitFor([](const json::Json& s) {
      return std::string(s["status"]).starts_with(voice::texts::StatusSaved) && s["busy"] == false;
    }));
    auto items = capture_->Repository().ListRecent(5);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Content, "Buy milk Call Anna");
    if (c.close_while_summarising) {
      controller_->Close();  // returns although the summary still hangs
    } else {
      controller_->WaitForCommands();
    }
    // The note says that it has no summary; the page says so too.
    items = capture_->Repository().ListRecent(5);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Content, "Buy milk Call Anna");
    EXPECT_EQ(items[0].Summary, CaptureService::NoteWithoutSummaryText);
    EXPECT_EQ(Messages().back()["state"]["summary"], voice::texts::NoSummaryMade);
    controller_.reset();
    capture_->DeleteItem(items[0]);
  }
}

TEST_F(ControllerTest, ClosingWhileRecordingStoresWhatWasRecognisedPromptly) {
  speech_.Push(SentencesThenSilence({"One.", "Two.", "Three."}));
  TestSourceOptions source;
  source.samples = ToneSamples(16000, 1.0, 300, 5000);
  MakeController(source);
  controller_->HandleCommand(voice::texts::StartCommand);
  ASSERT_TRUE(WaitFor([](const json::Json& s) { return s["count"] == 3; }));
  // The window closes: the service never sends its last results.
  const auto started = std::chrono::steady_clock::now();
  controller_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  const auto items = capture_->Repository().ListRecent(5);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Content, "One Two Three");
}

TEST_F(ControllerTest, ARecordingAtItsBoundStopsByItselfIsStoredAndSaysWhy) {
  speech_.Push({0, [](Session& s) {
                  s.ReadStart();
                  s.SendStarted();
                  s.Read();
                  s.SendResult(0, "Long talk.", true);
                  s.ReadAudioUntilFinish();
                  s.SendFinished();
                }});
  TestSourceOptions source;
  source.samples = ToneSamples(16000, 3.0, 300, 5000);
  source.speed = 0;  // an unpaced source
  MakeController(source);
  options_.context.platform.max_duration = 1s;
  controller_ = std::make_unique<voice::RecordingController>(
      [this](const std::string& message) {
        std::lock_guard lock(mu_);
        messages_.push_back(json::Json::parse(message));
      },
      options_);
  controller_->HandleCommand(voice::texts::StartCommand);
  ASSERT_TRUE(WaitFor([](const json::Json& s) {
    return std::string(s["status"]).starts_with(voice::texts::StatusSaved) && s["busy"] == false;
  }));
  controller_->WaitForCommands();
  const json::Json last = Messages().back()["state"];
  EXPECT_EQ(last["error"], voice::texts::LengthLimit);
  EXPECT_EQ(last["active"], false);
  const auto items = capture_->Repository().ListRecent(5);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Content, "Long talk");
}

// The binary messages a connection sent, joined.
std::string Audio(const FakeSpeechServer::ConnectionLog& log) {
  std::string audio;
  for (const auto& m : log.messages) {
    if (!m.text) audio += m.data;
  }
  return audio;
}

// A chunk session that answers the chunk with the text.
FakeSpeechServer::Script ChunkAnswer(std::string text) {
  return {0, [text](Session& s) {
            s.ReadStart();
            s.SendStarted();
            s.ReadAudioUntilFinish();
            s.SendResult(0, text, true);
            s.SendFinished();
          }};
}

// A dictation on the chunk path cut short by the window closing (while it
// records, or while its stop waits for the chunk in flight): the quit is
// prompt, the note keeps what was transcribed and says that the rest is
// still to come, and the audio of that rest waits beside it; the next
// start transcribes it into the same note.
TEST_F(ControllerTest, AClosedDictationKeepsItsUntranscribedAudioForTheNextStart) {
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "closed while stopping" : "closed while recording");
    {
      std::lock_guard lock(mu_);
      messages_.clear();
    }
    const std::size_t earlier = speech_.ConnectionCount();
    // The live service refuses: chunks of 5 s. The first is answered, the
    // second never is.
    speech_.Push({500, nullptr});
    speech_.Push(ChunkAnswer("First part."));
    speech_.Push({0, [](Session& s) {
                    s.ReadStart();
                    s.SendStarted();
                    s.ReadUntilClosed();
                  }});
    auto settings = std::make_shared<AppSettings>(*SpeechSettings(speech_));
    settings->ChunkSeconds = 5;
    TestSourceOptions source;
    source.samples = ToneSamples(16000, 12.0, 300, 5000);
    source.speed = 0;
    MakeController(source, settings);
    controller_->HandleCommand(voice::texts::StartCommand);
    ASSERT_TRUE(WaitFor([](const json::Json& s) { return s["count"] == 1; }));
    for (int i = 0; i < 4000 && speech_.ConnectionCount() < earlier + 3; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(speech_.ConnectionCount(), earlier + 3) << "the second chunk was not sent";
    if (stopping) {
      controller_->HandleCommand(voice::texts::StopCommand);
      ASSERT_TRUE(WaitFor([](const json::Json& s) { return s["status"] == voice::texts::StatusStopping; }));
    }
    const auto started = std::chrono::steady_clock::now();
    controller_->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, Scaled(3s));
    controller_.reset();

    auto items = capture_->Repository().ListRecent(5);
    ASSERT_EQ(items.size(), 1u);
    const MemoryItem note = items[0];
    EXPECT_EQ(note.Content, "First part.\n\n" + std::string(voice::texts::UntranscribedRest));
    const voice::PendingDictations store(dir_.path());
    const auto pending = store.List();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].note_id, note.Id);
    const auto wav = store.ReadAudio(note.Id);
    ASSERT_TRUE(wav);
    // Everything after the first chunk's 5 s, as far as the source had
    // written when the recording stopped: at least the second chunk.
    ASSERT_GT(wav->size(), kWavHeaderBytes);
    const std::size_t rest_samples = (wav->size() - kWavHeaderBytes) / 2;
    EXPECT_GE(rest_samples, 80000u);
    ASSERT_LE(rest_samples, source.samples.size() - 80000);
    EXPECT_EQ(std::memcmp(wav->data() + kWavHeaderBytes, source.samples.data() + 80000, rest_samples * 2), 0);
    struct stat info {};
    ASSERT_EQ(::stat(files::Join(store.Folder(), note.Id + ".wav").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(store.Folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The next start: its rest, in pieces of 5 s, comes into the same note
    // (the service hears the same words in each piece, and each piece's
    // words are kept), and the audio goes.
    capture_->WaitForBackgroundTasks();
    speech_.Push(ChunkAnswer("Then the second part."));
    const std::size_t before_resume = speech_.ConnectionCount();
    voice::ResumePendingDictations(*capture_, CancellationToken::None(), options_.context);
    // (A last piece shorter than the silence gate's 0.12 s is not sent.)
    const std::size_t pieces = rest_samples / 80000 + (rest_samples % 80000 >= 1920 ? 1 : 0);
    EXPECT_EQ(speech_.ConnectionCount() - before_resume, pieces);
    items = capture_->Repository().ListRecent(5);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Id, note.Id);
    std::string rest_text;
    for (std::size_t i = 0; i < pieces; ++i) voice::AppendPiece(rest_text, "Then the second part.");
    EXPECT_EQ(items[0].Content, "First part.\n\n" + rest_text);
    EXPECT_TRUE(store.List().empty());
    EXPECT_FALSE(store.ReadAudio(note.Id));
    capture_->WaitForBackgroundTasks();
    capture_->DeleteItem(items[0]);
  }
}

// A recording started while the audio of one that never ended is still in
// the working file (the start-up had not recovered it yet) keeps that
// audio as a pending dictation instead of recording over it, and its own
// stop leaves neither working file nor journal.
TEST_F(ControllerTest, ANewRecordingKeepsTheAudioOfOneThatNeverEnded) {
  const voice::PendingDictations store(dir_.path());
  const UtcTime earlier = UtcTime::FromUnixSeconds(1'800'000'000);
  store.BeginRecording({earlier, std::nullopt, "en"});
  std::vector<uint8_t> left = WavHeader(16000, 0xFFFFFFFFu);
  const std::vector<uint8_t> pcm = LoudChunk(2.0);
  left.insert(left.end(), pcm.begin() + kWavHeaderBytes, pcm.end());
  files::WriteAtomic(store.WorkingFile(), std::string(left.begin(), left.end()));

  // No AI service: no live path, the recording's one chunk is transcribed.
  capture_->WaitForBackgroundTasks();
  capture_ = std::make_shared<CaptureService>(dir_.path(), [] { return std::make_shared<const AppSettings>(); });
  speech_.Push(ChunkAnswer("Now."));
  TestSourceOptions source;
  source.samples = ToneSamples(16000, 1.0, 300, 5000);
  source.speed = 0;
  MakeController(source);
  controller_->HandleCommand(voice::texts::StartCommand);
  ASSERT_TRUE(WaitFor([](const json::Json& s) { return s["active"] == true; }));
  // The source has written its second (a stop ends it where it is).
  const auto written = [&] {
    std::error_code error;
    return std::filesystem::file_size(store.WorkingFile(), error) >= kWavHeaderBytes + 32000 && !error;
  };
  for (int i = 0; i < 4000 && !written(); ++i) std::this_thread::sleep_for(5ms);
  controller_->HandleCommand(voice::texts::StopCommand);
  controller_->WaitForCommands();

  const std::string id = item_text::NoteId(earlier);
  EXPECT_EQ(store.ReadAudio(id), left);
  const auto pending = store.List();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].note_id, id);
  EXPECT_FALSE(pending[0].note_stored);
  EXPECT_FALSE(files::Exists(store.WorkingFile()));
  EXPECT_FALSE(files::Exists(store.JournalFile()));
  const auto items = capture_->Repository().ListRecent(5);
  ASSERT_EQ(items.size(), 1u) << Messages().back().dump();
  EXPECT_EQ(items[0].Content, "Now.");
}

// The live service answers the start of the dictation, then keeps the
// connection open, takes the audio and never answers again. The stop does
// not wait on it for long and the audio after its last sentence is
// transcribed in a chunk, once and in order; a quit keeps that audio as the
// note's rest.
TEST_F(ControllerTest, ALiveServiceThatStopsAnsweringLosesNoWords) {
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "stop");
    {
      std::lock_guard lock(mu_);
      messages_.clear();
    }
    const std::size_t earlier = speech_.ConnectionCount();
    speech_.Push({0, [](Session& s) {
                    s.ReadStart();
                    s.SendStarted();
                    s.ReadAudio(16000);
                    s.SendResult(0, "alpha", true, std::nullopt, json::Json(500));  // ends at 0.5 s
                    s.ReadUntilClosed();  // silent from here on, finish or not
                  }});
    speech_.Push(ChunkAnswer("bravo charlie."));
    TestSourceOptions source;
    source.samples = ToneSamples(16000, 2.0, 300, 5000);
    source.speed = 0;
    auto settings = std::make_shared<AppSettings>(*SpeechSettings(speech_));
    settings->ChunkSeconds = 5;
    RecordingControllerOptionsFor(source, settings);
    // No rotation (the clock stands still) and a finish wait far longer
    // than the stop may take.
    FakeClock clock;
    options_.context.clock = &clock;
    options_.context.limits.finish_wait = 10min;
    options_.context.limits.receive_idle = 10min;
    options_.context.limits.live_stop_wait = 300ms;
    controller_ = std::make_unique<voice::RecordingController>(
        [this](const std::string& message) {
          std::lock_guard lock(mu_);
          messages_.push_back(json::Json::parse(message));
        },
        options_);
    controller_->HandleCommand(voice::texts::StartCommand);
    ASSERT_TRUE(WaitFor([](const json::Json& s) { return s["count"] == 1; }));
    // All of the source's audio has reached the live session.
    for (int i = 0; i < 4000 && Audio(speech_.Connections().at(earlier)).size() < 64000; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(Audio(speech_.Connections().at(earlier)).size(), 64000u);
    if (quit) {
      controller_->Close();
    } else {
      controller_->HandleCommand(voice::texts::StopCommand);
      controller_->WaitForCommands();
    }
    controller_.reset();
    capture_->WaitForBackgroundTasks();
    auto items = capture_->Repository().ListRecent(5);
    ASSERT_EQ(items.size(), 1u);
    const voice::PendingDictations store(dir_.path());
    // The audio after 0.5 s, to the end.
    const std::span<const uint8_t> after(reinterpret_cast<const uint8_t*>(source.samples.data() + 8000),
                                         (source.samples.size() - 8000) * 2);
    if (quit) {
      EXPECT_EQ(items[0].Content, "alpha\n\n" + std::string(voice::texts::UntranscribedRest));
      const auto wav = store.ReadAudio(items[0].Id);
      ASSERT_TRUE(wav);
      ASSERT_EQ(wav->size() - kWavHeaderBytes, after.size());
      EXPECT_EQ(std::memcmp(wav->data() + kWavHeaderBytes, after.data(), after.size()), 0);
      for (const auto& pending : store.List()) store.Remove(pending.note_id);
    } else {
      EXPECT_EQ(items[0].Content, "alpha bravo charlie.");
      EXPECT_TRUE(store.List().empty());
      const auto logs = speech_.Connections();
      ASSERT_EQ(logs.size(), earlier + 2);
      const std::string chunk = Audio(logs[earlier + 1]);
      ASSERT_EQ(chunk.size(), kWavHeaderBytes + after.size());
      EXPECT_EQ(std::memcmp(chunk.data() + kWavHeaderBytes, after.data(), after.size()), 0);
    }
    capture_->DeleteItem(items[0]);
    capture_->WaitForBackgroundTasks();
  }
}

// Answers every piece with a fixed text (nothing in the language "xx",
// as for silence), or fails while asked to.
class FixedTranscriber final : public voice::IRemoteTranscriber {
 public:
  std::string TranscribeChunkAsync(std::span<const uint8_t>, const std::string& language, const CancellationToken&,
                                   const std::optional<CancellationToken>&) override {
    languages.push_back(language);
    if (fail) throw voice::RequestFailedError("The speech service could not be reached.");
    return language == "xx" ? "" : "The rest.";
  }
  bool fail = false;
  std::vector<std::string> languages;
};

// The rest of a dictation waits while it cannot be transcribed or belongs
// to another account, goes with its deleted note, and completes a note
// that held only the marker (its title too) in the dictation's language;
// a note that ends up without words goes.
TEST_F(ControllerTest, TheRestOfACutShortDictationWaitsUntilItCanBeTranscribed) {
  const voice::PendingDictations store(dir_.path());
  const std::vector<uint8_t> wav = BuildWav(std::vector<uint8_t>(32000, 1), 16000);
  const auto stored = [&](int64_t second, std::string text, bool foreign, std::string language) {
    std::optional<std::string> error;
    auto item = capture_->ImportNote(NoteInput{std::move(text), ""}, UtcTime::FromUnixSeconds(second), error);
    EXPECT_TRUE(item) << error.value_or("");
    voice::PendingDictation dictation;
    dictation.note_id = item->Id;
    dictation.owner = foreign ? std::optional<std::string>("another-account") : item->OwnerId;
    dictation.language = std::move(language);
    dictation.stored_title = item->Title;
    dictation.title_from_rest = item->Content == voice::texts::UntranscribedRest;
    store.Save(dictation, wav);
    return *item;
  };
  const std::string marker(voice::texts::UntranscribedRest);
  const MemoryItem only_rest = stored(1000, marker, false, "de");
  const MemoryItem deleted = stored(2000, "Gone.\n\n" + marker, false, "en");
  const MemoryItem foreign = stored(3000, "Theirs.\n\n" + marker, true, "en");
  const MemoryItem silent = stored(4000, marker, false, "xx");
  capture_->DeleteItem(deleted);
  capture_->WaitForBackgroundTasks();

  auto transcriber = std::make_shared<FixedTranscriber>();
  transcriber->fail = true;
  const voice::VoiceContext context = SpeechContext(speech_, dir_);
  voice::ResumePendingDictations(*capture_, CancellationToken::None(), context, transcriber);
  EXPECT_EQ(store.List().size(), 3u);  // the deleted note's rest went
  EXPECT_EQ(capture_->Repository().GetById(only_rest.Id)->Content, marker);

  transcriber->fail = false;
  transcriber->languages.clear();
  voice::ResumePendingDictations(*capture_, CancellationToken::None(), context, transcriber);
  capture_->WaitForBackgroundTasks();
  const auto completed = capture_->Repository().GetById(only_rest.Id);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->Content, "The rest.");
  EXPECT_NE(completed->Title, only_rest.Title);
  std::sort(transcriber->languages.begin(), transcriber->languages.end());
  EXPECT_EQ(transcriber->languages, (std::vector<std::string>{"de", "xx"}));
  EXPECT_FALSE(capture_->Repository().GetById(silent.Id));
  const auto left = store.List();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].note_id, foreign.Id);

  // The marker's place in an edited note.
  struct Case {
    std::string content, rest, completed;
  };
  for (const Case& c : std::vector<Case>{
           {"A.\n\n" + marker, "B.", "A.\n\nB."},
           {"A.\n\n" + marker, " ", "A."},
           {"A. Edited.", "B.", "A. Edited.\n\nB."},
           {"A.\n\n" + marker + "\n\nAdded.", "B.", "A.\n\nB.\n\nAdded."},
       }) {
    EXPECT_EQ(voice::CompleteWithRest(c.content, c.rest), c.completed) << c.content;
  }
}

}  // namespace
}  // namespace quelo::testing
