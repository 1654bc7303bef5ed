/*
 * Checks how settings are read from a directory, written back as JSON, turned into service
 * addresses and keys, and published to the rest of the program. Tests of the file rules work in a
 * temporary directory: they write a settings or .env file, call Load and compare members. The
 * published snapshot in AppServices is shared by the whole process, so the tests that use it set
 * it to null at their start or replace it before use, and set it to null again at their end.
 * SavePublished and UpdateAndSave join both halves, since they compare or merge the published
 * settings with the file on disk.
 */
#include "store/app_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "services/app_services.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string& command) {
  std::string out;
  // The command goes through the shell, so the quotes in the callers' jq filters are shell
  // quoting.
  FILE* pipe = ::popen(command.c_str(), "r");
  // A failed start gives an empty string, and so does a missing jq, as error output is not
  // captured. The caller's comparison then fails with a readable difference.
  if (!pipe) return out;
  // The buffer is not null-terminated, so append takes the count fread returned. A count of 0 ends
  // the loop.
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Creates missing parent directories first, so tests can name nested paths directly. The default
// mode lets the owner alone write, which matters for .env files: Load ignores one that others may
// write to.
void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  fs::create_directories(fs::path(path).parent_path());
  files::WriteAtomic(path, bytes, mode);
}

// Lists the copies Load sets aside, found by the marker in their names. It does not look into
// subdirectories, and the directory must exist, or the iterator throws.
std::vector<std::string> DamagedFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

// Every member changed from its default.
AppSettings Changed() {
  // A value equal to its default would let a member that Save or Load forgets pass the round trip
  // unnoticed. A new setting therefore needs a line here as well as a place in the key list of the
  // save test.
  AppSettings s;
  s.ApiKey = "sk-1";
  s.ApiBaseUrl = "https://ai.test/v1";
  s.ChatModel = "chat-m";
  s.EmbeddingModel = "embed-m";
  s.SpeechBaseUrl = "https://speech.test";
  s.SpeechApiKey = "sp-1";
  s.UseHostedService = false;
  s.CustomServerUrl = "https://custom.test";
  s.ServerUrl = "https://server.test";
  s.AutoSync = false;
  s.SyncIntervalMinutes = 7;
  s.VisionBaseUrl = "https://vision.test";
  s.VisionModel = "vision-m";
  s.VisionApiKey = "vi-1";
  s.RemindersEnabled = false;
  s.PromptExtraEnabled = true;
  s.PeriodicAnalysisEnabled = false;
  s.ReminderIntervalMinutes = 45;
  s.ImportFolderPath = "/import";
  s.ImportFilePattern = "*.md";
  s.ImportFolderFlag = false;
  s.DropFolderPath = "/drop";
  s.DropFolderFlag = true;
  s.ImportIntervalMinutes = 9;
  s.ImportFlag = false;
  s.TranscriptionModel = "tr-m";
  s.TranscriptionLanguage = "de";
  s.ChunkSeconds = 30;
  s.SummarySegmentInterval = 3;
  s.SampleRate = 22050;
  s.RecorderReserved = 4;
  s.MailApiKey = "re-1";
  // Letters outside ASCII and embedded quotes make the round trip cover UTF-8 and JSON escaping.
  s.MailSender = "Ünïcode <a@b.test> \"quoted\"";
  return s;
}

TEST(AppSettingsTest, LoadWithoutFilesGivesDefaultsCreatesDirectoryAndWritesNothing) {
  testing::TempDir tmp;
  // Three levels that do not exist yet, so Load has to create the parents too. The .env search
  // goes up two directories, to a/b and a, and thus stays inside the temporary directory, where no
  // stray file can change the result.
  const std::string dir = tmp.File("a/b/data");
  const AppSettings s = SettingsFile::Load(dir);
  EXPECT_EQ(s, AppSettings());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(s.ApiKey.empty());  // no key is built in
}

