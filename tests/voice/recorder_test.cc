// The audio recorder over the growing WAV file written by the test source
// (and by ALSA where a capture device exists).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/pcm_file_recorder.h"
#include "tests/support/fake_audio_session.h"
#include "tests/support/fake_microphone_permission.h"
#include "tests/voice/voice_fixture.h"
#include "util/files.h"
#include "util/wav_format.h"
#include "voice/audio_recorder.h"
#include "voice/voice_texts.h"

namespace quelo::testing {
namespace {

// Checks how the recorder turns a growing PCM file into sound for its listeners, when it stops
// taking more, and how a start fails. The rig holds the fake permission, the fake session and a
// temporary folder, and builds from them the context that a recorder receives. A recorder polls
// the file its factory writes, hands out small frames and numbered WAV chunks, and returns the
// unfinished remainder from the stop call. The tests collect what the callbacks deliver under a
// mutex and judge it after the stop. The last test leaves the recorder out and captures straight
// from ALSA.
struct RecorderRig {
  TempDir dir;
  std::shared_ptr<FakeMicrophonePermission> permission = std::make_shared<FakeMicrophonePermission>();
  std::shared_ptr<FakeAudioSession> session = std::make_shared<FakeAudioSession>();

  voice::VoiceContext Context(PcmFileRecorderFactory factory) {
    voice::VoiceContext context;
    const std::string path = dir.path();
    // The path is captured by value, so this callback does not refer back to the rig, though the
    // folder itself still lasts only as long as the rig does.
    context.data_directory = [path] { return path; };
    context.platform.permission = permission;
    context.platform.session = session;
    context.platform.recorder = std::move(factory);
    context.platform.poll_period = 20ms;
    return context;
  }
};

TEST(AudioRecorderTest, CutsPiecesAndChunksFromAPaddedGrowingFile) {
  RecorderRig rig;
  TestSourceOptions source;
  // 2.5 s at 16000 samples per second is 40000 samples of two bytes, so 80000 bytes of sound are
  // expected in total.
  source.samples = ToneSamples(16000, 2.5, 300, 5000);
  source.speed = 20;
  source.pad_header_to_4096 = true;
  voice::RecorderOptions options;
  options.ChunkSeconds = 1;
  // The mutex and the collected data are declared ahead of the recorder, so they are destroyed
  // after it and its callbacks cannot outlive them.
  std::mutex mu;
  std::string streamed;
  std::size_t largest_piece = 0;
  std::vector<voice::AudioChunk> chunks;
  voice::AudioRecorder recorder(options, rig.Context(TestSourceRecorderFactory(source)));
  recorder.AudioAvailable().Subscribe([&](const voice::AudioFrame& f) {
    std::lock_guard lock(mu);
    streamed.append(f->begin(), f->end());
    largest_piece = std::max(largest_piece, f->size());
    // Samples are 16 bits wide, so an odd size would mean that a sample was split between two
    // frames.
    EXPECT_EQ(f->size() % 2, 0u);
  });
  recorder.ChunkReady().Subscribe([&](const voice::AudioChunk& c) {
    std::lock_guard lock(mu);
    chunks.push_back(c);
  });
  recorder.StartAsync(CancellationToken::None());
  recorder.StartAsync(CancellationToken::None());  // already recording: nothing changes
  const std::string working = recorder.WorkingFilePath();
  // Waits up to 2 s for the file to hold the padded 4096-byte header and all 80000 bytes of sound.
  // Stopping earlier would cut the source short and the comparison with the whole tone would fail.
  for (int i = 0; i < 400; ++i) {
    std::error_code ec;
    if (std::filesystem::file_size(working, ec) >= 4096 + 80000) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(std::filesystem::status(working).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  const auto last = recorder.StopAsync();
  EXPECT_FALSE(std::filesystem::exists(working));
  // A second stop has nothing left to return. The deactivation count at the end shows that it does
  // not release the session again either.
  EXPECT_FALSE(recorder.StopAsync().has_value());

  // Taken only after the stop: the callbacks use the same mutex, so holding it during the stop
  // could block a final delivery for good.
  std::lock_guard lock(mu);
  const std::string expected(reinterpret_cast<const char*>(source.samples.data()), source.samples.size() * 2);
  EXPECT_EQ(streamed, expected);
  // 3200 bytes are 100 ms of sound: 1600 samples of two bytes.
  EXPECT_LE(largest_piece, 3200u);
  ASSERT_EQ(chunks.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(chunks[i].Index, i);
    EXPECT_GE(chunks[i].DurationSeconds, 1.0);
    // The source pads its header to 4096 bytes, but a chunk carries a plain 44-byte header, so
    // chunks are built anew and not copied from the start of the file.
    EXPECT_EQ(FindDataOffset(chunks[i].Data), 44);
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Index, 2);
  // A chunk may run past 1 s, so the cut is summed from the real sizes. With two chunks of exactly
  // 32000 bytes, 64000 would be cut and 16000 left for the last one.
  const std::size_t cut = (chunks[0].Data.size() - 44) + (chunks[1].Data.size() - 44);
  EXPECT_EQ(last->Data.size() - 44, expected.size() - cut);
  EXPECT_EQ(rig.session->deactivations, 1);
}

TEST(AudioRecorderTest, ARecordingStopsTakingAudioAtItsLengthBoundOrWhenSpaceRunsLow) {
  struct Case {
    uint64_t free_bytes;
    std::string_view reason;
    // One second is 16000 samples of two bytes, hence 32000. With only 1000 bytes free, nothing
    // may be taken at all.
    std::size_t bytes_taken;
  };
  // An unpaced source writes 5 s at once; the bound is 1 s.
  for (const Case c : {Case{1ull << 40, voice::texts::LengthLimit, 32000},
                       Case{1000, voice::texts::LowDiskSpace, 0}}) {
    SCOPED_TRACE(c.reason);
    RecorderRig rig;
    TestSourceOptions source;
    source.samples = ToneSamples(16000, 5.0, 300, 5000);
    source.speed = 0;
    voice::VoiceContext context = rig.Context(TestSourceRecorderFactory(source));
    context.platform.max_duration = 1s;
    // Free space must be asked for the data folder, since that is where the working file grows.
    context.platform.free_space = [&](const std::string& folder) -> std::optional<uint64_t> {
      EXPECT_EQ(folder, rig.dir.path());
      return c.free_bytes;
    };
    voice::AudioRecorder recorder(voice::RecorderOptions{}, context);
    std::mutex mu;
    std::size_t taken = 0;
    std::vector<std::string> reasons;
    recorder.AudioAvailable().Subscribe([&](const voice::AudioFrame& f) {
      std::lock_guard lock(mu);
      taken += f->size();
    });
    recorder.LimitReached().Subscribe([&](const std::string& reason) {
      std::lock_guard lock(mu);
      reasons.push_back(reason);
    });
    recorder.StartAsync(CancellationToken::None());
    // Polls for up to 10 s. The inner block releases the mutex before the sleep, so that the
    // callback can store its reason.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu);
        if (!reasons.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);  // later polls take nothing more
    const auto last = recorder.StopAsync();
    std::lock_guard lock(mu);
    // Exactly one reason is expected, so a limit that was reported again on later polls would fail
    // here.
    EXPECT_EQ(reasons, (std::vector<std::string>{std::string(c.reason)}));
    EXPECT_EQ(taken, c.bytes_taken);
    // A missing last chunk and one with only a header both count as 0 bytes, which is what the
    // low-space case needs.
    EXPECT_EQ(last ? last->Data.size() - 44 : 0, c.bytes_taken);
  }
}

TEST(AudioRecorderTest, StartFailuresAreClearAndRecordNothing) {
  struct Case {
    const char* name;
    // Runs before the recorder is built and changes the fakes that its context shares.
    std::function<void(RecorderRig&)> setup;
    PcmFileRecorderFactory factory;
    std::string_view message;
  };
  const PcmFileRecorderFactory ok = TestSourceRecorderFactory({});
  const std::vector<Case> cases = {
      {"denied", [](RecorderRig& r) { r.permission->Set(RecordPermission::kDenied, true); }, ok, voice::texts::MicrophoneDenied},
      {"asked and refused", [](RecorderRig& r) { r.permission->Set(RecordPermission::kUndetermined, false); }, ok,
       voice::texts::MicrophoneDenied},
      {"no input", [](RecorderRig& r) { r.session->input_available = false; }, ok, voice::texts::NoAudioInput},
      {"no channels", [](RecorderRig& r) { r.session->channels = 0; }, ok, voice::texts::NoAudioInput},
      {"device refused", [](RecorderRig&) {},
       [](const std::string&, const PcmRecordingSettings&) -> std::unique_ptr<PcmFileRecorder> {
         // The factory's own text differs from the expected one: the recorder has to catch this
         // error and report it under its own message.
         throw RecorderError("The microphone could not be opened.");
       },
       voice::texts::RecorderNotCreated},
  };
  for (const auto& c : cases) {
    RecorderRig rig;
    c.setup(rig);
    voice::AudioRecorder recorder({}, rig.Context(c.factory));
    try {
      recorder.StartAsync(CancellationToken::None());
      ADD_FAILURE() << c.name;
    } catch (const RecorderError& e) {
      // Only the start of the message is compared, so details may follow it.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << c.name << ": " << e.what();
    }
    EXPECT_FALSE(recorder.IsRecording()) << c.name;
  }
  // Session set-up failures are only logged.
  RecorderRig rig;
  rig.session->fail_category = true;
  rig.session->fail_route = true;
  rig.permission->Set(RecordPermission::kUndetermined, true);
  voice::AudioRecorder recorder({}, rig.Context(ok));
  recorder.StartAsync(CancellationToken::None());
  EXPECT_TRUE(recorder.IsRecording());
  // The permission was undetermined, so the start had to ask, and it asks just once.
  EXPECT_EQ(rig.permission->requests(), 1);
  EXPECT_FALSE(recorder.StopAsync().has_value());
}

// Runs only where a capture device exists: one second from ALSA, checked
// like arecord's output (and with soxi when sox is installed).
TEST(AlsaCaptureTest, RecordsAnArecordCompatibleFile) {
  if (!AlsaAudioSession()->IsInputAvailable()) GTEST_SKIP() << "no ALSA capture device";
  TempDir dir;
  const std::string path = dir.File("capture.wav");
  {
    // The inner scope destroys the recorder before the file is read, so the header and the data
    // are final by then.
    auto recorder = AlsaRecorderFactory()(path, PcmRecordingSettings{16000});
    ASSERT_TRUE(recorder->Record());
    std::this_thread::sleep_for(1s);
    recorder->Stop();
  }
  const auto bytes = files::Read(path);
  ASSERT_TRUE(bytes.has_value());
  const std::span<const uint8_t> wav(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  EXPECT_EQ(FindDataOffset(wav), 44);
  // The four bytes at offset 40 hold the length of the data, which must match everything after the
  // 44-byte header. A header left from the start of the capture would show a wrong length.
  EXPECT_EQ(ReadInt32Le(wav.data() + 40), static_cast<int32_t>(bytes->size() - 44));
  EXPECT_EQ(AnalyzeWav(wav).sample_rate, 16000);
  // The shell returns 0 only if it finds the tool, so the extra check is left out elsewhere. The
  // output has one line each for rate, channels and bits.
  if (std::system("command -v soxi >/dev/null 2>&1") == 0) {
    const std::string command = "soxi -r -c -b '" + path + "' > '" + dir.File("soxi.txt") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(files::Read(dir.File("soxi.txt")).value_or(""), "16000\n1\n16\n");
  }
}

}  // namespace
}  // namespace quelo::testing
