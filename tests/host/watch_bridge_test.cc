// The watch bridge on a fake watch session, a fake live recogniser and a
// fake transcriber: waiting audio, recordings, status replies, the WAV
// fallback, received files and their two-minute window, and delivery to a
// watch that is not reachable.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "host/watch_bridge.h"
#include "services/app_services.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_watch_session.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo::testing {
namespace {

namespace wt = watch_texts;
using namespace std::chrono_literals;

// What the fake recogniser of one recording saw, and a latch that holds
// its stop until the test opens it.
struct RecognizerState {
  // Guards the other fields while a recording runs. The tests read them without it once
  // WaitForWork has returned.
  std::mutex mu;
  std::condition_variable changed;
  // Grows across recordings, because every recogniser the fixture makes shares this one state.
  std::vector<std::vector<uint8_t>> frames;
  // Open by default, so StopAsync returns without waiting unless a test closes the latch first.
  bool stop_open = true;
  // Stays true after the first stop, so WaitUntilStopping can hold a test only for the first
  // recording of a state.
  bool stopping = false;
  int created = 0;
  int destroyed = 0;
  std::function<void(voice::IStreamingRecognizer&)> on_stop;  // raises results before the stop ends
  std::optional<int64_t> uncovered_from;  // where the live path stopped hearing

  void OpenStop() {
    std::lock_guard lock(mu);
    stop_open = true;
    changed.notify_all();
  }
  // Returns once StopAsync has been entered, which with a closed latch means the stop is still in
  // progress and the test can act in the middle of it.
  void WaitUntilStopping() {
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return stopping; });
  }
};

// Keeps its records in the shared state rather than in itself, so a test can still read them after
// the bridge has destroyed the recogniser.
class FakeRecognizer final : public voice::IStreamingRecognizer {
 public:
  explicit FakeRecognizer(std::shared_ptr<RecognizerState> state) : state_(std::move(state)) {}
  ~FakeRecognizer() override {
    std::lock_guard lock(state_->mu);
    ++state_->destroyed;
  }
  void StartAsync(const std::string&, const CancellationToken&) override {}
  void EnqueueAudio(const voice::AudioFrame& frame) override {
    std::lock_guard lock(state_->mu);
    state_->frames.push_back(*frame);
    state_->changed.notify_all();
  }
  // Announces the stop, then blocks until the latch is open. The wait releases mu, so OpenStop and
  // EnqueueAudio can still take it meanwhile.
  void StopAsync(const CancellationToken&) override {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->changed.notify_all();
    state_->changed.wait(lock, [this] { return state_->stop_open; });
    // Copied only after the latch opens, so a test may set the callback while the stop is held. It
    // runs with mu unlocked because mu is not recursive: a subscriber calling EnqueueAudio or
    // UncoveredFrom from the event would otherwise deadlock.
    auto on_stop = state_->on_stop;
    lock.unlock();
    if (on_stop) on_stop(*this);
  }
  std::optional<int64_t> UncoveredFrom() const override {
    std::lock_guard lock(state_->mu);
    return state_->uncovered_from;
  }
  void Partial(const std::string& text) { partial_text_received_.Raise(text); }
  void Sentence(const std::string& text) {
    voice::RecognizedSentence sentence;
    sentence.Text = text;
    sentence_completed_.Raise(sentence);
  }

 private:
  std::shared_ptr<RecognizerState> state_;
};