TEST(AppSettingsTest, SaveWritesAllMembersInDeclaredOrderReadableByJq) {
  testing::TempDir tmp;
  const AppSettings original = Changed();
  SettingsFile::Save(original, tmp.path());
  const std::string path = SettingsFile::SettingsPath(tmp.path());

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds API keys, so group and others get no access, not even to read.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // keys_unsorted keeps the order of the file, where jq's keys would sort the names and hide a
  // change of order.
  EXPECT_EQ(RunCommand("jq -r 'keys_unsorted | join(\",\")' " + path),
            "ApiKey,ApiBaseUrl,ChatModel,EmbeddingModel,SpeechBaseUrl,SpeechApiKey,UseHostedService,"
            "CustomServerUrl,ServerUrl,AutoSync,SyncIntervalMinutes,VisionBaseUrl,VisionModel,VisionApiKey,"
            "RemindersEnabled,PromptExtraEnabled,PeriodicAnalysisEnabled,ReminderIntervalMinutes,ImportFolderPath,"
            "ImportFilePattern,ImportFolderFlag,DropFolderPath,DropFolderFlag,ImportIntervalMinutes,ImportFlag,"
            "TranscriptionModel,TranscriptionLanguage,ChunkSeconds,SummarySegmentInterval,SampleRate,"
            "RecorderReserved,MailApiKey,MailSender\n");
  // Numbers and booleans must appear without quotes, because reading is strict about types and
  // would reject "7" for an integer.
  EXPECT_EQ(RunCommand("jq -c '[.SyncIntervalMinutes, .UseHostedService, .RecorderReserved, .MailSender]' " + path),
            "[7,false,4,\"Ünïcode <a@b.test> \\\"quoted\\\"\"]\n");
  EXPECT_NE(files::Read(path)->find("\n  \"ApiKey\""), std::string::npos);  // indented

  EXPECT_EQ(SettingsFile::Load(tmp.path()), original);
  EXPECT_TRUE(DamagedFiles(tmp.path()).empty());
}

// One bad member is enough to reject the whole file; no valid member such as ApiKey is taken over.
// The file is renamed and not deleted, so the user can still recover what was in it.
TEST(AppSettingsTest, FileThatIsNotStrictSettingsJsonIsMovedAsideAndDefaultsUsed) {
  const std::vector<std::string> bad_files = {
      R"({"ApiKey": "keep-me", "SyncIntervalMinutes": "10"})",  // integer as a string
      "{\"ApiKey\": \"keep-me\" // comment\n}",
      R"({"ApiKey": "keep-me",})",                             // trailing comma
      R"({"ApiKey": "keep-me", "SampleRate": 16000.5})",       // not an integer
      R"({"ApiKey": "keep-me", "SampleRate": 99999999999})",   // out of range
      R"({"ApiKey": "keep-me", "AutoSync": 1})",               // boolean as a number
      R"({"ApiKey": 12})",                                     // text as a number
      R"(["ApiKey", "keep-me"])",                              // not an object
      "{\"ApiKey\": \"keep-me\xff\"}",                         // invalid UTF-8
      R"({"ApiKey": "keep-me")",                               // cut short
  };
  for (const std::string& content : bad_files) {
    SCOPED_TRACE(content);
    // A new directory for each text, so exactly one set-aside file is expected and no earlier case
    // can supply it.
    testing::TempDir tmp;
    WriteFile(SettingsFile::SettingsPath(tmp.path()), content);
    WriteFile(tmp.File(".env"), "OPENAI_API_KEY=from-env\n");  // not read: a settings file exists
    // The key must be the default and not "from-env": a damaged settings file does not open the
    // way to the .env file.
    EXPECT_EQ(SettingsFile::Load(tmp.path()), AppSettings());
    const auto damaged = DamagedFiles(tmp.path());
    ASSERT_EQ(damaged.size(), 1u);
    // The content is compared byte for byte, which includes the invalid UTF-8 and the text that
    // was cut short.
    EXPECT_EQ(*files::Read(damaged[0]), content);
    // The original name is free again, so a later save does not overwrite the user's damaged text.
    EXPECT_FALSE(files::Exists(SettingsFile::SettingsPath(tmp.path())));
  }
}

