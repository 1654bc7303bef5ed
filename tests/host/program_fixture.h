#pragma once
// The fixture of tests that start the program in this process: a fake
// keychain and fresh account state before each test; after it, shutdown
// and every published service, setting and path cleared.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accounts/account_service.h"
#include "accounts/credential_store.h"
#include "host/app_lifecycle.h"
#include "platform/keychain_store.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "tests/support/fake_secret_storage.h"
#include "tests/support/temp_dir.h"

namespace quelo::testing {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KeychainStore::UseStorageForTesting(std::make_shared<FakeSecretStorage>());
    CredentialStore::ResetForTesting();
    AccountService::ResetForTesting();
  }
  void TearDown() override {
    AppLifecycle::Shutdown();
    AccountService::ResetForTesting();
    CredentialStore::ResetForTesting();
    KeychainStore::UseStorageForTesting(nullptr);
    AppServices::SetLogPath("");
    AppServices::SetDataDirectory("");
    AppServices::SetSettings(std::make_shared<const AppSettings>());
    AppServices::ClearServices();
  }
  // Starts the program in this process on the data folder (a port the
  // system chooses, no notification prompt); whether it is ready.
  static bool StartProgram(const std::string& data_directory) {
    StartupOptions options;
    options.data_directory = data_directory;
    options.port = 0;
    options.request_notifications = false;
    AppLifecycle::Initialize(options);
    return AppLifecycle::IsReady();
  }
  TempDir dir_;
};

}  // namespace quelo::testing