// Gives the same answer to every call and keeps the bytes it was handed, so tests can count the
// calls and inspect the WAV.
class FakeTranscriber final : public voice::IRemoteTranscriber {
 public:
  std::string TranscribeChunkAsync(std::span<const uint8_t> wav, const std::string&, const CancellationToken&,
                                   const std::optional<CancellationToken>&) override {
    std::lock_guard lock(mu);
    // Copies the bytes, since a span does not own what it points to.
    received.emplace_back(wav.begin(), wav.end());
    return answer;
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> received;
  std::string answer;
};

// Builds a bridge whose session, clock, storage and speech services are fakes the test holds too.
// The usual course is to send actions and audio, call WaitForWork, then check notes_, Sent() and
// the transcriber.
class WatchBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppServices::SetLogPath(dir_.File("quelo.log"));
    session_ = std::make_shared<FakeWatchSession>();
    recognizer_ = std::make_shared<RecognizerState>();
    transcriber_ = std::make_shared<FakeTranscriber>();
    // Time moves only when a test advances it, so the two-minute limits can be hit exactly.
    clock_.Set(UtcTime::FromCivil(2026, 3, 1, 9, 0, 0));
    WatchBridgeOptions options;
    options.session = session_;
    options.clock = &clock_;
    options.data_directory = [this] { return dir_.path(); };
    // Stands in for the note store: success gives an id counted from 1, such as "item-1", and
    // failure gives nullopt with the error text set.
    options.save_note = [this](const std::string& text, UtcTime, std::optional<std::string>& error)
        -> std::optional<std::string> {
      std::lock_guard lock(notes_mu_);
      if (fail_saves_) {
        error = "disk full";
        return std::nullopt;
      }
      notes_.push_back(text);
      return "item-" + std::to_string(notes_.size());
    };
    options.make_recognizer = [this]() -> std::unique_ptr<voice::IStreamingRecognizer> {
      std::lock_guard lock(recognizer_->mu);
      ++recognizer_->created;
      return std::make_unique<FakeRecognizer>(recognizer_);
    };
    options.make_transcriber = [this] { return transcriber_; };
    bridge_ = std::make_unique<WatchBridge>(std::move(options));
    bridge_->Activate();
  }
  void TearDown() override {
    // The bridge goes first, while the log path and the members its callbacks reach through `this`
    // are still in place.
    bridge_.reset();
    AppServices::SetLogPath("");
  }

  void Send(std::string_view action) { bridge_->OnMessage({{std::string(wt::ActionKey), std::string(action)}}); }
  // One piece of audio filled with a single value, so a test can tell from any byte which piece it
  // came from.
  void Data(uint8_t value, std::size_t size = 4) { bridge_->OnMessageData(std::vector<uint8_t>(size, value)); }
  // The handler writes to a local, so the bridge has to answer before OnMessageWithReply returns.
  WatchPayload StatusReply() {
    WatchPayload reply;
    bridge_->OnMessageWithReply({{std::string(wt::ActionKey), std::string(wt::StatusAction)}},
                                [&](const WatchPayload& payload) { reply = payload; });
    return reply;
  }
  // The text messages and statuses sent, as "type:text" and "status".
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& payload : session_->Messages()) {
      // A two-entry payload with an empty text gives a trailing colon, as in "started:", while a
      // one-entry status such as "saved" has none.
      out.push_back(payload.size() == 2 ? payload[0].second + ":" + payload[1].second : payload[0].second);
    }
    return out;
  }

  TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<FakeWatchSession> session_;
  std::shared_ptr<RecognizerState> recognizer_;
  std::shared_ptr<FakeTranscriber> transcriber_;
  std::mutex notes_mu_;
  std::vector<std::string> notes_;
  // Set between recordings, when no work is running, because the save callback reads it under
  // notes_mu_.
  bool fail_saves_ = false;
  std::unique_ptr<WatchBridge> bridge_;
};

TEST_F(WatchBridgeTest, WaitingAudioOpensTheNextRecordingInOrderUpTo300Pieces) {
  bridge_->OnMessageData({});  // empty: ignored
  // Piece i carries i % 251, which fits a byte: piece 250 holds 250 and piece 251 holds 0. The
  // last piece, i = 300, is the one over the limit.
  for (int i = 0; i < 301; ++i) Data(static_cast<uint8_t>(i % 251), 2);
  EXPECT_EQ(bridge_->PendingChunks(), 300u);
  recognizer_->on_stop = [](voice::IStreamingRecognizer& r) { static_cast<FakeRecognizer&>(r).Sentence("Hello."); };
  Send(wt::StartAction);
  EXPECT_EQ(bridge_->PendingChunks(), 0u);
  Send(wt::StopAction);
  bridge_->WaitForWork();
  ASSERT_EQ(recognizer_->frames.size(), 300u);
  // Had the oldest piece been dropped instead of the newest, the first frame would hold 1 rather
  // than 0.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(recognizer_->frames[i][0], i % 251);
  EXPECT_EQ(recognizer_->destroyed, 1);  // disposed after its stop
  EXPECT_EQ(notes_, (std::vector<std::string>{"Hello."}));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"started:", "sentence:Hello.", "result:Hello.", "saved"}));
}