TEST(AppSettingsTest, ReadingRulesForPresentAbsentNullAndBlankMembers) {
  testing::TempDir tmp;
  // The file starts with a UTF-8 byte order mark, which some editors add; it has to be skipped
  // before strict parsing. The lowercase "apikey" and the unknown array member must be passed over
  // without making the file count as damaged.
  WriteFile(SettingsFile::SettingsPath(tmp.path()),
            "\xEF\xBB\xBF"
            R"({"ApiKey": "   ", "ChatModel": null, "ServerUrl": null, "VisionModel": null, "MailSender": "",
                "apikey": "ignored: names are case-sensitive", "Unknown": [1, 2], "SampleRate": 8000,
                "TranscriptionModel": " ", "ApiBaseUrl": "https://x.test"})");
  // Blank text and null both lead back to the default for the models and addresses checked below,
  // so a cleared field cannot leave the program without a model name.
  const AppSettings s = SettingsFile::Load(tmp.path());
  EXPECT_EQ(s.ApiKey, AppSettings::DefaultApiKey);
  EXPECT_EQ(s.ChatModel, AppSettings::DefaultChatModel);
  EXPECT_EQ(s.TranscriptionModel, AppSettings::DefaultTranscriptionModel);
  EXPECT_EQ(s.ServerUrl, AppSettings::DefaultServerUrl);
  // For this member null becomes empty text.
  EXPECT_EQ(s.VisionModel, "");
  EXPECT_EQ(s.MailSender, "");  // not one of the checked members
  EXPECT_EQ(s.SampleRate, 8000);
  EXPECT_EQ(s.ApiBaseUrl, "https://x.test");
  EXPECT_TRUE(s.AutoSync);  // absent: default

  // A file holding just the JSON value null is not an object, yet it counts as empty settings:
  // defaults are used and nothing is moved aside, unlike the array in the test above.
  WriteFile(SettingsFile::SettingsPath(tmp.path()), "null");
  EXPECT_EQ(SettingsFile::Load(tmp.path()), AppSettings());
  EXPECT_TRUE(DamagedFiles(tmp.path()).empty());
}

TEST(AppSettingsTest, EnvFileLines) {
  testing::TempDir tmp;
  // Mixes Windows and Unix line ends, and the last line has no line end at all. Comments, blank
  // lines, lines without '=' and lines with an empty key are skipped without stopping the read.
  WriteFile(tmp.File(".env"),
            "\xEF\xBB\xBF# comment\r\n"
            "   # indented comment\r\n"
            "\r\n"
            "=no key\r\n"
            "no equals sign\r\n"
            "TOKEN=\"abc\"\r\n"
            "OPENAI_BASE_URL = '\"https://env.test/v1\"' \r\n"
            "EMBEDDING_MODEL=first\n"
            "EMBEDDING_MODEL=second\n"
            "MODEL=\n"                       // empty: ChatModel is then set back to its default
            "MAIL_SENDER=\n"                 // empty stays empty
            "openai_api_key=ignored\n"       // keys are case-sensitive
            "RESEND_API_KEY=a=b\n"           // split at the first '='
            "USE_HOSTED_SERVICE=Off\n"
            "UNKNOWN_KEY=x");
  const AppSettings s = SettingsFile::Load(tmp.path());
  // TOKEN fills ApiKey. The carriage return has to go before the quotes are stripped, or the
  // closing quote would not be the last character.
  EXPECT_EQ(s.ApiKey, "abc");
  // Spaces around the key and the value are dropped, then both layers of quotes, the single ones
  // outside and the double ones inside.
  EXPECT_EQ(s.ApiBaseUrl, "https://env.test/v1");
  // When a key occurs twice, the later line wins.
  EXPECT_EQ(s.EmbeddingModel, "second");
  EXPECT_EQ(s.ChatModel, AppSettings::DefaultChatModel);
  EXPECT_EQ(s.MailSender, "");
  EXPECT_EQ(s.MailApiKey, "a=b");
  // "Off" is understood as false whatever its case.
  EXPECT_FALSE(s.UseHostedService);
  EXPECT_FALSE(files::Exists(SettingsFile::SettingsPath(tmp.path())));  // Load never writes
}

