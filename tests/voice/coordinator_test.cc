// The recording coordinator with in-memory recorder, transcriber,
// summarizer and live recognizer: the chunk path, retries, summaries, the
// live path and its failure.

#include <gtest/gtest.h>

#include <condition_variable>

#include "tests/support/fake_clock.h"
#include "tests/voice/voice_fixture.h"
#include "util/errors.h"
#include "util/wav_format.h"
#include "voice/recording_coordinator.h"
#include "voice/transcription_pipeline.h"

namespace quelo::testing {
namespace {

using voice::AudioChunk;
using voice::RecognizedSentence;
using voice::TranscriptSegment;

// One object plays both the recorder and its recording session. It has no thread and captures no
// sound: a test acts as the microphone by raising chunk_ready and audio itself, and whatever the
// coordinator has subscribed runs from that call.
class FakeRecorder final : public voice::IAudioRecorder, public voice::IRecordingSession {
 public:
  bool IsRecording() const override { return recording; }
  Event<const AudioChunk&>& ChunkReady() override { return chunk_ready; }
  Event<const std::exception_ptr&>& RecordingFailed() override { return failed; }
  Event<const voice::AudioFrame&>& AudioAvailable() override { return audio; }
  Event<const std::string&>& LimitReached() override { return limit; }
  void StartAsync(const CancellationToken&) override {
    // Thrown before recording is set, so IsRecording stays false after a failed start.
    if (fail_start) throw RecorderError("The microphone could not be opened.");
    recording = true;
  }
  // Hands out a copy of final_chunk, the audio not yet raised through chunk_ready when the
  // recording ends. Unless a test sets it, the stop brings no further chunk.
  std::optional<AudioChunk> StopAsync() override {
    recording = false;
    return final_chunk;
  }
  static AudioChunk Chunk(int index) {
    AudioChunk chunk;
    chunk.Index = index;
    // The only data byte equals the index, and FakeTranscriber names its answer after that byte,
    // so Chunk(2) comes back as "text2". It is not a real WAV; tests that depend on lengths or
    // times use WavChunk instead. The index must stay below 256 to survive the cast.
    chunk.Data = {static_cast<uint8_t>(index)};
    return chunk;
  }

