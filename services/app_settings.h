#pragma once
// AppSettings: the one settings value of the system. Service addresses and
// keys (AI, speech, account server, mail), model names, sync and reminder
// switches, recorder values and a few import values, plus the derived
// addresses that are actually used.
//
// It is a plain value: the process holds one published snapshot in
// AppServices::Settings() and replaces it whole (AppServices::UpdateSettings
// or SettingsFile::UpdateAndSave), so a reader always sees one consistent
// value. Reading and writing the settings file is store/app_settings.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quelo {

struct AppSettings {
  // File names in the data directory.
  static constexpr std::string_view SettingsFileName = "settings.json";
  static constexpr std::string_view EnvFileName = ".env";

  // Built-in defaults. No key is built in: every key ships empty and is
  // given by the user in the settings file or the env file.
  static constexpr std::string_view DefaultApiKey = "";
  static constexpr std::string_view DefaultApiBaseUrl = "https://api.openai.com/v1";
  static constexpr std::string_view DefaultChatModel = "gpt-4o-mini";
  static constexpr std::string_view DefaultEmbeddingModel = "text-embedding-3-small";
  // Empty: local accounts only until the user names an account server.
  static constexpr std::string_view DefaultServerUrl = "";
  // Shared with the folder import provider's default pattern.
  static constexpr std::string_view DefaultImportFilePattern = "*.txt";
  // Shared with the recorder's defaults.
  static constexpr std::string_view DefaultTranscriptionModel = "gpt-4o-mini-transcribe";
  static constexpr std::string_view DefaultTranscriptionLanguage = "en";
  // Shared with the verification mailer's default sender.
  static constexpr std::string_view DefaultMailSender = "Quelo <no-reply@quelo.invalid>";

  // Pieces of the derived addresses.
  static constexpr std::string_view AiServiceRoot = "https://api.openai.com";
  static constexpr std::string_view AiApiSuffix = "/v1";
  static constexpr std::string_view ServerApiSuffix = "/api";
  static constexpr std::string_view LiveSpeechPath = "/speech/live";
  static constexpr std::string_view RealtimeScheme = "wss";
  static constexpr std::string_view RealtimePath = "/v1/realtime";

  // Environment variable that supplies the mail key when the settings have
  // none; the same text is the env-file key of MailApiKey.
  static constexpr std::string_view MailKeyVariable = "RESEND_API_KEY";

  // Env-file keys (conventional names of OpenAI-compatible tools).
  static constexpr std::string_view EnvTokenKey = "TOKEN";                 // ApiKey
  static constexpr std::string_view EnvModelKey = "MODEL";                 // ChatModel
  static constexpr std::string_view EnvBaseUrlKey = "BASE_URL";            // ApiBaseUrl
  static constexpr std::string_view EnvMailSenderKey = "MAIL_SENDER";      // MailSender
  static constexpr std::string_view EnvMailKeyKey = MailKeyVariable;       // MailApiKey
  static constexpr std::string_view EnvOpenAiKeyKey = "OPENAI_API_KEY";    // ApiKey
  static constexpr std::string_view EnvReasoningModelKey = "REASONING_MODEL";  // ChatModel
  static constexpr std::string_view EnvOpenAiBaseUrlKey = "OPENAI_BASE_URL";   // ApiBaseUrl
  static constexpr std::string_view EnvEmbeddingModelKey = "EMBEDDING_MODEL";  // EmbeddingModel
  // UseHostedService: "false" (or "0", "no", "off") sends AI requests to
  // the configured service; "true" (or "1", "yes", "on") to the account
  // server. Any other value leaves it as it is.
  static constexpr std::string_view EnvHostedServiceKey = "USE_HOSTED_SERVICE";

  // Stored properties, in the order of the settings file. A JSON null for
  // a text reads as the empty text, except ServerUrl, where null means
  // "the built-in address".
  std::string ApiKey{DefaultApiKey};
  std::string ApiBaseUrl{DefaultApiBaseUrl};
  std::string ChatModel{DefaultChatModel};
  std::string EmbeddingModel{DefaultEmbeddingModel};
  std::string SpeechBaseUrl;
  std::string SpeechApiKey;
  bool UseHostedService = true;
  std::string CustomServerUrl;
  std::string ServerUrl{DefaultServerUrl};
  bool AutoSync = true;
  int32_t SyncIntervalMinutes = 5;
  std::string VisionBaseUrl;
  std::string VisionModel;
  std::string VisionApiKey;
  bool RemindersEnabled = true;
  bool PromptExtraEnabled = false;
  bool PeriodicAnalysisEnabled = true;
  int32_t ReminderIntervalMinutes = 30;
  std::string ImportFolderPath;
  std::string ImportFilePattern{DefaultImportFilePattern};
  bool ImportFolderFlag = true;
  std::string DropFolderPath;
  bool DropFolderFlag = false;
  int32_t ImportIntervalMinutes = 15;
  bool ImportFlag = true;
  std::string TranscriptionModel{DefaultTranscriptionModel};
  std::string TranscriptionLanguage{DefaultTranscriptionLanguage};
  int32_t ChunkSeconds = 20;
  int32_t SummarySegmentInterval = 2;
  int32_t SampleRate = 16000;
  int32_t RecorderReserved = -1;
  std::string MailApiKey;
  std::string MailSender{DefaultMailSender};

  bool operator==(const AppSettings&) const = default;

  // Derived values, computed on every call.
  //
  // The account server in use: the one address of sign-in, the account
  // calls, sync, the pass-through, the hosted AI and live speech.
  // CustomServerUrl (the Settings screen's address) when not blank, else
  // ServerUrl; trimmed, without trailing '/'. The screen's address may be
  // given with or without ServerApiSuffix: both name the same server.
  // Empty: no account server (local accounts only). In the normal form of
  // NormalServerAddress, so every spelling of one server gives one address.
  std::string ServerAddress() const;
  // An account server address as it is compared and kept: trimmed, an http
  // or https address in NormalHttpAddress's form (util/url.h), without
  // trailing '/'; a text that is no such address only trimmed (and without
  // trailing '/').
  static std::string NormalServerAddress(std::string_view text);
  // The hosted services' base: ServerAddress() + ServerApiSuffix (empty
  // without a server).
  std::string BaseUrl() const;
  // The live speech endpoint under BaseUrl().
  std::string WebSocketUrl() const;
  std::string GetSpeechBaseUrl() const;
  std::string GetSpeechApiKey() const;
  std::string GetAiBaseUrl() const;
  // Throws std::invalid_argument when the speech base address is not an
  // absolute address with a host.
  std::string GetRealtimeUrl() const;
  std::string GetMailApiKey() const;
  bool HasAiCredentials() const;
};

// Where a component built "over the settings" reads them: called at every
// use, so an edit through the settings route takes effect without restart.
using SettingsSource = std::function<std::shared_ptr<const AppSettings>()>;

// The published settings (AppServices::Settings).
SettingsSource PublishedSettings();

}  // namespace quelo
