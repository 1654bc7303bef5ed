/*
 * Derives the addresses and keys in use from the stored settings, which stay unchanged. The
 * account server's address passes through ServerAddress to BaseUrl and on to WebSocketUrl. AI and
 * speech addresses pass through NormaliseAiBase, and GetRealtimeUrl keeps just the host of the
 * speech one.
 */
#include "services/app_settings.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "services/app_services.h"
#include "util/text.h"
#include "util/url.h"

namespace quelo {
namespace {

// Every "/" at the end removed.
std::string TrimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Steps shared by the AI and speech base addresses: trim, drop trailing
// "/", fall back to the service root, end with the API suffix.
std::string NormaliseAiBase(std::string_view address) {
  std::string s = TrimTrailingSlashes(text::Trim(address));
  if (s.empty()) s = std::string(AppSettings::AiServiceRoot);
  // The check keeps the suffix from doubling: "host/" becomes "host/v1", while "host/V1/" becomes
  // "host/V1".
  if (!text::EndsWithIgnoreCase(s, AppSettings::AiApiSuffix)) s += AppSettings::AiApiSuffix;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Derived values

std::string AppSettings::NormalServerAddress(std::string_view text) {
  const std::string trimmed = text::Trim(text);
  return TrimTrailingSlashes(NormalHttpAddress(trimmed).value_or(trimmed));
}

std::string AppSettings::ServerAddress() const {
  if (text::IsBlank(CustomServerUrl)) return NormalServerAddress(ServerUrl);
  std::string address = NormalServerAddress(CustomServerUrl);
  // The hosted services' base typed in place of the server's own address.
  if (text::EndsWithIgnoreCase(address, ServerApiSuffix)) {
    // Cutting the suffix can expose another slash, as "host//api" leaves "host/", so the end is
    // trimmed again.
    address = TrimTrailingSlashes(address.substr(0, address.size() - ServerApiSuffix.size()));
  }
  return address;
}

std::string AppSettings::BaseUrl() const {
  std::string address = ServerAddress();
  if (address.empty()) return address;
  return address + std::string(ServerApiSuffix);
}

std::string AppSettings::WebSocketUrl() const {
  const std::string base = BaseUrl();
  std::string out;
  if (text::StartsWithIgnoreCase(base, "https://")) {
    // The scheme is cut by its length, 8 here and 7 below, because the match ignores case.
    out = "wss://" + base.substr(8);
  } else if (text::StartsWithIgnoreCase(base, "http://")) {
    out = "ws://" + base.substr(7);
  } else {
    out = "wss://" + base;
  }
  out += LiveSpeechPath;
  return out;
}

std::string AppSettings::GetSpeechBaseUrl() const {
  return NormaliseAiBase(text::IsBlank(SpeechBaseUrl) ? ApiBaseUrl : SpeechBaseUrl);
}

std::string AppSettings::GetAiBaseUrl() const { return NormaliseAiBase(ApiBaseUrl); }

std::string AppSettings::GetSpeechApiKey() const { return text::IsBlank(SpeechApiKey) ? ApiKey : SpeechApiKey; }

std::string AppSettings::GetRealtimeUrl() const {
  const std::string base = GetSpeechBaseUrl();
  const std::optional<UrlParts> url = ParseAbsoluteUrl(base);
  // NormaliseAiBase adds no scheme, so a bare "host" arrives as "host/v1" and is refused.
  if (!url) {
    throw std::invalid_argument("Invalid URI: the speech service address is not an absolute address: " + base);
  }
  return std::string(RealtimeScheme) + "://" + text::ToLower(url->host) + std::string(RealtimePath);
}

std::string AppSettings::GetMailApiKey() const {
  if (!text::IsBlank(MailApiKey)) return text::Trim(MailApiKey);
  const std::string variable(MailKeyVariable);
  // An unset variable gives null, which must not reach Trim as text.
  if (const char* value = std::getenv(variable.c_str())) return text::Trim(value);
  return {};
}

// The hosted service needs no ApiKey, so true does not mean that a key or an account server is
// set.
bool AppSettings::HasAiCredentials() const { return UseHostedService || !text::IsBlank(ApiKey); }

SettingsSource PublishedSettings() {
  return [] { return AppServices::Settings(); };
}

}  // namespace quelo
