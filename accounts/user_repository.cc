/*
 * Keeps the device's accounts in one SQLite table and derives and checks their password keys.
 * EnsureSchema has to run first, since the queries rely on the table and the email column it sets
 * up. Single-row lookups go through QueryOne and ReadUser, so a row becomes a UserRecord in one
 * place, while Insert tests name and e-mail beforehand and reports a clash as a number. Users
 * cached from the server take another path, Upsert, which overwrites by id and logs a failure
 * instead of throwing.
 */
#include "accounts/user_repository.h"

#include "accounts/account_service.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "util/crypto.h"
#include "util/text.h"

namespace quelo {
namespace {

// The email column is left out here and added by EnsureColumn, so a new table and an existing one
// without that column end up with the same columns.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS users ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " user_name TEXT NOT NULL,"
    " password_hash TEXT NOT NULL,"
    " password_salt TEXT NOT NULL,"
    " created_at TEXT NOT NULL)";
constexpr std::string_view kEmailColumn = "email";
constexpr std::string_view kAddEmailColumn = "ALTER TABLE users ADD COLUMN email TEXT";
// A second row with the same e-mail fails (Upsert relies on it).
constexpr std::string_view kEmailIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_users_email ON users(email COLLATE NOCASE)";
// Not unique: Insert tests for a taken name itself, and the upsert resolves conflicts on the id
// alone.
constexpr std::string_view kNameIndex = "CREATE INDEX IF NOT EXISTS ix_users_user_name ON users(user_name)";
constexpr std::string_view kCountColumn = "SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = :name";
constexpr std::string_view kColumns = "id, user_name, email, password_hash, password_salt, created_at";

// The where text is spliced into the SQL, so callers pass fixed conditions; the value travels only
// as a bound parameter.
std::optional<UserRecord> QueryOne(std::string_view where, std::string_view param, const std::string& value) {
  auto db = LocalDatabase::OpenConnection();
  auto query = db.Prepare("SELECT " + std::string(kColumns) + " FROM users WHERE " + std::string(where) + " LIMIT 1");
  query.Bind(param, value);
  if (!query.Step()) return std::nullopt;
  return UserRepository::ReadUser(query);
}

std::string Base64Random(std::size_t count) { return crypto::Base64Encode(crypto::RandomBytes(count)); }

}  // namespace

bool UserRecord::IsDefaultAccount() const { return Id == AccountService::DefaultAccountId; }

// The order matters: the e-mail index names a column that exists only once EnsureColumn has run.
// Each step does nothing when its object is already there, so repeated calls are harmless.
void UserRepository::EnsureSchema() const {
  auto db = LocalDatabase::OpenConnection();
  db.Exec(kCreateTable);
  EnsureColumn(db, kEmailColumn, kAddEmailColumn);
  db.Exec(kEmailIndex);
  db.Exec(kNameIndex);
}

// SQLite's ADD COLUMN has no IF NOT EXISTS form and fails on a duplicate, so the column is counted
// first: 0 runs the statement, 1 skips it.
void UserRepository::EnsureColumn(sql::Database& db, std::string_view column, std::string_view add_statement) {
  auto query = db.Prepare(kCountColumn);
  query.Bind(":name", column);
  int64_t count = 0;
  if (query.Step()) count = query.Int64(0);
  if (count <= 0) db.Exec(add_statement);
}

int UserRepository::Count() const {
  auto db = LocalDatabase::OpenConnection();
  auto query = db.Prepare("SELECT COUNT(*) FROM users");
  return query.Step() ? static_cast<int>(query.Int64(0)) : 0;
}

std::optional<UserRecord> UserRepository::GetById(const std::string& id) const {
  return QueryOne("id = :id", ":id", id);
}

std::optional<UserRecord> UserRepository::FindByName(const std::string& user_name) const {
  return QueryOne("user_name = :name", ":name", user_name);
}

// The SQL comparison is exact, so the argument is lower-cased to match the form Insert stores.
std::optional<UserRecord> UserRepository::FindByEmail(const std::optional<std::string>& email) const {
  return QueryOne("email = :email", ":email", text::ToLower(email.value_or("")));
}

int UserRepository::Insert(const UserRecord& record) const {
  if (FindByName(record.UserName)) return kNameTaken;
  if (!text::IsBlank(record.Email) && FindByEmail(record.Email)) return kEmailTaken;
  auto db = LocalDatabase::OpenConnection();
  auto insert = db.Prepare("INSERT INTO users (" + std::string(kColumns) +
                           ") VALUES (:id, :name, :email, :hash, :salt, :created)");
  insert.Bind(":id", record.Id).Bind(":name", record.UserName);
  // A blank address must become NULL: a unique index accepts many NULLs but only one empty string,
  // so a second account without e-mail would otherwise be refused.
  if (text::IsBlank(record.Email)) insert.BindNull(":email");
  else insert.Bind(":email", text::ToLower(*record.Email));
  insert.Bind(":hash", record.PasswordHash)
      .Bind(":salt", record.PasswordSalt)
      .Bind(":created", LocalDatabase::FormatUtc(record.CreatedAt));
  insert.Run();
  return kInserted;
}

void UserRepository::UpdateProfile(const std::string& id, const std::string& user_name,
                                   const std::optional<std::string>& email) const {
  auto db = LocalDatabase::OpenConnection();
  auto update = db.Prepare("UPDATE users SET user_name = :name, email = :email WHERE id = :id");
  update.Bind(":id", id).Bind(":name", user_name).Bind(":email", email);
  update.Run();
}

// The conflict clause covers the id only. An e-mail held by a row with another id still breaks the
// unique index, and that error comes back as false.
bool UserRepository::TryUpsert(const UserRecord& record, const std::optional<std::string>& email) const noexcept {
  try {
    auto db = LocalDatabase::OpenConnection();
    auto upsert = db.Prepare(
        "INSERT INTO users (" + std::string(kColumns) +
        ") VALUES (:id, :name, :email, :hash, :salt, :created)"
        " ON CONFLICT(id) DO UPDATE SET user_name = excluded.user_name, email = excluded.email,"
        " password_hash = excluded.password_hash, password_salt = excluded.password_salt,"
        " created_at = excluded.created_at");
    // 24 random bytes give 32 Base64 characters and 16 give 24. They are drawn anew on each call,
    // so an update also replaces the password fields of an existing row.
    upsert.Bind(":id", record.Id)
        .Bind(":name", record.UserName)
        .Bind(":email", email)
        .Bind(":hash", Base64Random(24))
        .Bind(":salt", Base64Random(16))
        .Bind(":created", LocalDatabase::FormatUtc(record.CreatedAt));
    upsert.Run();
    return true;
  } catch (...) {
    return false;
  }
}

// The second try binds NULL, so when it updates an existing row, that row loses the e-mail it had.
void UserRepository::Upsert(const UserRecord& record) const noexcept {
  if (TryUpsert(record, record.Email)) return;
  const bool stored = TryUpsert(record, std::nullopt);
  if (stored) {
    AppServices::Log("Stored the account server's user without its e-mail address (taken).");
  } else {
    AppServices::Log("Could not store the account server's user in the local user table.");
  }
}

UserRecord UserRepository::ReadUser(const sql::Statement& row) {
  UserRecord user;
  user.Id = row.Text("id");
  user.UserName = row.Text("user_name");
  user.PasswordHash = row.Text("password_hash");
  user.PasswordSalt = row.Text("password_salt");
  user.Email = row.OptionalText("email");
  // A creation time that cannot be parsed falls back to a default UtcTime, so the account still
  // loads.
  user.CreatedAt = LocalDatabase::ParseUtcOrNull(row.Text("created_at")).value_or(UtcTime());
  return user;
}

// The fresh salt makes two calls with the same password return different pairs; both halves must
// be stored together.
std::pair<std::string, std::string> UserRepository::HashPassword(std::string_view password) {
  const std::vector<uint8_t> salt = crypto::RandomBytes(kSaltBytes);
  const std::vector<uint8_t> key = crypto::Pbkdf2HmacSha256(password, salt, kIterations, kKeyBytes);
  return {crypto::Base64Encode(key), crypto::Base64Encode(salt)};
}

// The iteration count is not stored with the row, so changing kIterations would make every
// existing hash fail here. Undecodable Base64 that throws counts as a wrong password.
bool UserRepository::VerifyPassword(std::string_view password, std::string_view hash,
                                    std::string_view salt) noexcept {
  if (hash.empty() || salt.empty()) return false;
  try {
    const std::vector<uint8_t> expected = crypto::Base64Decode(hash);
    const std::vector<uint8_t> salt_bytes = crypto::Base64Decode(salt);
    // Without this test a zero-length key would be compared with a zero-length key and match.
    if (expected.empty()) return false;
    // The derived length follows the stored key, so a 32-byte key is compared with 32 derived
    // bytes.
    const std::vector<uint8_t> actual = crypto::Pbkdf2HmacSha256(password, salt_bytes, kIterations, expected.size());
    return crypto::ConstantTimeEquals(
        std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()),
        std::string_view(reinterpret_cast<const char*>(actual.data()), actual.size()));
  } catch (...) {
    return false;
  }
}

}  // namespace quelo