// Adds files from the farthest directory to the nearest and loads after each step, so every new
// file must take over from the one before it.
TEST(AppSettingsTest, EnvFileIsSearchedInTheDataDirectoryThenUpToTwoParents) {
  testing::TempDir tmp;
  const std::string data = tmp.File("a/b/c/data");
  fs::create_directories(data);
  WriteFile(tmp.File("a/.env"), "TOKEN=great-grandparent\n");
  // From a/b/c/data the search covers data, a/b/c and a/b. The file in a is three levels up and
  // stays unseen.
  EXPECT_EQ(SettingsFile::Load(data).ApiKey, "");

  WriteFile(tmp.File("a/b/.env"), "TOKEN=grandparent\n");
  EXPECT_EQ(SettingsFile::Load(data).ApiKey, "grandparent");
  WriteFile(tmp.File("a/b/c/.env"), "TOKEN=parent\n");
  // The trailing slash must not change the search. In std::filesystem the parent of "data/" is
  // "data" itself, which could use up one of the two steps upward.
  EXPECT_EQ(SettingsFile::Load(data + "/").ApiKey, "parent");
  WriteFile(data + "/.env", "TOKEN=own\n");
  EXPECT_EQ(SettingsFile::Load(data).ApiKey, "own");
}

// A .env file can redirect addresses and replace keys, so it is used when it belongs to the user
// and nobody else can write to it.
TEST(AppSettingsTest, EnvFileWritableByOthersOrOwnedByAnotherUserIsIgnored) {
  testing::TempDir tmp;
  const std::string data = tmp.File("data");
  WriteFile(tmp.File(".env"), "TOKEN=parent\n");
  // A umask can clear the group-write bit when a file is created, so the chmod that follows makes
  // sure of the mode.
  WriteFile(data + "/.env", "TOKEN=own\n", 0620);
  ::chmod((data + "/.env").c_str(), 0620);
  // The first file found is the one that counts: a rejected file does not
  // send the search on to the parent.
  EXPECT_EQ(SettingsFile::Load(data).ApiKey, "");
  ::chmod((data + "/.env").c_str(), 0602);
  // Mode 0602 takes write access from the group and gives it to others, so both bits are tested
  // separately.
  EXPECT_EQ(SettingsFile::Load(data).ApiKey, "");
  ::chmod((data + "/.env").c_str(), 0644);
  // Mode 0644 is accepted: being readable by others does not disqualify the file, being writable
  // does.
  EXPECT_EQ(SettingsFile::Load(data).ApiKey, "own");
  // Giving a file to another user needs root, so this part is left out in an ordinary run. The
  // mode is still 0644 here, which leaves the owner as the one reason for the rejection.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((data + "/.env").c_str(), 65534, 65534), 0);
    EXPECT_EQ(SettingsFile::Load(data).ApiKey, "");
  }
}