TEST_F(WatchBridgeTest, StatusRepliesWithTheTranscriptAndAudioAfterStopIsDropped) {
  // Holds the worker inside StopAsync, so the audio sent below arrives after the stop but before
  // the recording has finished.
  recognizer_->stop_open = false;
  Send(wt::StartAction);
  Data(1);
  {
    std::unique_lock lock(recognizer_->mu);
    recognizer_->changed.wait(lock, [&] { return recognizer_->frames.size() == 1; });
  }
  // The recogniser's results arrive while the recording runs.
  recognizer_->on_stop = nullptr;
  Send(wt::StopAction);
  recognizer_->WaitUntilStopping();
  // Audio after the stop, while the worker still finishes: dropped, not
  // kept for the next recording.
  Data(2);
  EXPECT_EQ(bridge_->PendingChunks(), 0u);
  recognizer_->on_stop = [](voice::IStreamingRecognizer& r) {
    auto& fake = static_cast<FakeRecognizer&>(r);
    fake.Sentence("First part. ");
    fake.Partial("and more");
  };
  recognizer_->OpenStop();
  bridge_->WaitForWork();
  EXPECT_EQ(recognizer_->frames.size(), 1u);
  // The saved note has the trailing space trimmed and leaves out the partial text, which appears
  // only in the status reply below.
  EXPECT_EQ(notes_, (std::vector<std::string>{"First part."}));

  // Within two minutes of a saved recording the state is recent; the text
  // is the last recording's sentences and partial text.
  const WatchPayload reply = StatusReply();
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0], (std::pair<std::string, std::string>(std::string(wt::ActionKey), std::string(wt::StatusReplyType))));
  EXPECT_EQ(reply[1].second, "First part. and more");
  EXPECT_EQ(reply[2].second, wt::RecentState);
  // The clock has stood still since the save, so this is exactly two minutes later: the limit
  // itself already counts as outside.
  clock_.Advance(2min);
  EXPECT_EQ(StatusReply()[2].second, wt::IdleState);

  // A start sent with a reply handler starts a recording; no reply.
  bool replied = false;
  bridge_->OnMessageWithReply({{std::string(wt::ActionKey), std::string(wt::StartAction)}},
                              [&](const WatchPayload&) { replied = true; });
  EXPECT_FALSE(replied);
  Send(wt::StopAction);
  Send(wt::StopAction);  // nothing open: nothing happens
  // Lets the recording finish before the second check, so a reply sent late by the worker would be
  // noticed too.
  bridge_->WaitForWork();
  EXPECT_FALSE(replied);
}

TEST_F(WatchBridgeTest, SilentLiveTranscriptFallsBackToOneWavAndNothingHeardSavesNothing) {
  transcriber_->answer = "from the whole recording";
  Send(wt::StartAction);
  Data(7, 6);
  Data(8, 4);
  Send(wt::StopAction);
  bridge_->WaitForWork();
  ASSERT_EQ(transcriber_->received.size(), 1u);
  const std::vector<uint8_t>& wav = transcriber_->received[0];
  // A 44-byte header, then both pieces joined: 6 + 4 = 10 bytes of audio, with the first at index
  // 44 and the last at 53.
  ASSERT_EQ(wav.size(), 44u + 10u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // The rate is stored low byte first: 0x80 + (0x3E << 8) = 128 + 15872 = 16000.
  EXPECT_EQ(wav[24] | (wav[25] << 8) | (wav[26] << 16), 16000);  // sample rate
  EXPECT_EQ(wav[44], 7);
  EXPECT_EQ(wav[53], 8);
  EXPECT_EQ(notes_, (std::vector<std::string>{"from the whole recording"}));

  // No audio and no text: an empty result, nothing heard, no item.
  Send(wt::StartAction);
  Send(wt::StopAction);
  bridge_->WaitForWork();
  // Still the one call from the first recording: without audio the transcriber is not asked.
  EXPECT_EQ(transcriber_->received.size(), 1u);
  EXPECT_EQ(notes_.size(), 1u);
  const auto sent = Sent();
  EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
            (std::vector<std::string>{"started:", "result:", "nothingHeard"}));
}

// The live path stopped hearing part way: the audio from there on is
// transcribed as one WAV and follows the live words.
TEST_F(WatchBridgeTest, AudioTheLivePathDidNotHearIsTranscribedAfterItsWords) {
  transcriber_->answer = "and the rest.";
  recognizer_->on_stop = [](voice::IStreamingRecognizer& r) { static_cast<FakeRecognizer&>(r).Sentence("Heard."); };
  // An offset in bytes: of the 10 sent, the first 6 count as heard, so the WAV holds the 4 bytes
  // of the second piece.
  recognizer_->uncovered_from = 6;
  Send(wt::StartAction);
  Data(7, 6);
  Data(8, 4);
  Send(wt::StopAction);
  bridge_->WaitForWork();
  ASSERT_EQ(transcriber_->received.size(), 1u);
  const std::vector<uint8_t>& wav = transcriber_->received[0];
  ASSERT_EQ(wav.size(), 44u + 4u);
  EXPECT_EQ(wav[44], 8);
  // The two parts are joined by one space, live words first.
  EXPECT_EQ(notes_, (std::vector<std::string>{"Heard. and the rest."}));
}

