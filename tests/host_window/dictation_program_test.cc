// Dictations through the real program, as a user makes them: `quelo` runs
// as a child with its window on the virtual display, its microphone is
// ALSA fed in real time through a FIFO (FifoMicrophone), the speech
// service is a fake WebSocket service that also stands for the account
// server (hosted mode), and the test presses the page's buttons over the
// accessibility bus. The "words" are tones: each word of the vocabulary is
// a tone of its own frequency, so the fake service hears which words an
// audio stretch holds and answers them, and the test can tell a word lost,
// doubled or moved.
//
// Runs under xvfb-run and dbus-run-session beside a gnome-keyring of its
// own (the session is kept in the keychain, as on a desktop); skips
// without a display or session bus.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "api/api_texts.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "tests/host/spawn_program.h"
#include "tests/host_window/accessible_app.h"
#include "tests/http/http_test_client.h"
#include "tests/support/fake_speech_server.h"
#include "tests/support/fifo_microphone.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"
#include "util/unique_fd.h"
#include "util/wav_format.h"
#include "voice/pending_dictations.h"
#include "voice/voice_texts.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;
using Session = FakeSpeechServer::Session;

constexpr const char* kUser = "user-7";
constexpr int32_t kRate = FifoMicrophone::kSampleRate;

// ---- Words as tones

const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo",
                                                 "foxtrot", "golf", "hotel", "india", "juliett"};
  return words;
}
double Frequency(std::size_t word) { return 500.0 + 200.0 * static_cast<double>(word); }

constexpr int32_t kWordSamples = kRate * 4 / 10;  // 400 ms of tone
constexpr int32_t kGapSamples = kRate * 3 / 10;   // then 300 ms of silence

// The words said one after another, each a tone and a pause.
std::vector<int16_t> Say(const std::vector<std::size_t>& words) {
  std::vector<int16_t> samples;
  for (const std::size_t word : words) {
    for (int32_t i = 0; i < kWordSamples; ++i) {
      samples.push_back(static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * Frequency(word) * i / kRate)));
    }
    samples.insert(samples.end(), kGapSamples, 0);
  }
  return samples;
}

struct HeardWord {
  std::size_t word;
  std::size_t end;  // sample after its last, from the start of the audio
};

// The words of 16-bit mono PCM: 20 ms frames, each silent or the tone of
// one word (the strongest of the vocabulary); a word is a run of at least
// three frames of one tone. Only words followed by silence (complete) count
// unless `to_end`.
std::vector<HeardWord> Hear(std::span<const uint8_t> pcm, bool to_end) {
  constexpr std::size_t kFrame = kRate / 50;
  const std::size_t frames = pcm.size() / 2 / kFrame;
  std::vector<int> tone(frames, -1);
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<double> x(kFrame);
    double energy = 0;
    for (std::size_t i = 0; i < kFrame; ++i) {
      int16_t s = 0;
      std::memcpy(&s, pcm.data() + (f * kFrame + i) * 2, 2);
      x[i] = s;
      energy += x[i] * x[i];
    }
    if (std::sqrt(energy / kFrame) < 1000) continue;
    double best = 0;
    for (std::size_t w = 0; w < Vocabulary().size(); ++w) {
      // Goertzel power at the word's frequency.
      const double coefficient = 2 * std::cos(2 * std::numbers::pi * Frequency(w) / kRate);
      double s1 = 0, s2 = 0;
      for (const double v : x) {
        const double s0 = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
      if (power > best) {
        best = power;
        tone[f] = static_cast<int>(w);
      }
    }
  }
  std::vector<HeardWord> heard;
  for (std::size_t f = 0; f < frames;) {
    if (tone[f] < 0) {
      ++f;
      continue;
    }
    std::size_t end = f;
    while (end < frames && tone[end] == tone[f]) ++end;
    if (end - f >= 3 && (to_end || end < frames)) heard.push_back({static_cast<std::size_t>(tone[f]), end * kFrame});
    f = end;
  }
  return heard;
}