TEST(AppSettingsTest, DerivedAddresses) {
  AppSettings s;
  // The Settings screen's address names the server, with or without the
  // suffix; the hosted services' base adds it once.
  const std::string suffix(AppSettings::ServerApiSuffix);
  s.ServerUrl = "https://default.test";
  // Spaces and the closing slash are trimmed. The custom address goes before ServerUrl, which is
  // set as well and must not show up.
  s.CustomServerUrl = " https://custom.test/base/ ";
  EXPECT_EQ(s.ServerAddress(), "https://custom.test/base");
  EXPECT_EQ(s.BaseUrl(), "https://custom.test/base" + suffix);
  // The WebSocket scheme follows the server's: https gives wss, and http gives ws further down.
  EXPECT_EQ(s.WebSocketUrl(), "wss://custom.test/base" + suffix + std::string(AppSettings::LiveSpeechPath));
  // An address that already ends in the suffix gives the same results as one without it, so the
  // suffix is removed before it is added again.
  s.CustomServerUrl = "https://custom.test/base" + suffix + "/";
  EXPECT_EQ(s.ServerAddress(), "https://custom.test/base");
  EXPECT_EQ(s.BaseUrl(), "https://custom.test/base" + suffix);

  // A blank custom address counts as not set, and ServerUrl takes its place with both of its
  // closing slashes removed.
  s.CustomServerUrl = "  ";
  s.ServerUrl = "http://server.test//";
  EXPECT_EQ(s.ServerAddress(), "http://server.test");
  EXPECT_EQ(s.BaseUrl(), "http://server.test" + std::string(AppSettings::ServerApiSuffix));
  EXPECT_EQ(s.WebSocketUrl(), "ws://server.test" + std::string(AppSettings::ServerApiSuffix) +
                                  std::string(AppSettings::LiveSpeechPath));
  s.ServerUrl = "HTTPS://Upper.test";
  EXPECT_EQ(s.WebSocketUrl().substr(0, 19), "wss://upper.test/ap");
  s.ServerUrl = "server.test";
  // An address without a scheme is taken as a secure one, hence wss.
  EXPECT_EQ(s.WebSocketUrl().substr(0, 17), "wss://server.test");
  s.ServerUrl = "";  // local accounts only: no hosted address
  // With both addresses empty the results stay empty. Adding the suffix to nothing would give a
  // path that looks like an address.
  EXPECT_EQ(s.ServerAddress(), "");
  EXPECT_EQ(s.BaseUrl(), "");

  s.ApiBaseUrl = " https://ai.test/V1/// ";
  // The version suffix is recognised in any case and kept as written, so no second one is added;
  // the next address has none and gets it.
  EXPECT_EQ(s.GetAiBaseUrl(), "https://ai.test/V1");
  s.ApiBaseUrl = "https://ai.test";
  EXPECT_EQ(s.GetAiBaseUrl(), "https://ai.test/v1");
  // Without a speech address of its own, speech uses the AI service's address, and the built-in
  // root when that is empty too.
  EXPECT_EQ(s.GetSpeechBaseUrl(), "https://ai.test/v1");
  s.ApiBaseUrl = "";
  EXPECT_EQ(s.GetSpeechBaseUrl(), std::string(AppSettings::AiServiceRoot) + std::string(AppSettings::AiApiSuffix));
  s.SpeechBaseUrl = "http://speech.test:8443/deep/path?q=1";
  // Just the host is kept: the port 8443, the path and the query are dropped, and http becomes
  // wss.
  EXPECT_EQ(s.GetRealtimeUrl(), "wss://speech.test/v1/realtime");
  s.SpeechBaseUrl = "not an address";
  // Text with no host in it throws, so callers of GetRealtimeUrl must expect invalid_argument from
  // a badly typed setting.
  EXPECT_THROW(s.GetRealtimeUrl(), std::invalid_argument);

  s.ApiKey = "main";
  // The main key serves speech until a speech key is set, which then goes first.
  EXPECT_EQ(s.GetSpeechApiKey(), "main");
  s.SpeechApiKey = "speech";
  EXPECT_EQ(s.GetSpeechApiKey(), "speech");

  // With the hosted service off, the answer depends on ApiKey, and a key made of spaces counts as
  // none.
  s.UseHostedService = false;
  s.ApiKey = " ";
  EXPECT_FALSE(s.HasAiCredentials());
  s.ApiKey = "k";
  EXPECT_TRUE(s.HasAiCredentials());
}

