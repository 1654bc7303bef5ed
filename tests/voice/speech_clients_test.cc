// The two speech clients against a fake speech service on 127.0.0.1 (ws
// and wss): the start and finish messages, headers, event handling,
// failures and limits.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>

#include "platform/pcm_file_recorder.h"
#include "tests/voice/voice_fixture.h"
#include "util/wav_format.h"
#include "voice/remote_audio_api_client.h"
#include "voice/speech_protocol.h"
#include "voice/streaming_recognition_client.h"

namespace quelo::testing {

// Runs both speech clients through whole sessions with a scripted local server and compares what
// the server received with what the client reported. A test queues scripts, one for a coming
// connection, then lets a client connect; the script reads the start message, answers with events
// and may read audio up to the finish message. The chunk client returns one joined text and
// retries some failures, while the streaming client reports through events that must be subscribed
// before the start. Server logs are read after the session has ended, because the script runs
// beside the client. The last tests check endpoint choice, message parsing and connection rules
// without a client session.
std::vector<uint8_t> LoudChunk(double seconds) {
  const auto samples = ToneSamples(16000, seconds, 440, 8000);
  return BuildWav(std::span(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2), 16000);
}

namespace {

using voice::ConfigurationError;
using voice::RequestFailedError;
using voice::SpeechMessageError;
using Session = FakeSpeechServer::Session;

// The service of a normal session: started, then the given results after
// the finish message, then finished.
FakeSpeechServer::Script Normal(std::function<void(Session&)> results) {
  // The results function is captured by value because the script runs later, after this call has
  // returned. A status of 0 goes with a script that holds a session; the refusals below use an
  // HTTP status and no script.
  return {0, [results](Session& s) {
            s.ReadStart();
            s.SendStarted();
            s.ReadAudioUntilFinish();
            results(s);
            s.SendFinished();
          }};
}

// The parameter chooses the transport: false is ws and true is wss, so each test of this fixture
// runs over both.
class SpeechClientTest : public ::testing::TestWithParam<bool> {
 protected:
  SpeechClientTest() : server_(GetParam()) {}
  voice::VoiceContext Context() { return SpeechContext(server_, dir_, &clock_); }
  std::string Chunk(voice::RemoteAudioApiClient& client) {
    const auto wav = LoudChunk();
    return client.TranscribeChunkAsync(wav, "en", CancellationToken::None());
  }

  // The folder and the clock are declared before the server, so the server is destroyed first. The
  // context keeps a pointer to the clock and must not be used after the fixture is gone.
  TempDir dir_;
  InstantClock clock_;
  FakeSpeechServer server_;
};

TEST_P(SpeechClientTest, ChunkSessionSendsTheProtocolAndJoinsFinalSentencesByIndex) {
  // Sentence 2 is sent before sentence 1, so joining in order of arrival would give the words the
  // wrong way round. The partial, the empty final and the heartbeat must leave no trace in the
  // text.
  server_.Push(Normal([](Session& s) {
    s.SendResult(2, "world.", true);
    s.SendResult(1, "Hello ", true);
    s.SendResult(3, "ignored partial", false);
    s.SendResult(4, "", true);  // empty final: not stored
    s.SendResult(5, "beat", true, true);
  }));
  voice::RemoteAudioApiClient client(Context(), "test-model");
  EXPECT_EQ(Chunk(client), "Hello world.");

  // The log is complete, close code included, only once the server side has ended; the client's
  // return alone does not show that.
  ASSERT_TRUE(server_.WaitForEnded(1));
  const auto log = server_.Connections().at(0);
  EXPECT_EQ(log.target, std::string(AppSettings::ServerApiSuffix) + "/speech/live");
  EXPECT_EQ(log.headers.at("Authorization"), "Bearer test-token");
  EXPECT_EQ(log.headers.at("X-DashScope-DataInspection"), "enable");
  ASSERT_EQ(log.messages.size(), 3u);  // start, the whole WAV, finish
  const auto start = json::OrderedJson::parse(log.messages[0].data);
  const std::string id = start["header"]["task_id"];
  // The id differs from run to run, so it is read from the start message and then put into both
  // expected messages. This also proves that the finish names the same session as the start.
  EXPECT_EQ(id.size(), 32u);
  // The ordered JSON type keeps members as they were written, so comparing the dumps checks their
  // order as well as their values.
  EXPECT_EQ(start.dump(), json::OrderedJson::parse(R"({"header":{"action":"run-task","task_id":")" + id +
                                                   R"(","streaming":"duplex"},"payload":{"task_group":"audio","task":"asr",)"
                                                   R"("function":"recognition","model":"test-model","parameters":{"format":"pcm",)"
                                                   R"("sample_rate":16000,"language_hints":["en"],"semantic_punctuation_enabled":false,)"
                                                   R"("punctuation_prediction_enabled":true},"input":{}}})")
                              .dump());
  EXPECT_FALSE(log.messages[1].text);
  // The chunk goes out as one binary message with its WAV header, although the start message calls
  // the format pcm.
  EXPECT_EQ(log.messages[1].data.size(), LoudChunk().size());
  EXPECT_EQ(log.messages[2].data, R"({"header":{"action":"finish-task","task_id":")" + id +
                                      R"(","streaming":"duplex"},"payload":{"input":{}}})");
  EXPECT_EQ(log.close_code, 1000);
}