std::string Words(const std::vector<HeardWord>& heard) {
  std::string out;
  for (const auto& w : heard) out += (out.empty() ? "" : " ") + Vocabulary()[w.word];
  return out;
}

// The words of a note's text, lower case, punctuation and the marker left
// out.
std::string WordsOfText(std::string text) {
  const std::string marker(voice::texts::UntranscribedRest);
  if (const auto at = text.find(marker); at != std::string::npos) text.erase(at, marker.size());
  std::string out, word;
  for (const char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out += (out.empty() ? "" : " ") + word;
      word.clear();
    }
  }
  return out;
}

// The PCM of a WAV file's data chunk.
std::span<const uint8_t> PcmOf(const std::vector<uint8_t>& wav) {
  const int64_t start = FindDataOffset(wav);
  if (start < 0) return {};
  return std::span<const uint8_t>(wav).subspan(static_cast<std::size_t>(start));
}

// ---- The fake speech service

bool IsLive(const json::Json& start) {
  const auto parameters = start.value("payload", json::Json::object()).value("parameters", json::Json::object());
  return parameters.value("semantic_punctuation_enabled", false);
}

// What the service does: live sessions send the final result of each word
// as soon as it is complete, ending 150 ms after its tone (in the pause),
// for the first `live_words` words it hears, then keep their connections
// and send nothing; chunk sessions answer the words their audio holds. Or
// the service fails every session at its start.
struct SpeechBehaviour {
  std::size_t live_words = SIZE_MAX;
  bool refuse = false;
};

class SpeechService {
 public:
  SpeechService() : server_(false) {
    server_.AnswerPlainRequests([](const FakeSpeechServer::PlainRequest& request, FakeSpeechServer::PlainResponse& response) {
      response.set(boost::beast::http::field::content_type, "application/json");
      if (request.target() == "/api/auth/login") {
        response.body() = std::string(R"({"success":true,"userId":")") + kUser +
                          R"(","token":"token-7","userName":"seven"})";
      } else if (request.method() == boost::beast::http::verb::post) {
        response.result(boost::beast::http::status::not_found);  // no hosted AI service
        response.body() = R"({"success":false})";
      } else {
        response.body() = R"({"success":true})";
      }
    });
    // One script for every connection: it reads the behaviour of the
    // moment.
    server_.Push({0, [this](Session& s) { Serve(s); }});
  }

  void Behave(SpeechBehaviour behaviour) {
    std::lock_guard lock(mu_);
    behaviour_ = behaviour;
  }

  std::string BaseUrl() const { return server_.BaseUrl(); }
  FakeSpeechServer& server() { return server_; }
  // Words sent as live finals, and as chunk answers, in order.
  std::vector<std::string> LiveFinals() const {
    std::lock_guard lock(mu_);
    return live_finals_;
  }
  int ChunkSessions() const {
    std::lock_guard lock(mu_);
    return chunk_sessions_;
  }

 private:
  void Serve(Session& s) {
    SpeechBehaviour behaviour;
    {
      std::lock_guard lock(mu_);
      behaviour = behaviour_;
    }
    const json::Json start = s.ReadStart();
    if (behaviour.refuse) {
      s.SendFailed("Throttling", "The service is busy.");
      return;
    }
    s.SendStarted();
    if (IsLive(start)) {
      std::vector<uint8_t> audio;
      std::size_t sent = 0;
      int index = 0;
      while (LiveBudget(behaviour) > 0) {
        auto m = s.Read();
        if (!m) return;
        if (m->text) {
          if (m->data.find("finish-task") == std::string::npos) continue;
          // Finish: the words still open are final at the end.
          const auto heard = Hear(audio, true);
          for (; sent < heard.size() && LiveBudget(behaviour) > 0; ++sent) SendFinal(s, index++, heard[sent]);
          if (LiveBudget(behaviour) > 0) s.SendFinished();
          return;
        }
        audio.insert(audio.end(), m->data.begin(), m->data.end());
        const auto heard = Hear(audio, false);
        for (; sent < heard.size() && LiveBudget(behaviour) > 0; ++sent) SendFinal(s, index++, heard[sent]);
      }
      s.ReadUntilClosed();  // silent from here on, finish or not
      return;
    }
    const std::string wav = s.ReadAudioUntilFinish();
    const std::vector<uint8_t> bytes(wav.begin(), wav.end());
    const std::string words = Words(Hear(PcmOf(bytes), true));
    {
      std::lock_guard lock(mu_);
      ++chunk_sessions_;
    }
    if (!words.empty()) s.SendResult(0, words, true);
    s.SendFinished();
  }

  std::size_t LiveBudget(const SpeechBehaviour& behaviour) const {
    std::lock_guard lock(mu_);
    return behaviour.live_words - std::min(behaviour.live_words, live_finals_.size());
  }

  void SendFinal(Session& s, int index, const HeardWord& word) {
    {
      std::lock_guard lock(mu_);
      live_finals_.push_back(Vocabulary()[word.word]);
    }
    const auto end_ms = static_cast<int64_t>((word.end + kRate * 15 / 100) * 1000 / kRate);
    s.SendResult(index, Vocabulary()[word.word], true, std::nullopt, json::Json(end_ms));
  }

  mutable std::mutex mu_;
  SpeechBehaviour behaviour_;
  std::vector<std::string> live_finals_;
  int chunk_sessions_ = 0;
  FakeSpeechServer server_;
};

