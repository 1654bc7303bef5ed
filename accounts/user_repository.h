#pragma once
// UserRepository: the local user table in the app database, and password
// hashing (PBKDF2 with HMAC-SHA-256, 100,000 iterations, 32-byte key,
// 16-byte salt). Every call opens its own connection. Database errors
// propagate, except from TryUpsert/Upsert and VerifyPassword.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/user_record.h"
#include "util/sqlite.h"

namespace quelo {

class UserRepository {
 public:
  static constexpr int kIterations = 100000;
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kSaltBytes = 16;

  // Result of Insert.
  static constexpr int kInserted = 0;
  static constexpr int kNameTaken = 1;
  static constexpr int kEmailTaken = 2;

  void EnsureSchema() const;
  static void EnsureColumn(sql::Database& db, std::string_view column, std::string_view add_statement);

  int Count() const;
  std::optional<UserRecord> GetById(const std::string& id) const;
  std::optional<UserRecord> FindByName(const std::string& user_name) const;
  // Compares lower-cased.
  std::optional<UserRecord> FindByEmail(const std::optional<std::string>& email) const;

  // kInserted, kNameTaken (tested first) or kEmailTaken. The e-mail is
  // stored lower-cased, NULL when blank.
  int Insert(const UserRecord& record) const;
  void UpdateProfile(const std::string& id, const std::string& user_name,
                     const std::optional<std::string>& email) const;
  // Inserts or replaces the row of the record's id with new random password
  // fields (a cached server user cannot sign in locally). False on any error.
  bool TryUpsert(const UserRecord& record, const std::optional<std::string>& email) const noexcept;
  // TryUpsert with the record's e-mail, else once more without e-mail.
  void Upsert(const UserRecord& record) const noexcept;

  static UserRecord ReadUser(const sql::Statement& row);

  // (Base64 key, Base64 salt).
  static std::pair<std::string, std::string> HashPassword(std::string_view password);
  static bool VerifyPassword(std::string_view password, std::string_view hash, std::string_view salt) noexcept;
};

}  // namespace quelo