TEST_P(SpeechClientTest, ChunkSessionIgnoresForeignSessionsAndNumbersUnindexedSentences) {
  server_.Push(Normal([](Session& s) {
    // The script borrows another session id for one result and then restores its own. The client
    // must compare ids, or FOREIGN would become sentence 1.
    const std::string mine = s.session_id;
    s.session_id = "someone-else";
    s.SendResult(1, "FOREIGN", true);
    s.session_id = mine;
    s.SendResult(std::nullopt, "one ", std::nullopt);  // no index, no final flag: final, numbered 1
    s.SendResult(std::nullopt, "two ", true);
    s.SendResult(std::nullopt, "three", true);
    // A large message in fragments must be put together before it is parsed. Its event is unknown,
    // so it is then skipped and does not end the session.
    s.SendFragmented(R"({"header":{"event":"something-else"},"pad":")" + std::string(70000, 'x') + "\"}", 4096);
  }));
  voice::RemoteAudioApiClient client(Context(), "");
  // The texts that already end in a space get no second one, while the missing final flag on the
  // first sentence still lets it through.
  EXPECT_EQ(Chunk(client), "one two three");
}

// A chunk's sentences are read as one text: a space between them where the
// script uses spaces, none between CJK sentences.
TEST_P(SpeechClientTest, ChunkSentencesJoinWithASpaceWhereTheScriptUsesSpaces) {
  // Two scripts are queued for the two chunks sent below, and they are used up in this order.
  server_.Push(Normal([](Session& s) {
    s.SendResult(1, "lima.", true);
    s.SendResult(2, "sierra golf.", true);
    s.SendResult(3, "november", true);
  }));
  server_.Push(Normal([](Session& s) {
    s.SendResult(1, "今天很好。", true);
    s.SendResult(2, "我们走吧。", true);
  }));
  voice::RemoteAudioApiClient client(Context(), "");
  EXPECT_EQ(Chunk(client), "lima. sierra golf. november");
  EXPECT_EQ(Chunk(client), "今天很好。我们走吧。");
}