  std::atomic<bool> recording{false};
  bool fail_start = false;
  std::optional<AudioChunk> final_chunk;
  Event<const AudioChunk&> chunk_ready;
  Event<const std::exception_ptr&> failed;
  Event<const voice::AudioFrame&> audio;
  Event<const std::string&> limit;
};

// Answers each chunk with "text<first byte>" (or the next queued reply)
// unless a failure is queued (a queued null is a success); can hold the
// first call until released.
class FakeTranscriber final : public voice::IRemoteTranscriber {
 public:
  std::string TranscribeChunkAsync(std::span<const uint8_t> wav, const std::string&, const CancellationToken& token,
                                   const std::optional<CancellationToken>&) override {
    std::unique_lock lock(mu);
    // Noted before the hold and the failures, so calls also counts attempts that are cancelled or
    // fail. Reading the first byte means that the audio must not be empty.
    calls.push_back(wav[0]);
    sizes.push_back(wav.size());
    // A held call ends like a network wait: at the release or the cancel
    // (tokens are polled).
    while (hold) {
      // A cancel leaves from here, so the held call uses up neither a queued failure nor a queued
      // reply.
      token.ThrowIfCancelled();
      // The wait gives up the mutex, which lets Release clear the flag and lets a test read calls
      // meanwhile. The 5 ms limit is what gets the token polled again, because a cancel does not
      // notify this condition variable.
      cv.wait_for(lock, 5ms);
    }
    if (!failures.empty()) {
      auto failure = failures.front();
      // Removed before it is thrown, so each entry serves exactly one attempt. A null entry is
      // used up too and falls through to the answer below.
      failures.pop_front();
      if (failure) std::rethrow_exception(failure);
    }
    if (!replies.empty()) {
      std::string reply = replies.front();
      // Replies go out by order of successful calls, not by chunk index: if the first chunk is
      // never sent, the second one gets the first reply.
      replies.pop_front();
      return reply;
    }
    return "text" + std::to_string(wav[0]);
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      // Changed under the mutex, so a call between its check of hold and its wait cannot miss the
      // release.
      hold = false;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::deque<std::exception_ptr> failures;
  std::deque<std::string> replies;
  // The first byte of each attempt, in order, so a chunk tried three times appears three times.
  std::vector<int> calls;
  // Whole lengths as received, WAV header included, parallel to calls.
  std::vector<std::size_t> sizes;
};

// Echoes the transcript in its answer, so a test can read from a summary which text it was made
// of.
class FakeSummarizer final : public voice::ITranscriptSummarizer {
 public:
  std::string SummarizeAsync(const std::string& transcript, const std::optional<std::string>& previous,
                             const CancellationToken& token) override {
    std::unique_lock lock(mu);
    // Recorded before the hang, so a request that is later cancelled still shows up here.
    requests.emplace_back(transcript, previous);
    // Nothing in this class clears hang, so a hanging request ends only when its token is
    // cancelled, noticed within about 5 ms.
    while (hang) {
      token.ThrowIfCancelled();
      cv.wait_for(lock, 5ms);
    }
    return "summary of " + transcript;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hang = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> requests;
};

// Stands in for the live path. The SentenceCompleted and ErrorRaised events that the tests raise
// come from the base class; here only the start, the audio received and the stops are observed.
class FakeRecognizer final : public voice::IStreamingRecognizer {
 public:
  void StartAsync(const std::string&, const CancellationToken&) override {
    if (fail_start) throw voice::RequestFailedError("no live service");
  }
  // Adds up bytes rather than frames: one frame of 3200 bytes raises the count by 3200.
  void EnqueueAudio(const voice::AudioFrame& frame) override { frames += static_cast<int>(frame->size()); }
  void StopAsync(const CancellationToken&) override { ++stops; }
  bool fail_start = false;
  std::atomic<int> frames{0};
  std::atomic<int> stops{0};
};

// Holds the fakes and collects what the coordinator reports. The events may arrive on a worker
// thread, so the handlers fill the three lists under mu_, and a test locks it before reading them.
class CoordinatorTest : public ::testing::Test {
 protected:
  // Builds a coordinator around the fakes held at the time of the call, so a test that replaces a
  // fake must do so before calling this. The handlers capture the fixture, so the coordinator must
  // not outlive it; the tests keep it as a local.
  std::unique_ptr<voice::RecordingCoordinator> Make(bool live, int summary_every = 2) {
    voice::RecorderOptions options;
    options.SummaryEverySegments = summary_every;
    voice::VoiceContext context;
    context.clock = &clock_;
    // The retry test expects exactly this wait back from the clock.
    context.limits.coordinator_retry = 15s;
    auto coordinator = std::make_unique<voice::RecordingCoordinator>(
        options, recorder_, transcriber_, summarizer_, live ? recognizer_ : nullptr, context);
    coordinator->SegmentAdded().Subscribe([this](const RecognizedSentence& s) {
      std::lock_guard lock(mu_);
      segments_.push_back(s.Text);
    });
    coordinator->SummaryUpdated().Subscribe([this](const TranscriptSegment& s) {
      std::lock_guard lock(mu_);
      summaries_.push_back(s);
    });
    coordinator->Failed().Subscribe([this](const std::exception_ptr& e) {
      std::lock_guard lock(mu_);
      failures_.push_back(voice::MessageOf(e));
    });
    return coordinator;
  }
  // Polls for at most 2000 times 5 ms, about 10 s, and returns false instead of failing, so
  // callers wrap it in ASSERT_TRUE. The lock is dropped during each sleep, or the handler could
  // never add the awaited segment.
  bool WaitForSegments(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (segments_.size() >= n) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  InstantClock clock_;
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakeTranscriber> transcriber_ = std::make_shared<FakeTranscriber>();
  std::shared_ptr<FakeSummarizer> summarizer_ = std::make_shared<FakeSummarizer>();
  std::shared_ptr<FakeRecognizer> recognizer_ = std::make_shared<FakeRecognizer>();
  std::mutex mu_;
  std::vector<std::string> segments_;
  std::vector<TranscriptSegment> summaries_;
  std::vector<std::string> failures_;
};

TEST_F(CoordinatorTest, StopTranscribesEveryQueuedChunkInOrderThenMakesTheFinalSummary) {
  auto coordinator = Make(false);
  // Keeps chunk 0 in flight, so the later chunks are still queued when the stop begins.
  transcriber_->hold = true;
  coordinator->StartAsync(CancellationToken::None());
  EXPECT_THROW(coordinator->StartAsync(CancellationToken::None()), InvalidOperationError);
  for (int i = 0; i < 3; ++i) recorder_->chunk_ready.Raise(FakeRecorder::Chunk(i));
  recorder_->final_chunk = FakeRecorder::Chunk(3);
  // The stop blocks until the queue is worked off, so the release has to come from another thread.
  // The 100 ms let StopAsync begin while the transcriber is still held.
  std::thread release([this] {
    std::this_thread::sleep_for(100ms);
    transcriber_->Release();
  });
  const TranscriptSegment stopped = coordinator->StopAsync();
  release.join();
  // The chunk handed over by the recorder's stop, number 3, is sent after those already queued.
  EXPECT_EQ(transcriber_->calls, (std::vector<int>{0, 1, 2, 3}));
  // The stop gives the transcript at once; the final summary comes after.
  EXPECT_EQ(stopped.Text, "text0 text1 text2 text3");
  EXPECT_TRUE(stopped.IsFinal);
  const TranscriptSegment final_record = coordinator->SummarizeFinal();
  EXPECT_EQ(final_record.Text, "text0 text1 text2 text3");
  EXPECT_EQ(final_record.Summary, "summary of text0 text1 text2 text3");
  EXPECT_EQ(final_record.SegmentCount, 4);
  EXPECT_TRUE(final_record.IsFinal);
  EXPECT_EQ(coordinator->State(), voice::RecordingCoordinator::kIdle);
  EXPECT_THROW(coordinator->StopAsync(), InvalidOperationError);
  // Later summaries carry the earlier one along (a periodic request that
  // finds another running is skipped, so there may be only the final one).
  std::lock_guard lock(summarizer_->mu);
  ASSERT_GE(summarizer_->requests.size(), 1u);
  // The first request has no earlier summary to build on.
  EXPECT_FALSE(summarizer_->requests.front().second.has_value());
  if (summarizer_->requests.size() > 1) {
    EXPECT_TRUE(summarizer_->requests.back().second.has_value());
  }
}

TEST_F(CoordinatorTest, RetriesTransportFailuresButNotOthers) {
  auto coordinator = Make(false, 20);
  // One entry is used per attempt. Chunk 0 takes "a", "b" and the null and so succeeds on its
  // third try; chunk 1 takes three failures and is given up; chunk 2 takes one; chunk 3 finds the
  // queue empty and succeeds.
  transcriber_->failures = {std::make_exception_ptr(voice::RequestFailedError("a")),
                            std::make_exception_ptr(voice::RequestFailedError("b")),
                            nullptr,
                            // chunk 1: three failures
                            std::make_exception_ptr(voice::RequestFailedError("c")),
                            std::make_exception_ptr(voice::RequestFailedError("d")),
                            std::make_exception_ptr(voice::RequestFailedError("e")),
                            // chunk 2: not retried
                            std::make_exception_ptr(voice::ConfigurationError("bad key"))};
  coordinator->StartAsync(CancellationToken::None());
  for (int i = 0; i < 4; ++i) recorder_->chunk_ready.Raise(FakeRecorder::Chunk(i));
  // The second segment is "text3", from the last chunk, so by then the three chunks before it are
  // settled.
  ASSERT_TRUE(WaitForSegments(2));
  coordinator->StopAsync();
  EXPECT_EQ(transcriber_->calls, (std::vector<int>{0, 0, 0, 1, 1, 1, 2, 3}));
  std::lock_guard lock(mu_);
  EXPECT_EQ(segments_, (std::vector<std::string>{"text0", "text3"}));
  // Only the failure that ends a chunk is reported: "e" appears, while "a" to "d" were followed by
  // another try.
  EXPECT_EQ(failures_, (std::vector<std::string>{"e", "bad key"}));
  const auto waits = clock_.Waits();
  // Two waits for chunk 0 and two for chunk 1. No wait follows a third failure or the
  // configuration error.
  EXPECT_EQ(waits.size(), 4u);
  for (auto w : waits) EXPECT_EQ(w, std::chrono::microseconds(15s));
}

TEST_F(CoordinatorTest, AbortGivesUpTheChunkInFlightTheQueueAndTheSummary) {
  // A summary after each segment, so the first text is enough to start one that hangs.
  auto coordinator = Make(false, 1);
  summarizer_->hang = true;
  coordinator->StartAsync(CancellationToken::None());
  recorder_->chunk_ready.Raise(FakeRecorder::Chunk(0));
  ASSERT_TRUE(WaitForSegments(1));  // its periodic summary now hangs
  // Held only after chunk 0 got through, so the abort meets one finished chunk, one in flight and
  // two queued.
  transcriber_->hold = true;
  for (int i = 1; i < 4; ++i) recorder_->chunk_ready.Raise(FakeRecorder::Chunk(i));
  recorder_->final_chunk = FakeRecorder::Chunk(4);
  const auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    // The stop waits for chunk 1, held by the transcriber, until the abort.
    for (;;) {
      {
        std::lock_guard lock(transcriber_->mu);
        // Two calls mean that chunk 0 is done and chunk 1 has reached the transcriber. Aborting
        // earlier could catch chunk 1 still in the queue.
        if (transcriber_->calls.size() == 2) break;
      }
      std::this_thread::sleep_for(2ms);
    }
    coordinator->Abort();
  });
  const TranscriptSegment stopped = coordinator->StopAsync();
  stopper.join();
  EXPECT_EQ(stopped.Text, "text0");
  // After an abort the final summary is refused as cancelled, while the stop above still returned
  // the text recognised so far.
  EXPECT_THROW(coordinator->SummarizeFinal(), OperationCanceled);
  coordinator->DisposeAsync();  // the hanging periodic summary ends too
  EXPECT_LT(std::chrono::steady_clock::now() - started, Scaled(3s));
  // Chunks 2, 3 and 4 never reached the transcriber.
  EXPECT_EQ(transcriber_->calls, (std::vector<int>{0, 1}));
  // The audio given up is kept in recording order: the chunk in flight,
  // the queued ones and the final one.
  std::vector<int> kept;
  for (const AudioChunk& chunk : coordinator->UntranscribedChunks()) kept.push_back(chunk.Data[0]);
  EXPECT_EQ(kept, (std::vector<int>{1, 2, 3, 4}));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(failures_.empty());  // giving up is not a failure to show
}

TEST_F(CoordinatorTest, AnEmptyRecordingStopsWithAnEmptyFinalRecord) {
  auto coordinator = Make(false);
  coordinator->StartAsync(CancellationToken::None());
  coordinator->StopAsync();
  const TranscriptSegment final_record = coordinator->SummarizeFinal();
  EXPECT_EQ(final_record.Text, "");
  EXPECT_EQ(final_record.Summary, "");
  EXPECT_TRUE(final_record.IsFinal);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(summaries_.empty());
  // With no text the summarizer is not called at all, and the empty summary comes from the
  // coordinator itself.
  EXPECT_TRUE(summarizer_->requests.empty());
}

TEST_F(CoordinatorTest, LivePathFailureSwitchesToChunksOnce) {
  auto coordinator = Make(true);
  coordinator->StartAsync(CancellationToken::None());
  ASSERT_TRUE(coordinator->IsLive());
  recorder_->audio.Raise(std::make_shared<const std::vector<uint8_t>>(3200, 1));
  recorder_->chunk_ready.Raise(FakeRecorder::Chunk(0));  // live: dropped
  RecognizedSentence sentence;
  // The stray spaces and the line break are there to be cleaned up: the transcript below holds
  // "live words".
  sentence.Text = " live\n words ";
  recognizer_->SentenceCompleted().Raise(sentence);
  EXPECT_EQ(recognizer_->frames, 3200);

  recognizer_->ErrorRaised().Raise(std::make_exception_ptr(voice::RequestFailedError("live broke")));
  // A second error after the switch must change nothing; the list of failures below holds only the
  // first.
  recognizer_->ErrorRaised().Raise(std::make_exception_ptr(voice::RequestFailedError("again")));
  EXPECT_FALSE(coordinator->IsLive());
  recorder_->audio.Raise(std::make_shared<const std::vector<uint8_t>>(3200, 1));
  EXPECT_EQ(recognizer_->frames, 3200);  // no longer fed
  recorder_->chunk_ready.Raise(FakeRecorder::Chunk(1));
  // One segment is the live sentence, the other the text of chunk 1.
  ASSERT_TRUE(WaitForSegments(2));
  const TranscriptSegment final_record = coordinator->StopAsync();
  EXPECT_EQ(final_record.Text, "live words text1");
  EXPECT_GE(recognizer_->stops, 1);  // the failed pipeline was stopped
  std::lock_guard lock(mu_);
  EXPECT_EQ(failures_, (std::vector<std::string>{"live broke"}));
  // Chunk 0, raised while the live path worked, was never sent.
  EXPECT_EQ(transcriber_->calls, (std::vector<int>{1}));
}

TEST_F(CoordinatorTest, StartFailuresLeaveTheChunkPathOrPropagate) {
  // A recogniser that cannot start does not fail the recording: the start succeeds and the
  // coordinator is simply not live.
  recognizer_->fail_start = true;
  auto coordinator = Make(true);
  coordinator->StartAsync(CancellationToken::None());
  EXPECT_FALSE(coordinator->IsLive());
  coordinator->StopAsync();

  // Set only after the first coordinator has stopped, because both use the same recorder.
  recorder_->fail_start = true;
  auto failing = Make(false);
  EXPECT_THROW(failing->StartAsync(CancellationToken::None()), RecorderError);
  // The failed start leaves the state at kRecording; it is DisposeAsync that brings it back to
  // kIdle.
  EXPECT_EQ(failing->State(), voice::RecordingCoordinator::kRecording);
  failing->DisposeAsync();  // stops and joins the waiting worker
  EXPECT_EQ(failing->State(), voice::RecordingCoordinator::kIdle);
}


// A WAV chunk of `pcm_bytes` bytes of samples.
AudioChunk WavChunk(int index, std::size_t pcm_bytes) {
  AudioChunk chunk;
  chunk.Index = index;
  chunk.Data = BuildWav(std::vector<uint8_t>(pcm_bytes, 1), 16000);
  // 16000 samples a second of two bytes each make 32000 bytes a second, so 64000 bytes last 2 s.
  chunk.DurationSeconds = static_cast<double>(pcm_bytes) / 32000;
  return chunk;
}

TEST_F(CoordinatorTest, AfterALiveFailureChunksStartWhereTheLiveSentencesEnded) {
  // Chunk 0 (0-2 s) is dropped while live, then the live path fails and
  // chunk 1 (2-3 s) follows. Sizes are the WAVs the transcriber got.
  struct Case {
    std::string name;
    std::optional<int64_t> live_end_ms;  // none: a sentence without an end
    bool live_sentence;
    std::string reply0;  // the transcriber's first reply ("next" after it)
    // One entry per expected call, so the list also fixes how many chunks are sent.
    std::vector<std::size_t> sizes;
    std::string transcript;
  };
  const std::size_t h = kWavHeaderBytes;
  // An end at 1500 ms leaves 0.5 s of chunk 0, 16000 bytes, and all of chunk 1. An end at 2500 ms
  // uses up chunk 0 and cuts 0.5 s from chunk 1, leaving 16000 bytes in a single call. Without a
  // sentence both go out whole. Each size includes a header, as a shortened chunk is sent as a WAV
  // of its own.
  const std::vector<Case> cases = {
      {"end inside the held chunk", 1500, true, "tail", {h + 16000, h + 32000}, "Live one.\ntail next"},
      {"end inside the next chunk", 2500, true, "late", {h + 16000}, "Live one.\nlate"},
      {"no live sentence", std::nullopt, false, "all", {h + 64000, h + 32000}, "all next"},
      // Without an end the held chunk is not sent and the repeat is cut
      // from the first chunk's text.
      {"no end time", std::nullopt, true, "live ONE, then more.", {h + 32000}, "Live one.\nthen more."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case, made before Make picks them up, so that calls and sizes start
    // empty.
    recorder_ = std::make_shared<FakeRecorder>();
    transcriber_ = std::make_shared<FakeTranscriber>();
    recognizer_ = std::make_shared<FakeRecognizer>();
    // When chunk 0 is not sent, the first reply answers chunk 1 and "next" is left unused.
    transcriber_->replies = {c.reply0, "next"};
    auto coordinator = Make(true, 20);
    coordinator->StartAsync(CancellationToken::None());
    // Raised before the failure, so the coordinator has to hold on to this audio although the live
    // path is hearing it.
    recorder_->chunk_ready.Raise(WavChunk(0, 64000));
    if (c.live_sentence) {
      RecognizedSentence sentence;
      sentence.Text = "Live one.";
      sentence.EndMilliseconds = c.live_end_ms;
      recognizer_->SentenceCompleted().Raise(sentence);
    }
    recognizer_->ErrorRaised().Raise(std::make_exception_ptr(voice::RequestFailedError("live broke")));
    recorder_->chunk_ready.Raise(WavChunk(1, 32000));
    const TranscriptSegment stopped = coordinator->StopAsync();
    EXPECT_EQ(stopped.Text, c.transcript);
    std::lock_guard lock(transcriber_->mu);
    EXPECT_EQ(transcriber_->sizes, c.sizes);
  }
}

// A close during a live recording keeps the audio after the last
// recognised end (of the chunk held while live and the final one), all of
// it when nothing was recognised, and none when where the last sentence
// ended is unknown.
TEST_F(CoordinatorTest, AbortOnTheLivePathKeepsTheAudioAfterTheLastRecognisedEnd) {
  struct Case {
    std::string name;
    bool sentence;
    std::optional<int64_t> end_ms;
    std::vector<std::size_t> kept_sizes;
  };
  const std::size_t h = kWavHeaderBytes;
  // The chunks cover 0-2 s and 2-3 s. An end at 1500 ms keeps 0.5 s of the first and all of the
  // second; an end at 2500 ms keeps nothing of the first and 0.5 s of the second, 16000 bytes.
  for (const Case& c : std::vector<Case>{
           {"end inside the held chunk", true, 1500, {h + 16000, h + 32000}},
           {"end inside the final chunk", true, 2500, {h + 16000}},
           {"nothing recognised", false, std::nullopt, {h + 64000, h + 32000}},
           {"no end known", true, std::nullopt, {}},
       }) {
    SCOPED_TRACE(c.name);
    recorder_ = std::make_shared<FakeRecorder>();
    recognizer_ = std::make_shared<FakeRecognizer>();
    auto coordinator = Make(true, 20);
    coordinator->StartAsync(CancellationToken::None());
    ASSERT_TRUE(coordinator->IsLive());
    recorder_->chunk_ready.Raise(WavChunk(0, 64000));
    if (c.sentence) {
      RecognizedSentence sentence;
      sentence.Text = "Live one.";
      sentence.EndMilliseconds = c.end_ms;
      recognizer_->SentenceCompleted().Raise(sentence);
    }
    recorder_->final_chunk = WavChunk(1, 32000);
    // Here the abort comes before the stop, not during it. The stop must still fetch the final
    // chunk from the recorder and return the live text.
    coordinator->Abort();
    const TranscriptSegment stopped = coordinator->StopAsync();
    EXPECT_EQ(stopped.Text, c.sentence ? "Live one." : "");
    std::vector<std::size_t> sizes;
    // Read after the stop, since the final chunk reaches the coordinator only then.
    for (const AudioChunk& chunk : coordinator->UntranscribedChunks()) sizes.push_back(chunk.Data.size());
    EXPECT_EQ(sizes, c.kept_sizes);
  }
}

// Samples that tell every position apart and pass the silence gate.
std::string PatternPcm(std::size_t bytes) {
  std::string pcm(bytes, '\0');
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const auto n = static_cast<int32_t>(i / 2);
    // The sign alternates and the size runs from 1000 to 7999: sample 0 is -1000, sample 1 is
    // 1001, sample 2 is -1002. No sample is near zero.
    const auto v = static_cast<int16_t>((n % 2 != 0 ? 1 : -1) * (1000 + n % 7000));
    // Copied bytewise, since a char buffer may not be written through an int16_t pointer.
    std::memcpy(pcm.data() + i, &v, 2);
  }
  return pcm;
}

voice::AudioFrame Frame(const std::string& pcm, std::size_t at, std::size_t n) {
  // Copies the bytes from at up to at + n without a check, so the range must lie within pcm.
  return std::make_shared<const std::vector<uint8_t>>(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                                      pcm.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Runs the real pipeline and the real chunk client against one fake speech server. The first
// session pushed serves the live path, the second the chunk request, so the order of the two
// pushes matters.
TEST(CoordinatorSeamTest, AfterALiveFailureTheChunkClientGetsOnlyTheAudioAfterTheLastSentence) {
  using Session = FakeSpeechServer::Session;
  FakeSpeechServer server(false);
  TempDir dir;
  FakeClock clock;  // never moved: the live session is not rotated
  // 4 s of sound, 128000 bytes.
  const std::string pcm = PatternPcm(4 * 32000);
  // The live session hears 2.5 s, finishes two sentences (ending at 1 s and
  // 2 s) and fails.
  server.Push({0, [](Session& s) {
                 s.ReadStart();
                 s.SendStarted();
                 // Reads all 2.5 s before answering, so the live path has been given 0.5 s beyond
                 // the last finished sentence. That half second has no text yet and must be sent
                 // again with the chunk.
                 s.ReadAudio(80000);
                 s.SendResult(0, "First sentence.", true, std::nullopt, 1000);
                 s.SendResult(1, "Second sentence.", true, std::nullopt, 2000);
                 s.SendFailed("Throttled", "too many sessions");
               }});
  std::mutex mu;
  std::string chunk_audio;
  server.Push({0, [&](Session& s) {
                 s.ReadStart();
                 s.SendStarted();
                 std::string audio = s.ReadAudioUntilFinish();
                 {
                   std::lock_guard lock(mu);
                   chunk_audio = audio;
                 }
                 // The service hears what it is sent: all three sentences
                 // when the chunk starts at the recording's start.
                 const bool whole = audio.size() > kWavHeaderBytes + 64000;
                 s.SendResult(0, whole ? "First sentence. Second sentence. Third sentence." : "Third sentence.", true);
                 s.SendFinished();
               }});
  const voice::VoiceContext context = SpeechContext(server, dir, &clock);
  auto recorder = std::make_shared<FakeRecorder>();
  voice::RecorderOptions options;
  options.SummaryEverySegments = 20;
  auto coordinator = std::make_unique<voice::RecordingCoordinator>(
      options, recorder, std::make_shared<voice::RemoteAudioApiClient>(context, "m"),
      std::make_shared<FakeSummarizer>(), std::make_shared<voice::TranscriptionPipeline>(context, "m"), context);
  std::atomic<int> failures{0};
  coordinator->Failed().Subscribe([&](const std::exception_ptr&) { ++failures; });
  coordinator->StartAsync(CancellationToken::None());
  ASSERT_TRUE(coordinator->IsLive());
  // 25 frames of 3200 bytes, 0.1 s each, exactly the 80000 bytes that the live session reads.
  for (std::size_t at = 0; at < 80000; at += 3200) recorder->audio.Raise(Frame(pcm, at, 3200));
  // The failure arrives from the server in its own time, so this waits up to about 10 s for the
  // switch.
  for (int i = 0; i < 2000 && coordinator->IsLive(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(coordinator->IsLive());
  // The last 1.5 s is raised after the switch, so it can reach the transcript only through the
  // final chunk.
  for (std::size_t at = 80000; at < pcm.size(); at += 3200) recorder->audio.Raise(Frame(pcm, at, 3200));
  AudioChunk whole;
  whole.Data = BuildWav(std::span(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()), 16000);
  whole.DurationSeconds = 4;
  // The recorder hands over the full 4 s as one chunk, so dropping the first 2 s is left to the
  // coordinator.
  recorder->final_chunk = whole;
  const TranscriptSegment stopped = coordinator->StopAsync();
  coordinator->DisposeAsync();
  // The live sentences come without their last full stop (cut at the
  // seams between live sessions).
  EXPECT_EQ(stopped.Text, "First sentence Second sentence Third sentence.");
  EXPECT_EQ(failures, 1);
  std::lock_guard lock(mu);
  // Stops the test here if no samples came; substr throws when its start lies past the end of the
  // string.
  ASSERT_GT(chunk_audio.size(), kWavHeaderBytes);
  // Compared inside EXPECT_TRUE, so a mismatch prints the length below and not thousands of raw
  // bytes. Byte 64000 is the 2 s mark, where the second sentence ended.
  EXPECT_TRUE(chunk_audio.substr(kWavHeaderBytes) == pcm.substr(64000))
      << "the chunk held " << chunk_audio.size() - kWavHeaderBytes << " bytes of samples";
}

}  // namespace
}  // namespace quelo::testing
