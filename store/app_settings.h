#pragma once
// AppSettings: the one settings value of the system. Service addresses and
// keys (AI, speech, account server, mail), model names, sync and reminder
// switches, recorder values and a few import values, plus the derived
// addresses that are actually used.
//
// It is a plain value: the process holds one published snapshot in
// AppServices::Settings() and replaces it whole (AppServices::UpdateSettings
// or AppSettings::UpdateAndSave), so a reader always sees one consistent
// value. Load reads the JSON settings file of the data directory, or, while
// there is none, an env file of KEY=VALUE lines; Save writes the file
// atomically with mode 0600, because it holds keys.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quelo {

// The settings file could not be read as a settings object.
class SettingsFormatError : public std::runtime_error {
 public:
  explicit SettingsFormatError(const std::string& message) : std::runtime_error(message) {}
};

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

  // The settings file of a data directory.
  static std::string SettingsPath(const std::string& data_directory);

  // Creates the directory when missing; reads the settings file, or while
  // there is none the env file; fills blank key, address and model texts
  // with their defaults. Never writes the settings file. A settings file
  // that cannot be read or parsed is moved aside (and logged) so that the
  // next Save cannot destroy what it held; the defaults are used.
  // Throws only when the directory cannot be created.
  static AppSettings Load(const std::string& data_directory);

  // Writes this value atomically (mode 0600) to the settings file, creating
  // the directory when missing. Saves of the process are serialised.
  // Throws std::system_error on failure.
  void Save(const std::string& data_directory) const;

  // Applies the first env file found in the data directory, its parent or
  // its grandparent. A file that does not belong to the user running the
  // program, or that group or others may write, is ignored (and logged).
  static void ApplyEnvFile(AppSettings& settings, const std::string& data_directory);

  // The settings file format: indented JSON, members as declared.
  std::string ToJsonText() const;
  // Strict reading of the settings file format. A JSON null document gives
  // the defaults. Throws SettingsFormatError on anything else that is not a
  // settings object.
  static AppSettings ParseJsonText(std::string_view text);

  // Derived values, computed on every call.
  std::string BaseUrl() const;
  std::string WebSocketUrl() const;
  std::string GetSpeechBaseUrl() const;
  std::string GetSpeechApiKey() const;
  std::string GetAiBaseUrl() const;
  // Throws std::invalid_argument when the speech base address is not an
  // absolute address with a host.
  std::string GetRealtimeUrl() const;
  std::string GetMailApiKey() const;
  bool HasAiCredentials() const;

  // Copies the published settings, applies the change, saves the result to
  // the data directory and publishes it, all under the settings writer
  // lock, so two edits can neither lose each other nor reach the file in
  // the wrong order. When the save fails nothing is published and the
  // error reaches the caller.
  static std::shared_ptr<const AppSettings> UpdateAndSave(const std::string& data_directory,
                                                          const std::function<void(AppSettings&)>& change);

  // Saves the published snapshot under the same writer lock (the host's
  // save when the app leaves the foreground), so it can never write an
  // older value over a newer edit's file.
  static void SavePublished(const std::string& data_directory);
};

// Where a component built "over the settings" reads them: called at every
// use, so an edit through the settings route takes effect without restart.
using SettingsSource = std::function<std::shared_ptr<const AppSettings>()>;

// The published settings (AppServices::Settings).
SettingsSource PublishedSettings();

}  // namespace quelo
