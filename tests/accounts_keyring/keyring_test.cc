// The keychain against a real Secret Service (gnome-keyring, started by
// keyring_session.sh): libsecret itself, and two data folders signed in to
// two accounts, each keeping its own remembered session and credential key.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accounts/account_service.h"
#include "accounts/credential_store.h"
#include "accounts/folder_keychain.h"
#include "platform/keychain_store.h"
#include "platform/libsecret_storage.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "tests/accounts/account_fakes.h"
#include "tests/support/temp_dir.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"

namespace quelo::testing {
namespace {

const std::string kTestService = "org.quelo.Test";

TEST(LibsecretTest, RoundTrip) {
  ASSERT_TRUE(LibsecretStorage::SessionBusKnown()) << "run under keyring_session.sh";
  LibsecretStorage storage;
  const std::string account = "quelo-test-" + crypto::NewGuid();
  ASSERT_EQ(storage.Find(kTestService, account).status, SecretStatus::kNotFound);
  ASSERT_EQ(storage.Add(kTestService, account, {0, 1, 255}), SecretStatus::kOk);
  EXPECT_EQ(storage.Add(kTestService, account, {9}), SecretStatus::kDuplicate);
  EXPECT_EQ(storage.Find(kTestService, account).value, (std::vector<uint8_t>{0, 1, 255}));
  EXPECT_EQ(storage.Update(kTestService, account, {5}), SecretStatus::kOk);
  EXPECT_EQ(storage.Find(kTestService, account).value, std::vector<uint8_t>{5});
  EXPECT_EQ(storage.Delete(kTestService, account), SecretStatus::kOk);
  EXPECT_EQ(storage.Find(kTestService, account).status, SecretStatus::kNotFound);
}

// Two data folders on one desktop, one account server. UseFolder does what
// a start of the program on that folder does for the accounts (the
// composition root's keychain wiring included), so switching folders is a
// restart.
class TwoFoldersTest : public ::testing::Test {
 public:
  TwoFoldersTest() {
    KeychainStore::UseStorageForTesting(std::make_shared<LibsecretStorage>());
    ForgetSharedEntries();
    server_.AddUser("xena", "password-x");
    server_.AddUser("yann", "password-y");
    auto settings = std::make_shared<AppSettings>();
    settings->ServerUrl = server_.BaseUrl();
    AppServices::SetSettings(settings);
  }
  ~TwoFoldersTest() override {
    AccountService::ResetForTesting();
    CredentialStore::ResetForTesting();
    ForgetSharedEntries();
    KeychainStore::UseStorageForTesting(nullptr);
    AppServices::SetSettings(std::make_shared<AppSettings>());
    AppServices::SetLogPath("");
  }

  static void ForgetSharedEntries() {
    KeychainStore::Remove(std::string(AccountService::SessionTokenEntry));
    KeychainStore::Remove(kCredentialKey);
  }

  std::string Folder(const char* name) const { return dir_.File(name); }

  void UseFolder(const std::string& folder) {
    AccountService::ResetForTesting();
    CredentialStore::ResetForTesting();
    files::EnsureDirectory(folder);
    AppServices::SetLogPath(files::Join(folder, "quelo.log"));
    LocalDatabase::Initialize(folder);
    CredentialStore::SetKeyDelegates(
        []() -> std::optional<std::vector<uint8_t>> {
          const auto entry = AccountService::KeychainEntry(kCredentialKey);
          return entry ? KeychainStore::Get(*entry) : std::nullopt;
        },
        [](const std::vector<uint8_t>& key) {
          if (const auto entry = AccountService::KeychainEntry(kCredentialKey)) KeychainStore::Set(*entry, key);
        });
    CredentialStore::SetLegacyKeyGetter([] { return KeychainStore::Get(kCredentialKey); });
    AccountService::EnsureDefaultAccount(folder);
  }

  static std::optional<std::string> SharedToken() {
    const auto bytes = KeychainStore::Get(std::string(AccountService::SessionTokenEntry));
    return bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end())) : std::nullopt;
  }

  static inline const std::string kCredentialKey = "credential-key";
  FakeAccountServer server_;
  TempDir dir_;
};