// ---- The program

std::string Program() {
  // QUELO_TEST_PROGRAM runs these tests against another build of quelo.
  if (const char* other = std::getenv("QUELO_TEST_PROGRAM"); other != nullptr && *other != '\0') return other;
  return ProgramPath();
}

class DictationProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(Program())) GTEST_SKIP() << Program() << " is not built";
    const char* display = std::getenv("DISPLAY");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (display == nullptr || *display == '\0' || bus == nullptr || *bus == '\0') {
      GTEST_SKIP() << "no display or session bus (run under xvfb-run and dbus-run-session)";
    }
    files::EnsureDirectory(data_, 0700);
    files::EnsureDirectory(runtime_, 0700);
    mic_ = std::make_unique<FifoMicrophone>(home_);
    const json::Json settings = {{"CustomServerUrl", speech_.BaseUrl()},
                                 {"UseHostedService", true},
                                 {"AutoSync", false},
                                 {"RemindersEnabled", false},
                                 {"ImportFlag", false},
                                 {"PeriodicAnalysisEnabled", false},
                                 {"ChunkSeconds", 30}};
    files::WriteAtomic(files::Join(data_, "settings.json"), settings.dump(), 0600);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the program on the data folder, with its window or without.
  void Start(bool window) {
    std::vector<std::string> args = {Program(), "--data-dir", data_};
    if (!window) args.emplace_back("--no-browser");
    log_at_start_ = Log().size();
    pid_ = Spawn(args, {"HOME=" + home_, "XDG_RUNTIME_DIR=" + runtime_, "NO_AT_BRIDGE", "GTK_A11Y"});
    ASSERT_GT(pid_, 0);
  }
  // The program's exit status after SIGTERM (or SIGKILL).
  int End(int signal = SIGTERM) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  std::string Log() const { return files::Read(files::Join(data_, "quelo.log")).value_or(""); }
  // Waits until the log written since the last start holds the text.
  bool WaitForLog(std::string_view text) {
    for (int i = 0; i < 1200; ++i) {
      if (Log().find(text, log_at_start_) != std::string::npos) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Signs in to the account (kept signed in) through the program's API,
  // without its window, as an earlier session of the user's did.
  void SignIn() {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {Program(), "--no-browser", "--data-dir", data_};
    std::vector<std::string> env = {"HOME=" + home_, "XDG_RUNTIME_DIR=" + runtime_, "DISPLAY", "WAYLAND_DISPLAY"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("DISPLAY=") &&
          !entry.starts_with("WAYLAND_DISPLAY=")) {
        env.emplace_back(entry);
      }
    }
    std::erase_if(env, [](const std::string& e) { return e.find('=') == std::string::npos; });
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    UniqueFd output(out[0]);
    ASSERT_EQ(spawned, 0);
    // "http://127.0.0.1:PORT/index.html#token=HEX"
    std::string seen;
    int port = 0;
    std::string token;
    char buffer[4096];
    while (port == 0) {
      const std::size_t at = seen.find("http://127.0.0.1:");
      if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        const std::string line = seen.substr(at, seen.find('\n', at) - at);
        port = std::atoi(line.c_str() + 17);
        token = line.substr(line.find("token=") + 6);
        break;
      }
      const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the program did not say its address";
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string body = R"({"login":"seven@example.com","password":"pw-1234567","remember":true})";
    const std::string answer =
        Exchange(port,
                 "POST /api/account/sign-in HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                     std::string(api::kTokenHeader) + ": " + token +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body,
                 false);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    ASSERT_EQ(End(), 0);
  }

  // With the window, signed in: starts a recording with the page's button;
  // the microphone's reader is the recorder then.
  void StartRecording() {
    ASSERT_TRUE(WaitForLog("page: started at")) << Log();
    app_ = std::make_unique<AccessibleApp>(pid_);
    ASSERT_TRUE(app_->Press("toggle button", "Start recording")) << app_->Dump();
    ASSERT_TRUE(app_->WaitForText("Stop recording")) << app_->Dump() << Log();
    ASSERT_TRUE(mic_->WaitUntil([](const FifoMicrophone::State& s) { return s.reader_open; })) << Log();
    recorder_readers_ = mic_->ClosedReaders();
  }

  // The notes of the account, newest first (read with the program ended).
  std::vector<MemoryItem> Notes() {
    LocalDatabase::Initialize(data_);
    MemoryItemRepository items;
    items.SetScope(std::string(kUser));
    std::vector<MemoryItem> notes = items.ListRecent(10);
    LocalDatabase::CloseIdleConnections();
    return notes;
  }

  TempDir dir_;
  const std::string home_ = dir_.File("home");
  const std::string data_ = dir_.File("data");
  const std::string runtime_ = dir_.File("run");
  SpeechService speech_;
  std::unique_ptr<FifoMicrophone> mic_;
  std::unique_ptr<AccessibleApp> app_;
  pid_t pid_ = -1;
  std::size_t log_at_start_ = 0;
  int recorder_readers_ = 0;
};

