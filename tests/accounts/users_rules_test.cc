// The local user table, password hashing and the input rules.

#include <gtest/gtest.h>

#include "accounts/account_service.h"
#include "accounts/user_repository.h"
#include "tests/accounts/accounts_fixture.h"
#include "util/crypto.h"

namespace quelo::testing {
namespace {

// Covers what the local user table accepts and stores, how passwords are hashed and verified, and
// the rules for typed input. The repository tests share a fixture that creates the schema before
// the first query; the hash and rule tests call static functions and need no database. Insert
// reports a clash as a status and writes nothing, while Upsert keeps the user and gives up the
// email that clashes.
class UserRepositoryTest : public AccountsTest {
 public:
  UserRepositoryTest() { users_.EnsureSchema(); }
  // The microseconds are not zero, so reading CreatedAt back shows whether the fraction survives.
  // The fixed hash "h" lets a test see when the repository has put another in its place.
  static UserRecord User(std::string id, std::string name, std::optional<std::string> email) {
    UserRecord user;
    user.Id = std::move(id);
    user.UserName = std::move(name);
    user.Email = std::move(email);
    user.PasswordHash = "h";
    user.PasswordSalt = "s";
    user.CreatedAt = UtcTime::FromCivil(2025, 3, 1, 8, 30, 0, 123456);
    return user;
  }
  UserRepository users_;
};

TEST_F(UserRepositoryTest, InsertChecksNameThenEmailAndStoresLowerCase) {
  EXPECT_EQ(users_.Insert(User("1", "ann", "Ann@Example.COM")), UserRepository::kInserted);
  // Name and email both clash here; the name is checked first and decides the status.
  EXPECT_EQ(users_.Insert(User("2", "ann", "ann@example.com")), UserRepository::kNameTaken);
  EXPECT_EQ(users_.Insert(User("3", "bob", "ANN@example.com")), UserRepository::kEmailTaken);
  EXPECT_EQ(users_.Insert(User("4", "cy", "  ")), UserRepository::kInserted);
  EXPECT_EQ(users_.Insert(User("5", "di", std::nullopt)), UserRepository::kInserted);
  // Users 1, 4 and 5 were stored. Two of them have no email, so missing addresses do not clash
  // with each other.
  EXPECT_EQ(users_.Count(), 3);

  const auto ann = users_.FindByEmail("aNN@example.com");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->Id, "1");
  EXPECT_EQ(ann->Email, "ann@example.com");
  EXPECT_EQ(ann->CreatedAt, UtcTime::FromCivil(2025, 3, 1, 8, 30, 0, 123456));
  EXPECT_FALSE(users_.GetById("4")->Email.has_value());  // blank stored as NULL
  EXPECT_EQ(users_.FindByName("di")->Id, "5");
  EXPECT_FALSE(users_.GetById("nobody"));
}

TEST_F(UserRepositoryTest, UpsertKeepsAServerUserWhoseEmailIsTaken) {
  ASSERT_EQ(users_.Insert(User("1", "ann", "ann@example.com")), 0);
  // The address belongs to user 1. The server's user must still get a row, so it is stored without
  // an email.
  users_.Upsert(User("srv-9", "ann2", "ann@example.com"));
  const auto stored = users_.GetById("srv-9");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Email.has_value());
  EXPECT_NE(stored->PasswordHash, "h");  // random: cannot sign in locally
  // The same id again, now with a free address: the row is updated in place and gets its email.
  users_.Upsert(User("srv-9", "renamed", "new@example.com"));
  EXPECT_EQ(users_.GetById("srv-9")->UserName, "renamed");
  EXPECT_EQ(users_.GetById("srv-9")->Email, "new@example.com");
  // An absent email clears the stored one; it does not mean "leave as it is".
  users_.UpdateProfile("srv-9", "again", std::nullopt);
  EXPECT_EQ(users_.GetById("srv-9")->UserName, "again");
  EXPECT_FALSE(users_.GetById("srv-9")->Email.has_value());
}

