// The program, started on a data folder where a crash cut a dictation
// short (the recorder's working file and its journal), keeps that
// recording: the note of the dictation is stored, saying its rest is still
// to be transcribed, and the audio waits as its pending rest (no speech
// service is configured here, so it is not transcribed yet).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "accounts/account_service.h"
#include "capture/item_text.h"
#include "platform/pcm_file_recorder.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "tests/host/program_fixture.h"
#include "tests/host/spawn_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_timing.h"
#include "util/files.h"
#include "util/wav_format.h"
#include "voice/pending_dictations.h"
#include "voice/voice_texts.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

TEST(DictationRecoveryTest, TheProgramKeepsADictationThatACrashCutShort) {
  const std::string program = ProgramPath();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  TempDir dir;
  const std::string data = dir.File("data");
  files::EnsureDirectory(data, 0700);
  // As the recorder leaves it when killed 3 s in: the header of a growing
  // file and the samples so far, beside the journal written at its start.
  const voice::PendingDictations store(data);
  const UtcTime started = UtcTime::FromUnixSeconds(1'800'000'000);
  store.BeginRecording({started, std::nullopt, "en"});
  std::vector<uint8_t> wav = WavHeader(16000, 0xFFFFFFFFu);
  const std::vector<int16_t> samples = ToneSamples(16000, 3.0, 300, 5000);
  wav.insert(wav.end(), reinterpret_cast<const uint8_t*>(samples.data()),
             reinterpret_cast<const uint8_t*>(samples.data() + samples.size()));
  files::WriteAtomic(store.WorkingFile(), std::string(wav.begin(), wav.end()));

  const std::string note_id = item_text::NoteId(started);
  const auto note_stored = [&] {
    const auto listed = store.List();
    return listed.size() == 1 && listed[0].note_stored;
  };
  const pid_t pid = Spawn({program, "--no-browser", "--data-dir", data},
                          {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR=" + dir.path()});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 1200 && !note_stored(); ++i) std::this_thread::sleep_for(25ms);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // It ends on the signal, cleanly (under ThreadSanitizer a race would
  // make the status 66).
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(note_stored()) << files::Read(files::Join(data, "quelo.log")).value_or("(no log)");

  EXPECT_FALSE(files::Exists(store.WorkingFile()));
  EXPECT_FALSE(files::Exists(store.JournalFile()));
  EXPECT_EQ(store.ReadAudio(note_id), wav);
  LocalDatabase::Initialize(data);
  const std::optional<MemoryItem> note = MemoryItemRepository(std::nullopt).GetById(note_id);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Content, voice::texts::UntranscribedRest);
  EXPECT_EQ(note->CreatedAt, started);
}

// A dictation kept for an account that was not signed in when the program
// started is taken up when that account signs in while it runs: its note
// is stored then (no speech service here: its rest waits, as noted in its
// record), not at some later start.
class DictationAtSignInTest : public ProgramTest {};

TEST_F(DictationAtSignInTest, AnAccountThatSignsInGetsItsKeptDictation) {
  constexpr const char* kUser = "user-7";
  const std::string data = dir_.File("data");
  files::EnsureDirectory(data, 0700);
  const voice::PendingDictations store(data);
  voice::PendingDictation kept;
  kept.started = UtcTime::FromUnixSeconds(1'800'000'000);
  kept.note_id = item_text::NoteId(*kept.started);
  kept.owner = kUser;
  kept.language = "en";
  kept.note_stored = false;
  kept.text = "Kept words.";
  const std::vector<int16_t> samples = ToneSamples(16000, 2.0, 300, 5000);
  std::vector<uint8_t> wav = WavHeader(16000, static_cast<uint32_t>(samples.size() * 2));
  wav.insert(wav.end(), reinterpret_cast<const uint8_t*>(samples.data()),
             reinterpret_cast<const uint8_t*>(samples.data() + samples.size()));
  store.Save(kept, wav);
  // And one of nobody's: the start-up's resume (signed out) stores its note,
  // so the test knows that resume has begun before the account signs in.
  voice::PendingDictation nobodys = kept;
  nobodys.started = *kept.started + std::chrono::seconds(60);
  nobodys.note_id = item_text::NoteId(*nobodys.started);
  nobodys.owner.reset();
  nobodys.text = "Nobody's words.";
  store.Save(nobodys, wav);
  const auto stored = [&](const std::string& id) {
    for (const auto& listed : store.List()) {
      if (listed.note_id == id) return listed.note_stored;
    }
    return false;
  };

  AppSettings settings;
  settings.AutoSync = false;
  SettingsFile::Save(settings, data);
  ASSERT_TRUE(StartProgram(data)) << AppLifecycle::StartupError();
  ASSERT_FALSE(AccountService::IsSignedIn());
  const std::string log_path = files::Join(data, "quelo.log");
  // The start-up's resume is for nobody's dictations: the account's waits.
  auto deadline = std::chrono::steady_clock::now() + Scaled(15s);
  while (!stored(nobodys.note_id) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(stored(nobodys.note_id)) << files::Read(log_path).value_or("(no log)");
  const MemoryItemRepository items{std::string(kUser)};
  EXPECT_FALSE(items.GetById(kept.note_id));

  AccountService::ApplyRemoteSession(AccountService::ServerUrl(), "token-7", kUser, "seven", std::nullopt,
                                     std::nullopt);
  deadline = std::chrono::steady_clock::now() + Scaled(15s);
  while (!stored(kept.note_id) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(stored(kept.note_id)) << files::Read(log_path).value_or("(no log)");
  const std::optional<MemoryItem> note = items.GetById(kept.note_id);
  ASSERT_TRUE(note) << files::Read(log_path).value_or("(no log)");
  EXPECT_EQ(note->Content, voice::WithUntranscribedRest("Kept words."));
  EXPECT_EQ(store.ReadAudio(kept.note_id), wav);
  AppLifecycle::Shutdown();
}

}  // namespace
}  // namespace quelo::testing
