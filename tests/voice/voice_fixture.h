#pragma once
// Shared pieces of the voice tests: a settings value that sends speech to
// a fake server (hosted mode, so the address keeps the fake's port), a
// voice context with short limits, and a clock that records its waits and
// returns at once.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "store/app_settings.h"
#include "tests/support/fake_speech_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_timing.h"
#include "util/clock.h"
#include "voice/voice_context.h"

namespace quelo::testing {

using namespace std::chrono_literals;

// A clock whose waits return at once (unless the token is already
// cancelled) and are recorded.
class InstantClock final : public Clock {
 public:
  UtcTime Now() const override { return UtcTime::Now(); }
  MonotonicTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }
  bool WaitFor(std::chrono::microseconds duration, const CancellationToken& token) const override {
    std::lock_guard lock(mu_);
    waits_.push_back(duration);
    return token.IsCancelled();
  }
  std::vector<std::chrono::microseconds> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::microseconds> waits_;
};

inline std::shared_ptr<const AppSettings> SpeechSettings(const FakeSpeechServer& server) {
  auto settings = std::make_shared<AppSettings>();
  settings->UseHostedService = true;
  settings->CustomServerUrl = server.BaseUrl();
  return settings;
}

inline voice::SpeechLimits ShortLimits() {
  voice::SpeechLimits limits;
  limits.connect = Scaled(3s);
  limits.started = Scaled(1500ms);
  limits.receive_idle = Scaled(1500ms);
  limits.finish_wait = Scaled(1s);
  limits.chunk_retry_base = 1ms;
  limits.coordinator_retry = 1ms;
  return limits;
}

inline voice::VoiceContext SpeechContext(const FakeSpeechServer& server, const TempDir& dir,
                                         const Clock* clock = &Clock::System()) {
  voice::VoiceContext context;
  context.clock = clock;
  auto settings = SpeechSettings(server);
  context.settings = [settings] { return settings; };
  context.session_token = [](const std::string&) { return std::optional<std::string>("test-token"); };
  context.extra_ca_file = server.ca_file();
  context.limits = ShortLimits();
  const std::string path = dir.path();
  context.data_directory = [path] { return path; };
  return voice::VoiceContext::Defaults(std::move(context));
}

// A WAV chunk of a tone loud enough for the silence gate.
std::vector<uint8_t> LoudChunk(double seconds = 0.5);

}  // namespace quelo::testing