TEST_F(UserRepositoryTest, EnsureSchemaAddsTheEmailColumnToAnOlderTable) {
  auto db = LocalDatabase::OpenConnection();
  db.Exec("DROP TABLE users");
  // The users table without its email column. It exists already, so creating it if missing would
  // not be enough; the column has to be added.
  db.Exec("CREATE TABLE users (id TEXT PRIMARY KEY NOT NULL, user_name TEXT NOT NULL, password_hash TEXT NOT NULL,"
          " password_salt TEXT NOT NULL, created_at TEXT NOT NULL)");
  users_.EnsureSchema();
  users_.EnsureSchema();  // twice is harmless
  EXPECT_EQ(users_.Insert(User("1", "ann", "a@b.cd")), 0);
  EXPECT_EQ(users_.GetById("1")->Email, "a@b.cd");
}

TEST(PasswordHashTest, VerifiesOnlyTheSamePassword) {
  const auto [hash, salt] = UserRepository::HashPassword("correct horse");
  EXPECT_EQ(crypto::Base64Decode(hash).size(), 32u);
  EXPECT_EQ(crypto::Base64Decode(salt).size(), 16u);
  EXPECT_TRUE(UserRepository::VerifyPassword("correct horse", hash, salt));
  EXPECT_FALSE(UserRepository::VerifyPassword("correct horse!", hash, salt));
  EXPECT_FALSE(UserRepository::VerifyPassword("correct horse", "", salt));
  EXPECT_FALSE(UserRepository::VerifyPassword("correct horse", hash, ""));
  // Base64Decode throws on such text, but a damaged stored hash has to read as a wrong password
  // and not as an exception.
  EXPECT_FALSE(UserRepository::VerifyPassword("correct horse", "not*base64", salt));
  // Every hash draws a new salt, so equal passwords do not give equal rows.
  EXPECT_NE(UserRepository::HashPassword("correct horse").second, salt);
}

TEST(InputRulesTest, EmailAddresses) {
  // 254 characters is the longest address accepted: 255 fails, and the last case drops one letter
  // (242 + 12 = 254) and passes.
  const std::string long_local(243, 'a');  // 243 + "@example.com" (12) = 255
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"a@b.cd", true},           {"  a@b.cd  ", true},    {"@ab.cde", false},     {"a@b@c.de", false},
      {"a@.bc.de", false},        {"a@bc.de.", false},     {"ab@c.d", true},       {"abc@cd", false},
      {"abcd@c.", false},         {"abc@b..cd", false},    {"a b@c.de", false},    {"a@b c.de", false},
      {"a\u3000b@c.de", false},   {"a@bü.de", true},       {"a@例え.jp", true},    {"a@b+c.de", false},
      {"", false},                {"   ", false},          {"a@b.c", false},       {long_local + "@example.com", false},
      {long_local.substr(1) + "@example.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountService::IsValidEmail(c.text), c.valid) << c.text;
}

TEST(InputRulesTest, UserNamesAndPasswords) {
  // Names need 2 to 32 characters after trimming, counted as characters and not bytes: the single
  // ideograph takes three bytes in UTF-8 and is still too short.
  const struct {
    std::string text;
    bool valid;
  } names[] = {
      {"ab", true},  {std::string(32, 'x'), true}, {"a", false},        {std::string(33, 'x'), false},
      {"a b", false}, {"Иван", true},              {"山田太郎", true},  {"a-b.c_d", true},
      {"a+b", false}, {"  ab  ", true},             {"", false},         {"名", false},
  };
  for (const auto& c : names) EXPECT_EQ(AccountService::IsValidUserName(c.text), c.valid) << c.text;

  // Both limits, 8 and 128, are allowed; nullopt means there is no objection.
  EXPECT_TRUE(AccountService::CheckPassword(std::string(8, 'p')) == std::nullopt);
  EXPECT_TRUE(AccountService::CheckPassword(std::string(128, 'p')) == std::nullopt);
  // Eight blanks are long enough by count, yet get the same message as a short password.
  EXPECT_EQ(AccountService::CheckPassword("        "), AccountService::CheckPassword("short"));
  EXPECT_TRUE(AccountService::CheckPassword("1234567").has_value());
  const auto too_long = AccountService::CheckPassword(std::string(129, 'p'));
  ASSERT_TRUE(too_long);
  // Too long has a message of its own, so the user is not told to add characters.
  EXPECT_NE(*too_long, *AccountService::CheckPassword("short"));
}

}  // namespace
}  // namespace quelo::testing