// Every spelling of one account server gives one address: the one that
// is compared with a session's server and kept.
TEST(AppSettingsTest, ServerAddressesHaveOneNormalForm) {
  // Scheme and host become lowercase while the path keeps its case, as in "/Base". A port is
  // dropped when it is the default of its own scheme, so https keeps :80. Dot segments are
  // resolved, so "/a/./b/../c//" becomes "/a/c", and a last "api" segment goes in any case.
  // Without one form, the same server could be taken for two and a session would not match it.
  const struct {
    std::string_view custom;
    std::string_view address;
  } cases[] = {
      {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" Https://Accounts.Example.COM/Base/ ", "https://accounts.example.com/Base"},
      {"http://127.0.0.1:8080/./", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/x/..", "http://127.0.0.1:8080"},
      {"http://h.test/a/./b/../c//", "http://h.test/a/c"},
      {"http://h.test:80/", "http://h.test"},
      {"https://h.test:443", "https://h.test"},
      {"https://h.test:80", "https://h.test:80"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://h.test/API/", "http://h.test"},
      {"http://h.test/./api", "http://h.test"},
      // Not an http address with a path only: trimmed, kept as written.
      {"http://h.test/#", "http://h.test/#"},
      {"ftp://H.test/", "ftp://H.test"},
  };
  for (const auto& c : cases) {
    // A new object for each case, so ServerUrl keeps its default and the custom address alone
    // decides the result.
    AppSettings s;
    s.CustomServerUrl = std::string(c.custom);
    EXPECT_EQ(s.ServerAddress(), c.address) << c.custom;
  }
}

TEST(AppSettingsTest, MailKeyFallsBackToTheEnvironment) {
  AppSettings s;
  // The variable is cleared first because the machine running the tests may have it set. It is
  // cleared again at the end, since the environment is shared with the tests that run later.
  const std::string variable(AppSettings::MailKeyVariable);
  ::unsetenv(variable.c_str());
  EXPECT_EQ(s.GetMailApiKey(), "");
  ::setenv(variable.c_str(), " from-env ", 1);
  EXPECT_EQ(s.GetMailApiKey(), "from-env");
  s.MailApiKey = " own ";
  // The stored key goes before the variable, which is still set here. Both are trimmed.
  EXPECT_EQ(s.GetMailApiKey(), "own");
  ::unsetenv(variable.c_str());
}

TEST(AppSettingsTest, PublishedSnapshotsAreConsistentWhileEdited) {
  // Setting null does not leave readers with a null pointer: Settings then hands out the defaults,
  // so callers need no check.
  AppServices::SetSettings(nullptr);
  ASSERT_NE(AppServices::Settings(), nullptr);
  EXPECT_EQ(*AppServices::Settings(), AppSettings());

  // Held across all the edits below, to show that an update publishes a new object and does not
  // change the one a reader already has.
  const auto before = AppServices::Settings();
  // Writers keep ChunkSeconds == SampleRate; readers must never see them differ.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto s = AppServices::Settings();
        // The default snapshot has a ChunkSeconds that differs from its SampleRate of 16000, so it
        // is left out. The edits count from 1 to 2000 and do not reach 16000, so this exception
        // cannot hide a torn pair.
        if (s->ChunkSeconds != s->SampleRate && s->SampleRate != 16000) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        // The function gets the latest settings and its result is published as one step. If two
        // writers could start from the same snapshot, one edit would overwrite the other.
        AppServices::UpdateSettings([](AppSettings& s) {
          const int next = s.SampleRate == 16000 ? 1 : s.SampleRate + 1;
          s.SampleRate = next;
          s.ChunkSeconds = next;
        });
      }
    });
  }
  // Writers are joined before stop is set, so the readers keep checking during every edit. Joining
  // the readers first would hang, as they loop until stop is true.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  // Four writers with 500 edits each make 2000. The first edit turns 16000 into 1 and each later
  // one adds 1, so a lost edit would leave a smaller number.
  EXPECT_EQ(AppServices::Settings()->SampleRate, 2000);  // no edit lost
  EXPECT_EQ(before->SampleRate, 16000);                  // an old snapshot never changes
  AppServices::SetSettings(nullptr);
}

