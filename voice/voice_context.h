#pragma once
// VoiceContext: what the voice components take from their surroundings:
// the clock, the settings, the account's session token, the WebSocket
// factory and trust anchors, the time limits, the data directory and the
// recorder's platform layers. The defaults are the real ones; tests swap
// in fakes. Copied by value into each component.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_session.h"
#include "platform/microphone_permission.h"
#include "platform/pcm_file_recorder.h"
#include "platform/websocket_client.h"
#include "store/app_settings.h"
#include "util/clock.h"
#include "voice/speech_protocol.h"

namespace quelo::voice {

struct RecorderPlatform {
  std::shared_ptr<MicrophonePermission> permission;
  std::shared_ptr<AudioSession> session;
  PcmFileRecorderFactory recorder;
  // The poll period of the growing file.
  std::chrono::milliseconds poll_period{120};
  // A recording ends by itself at this length, and when the data folder's
  // free space falls below min_free_bytes.
  std::chrono::seconds max_duration{2 * 60 * 60};
  uint64_t min_free_bytes = 256ull << 20;
  // The free bytes of a folder; default: statvfs (none when unknown).
  std::function<std::optional<uint64_t>(const std::string&)> free_space;
};

struct VoiceContext {
  const Clock* clock = &Clock::System();
  SettingsSource settings = PublishedSettings();
  // The session token when the account server at the given address
  // (AppSettings::ServerAddress) issued it; default: the account's.
  std::function<std::optional<std::string>(const std::string& server_address)> session_token;
  WebSocketFactory websocket = BeastWebSocketFactory();
  std::string extra_ca_file;
  SpeechLimits limits;
  std::function<std::string()> data_directory;  // default: AppServices::DataDirectory
  RecorderPlatform platform;                    // default: microphone, ALSA

  // The context with every unset member given its default.
  static VoiceContext Defaults(VoiceContext context);
  std::shared_ptr<const AppSettings> Settings() const;
};

}  // namespace quelo::voice