// The service answers the first three words it hears (two seconds of
// speech), then keeps its connections open and answers nothing. The user
// says nine words, then presses Stop (or quits): the recorder stops (the
// microphone's reader closes), at a Stop before the program has given up
// on the service, and the note holds every word once, in order: those the
// service did not answer came through the chunk path, or wait as the
// note's rest.
class SilentServiceTest : public DictationProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentServiceTest, ALiveServiceThatFallsSilentLosesNoWords) {
  const bool quit = GetParam();
  speech_.Behave({.live_words = 3});
  ASSERT_NO_FATAL_FAILURE(SignIn());
  Start(true);
  ASSERT_NO_FATAL_FAILURE(StartRecording());
  const std::vector<int16_t> said = Say({0, 1, 2, 3, 4, 5, 6, 7, 8});
  mic_->Speak(said);
  ASSERT_TRUE(app_->WaitForText("alpha bravo")) << app_->Dump();
  // All said, and a little silence after it.
  ASSERT_TRUE(mic_->WaitUntil([](const FifoMicrophone::State& s) { return s.queued == 0; }));
  EXPECT_EQ(mic_->SpokenSamples(), said.size());
  mic_->Speak(std::vector<int16_t>(kRate / 2, 0));
  ASSERT_TRUE(mic_->WaitUntil([](const FifoMicrophone::State& s) { return s.queued == 0; }));

