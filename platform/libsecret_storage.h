#pragma once
// LibsecretStorage: SecretStorage over a Secret Service (GNOME Keyring,
// KWallet, KeePassXC) on the session bus, through libsecret. Items carry
// two attributes, service and account, in the default collection. When no
// session bus or no Secret Service answers, every call answers kNoAccess.

#include "platform/secret_storage.h"

namespace quelo {

class LibsecretStorage final : public SecretStorage {
 public:
  Lookup Find(const std::string& service, const std::string& account) override;
  SecretStatus Update(const std::string& service, const std::string& account,
                      const std::vector<uint8_t>& value) override;
  SecretStatus Add(const std::string& service, const std::string& account,
                   const std::vector<uint8_t>& value) override;
  SecretStatus Delete(const std::string& service, const std::string& account) override;

  // True when a session bus address is known (a Secret Service may answer).
  static bool SessionBusKnown();
};

}  // namespace quelo
