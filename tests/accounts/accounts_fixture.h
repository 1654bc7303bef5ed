/*
 * Gives account tests their own copy of the process-wide state behind the static services. The
 * constructor points log, database, keychain and settings at this test's directory and fakes, and
 * the destructor detaches them so that nothing leaks into the next test. Tests start without a
 * server; derived fixtures choose one through SetServerUrl. LogText and KeychainToken then look
 * beneath the service at what was really written.
 */
#pragma once
// A fresh data directory with an initialised database, an in-memory secret
// store behind the keychain, a fake clock, and a clean account service for
// each test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accounts/account_service.h"
#include "accounts/credential_store.h"
#include "services/app_services.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_secret_storage.h"
#include "platform/keychain_store.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo::testing {

class AccountsTest : public ::testing::Test {
 public:
  // The fake storage goes in before the two resets, so anything they do to stored entries meets
  // the fake and not the user's keychain.
  AccountsTest() {
    AppServices::SetLogPath(dir_.File("app.log"));
    LocalDatabase::Initialize(DataDir());
    KeychainStore::UseStorageForTesting(secrets_);
    CredentialStore::ResetForTesting();
    AccountService::ResetForTesting();
    AccountService::SetClock(clock_);
    SetServerUrl("");
  }
  // This body runs before the members are destroyed, so the services are reset while the clock and
  // the directory still exist.
  ~AccountsTest() override {
    AccountService::ResetForTesting();
    CredentialStore::ResetForTesting();
    KeychainStore::UseStorageForTesting(nullptr);
    AppServices::SetSettings(std::make_shared<AppSettings>());
    AppServices::SetLogPath("");
  }

  std::string DataDir() const { return dir_.File("data"); }
  // Installs a new settings object, which also puts every other setting, such as a custom address,
  // back to its default.
  static void SetServerUrl(const std::string& url) {
    auto settings = std::make_shared<AppSettings>();
    settings->ServerUrl = url;
    AppServices::SetSettings(settings);
  }
  std::string LogText() const { return files::Read(dir_.File("app.log")).value_or(""); }
  // Reads the fake storage directly, bypassing the service; a missing entry name and a missing
  // value both give nullopt.
  std::optional<std::string> KeychainToken() const {
    const auto entry = AccountService::KeychainEntry(AccountService::SessionTokenEntry);
    if (!entry) return std::nullopt;
    auto bytes = secrets_->Peek(std::string(KeychainStore::Service), *entry);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  FakeClock clock_;
  TempDir dir_;
  std::shared_ptr<FakeSecretStorage> secrets_ = std::make_shared<FakeSecretStorage>();
};

}  // namespace quelo::testing
