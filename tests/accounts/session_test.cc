// The session file and the keychain entry: what survives a restart.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "accounts/account_service.h"
#include "accounts/account_texts.h"
#include "accounts/folder_keychain.h"
#include "accounts/user_repository.h"
#include "tests/accounts/accounts_fixture.h"
#include "util/json.h"

namespace quelo::testing {
namespace {

// Follows a session through saving, a simulated restart and restoring. SaveSession splits it: the
// user's details go to the session file, the token to the keychain. Restoring joins the two again
// and checks them against the clock, the server and the local user table. The constructor runs
// EnsureDefaultAccount first, because the service saves nothing before that start-up step. Many
// tests write the file or the keychain entry by hand to reach states that a normal save would not
// leave.
class SessionTest : public AccountsTest {
 public:
  SessionTest() { AccountService::EnsureDefaultAccount(DataDir()); }

  // What a restart does: forget the memory, restore from file and keychain.
  void Restart() {
    // An empty session clears the memory only. File and keychain stay as they were, otherwise
    // there would be nothing to restore.
    AccountService::SetSession({});
    AccountService::RestoreSession();
  }
  // Puts the user in the local table, where a restore looks for the id. With such a row a file
  // holding just a UserId is enough; without one the file must also give a user name.
  UserRecord Cached(const std::string& id, const std::string& name) {
    UserRecord user;
    user.Id = id;
    user.UserName = name;
    user.Email = name + "@example.com";
    user.CreatedAt = clock_.Now();
    UserRepository().Upsert(user);
    return user;
  }
  // Takes any JSON, so a test can leave fields out or add a token, which SaveSession itself keeps
  // out of the file.
  void WriteFile(const json::OrderedJson& state) {
    files::WriteAtomic(AccountService::SessionFilePath(), json::Indented(state));
  }
};

TEST_F(SessionTest, DefaultAccountIsCreatedOnceAndNeverSignedIn) {
  UserRepository users;
  const auto def = users.GetById(AccountService::DefaultAccountId);
  ASSERT_TRUE(def);
  EXPECT_TRUE(def->IsDefaultAccount());
  EXPECT_FALSE(def->PasswordHash.empty());
  EXPECT_FALSE(AccountService::CurrentUserId());
  AccountService::EnsureDefaultAccount(DataDir());
  // The constructor made the account already, so this was the second call, and it must not add
  // another row.
  EXPECT_EQ(users.Count(), 1);
}

TEST_F(SessionTest, ADatabaseWithOtherUsersGetsNoDefaultAccount) {
  auto db = LocalDatabase::OpenConnection();
  // Removes the default account the constructor made. The next line adds a server user, so the
  // table is not empty when EnsureDefaultAccount looks at it again.
  db.Exec("DELETE FROM users");
  Cached("srv-1", "ann");
  AccountService::EnsureDefaultAccount(DataDir());
  EXPECT_FALSE(UserRepository().GetById(AccountService::DefaultAccountId));
}

TEST_F(SessionTest, ARememberedSessionSurvivesARestart) {
  const UserRecord ann = Cached("srv-1", "ann");
  const UtcTime expiry = clock_.Now() + std::chrono::hours(24);
  AccountService::SetSession({"srv-1", "tok-1", expiry, ann});
  AccountService::SaveSession();

  const std::string file = *files::Read(AccountService::SessionFilePath());
  EXPECT_EQ(file.find("tok-1"), std::string::npos);  // the token is in the keychain only
  EXPECT_EQ(KeychainToken(), "tok-1");
  struct stat st {};
  ASSERT_EQ(::stat(AccountService::SessionFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Restart();
  const auto session = AccountService::CurrentSession();
  EXPECT_EQ(session.user_id, "srv-1");
  EXPECT_EQ(session.token, "tok-1");
  // The expiry passes through the file and must come back equal, not rounded.
  EXPECT_EQ(session.expires_at, expiry);
  EXPECT_EQ(session.user->UserName, "ann");
  EXPECT_TRUE(AccountService::IsSignedIn());
  EXPECT_EQ(LogText().find("tok-1"), std::string::npos);
}

TEST_F(SessionTest, WhatIsNotRestored) {
  const UserRecord ann = Cached("srv-1", "ann");
  // Expired exactly now or earlier.
  AccountService::SetSession({"srv-1", "tok-1", clock_.Now(), ann});
  AccountService::SaveSession();
  Restart();
  EXPECT_FALSE(AccountService::CurrentUserId());

  // Not remembered: the file holds nulls and the keychain entry goes.
  AccountService::SetSession({"srv-1", "tok-1", std::nullopt, ann});
  AccountService::SaveSession();
  EXPECT_TRUE(KeychainToken());
  AccountService::SetRememberSession(false);
  AccountService::SaveSession();
  EXPECT_FALSE(KeychainToken());
  const auto state = json::Json::parse(*files::Read(AccountService::SessionFilePath()));
  // Forgetting overwrites the file with null fields and does not delete it, so it still parses at
  // the next start.
  for (const auto& [name, value] : state.items()) EXPECT_TRUE(value.is_null()) << name;
  Restart();
  EXPECT_FALSE(AccountService::CurrentUserId());

  // The default account, even with a token.
  AccountService::SetRememberSession(true);
  // The token is in the file, which a restore accepts for other users, so the default account's id
  // is the one ground for refusal here.
  WriteFile({{"UserId", AccountService::DefaultAccountId}, {"Token", "tok"}});
  Restart();
  EXPECT_FALSE(AccountService::CurrentUserId());

  // Without a token anywhere, and with a damaged file.
  WriteFile({{"UserId", "srv-1"}});
  Restart();
  EXPECT_FALSE(AccountService::CurrentUserId());
  files::WriteAtomic(AccountService::SessionFilePath(), "{broken");
  Restart();
  EXPECT_FALSE(AccountService::CurrentUserId());
}

TEST_F(SessionTest, ATokenInTheFileIsMovedToTheKeychainAtTheNextSave) {
  Cached("srv-1", "ann");
  // The token is in the file alone. The restore takes it from there, and the following save stores
  // it in the keychain and writes null in its place.
  WriteFile({{"UserId", "srv-1"}, {"Token", "old-file-token"}, {"UserName", "ann"}});
  Restart();
  EXPECT_EQ(AccountService::Token(), "old-file-token");
  AccountService::SaveSession();
  EXPECT_EQ(json::Json::parse(*files::Read(AccountService::SessionFilePath()))["Token"], nullptr);
  EXPECT_EQ(KeychainToken(), "old-file-token");
}

TEST_F(SessionTest, AMissingUserIsRecreatedFromTheFile) {
  WriteFile({{"UserId", "srv-7"}, {"UserName", "zoe"}, {"Email", "zoe@example.com"}});
  // The entry name is derived for this data folder and not fixed. The dereference relies on the
  // constructor's start-up having given the folder its keychain id.
  secrets_->Put(std::string(KeychainStore::Service), *AccountService::KeychainEntry(AccountService::SessionTokenEntry),
                {'t', 'k'});
  Restart();
  EXPECT_EQ(AccountService::CurrentUserId(), "srv-7");
  const auto zoe = UserRepository().GetById("srv-7");
  ASSERT_TRUE(zoe);
  EXPECT_EQ(zoe->Email, "zoe@example.com");
  // The recreated row must hold a hash that the empty password does not match, or anyone could
  // sign in to it locally with a blank one.
  EXPECT_FALSE(UserRepository::VerifyPassword("", zoe->PasswordHash, zoe->PasswordSalt));

  // Without a user name there is nothing to recreate.
  WriteFile({{"UserId", "srv-8"}});
  Restart();
  EXPECT_FALSE(AccountService::CurrentUserId());
}

TEST_F(SessionTest, WithoutASecretStoreTheSessionIsNotRestored) {
  // Forced before the save, so the token finds no place in the keychain. It must not fall back to
  // the file; losing the session at restart is the accepted price.
  secrets_->ForceStatus(FakeSecretStorage::Op::kFind, SecretStatus::kNoAccess);
  const UserRecord ann = Cached("srv-1", "ann");
  AccountService::SetSession({"srv-1", "tok-1", std::nullopt, ann});
  AccountService::SaveSession();
  EXPECT_EQ(files::Read(AccountService::SessionFilePath())->find("tok-1"), std::string::npos);
  Restart();
  EXPECT_FALSE(AccountService::CurrentUserId());
}

// The start-up says why a remembered session was not restored, until the
// session next changes.
TEST_F(SessionTest, WhyARememberedSessionWasNotRestoredIsKeptForTheSignInScreen) {
  Cached("srv-1", "ann");
  const std::string id_file = files::Join(DataDir(), FolderKeychain::IdFileName);
  // Asks for the entry name at each call, because the first two cases remove or replace the
  // folder's id and a name worked out once could be stale.
  const auto put_token = [this] {
    secrets_->Put(std::string(KeychainStore::Service),
                  *AccountService::KeychainEntry(AccountService::SessionTokenEntry), {'t', 'k'});
  };
  const struct {
    std::string_view name;
    std::function<void()> before;  // before the start
    json::OrderedJson file;
    std::optional<std::string_view> reason;
  } cases[] = {
      {"earlier version: no keychain id yet", [&] { std::filesystem::remove(id_file); },
       {{"UserId", "srv-1"}, {"UserName", "ann"}}, texts::kSignedOutEarlierVersion},
      {"copied: the id names another folder",
       [&] { files::WriteAtomic(id_file, R"({"Id":"0123456789abcdef0123456789abcdef","Folder":"/elsewhere"})"); },
       {{"UserId", "srv-1"}, {"UserName", "ann"}}, texts::kSignedOutFolderMoved},
      {"the keychain lost the token", [] {}, {{"UserId", "srv-1"}, {"UserName", "ann"}}, texts::kSignedOutTokenGone},
      {"another server", put_token, {{"UserId", "srv-1"}, {"Server", "http://other.test"}},
       texts::kSignedOutOtherServer},
      {"expired", put_token, {{"UserId", "srv-1"}, {"ExpiresAt", clock_.Now().ToText()}}, texts::kSignedOutExpired},
      {"restored", put_token, {{"UserId", "srv-1"}}, std::nullopt},
      {"nobody was signed in", [] {}, {{"UserId", nullptr}}, std::nullopt},
  };
  // The cases share one folder and run in order. The sign-out at the end of each round takes its
  // token away, so a case without put_token starts with none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    WriteFile(c.file);
    // Clears the memory first, so that a user found afterwards can only come from the file and the
    // keychain.
    AccountService::SetSession({});
    // Runs the whole start-up instead of RestoreSession alone, since the first two reasons depend
    // on the folder's keychain id.
    AccountService::EnsureDefaultAccount(DataDir());
    EXPECT_EQ(AccountService::SignedOutReason(), c.reason);
    // Somebody is signed in exactly when no reason is given and the file names a user. The last
    // case has a null UserId and so expects neither.
    EXPECT_EQ(AccountService::CurrentUserId().has_value(), !c.reason && c.file["UserId"].is_string());
    AccountService::SignOut();  // the next change of the session
    EXPECT_FALSE(AccountService::SignedOutReason());  // and the sign-out took the token out of the keychain
  }
}

TEST_F(SessionTest, SavingBeforeStartUpWritesNothing) {
  // Undoes the start-up done by the constructor, so SaveSession has no folder to write to and must
  // leave the keychain alone as well.
  AccountService::ResetForTesting();
  AccountService::SetSession({"x", "t", std::nullopt, std::nullopt});
  AccountService::SaveSession();
  EXPECT_FALSE(files::Exists(files::Join(DataDir(), AccountService::SessionFileName)));
  EXPECT_FALSE(KeychainToken());
}

}  // namespace
}  // namespace quelo::testing