TEST(AppSettingsTest, UpdateAndSavePublishesOnlyWhatWasSaved) {
  testing::TempDir tmp;
  AppServices::SetSettings(nullptr);
  // The returned snapshot, the published settings and the file must agree after a successful save.
  const auto saved = SettingsFile::UpdateAndSave(tmp.path(), [](AppSettings& s) { s.SyncIntervalMinutes = 42; });
  EXPECT_EQ(saved->SyncIntervalMinutes, 42);
  EXPECT_EQ(AppServices::Settings()->SyncIntervalMinutes, 42);
  EXPECT_EQ(SettingsFile::Load(tmp.path()).SyncIntervalMinutes, 42);

  // UpdateSettings changes the published settings alone; the file gets the value 44 when
  // SavePublished runs.
  AppServices::UpdateSettings([](AppSettings& s) { s.SyncIntervalMinutes = 44; });
  SettingsFile::SavePublished(tmp.path());
  EXPECT_EQ(SettingsFile::Load(tmp.path()).SyncIntervalMinutes, 44);

  // A regular file stands where the directory should be, so the save has to fail.
  WriteFile(tmp.File("not-a-dir"), "x");
  EXPECT_ANY_THROW(
      SettingsFile::UpdateAndSave(tmp.File("not-a-dir"), [](AppSettings& s) { s.SyncIntervalMinutes = 43; }));
  // Still 44 and not 43: publishing comes after the write, so the program does not run on settings
  // that would be lost at the next start.
  EXPECT_EQ(AppServices::Settings()->SyncIntervalMinutes, 44);
  AppServices::SetSettings(nullptr);
}

TEST(AppSettingsTest, TheProgramsSaveKeepsAnEditMadeOnDiskAndWritesOnlyItsOwnChanges) {
  testing::TempDir tmp;
  const std::string path = SettingsFile::SettingsPath(tmp.path());
  AppSettings first;
  first.ChatModel = "first-model";
  SettingsFile::Save(first, tmp.path());
  // Publishes what was read from disk, as a program start would. The program's own changes are
  // told apart from edits on disk by comparison with this state.
  AppServices::SetSettings(std::make_shared<const AppSettings>(SettingsFile::Load(tmp.path())));

  // Nothing changed by the program: nothing is written, not even over an
  // edit made while it ran.
  AppSettings edited = first;
  edited.ApiKey = "edited-key";
  edited.ApiBaseUrl = "http://127.0.0.1:8080/v1";
  // The same text form that Save uses, kept in a variable so the file can be compared byte for
  // byte afterwards.
  const std::string edit = SettingsFile::ToJsonText(edited);
  WriteFile(path, edit);
  SettingsFile::SavePublished(tmp.path());
  EXPECT_EQ(files::Read(path).value_or(""), edit);

  // A change of the program's own is merged into the edited file; the edit
  // is published with it.
  const auto saved = SettingsFile::UpdateAndSave(tmp.path(), [](AppSettings& s) { s.RemindersEnabled = false; });
  // The file now holds both sides: the key and address from the edit, and the reminder switch from
  // the program. Writing the whole published snapshot would have put the old key back.
  const AppSettings on_disk = SettingsFile::Load(tmp.path());
  EXPECT_EQ(on_disk.ApiKey, "edited-key");
  EXPECT_EQ(on_disk.ApiBaseUrl, "http://127.0.0.1:8080/v1");
  EXPECT_FALSE(on_disk.RemindersEnabled);
  EXPECT_EQ(saved->ApiKey, "edited-key");
  // The running program takes over the edited key as well, or its next save could treat the old
  // value as a change of its own.
  EXPECT_EQ(AppServices::Settings()->ApiKey, "edited-key");

  // An edit that cannot be read is kept, and the change reports a failure.
  WriteFile(path, "{ half an edit");
  // Here a broken file is an error and stays in place, while Load would move it aside. The user
  // may still be in the middle of the edit, and replacing the file would destroy it.
  EXPECT_THROW(SettingsFile::UpdateAndSave(tmp.path(), [](AppSettings& s) { s.SyncIntervalMinutes = 9; }),
               SettingsFormatError);
  EXPECT_EQ(files::Read(path).value_or(""), "{ half an edit");
  // The failed change is not published either, so memory does not get ahead of the disk.
  EXPECT_NE(AppServices::Settings()->SyncIntervalMinutes, 9);
  AppServices::SetSettings(nullptr);
}

}  // namespace
}  // namespace quelo