TEST_P(SpeechClientTest, ChunkRefusedCredentialsAreNotRetriedOtherStatusesAre) {
  for (const int status : {401, 403}) {
    // The refusal is queued ahead of a normal session. If the client retried, it would reach that
    // session and return its text instead of throwing.
    server_.Push({status, nullptr});
    server_.Push(Normal([](Session& s) { s.SendResult(1, "late", true); }));
    voice::RemoteAudioApiClient client(Context(), "");
    const std::size_t before = server_.ConnectionCount();
    EXPECT_THROW(Chunk(client), ConfigurationError) << status;
    EXPECT_EQ(server_.ConnectionCount(), before + 1) << status;
    // Drain the queued normal script for the next round.
    EXPECT_EQ(Chunk(client), "late");
  }
  // A failure that can pass: four times 500, then an answer; waits of 2, 4, 8, 16 units.
  for (int i = 0; i < 4; ++i) server_.Push({500, nullptr});
  server_.Push(Normal([](Session& s) { s.SendResult(1, "fifth", true); }));
  voice::RemoteAudioApiClient client(Context(), "");
  // The clock is shared by the whole fixture, so waits recorded earlier are counted first and left
  // out of the comparison.
  const auto waits_before = clock_.Waits().size();
  EXPECT_EQ(Chunk(client), "fifth");
  const auto waits = clock_.Waits();
  ASSERT_EQ(waits.size() - waits_before, 4u);
  // The recorded waits double from one attempt to the next: 1, 2, 4 and 8 ms.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(waits[waits_before + i], std::chrono::milliseconds(1 << i));
  // Every failed session left a debug capture (chunk and note), private.
  const std::string folder = dir_.File("speech-captures");
  std::size_t audio = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() == ".wav") ++audio;
    EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::group_all,
              std::filesystem::perms::none);
  }
  // Two refusals (401 and 403) and four answers of 500 make six captures. The sessions that
  // succeeded leave none.
  EXPECT_EQ(audio, 6u);
}

TEST_P(SpeechClientTest, ChunkFiveTransportFailuresPropagate) {
  server_.Push({500, nullptr});
  voice::RemoteAudioApiClient client(Context(), "");
  EXPECT_THROW(Chunk(client), RequestFailedError);
  // The attempts stop at five, and the last failure reaches the caller. The one script queued here
  // is enough to make all five fail.
  EXPECT_EQ(server_.ConnectionCount(), 5u);
}

TEST_P(SpeechClientTest, ChunkServiceFailuresAndMalformedMessages) {
  struct Case {
    const char* name;
    std::function<void(Session&)> run;
    // Says how the client must treat the failure: a configuration error and a malformed message
    // end after one connection, while a retried one uses up all five.
    enum { kConfig, kRetried, kMalformed } expect;
  };
  const std::vector<Case> cases = {
      {"failed before started", [](Session& s) { s.ReadStart(); s.SendFailed("InvalidApiKey", "bad key"); }, Case::kConfig},
      {"failed after started",
       [](Session& s) { s.ReadStart(); s.SendStarted(); s.ReadAudioUntilFinish(); s.SendFailed("Busy", "later"); },
       Case::kRetried},
      {"no started", [](Session& s) { s.ReadStart(); s.ReadUntilClosed(); }, Case::kRetried},
      {"no finished", [](Session& s) { s.ReadStart(); s.SendStarted(); s.ReadUntilClosed(); }, Case::kRetried},
      {"close instead of a message", [](Session& s) { s.ReadStart(); s.SendStarted(); s.ReadAudioUntilFinish(); s.Close(1001); },
       Case::kRetried},
      {"not JSON", [](Session& s) { s.ReadStart(); s.SendText("{not json"); }, Case::kMalformed},
      {"no header", [](Session& s) { s.ReadStart(); s.SendText(R"({"payload":{}})"); }, Case::kMalformed},
      {"event of the wrong type", [](Session& s) { s.ReadStart(); s.SendText(R"({"header":{"event":5}})"); }, Case::kMalformed},
      {"result without payload",
       [](Session& s) { s.ReadStart(); s.SendStarted(); s.ReadAudioUntilFinish(); s.SendEvent("result-generated"); },
       Case::kMalformed},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Each case has its own server, so its connection count starts at zero and no unused script
    // reaches the next case.
    FakeSpeechServer server(GetParam());
    server.Push({0, c.run});
    voice::VoiceContext context = SpeechContext(server, dir, &clock_);
    // In some cases the service stays silent, and these limits alone end the wait. They are short
    // because such a case waits them out on each of its five attempts.
    context.limits.started = context.limits.receive_idle = Scaled(300ms);
    voice::RemoteAudioApiClient client(context, "");
    const auto wav = LoudChunk();
    try {
      client.TranscribeChunkAsync(wav, "", CancellationToken::None());
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const ConfigurationError&) {
      // The handler that is reached shows which error came, and the connection count then shows
      // whether the client tried again. An error of the wrong kind fails the first check.
      EXPECT_EQ(c.expect, Case::kConfig) << c.name;
      EXPECT_EQ(server.ConnectionCount(), 1u) << c.name;
    } catch (const RequestFailedError&) {
      EXPECT_EQ(c.expect, Case::kRetried) << c.name;
      EXPECT_EQ(server.ConnectionCount(), 5u) << c.name;
    } catch (const SpeechMessageError&) {
      EXPECT_EQ(c.expect, Case::kMalformed) << c.name;
      EXPECT_EQ(server.ConnectionCount(), 1u) << c.name;
    }
  }
}

