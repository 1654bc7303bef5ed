// A dictation killed (SIGKILL) at a moment it cannot prepare for: while it
// records, and at moments after a quit began to store it. The dictation
// runs in a child (this test program again, on its child test) with the
// real controller, recorder and chunk client; after the kill, the next
// start's resume must leave one note, without the "still to be
// transcribed" marker and without any file of the dictation left.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "accounts/account_service.h"
#include "capture/capture_service.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "tests/host/spawn_program.h"
#include "tests/support/fake_audio_session.h"
#include "tests/support/fake_microphone_permission.h"
#include "tests/voice/voice_fixture.h"
#include "util/files.h"
#include "voice/pending_dictations.h"
#include "voice/recording_controller.h"
#include "voice/voice_texts.h"

namespace quelo::testing {
namespace {

constexpr const char* kChildFolder = "QUELO_TEST_DICTATION_FOLDER";
constexpr const char* kChildQuits = "QUELO_TEST_DICTATION_QUITS";

// The child: records a tone at ten times real time, chunks of 5 s answered
// by a fake speech service; once the first chunk's text is shown it writes
// "ready", and (when asked) quits as the window's end does, writing
// "quitting" first. Then it waits to be killed.
// Disabled: it runs only as the child of the test below.
TEST(DictationCrashChild, DISABLED_RecordsUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  if (folder == nullptr) GTEST_SKIP() << "run by DictationCrashTest";
  const std::string dir = folder;
  const bool quits = std::getenv(kChildQuits) != nullptr;
  LocalDatabase::Initialize(dir);
  AccountService::SetSession({});
  AppServices::SetLogPath(files::Join(dir, "quelo.log"));
  auto capture = std::make_shared<CaptureService>(dir, [] { return std::make_shared<const AppSettings>(); });
  FakeSpeechServer speech(false);
  speech.Push({0, [](FakeSpeechServer::Session& s) {
                 s.ReadStart();
                 s.SendStarted();
                 s.ReadAudioUntilFinish();
                 s.SendResult(0, "Chunk words.", true);
                 s.SendFinished();
               }});
  voice::RecordingControllerOptions options;
  TempDir unused;
  options.context = SpeechContext(speech, unused);
  options.context.data_directory = [dir] { return dir; };
  auto settings = std::make_shared<AppSettings>(*SpeechSettings(speech));
  settings->ChunkSeconds = 5;
  options.context.settings = [settings] { return settings; };
  options.context.platform.permission = std::make_shared<FakeMicrophonePermission>();
  options.context.platform.session = std::make_shared<FakeAudioSession>();
  TestSourceOptions source;
  source.samples = ToneSamples(16000, 30.0, 300, 5000);
  source.speed = 10;
  options.context.platform.recorder = TestSourceRecorderFactory(source);
  options.context.platform.poll_period = 20ms;
  options.capture = [capture] { return capture; };
  std::atomic<int> count{0};
  voice::RecordingController controller(
      [&count](const std::string& message) {
        const json::Json state = json::Json::parse(message)["state"];
        count = state["count"].get<int>();
      },
      options);
  controller.HandleCommand(voice::texts::StartCommand);
  while (count.load() < 1) std::this_thread::sleep_for(5ms);
  files::WriteAtomic(files::Join(dir, "ready"), "");
  if (quits) {
    files::WriteAtomic(files::Join(dir, "quitting"), "");
    controller.Close();
    files::WriteAtomic(files::Join(dir, "quit"), "");
  }
  std::this_thread::sleep_for(60s);
  std::_Exit(0);  // never reached in the test: killed before
}

// Answers every piece of a rest.
class RestTranscriber final : public voice::IRemoteTranscriber {
 public:
  std::string TranscribeChunkAsync(std::span<const uint8_t>, const std::string&, const CancellationToken&,
                                   const std::optional<CancellationToken>&) override {
    return "Rest words.";
  }
};

TEST(DictationCrashTest, AKillAtAnyMomentLeavesOneCompleteNote) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Killed while recording; after a whole quit (which measures how long a
  // quit takes here); then at a quarter, half and three quarters of that.
  struct Moment {
    bool quits;
    double fraction;  // of the quit's length; negative: not killed before it ends
  };
  std::chrono::steady_clock::duration quit_length{};
  for (const Moment moment : std::vector<Moment>{{false, 0}, {true, -1}, {true, 0.25}, {true, 0.5}, {true, 0.75}}) {
    SCOPED_TRACE(::testing::Message() << (moment.quits ? "quitting, " : "recording, ") << moment.fraction);
    TempDir dir;
    const pid_t pid = Spawn({self, "--gtest_also_run_disabled_tests",
                             "--gtest_filter=DictationCrashChild.DISABLED_RecordsUntilKilled"},
                            {std::string(kChildFolder) + "=" + dir.path(),
                             moment.quits ? std::string(kChildQuits) + "=1" : std::string(kChildQuits)});
    ASSERT_GT(pid, 0);
    const auto wait_for = [&](const std::string& name) {
      for (int i = 0; i < 20000 && !files::Exists(dir.File(name)); ++i) std::this_thread::sleep_for(1ms);
      return files::Exists(dir.File(name));
    };
    const bool reached = wait_for(moment.quits ? "quitting" : "ready");
    const auto quitting = std::chrono::steady_clock::now();
    if (moment.quits && moment.fraction < 0) {
      EXPECT_TRUE(wait_for("quit"));
      quit_length = std::chrono::steady_clock::now() - quitting;
    } else if (moment.quits) {
      std::this_thread::sleep_until(quitting + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   quit_length * moment.fraction));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string before = files::Read(dir.File("quelo.log")).value_or("(no log)");
    ASSERT_TRUE(reached) << before;

    // The next start.
    LocalDatabase::Initialize(dir.path());
    AccountService::SetSession({});
    AppServices::SetLogPath(dir.File("quelo.log"));
    {
      CaptureService capture(dir.path(), [] { return std::make_shared<const AppSettings>(); });
      voice::VoiceContext context;
      context.data_directory = [path = dir.path()] { return path; };
      voice::ResumePendingDictations(capture, CancellationToken::None(), context, std::make_shared<RestTranscriber>());
      capture.WaitForBackgroundTasks();
      const std::string log = files::Read(dir.File("quelo.log")).value_or("(no log)");
      const auto notes = capture.Repository().ListRecent(5);
      ASSERT_EQ(notes.size(), 1u) << log;
      EXPECT_EQ(notes[0].Content.find(voice::texts::UntranscribedRest), std::string::npos) << notes[0].Content;
      EXPECT_NE(notes[0].Content.find("words."), std::string::npos) << notes[0].Content;
      // What the chunk path had recognised by the time the note was
      // stored stays in it.
      if (before.find("Voice note saved") != std::string::npos) {
        EXPECT_EQ(notes[0].Content.rfind("Chunk words.", 0), 0u) << notes[0].Content;
      }
      const voice::PendingDictations store(dir.path());
      EXPECT_FALSE(files::Exists(store.WorkingFile()));
      EXPECT_FALSE(files::Exists(store.JournalFile()));
      std::error_code error;
      EXPECT_TRUE(std::filesystem::is_empty(store.Folder(), error) || error) << log;
    }
    AppServices::SetLogPath("");
    AppServices::ClearServices();
  }
}

}  // namespace
}  // namespace quelo::testing
