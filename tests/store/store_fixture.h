#pragma once
// A fresh data directory with an initialised database for each test, and
// small helpers to build items and read raw rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/app_services.h"
#include "store/local_database.h"
#include "store/memory_item.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "util/sqlite.h"

namespace quelo::testing {

class StoreTest : public ::testing::Test {
 public:
  StoreTest() {
    AppServices::SetLogPath(dir_.File("app.log"));
    LocalDatabase::Initialize(dir_.File("data"));
  }
  ~StoreTest() override {
    LocalDatabase::SetClock(Clock::System());  // a test may have set a fake
    AppServices::SetLogPath("");
  }

  static MemoryItem Item(std::string id, std::string title, UtcTime created = UtcTime::FromCivil(2024, 5, 1, 12)) {
    MemoryItem item;
    item.Id = std::move(id);
    item.Title = std::move(title);
    item.CreatedAt = created;
    item.UpdatedAt = created;
    return item;
  }

  // One column of one row, read with a plain connection.
  static std::optional<std::string> Column(const std::string& table, const std::string& column,
                                           const std::string& key_column, const std::string& key) {
    auto db = LocalDatabase::OpenConnection();
    auto q = db.Prepare("SELECT " + column + " FROM " + table + " WHERE " + key_column + " = :key");
    q.Bind(":key", key);
    if (!q.Step()) return std::nullopt;
    return q.OptionalText(0);
  }

  static void Exec(const std::string& sql) { LocalDatabase::OpenConnection().Exec(sql); }

  std::string LogText() const { return files::Read(dir_.File("app.log")).value_or(""); }

  TempDir dir_;
};

}  // namespace quelo::testing