TEST_P(SpeechClientTest, ChunkSilenceGateKeepsQuietChunksOffTheNetwork) {
  voice::RemoteAudioApiClient client(Context(), "");
  // One byte less than a 44-byte WAV header, so there can be no sound in it. The client answers
  // with empty text and does not throw.
  std::vector<uint8_t> tiny(43, 0);
  EXPECT_EQ(client.TranscribeChunkAsync(tiny, "", CancellationToken::None()), "");
  // An amplitude of 799 still counts as silence, while the 8000 of the loud chunk is sent.
  const auto quiet = ToneSamples(16000, 1.0, 440, 799);
  const auto wav = BuildWav(std::span(reinterpret_cast<const uint8_t*>(quiet.data()), quiet.size() * 2), 16000);
  EXPECT_EQ(client.TranscribeChunkAsync(wav, "", CancellationToken::None()), "");
  EXPECT_EQ(server_.ConnectionCount(), 0u);
}

// ---- Streaming client ----

struct Collected {
  std::mutex mu;
  std::vector<std::string> partials;
  std::vector<voice::RecognizedSentence> finals;
  std::vector<std::string> errors;
  // Call this before the start, or events raised early in the session are missed.
  void Attach(voice::IStreamingRecognizer& r) {
    r.PartialTextReceived().Subscribe([this](const std::string& t) {
      std::lock_guard lock(mu);
      partials.push_back(t);
    });
    r.SentenceCompleted().Subscribe([this](const voice::RecognizedSentence& s) {
      std::lock_guard lock(mu);
      finals.push_back(s);
    });
    r.ErrorRaised().Subscribe([this](const std::exception_ptr& e) {
      std::lock_guard lock(mu);
      // The exception is reduced to its text here, so that tests can count and compare errors
      // without rethrowing them.
      errors.push_back(voice::MessageOf(e));
    });
  }
};

// The fill byte marks a frame, so that a test can tell from the received bytes which frame arrived
// where.
voice::AudioFrame Frame(std::size_t bytes, uint8_t fill) {
  return std::make_shared<const std::vector<uint8_t>>(bytes, fill);
}

