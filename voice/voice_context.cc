/*
 * Fills the empty members of a VoiceContext with the real services and leaves those already set
 * alone, so a caller can replace just the parts it needs.
 */
#include "voice/voice_context.h"

#include <sys/statvfs.h>

#include "accounts/account_service.h"
#include "services/app_services.h"

namespace quelo::voice {

VoiceContext VoiceContext::Defaults(VoiceContext context) {
  if (!context.clock) context.clock = &Clock::System();
  if (!context.settings) context.settings = PublishedSettings();
  if (!context.session_token) {
    context.session_token = [](const std::string& server) { return AccountService::TokenFor(server); };
  }
  if (!context.websocket) context.websocket = BeastWebSocketFactory();
  if (!context.data_directory) context.data_directory = [] { return AppServices::DataDirectory(); };
  if (!context.platform.permission) context.platform.permission = SystemMicrophonePermission();
  if (!context.platform.session) context.platform.session = AlsaAudioSession();
  if (!context.platform.recorder) context.platform.recorder = AlsaRecorderFactory();
  if (!context.platform.free_space) {
    context.platform.free_space = [](const std::string& folder) -> std::optional<uint64_t> {
      struct statvfs info {};
      if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
      // Counts the blocks open to unprivileged users: 1000000 blocks of 4096 bytes give
      // 4096000000. The cast comes first so that the product is computed in 64 bits.
      return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    };
  }
  return context;
}

std::shared_ptr<const AppSettings> VoiceContext::Settings() const {
  auto value = settings ? settings() : nullptr;
  // A missing source and a source that returns null both end in default settings, so callers get a
  // non-null pointer.
  return value ? value : std::make_shared<const AppSettings>();
}

}  // namespace quelo::voice
