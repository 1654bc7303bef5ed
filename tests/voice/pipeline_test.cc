// The transcription pipeline against the fake speech service: session
// rotation on the injected clock, seam merging, the bounded swap queue and
// rotation failures.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/fake_clock.h"
#include "tests/voice/voice_fixture.h"
#include "voice/transcript_text.h"
#include "voice/transcription_pipeline.h"
#include "voice/voice_texts.h"

namespace quelo::testing {
namespace {

using Session = FakeSpeechServer::Session;

// A session that sends the given final sentence (with its end time in the
// session's audio, when given) after the finish message.
FakeSpeechServer::Script Final(std::string text, std::chrono::milliseconds started_delay = 0ms,
                               std::optional<int64_t> end_ms = std::nullopt) {
  return {0, [text, started_delay, end_ms](Session& s) {
            s.ReadStart();
            std::this_thread::sleep_for(started_delay);
            s.SendStarted();
            s.ReadAudioUntilFinish();
            s.SendResult(0, text, true, std::nullopt,
                         end_ms ? std::optional<json::Json>(*end_ms) : std::nullopt);
            s.SendFinished();
          }};
}

voice::AudioFrame Numbered(uint32_t n) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(4);
  std::memcpy(bytes->data(), &n, 4);
  return bytes;
}

std::vector<uint32_t> Numbers(const std::string& audio) {
  std::vector<uint32_t> out(audio.size() / 4);
  std::memcpy(out.data(), audio.data(), out.size() * 4);
  return out;
}

std::string Audio(const FakeSpeechServer::ConnectionLog& log) {
  std::string audio;
  for (const auto& m : log.messages) {
    if (!m.text) audio += m.data;
  }
  return audio;
}

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() : server_(false) {}
  void Start() {
    // No test here is about the speech limits: generous ones, so a loaded
    // machine never ends a session that waits for the next rotation.
    voice::VoiceContext context = SpeechContext(server_, dir_, &clock_);
    context.limits.started = 60s;
    context.limits.receive_idle = 60s;
    context.limits.finish_wait = 60s;
    pipeline_ = std::make_unique<voice::TranscriptionPipeline>(context, "m");
    pipeline_->SentenceCompleted().Subscribe([this](const voice::RecognizedSentence& s) {
      std::lock_guard lock(mu_);
      finals_.push_back(s.Text);
      ends_.push_back(s.EndMilliseconds);
    });
    pipeline_->PartialTextReceived().Subscribe([this](const std::string& text) {
      std::lock_guard lock(mu_);
      partials_.push_back(text);
    });
    pipeline_->ErrorRaised().Subscribe([this](const std::exception_ptr& e) {
      std::lock_guard lock(mu_);
      errors_.push_back(voice::MessageOf(e));
    });
    pipeline_->StartAsync("en", CancellationToken::None());
  }
  // Moves the clock on in 1 s steps until the n-th connection shows. (A
  // step the flush loop takes before it starts waiting is lost, so one
  // 3 s step may not rotate; small steps never skip a rotation, and the
  // open sessions never sit idle long enough to time out meanwhile.)
  void RotateTo(std::size_t connections) {
    for (int i = 0; i < 600 && server_.ConnectionCount() < connections; ++i) {
      clock_.Advance(1s);
      for (int j = 0; j < 20 && server_.ConnectionCount() < connections; ++j) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(server_.ConnectionCount(), connections);
  }
  template <typename P>
  bool WaitUntil(P predicate) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (predicate()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  TempDir dir_;
  FakeClock clock_;
  FakeSpeechServer server_;
  // Declared before the pipeline: its handlers write here until it has
  // stopped (a closing session's last results arrive while it goes).
  std::mutex mu_;
  std::vector<std::string> finals_;
  std::vector<std::optional<int64_t>> ends_;
  std::vector<std::string> errors_;
  std::vector<std::string> partials_;
  std::unique_ptr<voice::TranscriptionPipeline> pipeline_;
};

TEST_F(PipelineTest, RotatesSessionsAndMergesTheSeam) {
  server_.Push(Final("Hello world,"));
  server_.Push(Final("world, again."));
  Start();
  pipeline_->EnqueueAudio(Numbered(1));
  pipeline_->EnqueueAudio(nullptr);
  RotateTo(2);
  ASSERT_TRUE(WaitUntil([&] { return finals_.size() == 1; }));
  // Wait until the new session takes frames, then send one.
  ASSERT_TRUE(WaitUntil([&] { return server_.Connections().at(1).messages.size() >= 1; }));
  std::this_thread::sleep_for(50ms);
  pipeline_->EnqueueAudio(Numbered(2));
  pipeline_->StopAsync(CancellationToken::None());
  EXPECT_TRUE(WaitUntil([&] { return finals_.size() == 2; }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(finals_, (std::vector<std::string>{"Hello world", "again"}));
    EXPECT_TRUE(errors_.empty());
  }
  EXPECT_LE(voice::CodePointCount(pipeline_->ContextTail()), 80u);
  ASSERT_TRUE(server_.WaitForEnded(2));
  const auto logs = server_.Connections();
  EXPECT_EQ(Numbers(Audio(logs[0])), std::vector<uint32_t>{1});
  EXPECT_EQ(Numbers(Audio(logs[1])), std::vector<uint32_t>{2});
  // Frames after the stop are never sent: heard by no one.
  pipeline_->EnqueueAudio(Numbered(3));
  EXPECT_EQ(pipeline_->PendingFrames(), 0u);
  EXPECT_EQ(pipeline_->UncoveredFrom(), std::optional<int64_t>(8));
}

// Only the first final sentence of a session after a rotation is merged
// against the text before it: a word said twice inside one session is
// passed on twice, the seam's repeat once.
TEST_F(PipelineTest, OnlyASessionsFirstSentenceAfterARotationIsMerged) {
  const auto finals = [](std::vector<std::string> texts) -> FakeSpeechServer::Script {
    return {0, [texts](Session& s) {
              s.ReadStart();
              s.SendStarted();
              s.ReadAudioUntilFinish();
              for (std::size_t i = 0; i < texts.size(); ++i) s.SendResult(static_cast<int>(i), texts[i], true);
              s.SendFinished();
            }};
  };
  server_.Push(finals({"mike tango.", "tango."}));
  server_.Push(finals({"tango, golf.", "golf."}));
  Start();
  pipeline_->EnqueueAudio(Numbered(1));
  RotateTo(2);
  ASSERT_TRUE(WaitUntil([&] { return finals_.size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return server_.Connections().at(1).messages.size() >= 1; }));
  pipeline_->EnqueueAudio(Numbered(2));
  ASSERT_TRUE(WaitUntil([&] { return Audio(server_.Connections().at(1)).size() == 4; }));
  pipeline_->StopAsync(CancellationToken::None());
  EXPECT_TRUE(WaitUntil([&] { return finals_.size() == 4; }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(finals_, (std::vector<std::string>{"mike tango", "tango", "golf", "golf"}));
}

TEST_F(PipelineTest, SentenceEndsCountFromTheRecordingsStart) {
  // Session 1 hears 100 ms, session 2 the next 200 ms; each counts its
  // sentence's end from its own first frame. Session 3 gives no end.
  server_.Push(Final("one", 0ms, 80));
  server_.Push(Final("two", 0ms, 150));
  server_.Push(Final("three"));
  Start();
  const auto frame = [](std::size_t bytes) { return std::make_shared<const std::vector<uint8_t>>(bytes, 1); };
  pipeline_->EnqueueAudio(frame(3200));
  RotateTo(2);
  ASSERT_TRUE(WaitUntil([&] { return finals_.size() == 1; }));
  pipeline_->EnqueueAudio(frame(3200));
  pipeline_->EnqueueAudio(frame(3200));
  RotateTo(3);
  ASSERT_TRUE(WaitUntil([&] { return finals_.size() == 2; }));
  pipeline_->EnqueueAudio(frame(3200));
  // The third connection may still be opening (the server counts it from
  // its TCP accept): a stop now would give that session up. The stop comes
  // once the session has the frame.
  ASSERT_TRUE(WaitUntil([&] { return Audio(server_.Connections().at(2)).size() == 3200; }));
  pipeline_->StopAsync(CancellationToken::None());
  ASSERT_TRUE(WaitUntil([&] { return finals_.size() == 3; }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(ends_, (std::vector<std::optional<int64_t>>{80, 250, std::nullopt}));
}

TEST_F(PipelineTest, FramesDuringASwapWaitInOrderAndThe1001stIsDropped) {
  server_.Push(Final("first"));
  server_.Push(Final("second", 400ms));  // the swap takes a while
  Start();
  RotateTo(2);
  for (uint32_t n = 0; n < 1001; ++n) pipeline_->EnqueueAudio(Numbered(n));
  EXPECT_EQ(pipeline_->PendingFrames(), 1000u);
  for (int i = 0; i < 400 && pipeline_->PendingFrames() != 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pipeline_->PendingFrames(), 0u);
  pipeline_->EnqueueAudio(Numbered(5000));
  pipeline_->StopAsync(CancellationToken::None());
  ASSERT_TRUE(server_.WaitForEnded(2));
  std::vector<uint32_t> expected(1000);
  for (uint32_t n = 0; n < 1000; ++n) expected[n] = n;
  expected.push_back(5000);
  const auto got = Numbers(Audio(server_.Connections()[1]));
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_EQ(got, expected);
}

TEST_F(PipelineTest, AFailedRotationIsReportedOnceAndTriedAgainButRefusedCredentialsEndIt) {
  server_.Push(Final("one"));
  server_.Push({500, nullptr});
  server_.Push(Final("three"));
  server_.Push({401, nullptr});
  server_.Push(Final("never"));
  Start();
  RotateTo(2);
  ASSERT_TRUE(WaitUntil([&] { return errors_.size() == 1; }));
  pipeline_->EnqueueAudio(Numbered(7));  // no session: queued for the next one
  RotateTo(3);
  for (int i = 0; i < 400 && pipeline_->PendingFrames() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pipeline_->PendingFrames(), 0u);
  RotateTo(4);
  ASSERT_TRUE(WaitUntil([&] { return errors_.size() == 2; }));
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(3s);
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(server_.ConnectionCount(), 4u);  // no retry after refused credentials
  pipeline_->StopAsync(CancellationToken::None());
  ASSERT_TRUE(server_.WaitForEnded(4));
  EXPECT_EQ(Numbers(Audio(server_.Connections()[2])), std::vector<uint32_t>{7});
  std::lock_guard lock(mu_);
  EXPECT_EQ(finals_, (std::vector<std::string>{"one", "three"}));
}

// Lets a fake session wait for the test.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

// A later session's sentences wait for the earlier session's last answer:
// the words come out in the order they were spoken.
TEST_F(PipelineTest, ALateAnswerOfAnEarlierSessionComesBeforeTheNextSessionsWords) {
  auto late = std::make_shared<Latch>();
  auto bravo_sent = std::make_shared<Latch>();
  server_.Push({0, [late](Session& s) {
                  s.ReadStart();
                  s.SendStarted();
                  s.ReadAudioUntilFinish();
                  late->Wait();
                  s.SendResult(0, "alpha", true);
                  s.SendFinished();
                }});
  server_.Push({0, [bravo_sent](Session& s) {
                  s.ReadStart();
                  s.SendStarted();
                  s.ReadAudio(4);
                  s.SendResult(0, "bravo", true);
                  s.SendResult(1, "next", false);  // handled after "bravo"
                  bravo_sent->Open();
                  s.ReadAudioUntilFinish();
                  s.SendFinished();
                }});
  Start();
  pipeline_->EnqueueAudio(Numbered(1));
  RotateTo(2);
  pipeline_->EnqueueAudio(Numbered(2));
  bravo_sent->Wait();
  // "bravo" has been handled (the partial text after it is here), but the
  // first session has not answered yet.
  ASSERT_TRUE(WaitUntil([&] { return std::find(partials_.begin(), partials_.end(), "next") != partials_.end(); }));
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(finals_.empty());
  }
  late->Open();
  ASSERT_TRUE(WaitUntil([&] { return finals_.size() == 2; }));
  pipeline_->StopAsync(CancellationToken::None());
  std::lock_guard lock(mu_);
  EXPECT_EQ(finals_, (std::vector<std::string>{"alpha", "bravo"}));
  EXPECT_TRUE(errors_.empty());
  EXPECT_FALSE(pipeline_->UncoveredFrom());
}

// A service that stops answering: the session it left unfinished ends the
// live path once the stop can wait no longer; the audio after its last
// sentence is reported as heard by no one, once, and no later sentence
// comes out.
TEST_F(PipelineTest, ASessionThatNeverFinishesEndsTheLivePathAfterItsLastSentence) {
  auto gone = std::make_shared<Latch>();
  server_.Push({0, [gone](Session& s) {
                  s.ReadStart();
                  s.SendStarted();
                  s.ReadAudio(3200);
                  s.SendResult(0, "alpha", true, std::nullopt, json::Json(50));  // 50 ms into the session
                  s.ReadAudioUntilFinish();
                  gone->Wait();  // never finishes
                }});
  server_.Push({0, [gone](Session& s) {
                  s.ReadStart();
                  s.SendStarted();
                  s.ReadAudio(3200);
                  s.SendResult(0, "bravo", true, std::nullopt, json::Json(50));
                  gone->Wait();
                }});
  Start();
  const auto frame = [](std::size_t bytes) { return std::make_shared<const std::vector<uint8_t>>(bytes, 1); };
  pipeline_->EnqueueAudio(frame(3200));
  ASSERT_TRUE(WaitUntil([&] { return finals_.size() == 1; }));
  RotateTo(2);
  pipeline_->EnqueueAudio(frame(3200));
  ASSERT_TRUE(WaitUntil([&] { return Audio(server_.Connections().at(1)).size() == 3200; }));
  // The stop waits a moment for the first session, then gives up.
  pipeline_->StopAsync(CancellationToken::None().WithTimeout(300ms));
  gone->Open();
  std::lock_guard lock(mu_);
  EXPECT_EQ(finals_, (std::vector<std::string>{"alpha"}));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], voice::texts::LiveStoppedAnswering);
  EXPECT_EQ(pipeline_->UncoveredFrom(), std::optional<int64_t>(50 * 32));
  // Frames after the stop are heard by no one either; the point stays.
  pipeline_->EnqueueAudio(frame(3200));
  EXPECT_EQ(pipeline_->UncoveredFrom(), std::optional<int64_t>(50 * 32));
}

}  // namespace
}  // namespace quelo::testing