TEST_P(SpeechClientTest, StreamingSessionSendsFramesInOrderThenFinishAndReportsResults) {
  server_.Push({0, [](Session& s) {
                  s.ReadStart();
                  s.SendStarted();
                  s.Ping();
                  // Sentence 2 arrives before sentence 1. The partial text is rebuilt from the
                  // open sentences in index order, so the second update reads "helloworld" and not
                  // the reverse.
                  s.SendResult(2, "world", false);
                  s.SendResult(1, "hello  ", false);
                  s.SendResult(std::nullopt, "beat", false, true);  // heartbeat: nothing
                  s.SendResult(1, "Hello\nthere", true);
                  s.SendResult(2, "  ", true);  // blank final: partial only
                  const std::string audio = s.ReadAudioUntilFinish();
                  s.SendFinished();
                }});
  Collected got;  // outlives the client, whose loops write to it
  voice::StreamingRecognitionClient client(Context(), "live-model");
  got.Attach(client);
  client.StartAsync("de", CancellationToken::None());
  for (uint8_t i = 0; i < 5; ++i) client.EnqueueAudio(Frame(3200, i));
  client.EnqueueAudio(Frame(0, 0));  // empty: ignored
  // Returns after the frames and the finish message have gone out and the service has finished, so
  // the results can be checked below without polling.
  client.StopAsync(CancellationToken::None());
  client.EnqueueAudio(Frame(10, 9));  // after stop: ignored

  ASSERT_TRUE(server_.WaitForEnded(1));
  const auto log = server_.Connections().at(0);
  // One start message, five frames and one finish make seven. The empty frame and the one after
  // the stop would raise the count if they were sent.
  ASSERT_EQ(log.messages.size(), 7u);
  const auto start = json::Json::parse(log.messages[0].data);
  EXPECT_EQ(start["payload"]["model"], "live-model");
  EXPECT_EQ(start["payload"]["parameters"]["language_hints"], json::Json::array({"de"}));
  // The chunk client sends false for this setting; the live client must send true.
  EXPECT_EQ(start["payload"]["parameters"]["semantic_punctuation_enabled"], true);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(log.messages[1 + i].text);
    // Frame i is filled with the byte i, so a lost, repeated or swapped frame shows up at its
    // position.
    EXPECT_EQ(log.messages[1 + i].data, std::string(3200, static_cast<char>(i)));
  }
  // Positions count from 0: the start is 0, the frames are 1 to 5, and the finish comes after all
  // of them.
  EXPECT_EQ(log.finish_position, 6u);
  EXPECT_EQ(log.close_code, 1000);

  std::lock_guard lock(got.mu);
  // Partials are trimmed and joined without a space. When sentence 1 becomes final it leaves the
  // partial text, so "world" remains; the blank final of sentence 2 then empties it.
  EXPECT_EQ(got.partials, (std::vector<std::string>{"world", "helloworld", "world", ""}));
  ASSERT_EQ(got.finals.size(), 1u);
  // The line break inside the sentence has become a space.
  EXPECT_EQ(got.finals[0].Text, "Hello there");
  // Reported sentences are counted from 0 by the client, so the service's number 1 becomes index 0
  // here.
  EXPECT_EQ(got.finals[0].Index, 0);
  EXPECT_TRUE(got.errors.empty());
}

TEST_P(SpeechClientTest, StreamingFinalsComeInSentenceOrderAndOtherSessionsAreIgnored) {
  server_.Push({0, [](Session& s) {
                  s.ReadStart();
                  s.SendStarted();
                  // Both sentences are open before either is final. This makes the client hold
                  // back "Second." until "First." is complete, and then report both in order.
                  s.SendResult(1, "First", false);
                  s.SendResult(2, "Second", false);
                  s.SendResult(2, "Second.", true);  // sentence 1 still in progress: waits
                  // A final of another session.
                  s.SendEvent("result-generated", {{"task_id", "another-session"}},
                              json::Json{{"output", {{"sentence", {{"text", "Foreign."}, {"sentence_id", 3},
                                                                   {"sentence_end", true}}}}}});
                  s.SendResult(1, "First.", true);
                  // An open sentence 4 blocks sentence 5 while the session runs. At the end it is
                  // dropped and "Last." is still reported.
                  s.SendResult(4, "Never", false);  // never completes
                  s.SendResult(5, "Last.", true);
                  s.ReadAudioUntilFinish();
                  s.SendFinished();
                }});
  Collected got;
  voice::StreamingRecognitionClient client(Context(), "");
  got.Attach(client);
  client.StartAsync("", CancellationToken::None());
  client.StopAsync(CancellationToken::None());
  std::lock_guard lock(got.mu);
  std::vector<std::string> texts;
  for (const auto& f : got.finals) texts.push_back(f.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"First.", "Second.", "Last."}));
  // The numbers run 0, 1, 2 without a gap, although the service used 1, 2 and 5 for these
  // sentences.
  for (std::size_t i = 0; i < got.finals.size(); ++i) EXPECT_EQ(got.finals[i].Index, static_cast<int32_t>(i));
}