  // The live session of the moment (sessions rotate: an earlier one may
  // have given up waiting for its last answer already).
  const std::size_t live_connection = speech_.server().ConnectionCount() - 1;
  if (quit) {
    EXPECT_EQ(End(), 0);
  } else {
    ASSERT_TRUE(app_->Press("toggle button", "Stop recording")) << app_->Dump();
  }
  // The recorder stops; at a Stop, before the program has given up on the
  // silent service (the end of that connection). A quit closes both at
  // once.
  ASSERT_TRUE(mic_->WaitUntil([&](const FifoMicrophone::State& s) { return s.closed_readers > recorder_readers_; }));
  if (!quit) {
    EXPECT_FALSE(speech_.server().Connections().at(live_connection).ended)
        << "the microphone kept recording while the program waited for the service";
    ASSERT_TRUE(app_->WaitForText("Saved as", 60s)) << app_->Dump() << Log();
    EXPECT_EQ(End(), 0);
  }

  const std::vector<MemoryItem> notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  std::string heard = WordsOfText(notes[0].Content);
  const voice::PendingDictations store(data_);
  if (notes[0].Content.find(voice::texts::UntranscribedRest) != std::string::npos) {
    const auto wav = store.ReadAudio(notes[0].Id);
    ASSERT_TRUE(wav) << notes[0].Content;
    heard += " " + Words(Hear(PcmOf(*wav), true));
  } else {
    EXPECT_FALSE(quit) << "a quit does not wait for the chunk path";
    EXPECT_TRUE(store.List().empty());
    EXPECT_GT(speech_.ChunkSessions(), 0) << "the unanswered words came through the chunk path";
  }
  EXPECT_EQ(heard, "alpha bravo charlie delta echo foxtrot golf hotel india") << notes[0].Content << "\n" << Log();
  EXPECT_EQ(speech_.LiveFinals(), (std::vector<std::string>{"alpha", "bravo", "charlie"}));
}

INSTANTIATE_TEST_SUITE_P(StopOrQuit, SilentServiceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Quit" : "Stop"; });

// The program is killed (SIGKILL) while the user dictates, three words
// already shown on the page. The next start, while the speech service
// fails, keeps the dictation: a note saying its rest is still to be
// transcribed, with the recording as that rest. The start after that, with
// the service answering, completes the note with the words recorded.
TEST_F(DictationProgramTest, ADictationCutByAKillIsKeptAndTranscribedLater) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  Start(true);
  ASSERT_NO_FATAL_FAILURE(StartRecording());
  mic_->Speak(Say({0, 1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(app_->WaitForText("alpha bravo charlie")) << app_->Dump();
  EXPECT_TRUE(WIFSIGNALED(End(SIGKILL)));
  const std::string everything = "alpha bravo charlie delta echo foxtrot golf hotel india";

  // The service fails: the note is stored and waits, with the recording
  // as its rest (the program ends while it retries).
  speech_.Behave({.refuse = true});
  Start(false);
  const voice::PendingDictations store(data_);
  const auto note_stored = [&] {
    const auto listed = store.List();
    return listed.size() == 1 && listed[0].note_stored;
  };
  for (int i = 0; i < 1200 && !note_stored(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(note_stored()) << Log();
  EXPECT_EQ(End(), 0);
  std::vector<MemoryItem> notes = Notes();
  ASSERT_EQ(notes.size(), 1u) << Log();
  EXPECT_EQ(notes[0].Content, voice::texts::UntranscribedRest);
  const auto wav = store.ReadAudio(notes[0].Id);
  ASSERT_TRUE(wav) << Log();
  const std::string recorded = Words(Hear(PcmOf(*wav), true));
  // The words said until the kill, at least those shown.
  EXPECT_TRUE(recorded.starts_with("alpha bravo charlie") && everything.starts_with(recorded)) << recorded;
  EXPECT_FALSE(files::Exists(store.WorkingFile()));

  // The service answers: the rest completes the note.
  speech_.Behave({});
  Start(false);
  for (int i = 0; i < 1200 && !store.List().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(store.List().empty()) << Log();
  EXPECT_EQ(End(), 0);
  notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(WordsOfText(notes[0].Content), recorded) << notes[0].Content;
  EXPECT_EQ(notes[0].Content.find(voice::texts::UntranscribedRest), std::string::npos) << notes[0].Content;
}

}  // namespace
}  // namespace quelo::testing