TEST_F(TwoFoldersTest, EachFolderRestoresOnlyItsOwnSessionAndSigningOutTouchesNoOther) {
  const std::string x = Folder("x");
  const std::string y = Folder("y");
  UseFolder(x);
  ASSERT_TRUE(AccountService::SignIn("xena", "password-x", true).Ok);
  const std::string x_token = *AccountService::Token();
  UseFolder(y);
  ASSERT_TRUE(AccountService::SignIn("yann", "password-y", true).Ok);
  const std::string y_token = *AccountService::Token();
  ASSERT_NE(x_token, y_token);
  EXPECT_FALSE(SharedToken());  // nothing under the one name every folder could read

  UseFolder(x);
  EXPECT_EQ(AccountService::CurrentUserId(), "srv-xena");
  EXPECT_EQ(AccountService::Token(), x_token);
  UseFolder(y);
  EXPECT_EQ(AccountService::CurrentUserId(), "srv-yann");
  EXPECT_EQ(AccountService::Token(), y_token);

  AccountService::SignOutEverywhere();
  AccountService::WaitForBackgroundWork();
  UseFolder(y);
  EXPECT_FALSE(AccountService::IsSignedIn());
  UseFolder(x);
  EXPECT_TRUE(AccountService::IsSignedIn());
  EXPECT_EQ(AccountService::Token(), x_token);
}

TEST_F(TwoFoldersTest, AMovedOrCopiedFolderSignsInAgain) {
  const std::string x = Folder("x");
  UseFolder(x);
  ASSERT_TRUE(AccountService::SignIn("xena", "password-x", true).Ok);
  AccountService::ResetForTesting();
  const std::string copy = Folder("copy");
  std::filesystem::copy(x, copy, std::filesystem::copy_options::recursive);
  UseFolder(copy);
  EXPECT_FALSE(AccountService::IsSignedIn());
  UseFolder(x);
  EXPECT_TRUE(AccountService::IsSignedIn());
}

TEST_F(TwoFoldersTest, TheSharedSessionEntryOfEarlierVersionsIsNeverTaken) {
  const std::string x = Folder("x");
  UseFolder(x);
  ASSERT_TRUE(AccountService::SignIn("xena", "password-x", true).Ok);
  // As an earlier version left it: the session file names the user, and
  // the one shared entry holds whichever folder's token was saved last.
  AccountService::ResetForTesting();
  std::filesystem::remove(files::Join(x, FolderKeychain::IdFileName));
  KeychainStore::Set(std::string(AccountService::SessionTokenEntry), {'t', 'o', 'k', '-', 'y'});
  UseFolder(x);
  EXPECT_FALSE(AccountService::IsSignedIn());
  EXPECT_EQ(SharedToken(), "tok-y");  // left to whoever wrote it
}

TEST_F(TwoFoldersTest, TheSharedCredentialKeyIsTakenOnlyWhereItOpensTheFoldersLogin) {
  // Both folders' logins were sealed by earlier versions: x's with the
  // shared key (no key file: the keychain had it), y's with a key that
  // is gone.
  const std::vector<uint8_t> shared = crypto::RandomBytes(CredentialStore::kKeyBytes);
  ASSERT_TRUE(KeychainStore::Set(kCredentialKey, shared));
  const std::vector<uint8_t> lost = crypto::RandomBytes(CredentialStore::kKeyBytes);
  for (const auto& [folder, key, login] : {std::tuple{Folder("x"), shared, "xena"}, {Folder("y"), lost, "yann"}}) {
    files::EnsureDirectory(folder);
    CredentialStore::ResetForTesting();
    CredentialStore::Initialize(folder);
    CredentialStore::SetKeyDelegates([key] { return key; }, nullptr);
    CredentialStore::Save(std::string(login), std::string("secret of ") + login);
  }

  UseFolder(Folder("x"));
  const auto x_login = AccountService::LoadRememberedCredentials();
  EXPECT_TRUE(x_login.Found);
  EXPECT_EQ(x_login.Secret, "secret of xena");
  EXPECT_EQ(KeychainStore::Get(*AccountService::KeychainEntry(kCredentialKey)), shared);  // now x's own

  UseFolder(Folder("y"));
  EXPECT_FALSE(AccountService::LoadRememberedCredentials().Found);
  AccountService::RememberCredentials("yann", "new secret");
  EXPECT_EQ(AccountService::LoadRememberedCredentials().Secret, "new secret");
  const auto y_key = KeychainStore::Get(*AccountService::KeychainEntry(kCredentialKey));
  ASSERT_TRUE(y_key);
  EXPECT_NE(*y_key, shared);
  EXPECT_EQ(KeychainStore::Get(kCredentialKey), shared);  // the shared entry is not rewritten
}

}  // namespace
}  // namespace quelo::testing