TEST_P(SpeechClientTest, StreamingStartFailuresPropagateAndSessionErrorsAreRaisedOnce) {
  // Refused handshakes.
  server_.Push({401, nullptr});
  // The four scripts are used in the order in which the clients a to d connect. A live start is
  // tried once: if b tried again, it would use up the script meant for c.
  server_.Push({500, nullptr});
  // Failure before started; no started.
  server_.Push({0, [](Session& s) { s.ReadStart(); s.SendFailed("Throttled", "slow down"); }});
  server_.Push({0, [](Session& s) { s.ReadStart(); s.ReadUntilClosed(); }});
  {
    voice::StreamingRecognitionClient a(Context(), "");
    EXPECT_THROW(a.StartAsync("", CancellationToken::None()), ConfigurationError);
    voice::StreamingRecognitionClient b(Context(), "");
    EXPECT_THROW(b.StartAsync("", CancellationToken::None()), RequestFailedError);
    voice::StreamingRecognitionClient c(Context(), "");
    try {
      c.StartAsync("", CancellationToken::None());
      ADD_FAILURE();
    } catch (const RequestFailedError& e) {
      // The service's code and text must both reach the caller in the error.
      EXPECT_NE(std::string(e.what()).find("Throttled - slow down"), std::string::npos);
    }
    voice::StreamingRecognitionClient d(Context(), "");
    // The service never sends its started event, so it is the client's own time limit that ends
    // this start.
    EXPECT_THROW(d.StartAsync("", CancellationToken::None()), RequestFailedError);
    EXPECT_FALSE(d.IsConnected());
  }
  // After started: a failure event, a malformed message, a close.
  const std::vector<std::function<void(Session&)>> after = {
      [](Session& s) { s.SendFailed("Internal", "boom"); },
      [](Session& s) { s.SendText(R"({"payload":{}})"); },
      [](Session& s) { s.SendText(R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":{"sentence_id":"x"}}}})"); },
      [](Session& s) { s.Close(1011); },
  };
  for (const auto& then : after) {
    // The failure is copied into the script, because the server runs it on its own and not within
    // this line.
    server_.Push({0, [then](Session& s) {
                    s.ReadStart();
                    s.SendStarted();
                    then(s);
                  }});
    Collected got;
    voice::StreamingRecognitionClient client(Context(), "");
    got.Attach(client);
    client.StartAsync("", CancellationToken::None());
    // Waits up to 1 s for the error to arrive by itself. Stopping at once could end the session
    // before the client has read the failure.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(got.mu);
        if (!got.errors.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    client.StopAsync(CancellationToken::None());
    std::lock_guard lock(got.mu);
    // Counted after the stop, so that a second error raised while the session closes would be
    // noticed too.
    EXPECT_EQ(got.errors.size(), 1u);
  }
}

TEST_P(SpeechClientTest, StreamingStopEndsAfterTheFinishLimitWhenNoAnswerComes) {
  server_.Push({0, [](Session& s) {
                  s.ReadStart();
                  s.SendStarted();
                  s.ReadUntilClosed();
                }});
  voice::StreamingRecognitionClient client(Context(), "");
  client.StartAsync("", CancellationToken::None());
  // The steady clock does not jump when the system time is set, so it suits measuring a wait.
  const auto began = std::chrono::steady_clock::now();
  client.StopAsync(CancellationToken::None());
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the stop really waits for an answer, and the upper one that it does
  // not wait for good.
  EXPECT_GE(took, Scaled(900ms));
  EXPECT_LT(took, Scaled(5s));
  client.StopAsync(CancellationToken::None());  // a second stop does nothing
  ASSERT_TRUE(server_.WaitForEnded(1));
  // The finish message went out even though no reply ever came.
  EXPECT_TRUE(server_.Connections().at(0).finish_received);
}

// The service takes the start message and then says nothing until the
// test lets it go, and no limit of the client runs out meanwhile: only the
// caller's cancel can end the wait, and it must. (How soon is a matter of
// measuring, not of a bound in a test.)
TEST_P(SpeechClientTest, CallersCancelEndsAConnectWaitAtOnce) {
  // Lets the server script and the test wait for each other. It is shared by pointer because the
  // script keeps its own hold on it.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;  // the start message came
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  server_.Push({0, [gate](Session& s) {
                  s.ReadStart();
                  std::unique_lock lock(gate->mu);
                  gate->started = true;
                  gate->cv.notify_all();
                  // Waiting gives up the mutex, so the canceller can take it and see that the
                  // start message came.
                  gate->cv.wait(lock, [&] { return gate->released; });
                }});
  voice::VoiceContext context = Context();
  // Ten minutes is far longer than the test should take, so a timeout cannot be mistaken for the
  // cancel.
  context.limits.connect = 10min;
  context.limits.started = 10min;
  context.limits.receive_idle = 10min;
  voice::StreamingRecognitionClient client(context, "");
  CancellationSource cancel;
  std::thread canceller([&] {
    // Cancelled while the client waits for the started event.
    std::unique_lock lock(gate->mu);
    // The condition is checked before sleeping, so it does not matter if the start message came
    // before this thread began to wait.
    gate->cv.wait(lock, [&] { return gate->started; });
    cancel.Cancel();
  });
  try {
    client.StartAsync("", cancel.Token());
    ADD_FAILURE() << "the start did not end with the cancel";
  } catch (const OperationCanceled& e) {
    // The same exception type carries a reason, so this check tells a caller's cancel from other
    // causes.
    EXPECT_EQ(e.reason(), CancelReason::kCancelled);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the start ended otherwise: " << e.what();
  }
  EXPECT_FALSE(client.IsConnected());
  // A thread must be joined before its object is destroyed, or the program is terminated.
  canceller.join();
  {
    std::lock_guard lock(gate->mu);
    // The script is still blocked at this point and nothing else wakes it. Without the release,
    // the server's session could not end.
    gate->released = true;
  }
  gate->cv.notify_all();
  // A cancel before the call ends it before anything goes out.
  const std::size_t connections = server_.ConnectionCount();
  voice::StreamingRecognitionClient late(context, "");
  // The source stays cancelled, so its token is already set when this call begins.
  EXPECT_THROW(late.StartAsync("", cancel.Token()), OperationCanceled);
  EXPECT_EQ(server_.ConnectionCount(), connections);
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, SpeechClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// Hosted live speech goes to the account server in use, with the token of
// that server and of no other.
TEST(SpeechEndpointTest, HostedSpeechGoesToTheServerInUseWithItsOwnToken) {
  // Records which servers the resolver asks a token for, in order, so that a lookup for the wrong
  // server shows up.
  std::vector<std::string> asked;
  const auto token_of_a = [&asked](const std::string& server) -> std::optional<std::string> {
    asked.push_back(server);
    if (server == "https://a.example") return "token-a";
    return std::nullopt;
  };
  AppSettings settings;
  settings.UseHostedService = true;
  // The slash at the end must be gone before the token is looked up and before the path is added,
  // or the lookup would miss and the address would hold two slashes.
  settings.ServerUrl = "https://a.example/";
  const voice::SpeechEndpoint endpoint = voice::ResolveSpeechEndpoint(settings, token_of_a);
  EXPECT_EQ(endpoint.url, "wss://a.example" + std::string(AppSettings::ServerApiSuffix) +
                              std::string(AppSettings::LiveSpeechPath));
  EXPECT_EQ(endpoint.credential, "token-a");
  // A custom server takes precedence over the other one. It has no token, so the call fails and
  // does not fall back to the token of server a.
  settings.CustomServerUrl = "https://b.example";
  EXPECT_THROW(voice::ResolveSpeechEndpoint(settings, token_of_a), ConfigurationError);
  EXPECT_EQ(asked, (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST(SpeechMessageTest, SentenceNumbersOutOfRangeAndDeepMessagesAreMalformed) {
  struct Case {
    std::string number;
    std::optional<int32_t> read;  // none: malformed
  };
  // The first three values are zero and the two ends of the 32-bit range. The next ones lie just
  // outside or at the 64-bit limits, where a plain cast could wrap into a valid number:
  // 18446744073709551615 would turn into -1.
  const Case cases[] = {
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"1e39", std::nullopt},
      {"1.5", std::nullopt},
      {"\"3\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // Parsing succeeds for all of these numbers; the range is checked only when the member is
    // read.
    const voice::speech::ServiceMessage message = voice::speech::ParseServiceMessage(
        R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":{"sentence_id":)" + c.number +
        "}}}}");
    const json::Json* sentence = voice::speech::SentenceOf(message);
    ASSERT_TRUE(sentence);
    if (c.read) {
      EXPECT_EQ(voice::speech::Int32Member(*sentence, voice::speech::SentenceIndex), c.read);
    } else {
      EXPECT_THROW(voice::speech::Int32Member(*sentence, voice::speech::SentenceIndex), SpeechMessageError);
    }
  }
  // The brackets are balanced, so the nesting of 200,000 levels is the only thing wrong with this
  // JSON. It must give the ordinary message error.
  EXPECT_THROW(voice::speech::ParseServiceMessage(R"({"header":{"event":"x"},"payload":)" +
                                                  std::string(200'000, '[') + std::string(200'000, ']') + "}"),
               SpeechMessageError);
}

TEST(SpeechMessageTest, OnlyWholeNonNegativeEndTimesAreUsable) {
  struct Case {
    // The text brings its own leading comma, so an empty string leaves a valid sentence without
    // the member.
    std::string member;  // the sentence's end_time member, or none
    std::optional<int64_t> read;
  };
  // The largest usable value is 2 to the power of 40, or 1099511627776, and one more is refused.
  const Case cases[] = {
      {R"(,"end_time":2040)", 2040},
      {R"(,"end_time":0)", 0},
      {R"(,"end_time":1099511627776)", int64_t{1} << 40},
      {R"(,"end_time":1099511627777)", std::nullopt},
      {R"(,"end_time":18446744073709551615)", std::nullopt},
      {R"(,"end_time":-5)", std::nullopt},
      {R"(,"end_time":1.5)", std::nullopt},
      {R"(,"end_time":"2040")", std::nullopt},
      {R"(,"end_time":null)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    const voice::speech::ServiceMessage message = voice::speech::ParseServiceMessage(
        R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":{"text":"a")" + c.member + "}}}}");
    const json::Json* sentence = voice::speech::SentenceOf(message);
    ASSERT_TRUE(sentence);
    // An unusable end time reads as absent and does not throw, unlike a bad sentence number, so
    // the rest of the sentence can still be used.
    EXPECT_EQ(voice::speech::EndTimeOf(*sentence), c.read);
  }
}

TEST(WebSocketClientTest, PlainConnectionsOnlyToLoopbackAndCertificatesAreChecked) {
  // Default options are enough here, because the address is refused for being plain ws to another
  // machine.
  auto socket = MakeBeastWebSocket({});
  try {
    socket->Connect("ws://192.0.2.1/x", CancellationToken::None());
    ADD_FAILURE();
  } catch (const WebSocketError& e) {
    // The text is checked because a failed network connection could raise the same error type for
    // a different reason.
    EXPECT_NE(std::string(e.what()).find("only to this computer"), std::string::npos);
  }
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  // The IPv6 form is accepted with its brackets, as it stands in a URL.
  EXPECT_TRUE(IsLoopbackHost("[::1]"));
  EXPECT_FALSE(IsLoopbackHost("10.0.0.1"));
  // A wss server whose CA is not trusted is refused.
  FakeSpeechServer server(true);
  // These options name no extra CA, so the server's certificate cannot be verified. Being on
  // loopback does not excuse a wss connection from that check.
  auto untrusted = MakeBeastWebSocket({});
  EXPECT_THROW(untrusted->Connect("wss://127.0.0.1:" + std::to_string(server.port()) + "/", CancellationToken::None()),
               WebSocketError);
}

}  // namespace
}  // namespace quelo::testing