TEST_F(WatchBridgeTest, ReceivedFilesAreImportedOutsideTheTwoMinuteWindowOfASavedRecording) {
  const std::string source = dir_.File("incoming.wav");
  // Not a real WAV: the bridge passes a received file's bytes on unchanged, without building a
  // header as it does for streamed audio.
  files::WriteAtomic(source, "RIFF-test-bytes", 0644);
  transcriber_->answer = "a note from a file";
  bridge_->OnFileReceived(source);
  bridge_->WaitForWork();
  ASSERT_EQ(transcriber_->received.size(), 1u);
  EXPECT_EQ(std::string(transcriber_->received[0].begin(), transcriber_->received[0].end()), "RIFF-test-bytes");
  const std::string folder = dir_.File(std::string(wt::ReceivedFolder));
  // Takes the first entry of the folder, which is enough because a single file has been imported
  // so far.
  const auto copy = std::filesystem::directory_iterator(folder)->path();
  EXPECT_EQ(copy.filename().string().substr(0, 6), "watch-");
  EXPECT_EQ(copy.extension(), ".wav");
  struct stat info {};
  ::stat(copy.c_str(), &info);
  // The source was written with 0644, so the copy's owner-only mode does not come from it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(StatusReply()[2].second, wt::IdleState);  // a file never opens the window

  // A saved streamed recording opens it: a file is ignored for two minutes.
  recognizer_->on_stop = [](voice::IStreamingRecognizer& r) { static_cast<FakeRecognizer&>(r).Sentence("Spoken."); };
  Send(wt::StartAction);
  Data(1);
  Send(wt::StopAction);
  bridge_->WaitForWork();
  bridge_->OnFileReceived(source);
  bridge_->WaitForWork();
  // Neither the spoken recording, whose live words were complete, nor the file inside the window
  // reached the transcriber.
  EXPECT_EQ(transcriber_->received.size(), 1u);
  clock_.Advance(2min);
  bridge_->OnFileReceived(source);
  bridge_->OnFileReceived(dir_.File("missing.wav"));
  bridge_->OnFileReceived(std::nullopt);
  bridge_->WaitForWork();
  // Of the three calls only the existing file counts; a missing path and no path at all add
  // nothing.
  EXPECT_EQ(transcriber_->received.size(), 2u);
  EXPECT_EQ(notes_, (std::vector<std::string>{"a note from a file", "Spoken.", "a note from a file"}));

  // A failed save reports it.
  fail_saves_ = true;
  clock_.Advance(1s);
  bridge_->OnFileReceived(source);
  bridge_->WaitForWork();
  EXPECT_EQ(Sent().back(), wt::SaveFailedStatus);
}

TEST_F(WatchBridgeTest, AnUnreachableWatchGetsTheApplicationContextAndAnUnpairedOneNothing) {
  session_->reachable = false;
  Send(wt::StartAction);
  Send(wt::StopAction);
  bridge_->WaitForWork();
  EXPECT_TRUE(session_->Messages().empty());
  // The three are the start, the empty result and the nothing-heard status, the same sequence a
  // reachable watch gets as messages.
  ASSERT_EQ(session_->Contexts().size(), 3u);
  EXPECT_EQ(session_->Contexts().back()[0].second, wt::NothingHeardStatus);

  session_->paired = false;
  Send(wt::StartAction);
  Send(wt::StopAction);
  bridge_->WaitForWork();
  EXPECT_EQ(session_->Contexts().size(), 3u);
  EXPECT_TRUE(session_->Messages().empty());
}

TEST(WatchBridgeDesktop, WithoutAWatchActivationOnlyLogs) {
  TempDir dir;
  AppServices::SetLogPath(dir.File("quelo.log"));
  {
    // The inner scope destroys the bridge before the log is read and its path cleared.
    WatchBridge bridge;  // this desktop's session: not supported
    bridge.Activate();
  }
  EXPECT_NE(files::Read(dir.File("quelo.log")).value_or("").find("Watch: sessions are not supported"),
            std::string::npos);
  AppServices::SetLogPath("");
}

}  // namespace
}  // namespace quelo::testing
