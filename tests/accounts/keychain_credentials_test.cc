// The keychain over the (fake) secret store and the sealed credential
// store. The real Secret Service is tested in tests/accounts_keyring.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts/credential_store.h"
#include "tests/accounts/accounts_fixture.h"
#include "util/crypto.h"
#include "util/json.h"

namespace quelo::testing {
namespace {

using Op = FakeSecretStorage::Op;

// Exercises two layers: the keychain wrapper over a fake secret store, and the credential file
// whose secret is sealed with a 32-byte key. The keychain tests force statuses on the fake and
// count the calls that reach it. The credential tests work on files in the data folder and plug in
// delegates that fetch or store the key. Save seals and writes, creating a key when there is none;
// Load finds the key, opens the secret, and deletes a file it cannot open. Both do nothing until
// Initialize has named the folder.
class KeychainTest : public AccountsTest {};

TEST_F(KeychainTest, SetAddsThenUpdatesInPlaceAndEmptyReadsAsNone) {
  EXPECT_FALSE(KeychainStore::Get("a"));
  EXPECT_TRUE(KeychainStore::Set("a", {1, 2, 3}));
  EXPECT_EQ(secrets_->Calls(Op::kAdd), 1);
  EXPECT_TRUE(KeychainStore::Set("a", {4}));
  EXPECT_EQ(secrets_->Calls(Op::kAdd), 1);  // not deleted and added again
  EXPECT_EQ(secrets_->Calls(Op::kUpdate), 1);
  EXPECT_EQ(secrets_->Calls(Op::kDelete), 0);
  EXPECT_EQ(KeychainStore::Get("a"), std::vector<uint8_t>{4});

  // Put bypasses Set and plants an entry with zero bytes, so the check below separates an existing
  // but empty item from a missing one.
  secrets_->Put(std::string(KeychainStore::Service), "empty", {});
  EXPECT_FALSE(KeychainStore::Get("empty"));
  KeychainStore::Remove("a");
  EXPECT_FALSE(KeychainStore::Get("a"));
}

TEST_F(KeychainTest, AnItemAddedMeanwhileIsUpdated) {
  // The item turns up between Set's lookup and its add; Set must still succeed and leave its own
  // value, 7, in the store.
  secrets_->RaceNextAdd();
  EXPECT_TRUE(KeychainStore::Set("a", {7}));
  EXPECT_EQ(KeychainStore::Get("a"), std::vector<uint8_t>{7});
}

TEST_F(KeychainTest, RefusalsGiveFalseAndAreLogged) {
  secrets_->ForceStatus(Op::kAdd, SecretStatus::kError);
  EXPECT_FALSE(KeychainStore::Set("a", {1}));
  EXPECT_NE(LogText().find("Keychain add:"), std::string::npos);
  // A plain error fails that one call only. Were the store marked unavailable here, the Set below
  // would be refused without being tried.
  EXPECT_FALSE(KeychainStore::Unavailable());
  secrets_->ForceStatus(Op::kAdd, std::nullopt);
  EXPECT_TRUE(KeychainStore::Set("a", {1}));
  // The entry exists by now, so this Set takes the update path and the forced add status would no
  // longer matter.
  secrets_->ForceStatus(Op::kUpdate, SecretStatus::kError);
  EXPECT_FALSE(KeychainStore::Set("a", {2}));
}

TEST_F(KeychainTest, NoAccessWarnsOnceAndStopsTouchingTheStore) {
  secrets_->ForceStatus(Op::kFind, SecretStatus::kNoAccess);
  EXPECT_FALSE(KeychainStore::Get("a"));
  EXPECT_TRUE(KeychainStore::Unavailable());
  // Counted after the first refusal, so the equality below proves that the next Get, Set and
  // Remove never reach the storage.
  const int calls = secrets_->TotalCalls();
  EXPECT_FALSE(KeychainStore::Get("a"));
  EXPECT_FALSE(KeychainStore::Set("a", {1}));
  KeychainStore::Remove("a");
  EXPECT_EQ(secrets_->TotalCalls(), calls);
  const std::string log = LogText();
  const auto first = log.find("no secret store is reachable");
  // Must stop the test on a miss: npos + 1 wraps to 0, and the search for a second warning would
  // start from the beginning.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("no secret store is reachable", first + 1), std::string::npos);
}

TEST_F(KeychainTest, AddWithoutAccessMarksTheStoreUnavailable) {
  // Only the add is refused here, unlike the test above where the lookup was, so both paths have
  // to set the unavailable state.
  secrets_->ForceStatus(Op::kAdd, SecretStatus::kNoAccess);
  EXPECT_FALSE(KeychainStore::Set("a", {1}));
  EXPECT_TRUE(KeychainStore::Unavailable());
}

class CredentialStoreTest : public AccountsTest {
 public:
  // No delegates are set here, so a test that does not call UseKeychain or SetKeyDelegates works
  // with the key file alone.
  CredentialStoreTest() {
    files::EnsureDirectory(DataDir());
    CredentialStore::Initialize(DataDir());
  }
  // Connects the two layers under test. The setter drops the result of Set, so a keychain refusal
  // does not reach the credential store.
  void UseKeychain() {
    CredentialStore::SetKeyDelegates([] { return KeychainStore::Get("credential-key"); },
                                     [](const std::vector<uint8_t>& key) { KeychainStore::Set("credential-key", key); });
  }
  // Returns the raw sealed bytes: 12 of nonce, 16 of tag, then the ciphertext. The file must
  // exist, since the result of Read is dereferenced unchecked.
  std::vector<uint8_t> SealedInFile() const {
    auto record = json::Json::parse(*files::Read(CredentialStore::CredentialFilePath()));
    return crypto::Base64Decode(record["Secret"].get<std::string>());
  }
  // Plants chosen sealed bytes in a well-formed record and leaves the key file alone, so a failing
  // load can only be due to those bytes.
  void WriteSealed(const std::vector<uint8_t>& sealed) const {
    json::OrderedJson record = {{"Login", "ann"}, {"Secret", crypto::Base64Encode(sealed)}};
    files::WriteAtomic(CredentialStore::CredentialFilePath(), json::Compact(record));
  }
};

TEST_F(CredentialStoreTest, SavesSealedAndLoadsBack) {
  UseKeychain();
  CredentialStore::Save("ann@example.com", "pässword");
  const std::string content = *files::Read(CredentialStore::CredentialFilePath());
  EXPECT_EQ(content.find("pässword"), std::string::npos);
  // rfind with position 0 tests for a prefix: the login stays readable and comes first, while the
  // secret is sealed.
  EXPECT_EQ(content.rfind("{\"Login\":\"ann@example.com\",\"Secret\":", 0), 0u);
  // The 28 extra bytes are the 12-byte nonce and the 16-byte tag. The password takes 9 bytes in
  // UTF-8, which makes 37 in all.
  EXPECT_EQ(SealedInFile().size(), std::string_view("pässword").size() + 28);
  const auto loaded = CredentialStore::Load();
  EXPECT_TRUE(loaded.Found);
  EXPECT_EQ(loaded.Login, "ann@example.com");
  EXPECT_EQ(loaded.Secret, "pässword");

  struct stat st {};
  ASSERT_EQ(::stat(CredentialStore::CredentialFilePath().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(CredentialStore::KeyFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The new key went to the keychain and the key file alike.
  const auto key = KeychainStore::Get("credential-key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(*files::Read(CredentialStore::KeyFilePath()), std::string(key->begin(), key->end()));
}

TEST_F(CredentialStoreTest, EmptySecretChangesNothingAndAbsentLoginIsEmpty) {
  CredentialStore::Save(std::nullopt, "s3cret");
  const std::string before = *files::Read(CredentialStore::CredentialFilePath());
  // Neither an empty nor an absent secret may touch the file, so even the new login "other" is not
  // written.
  CredentialStore::Save("other", "");
  CredentialStore::Save("other", std::nullopt);
  EXPECT_EQ(*files::Read(CredentialStore::CredentialFilePath()), before);
  const auto loaded = CredentialStore::Load();
  EXPECT_TRUE(loaded.Found);
  EXPECT_EQ(loaded.Login, "");
  EXPECT_EQ(loaded.Secret, "s3cret");
}

TEST_F(CredentialStoreTest, SealingTwiceGivesDifferentValues) {
  const auto a = CredentialStore::Seal("same");
  const auto b = CredentialStore::Seal("same");
  ASSERT_TRUE(a && b);
  // The same text under the same key has to differ, because each seal needs a nonce of its own.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(CredentialStore::Open(*a), CredentialStore::Open(*b));
}

TEST_F(CredentialStoreTest, DamagedOrForeignFilesAreDeletedOnLoad) {
  CredentialStore::Save("ann", "secret");
  const auto sealed = SealedInFile();
  const auto file = CredentialStore::CredentialFilePath();

  std::vector<std::vector<uint8_t>> damaged;
  // One byte less than nonce and tag together need (28), so there is not even room for an empty
  // ciphertext.
  damaged.emplace_back(sealed.begin(), sealed.begin() + 27);  // too short
  // First nonce byte, first and last tag byte, last ciphertext byte. With the 6-byte "secret" the
  // sealed value has 34 bytes, so the last offset is 33.
  for (std::size_t at : {std::size_t{0}, std::size_t{12}, std::size_t{27}, sealed.size() - 1}) {
    auto copy = sealed;
    copy[at] ^= 0x01;  // nonce, tag and ciphertext bytes
    damaged.push_back(copy);
  }
  for (const auto& bytes : damaged) {
    // Written anew in every round, because the load before it deleted the file.
    WriteSealed(bytes);
    EXPECT_FALSE(CredentialStore::Load().Found);
    EXPECT_FALSE(files::Exists(file));
  }
  for (const char* content : {"not json", R"({"Login":"a","Secret":"%%%"})"}) {
    files::WriteAtomic(file, content);
    EXPECT_FALSE(CredentialStore::Load().Found) << content;
    EXPECT_FALSE(files::Exists(file)) << content;
  }
  // A record without a secret is not found, and the file stays.
  files::WriteAtomic(file, R"({"Login":"a","Secret":"  "})");
  EXPECT_FALSE(CredentialStore::Load().Found);
  EXPECT_TRUE(files::Exists(file));
}

TEST_F(CredentialStoreTest, KeyFromTheKeychainWinsThenTheKeyFile) {
  CredentialStore::Save("ann", "secret");  // no delegates: key only in the file
  ASSERT_TRUE(CredentialStore::Load().Found);

  // A keychain that gives nothing, a wrong length or fails: the key file serves.
  for (int variant = 0; variant < 3; ++variant) {
    // 31 bytes is one short of a key. An exception from the getter must not leave Load, and no
    // variant may cost the credential file, or the next round would find nothing.
    CredentialStore::SetKeyDelegates(
        [variant]() -> std::optional<std::vector<uint8_t>> {
          if (variant == 0) return std::nullopt;
          if (variant == 1) return std::vector<uint8_t>(31, 1);
          throw std::runtime_error("keychain down");
        },
        nullptr);
    EXPECT_TRUE(CredentialStore::Load().Found) << variant;
  }
  // A different 32-byte key from the keychain: the file no longer opens.
  CredentialStore::SetKeyDelegates([] { return std::optional(std::vector<uint8_t>(32, 7)); }, nullptr);
  // The length is right, so this key is taken and the key file is not tried; the tag check then
  // fails and the login is dropped.
  EXPECT_FALSE(CredentialStore::Load().Found);
  EXPECT_FALSE(files::Exists(CredentialStore::CredentialFilePath()));
}

TEST_F(CredentialStoreTest, AShortKeyFileIsReplaced) {
  CredentialStore::Save("ann", "secret");
  files::WriteAtomic(CredentialStore::KeyFilePath(), std::string(31, 'k'));
  EXPECT_FALSE(CredentialStore::Load().Found);  // a new key: the old file is deleted
  EXPECT_EQ(files::Read(CredentialStore::KeyFilePath())->size(), 32u);
  // The dropped login is said in one log line.
  const std::string log = LogText();
  const std::string line = "the remembered login could not be opened (its key is missing or damaged)";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
  CredentialStore::Save("ann", "again");
  EXPECT_EQ(CredentialStore::Load().Secret, "again");
}

TEST_F(CredentialStoreTest, NothingHappensBeforeInitialize) {
  // Undoes the Initialize of the fixture's constructor. Save, Load and Delete must then be quiet
  // no-ops instead of failing for lack of a folder.
  CredentialStore::ResetForTesting();
  CredentialStore::Save("a", "b");
  EXPECT_FALSE(CredentialStore::Load().Found);
  CredentialStore::Delete();
}

}  // namespace
}  // namespace quelo::testing
