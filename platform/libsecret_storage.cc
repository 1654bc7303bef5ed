/*
 * Finds, stores and deletes secrets with libsecret's blocking password calls, matching items by
 * their attributes. Update and Add both run Find first, because the store call alone does not tell
 * replacing an item from creating one. Failures arrive as a GError, which StatusOf turns into a
 * SecretStatus.
 */
#include "platform/libsecret_storage.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace quelo {
namespace {

// Static, so the pointer stays valid for libsecret. The schema name takes part in matching, so
// changing it or an attribute name would hide items stored earlier. The entry with the null name
// ends the attribute list.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.quelo.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Errors that mean "no Secret Service to talk to", as opposed to a refusal
// of one that answered.
SecretStatus StatusOf(GError* error) {
  // Takes ownership of the error and frees it; the caller must not read it afterwards.
  if (error == nullptr) return SecretStatus::kOk;
  SecretStatus status = SecretStatus::kError;
  // Only the domain counts, not the code. An error in libsecret's own domain, such as a locked
  // item, stays kError.
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) status = SecretStatus::kNoAccess;
  g_error_free(error);
  return status;
}

SecretStatus Store(const std::string& service, const std::string& account, const std::vector<uint8_t>& value) {
  // The length is passed explicitly, so zero bytes inside the value survive.
  SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                         static_cast<gssize>(value.size()), "application/octet-stream");
  GError* error = nullptr;
  // The label is for display; lookups go by the attributes.
  const std::string label = service + " " + account;
  secret_password_store_binary_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error,
                                    "service", service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(secret);
  return StatusOf(error);
}

}  // namespace

bool LibsecretStorage::SessionBusKnown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  // The systemd user bus, which GLib finds without the variable.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  // Only the existence of the path is tested: XDG_RUNTIME_DIR=/run/user/1000 gives
  // /run/user/1000/bus.
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0;
}

SecretStorage::Lookup LibsecretStorage::Find(const std::string& service, const std::string& account) {
  Lookup result;
  if (!SessionBusKnown()) {
    result.status = SecretStatus::kNoAccess;
    return result;
  }
  GError* error = nullptr;
  SecretValue* secret = secret_password_lookup_binary_sync(Schema(), nullptr, &error, "service", service.c_str(),
                                                           "account", account.c_str(), nullptr);
  // A null secret can mean a failure or no match, so the error has to be looked at first.
  if (error != nullptr) {
    result.status = StatusOf(error);
    return result;
  }
  if (secret == nullptr) {
    result.status = SecretStatus::kNotFound;
    return result;
  }
  gsize length = 0;
  const gchar* data = secret_value_get(secret, &length);
  // The bytes belong to the SecretValue and must be copied before it is released.
  result.value.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
  secret_value_unref(secret);
  result.status = SecretStatus::kOk;
  return result;
}

SecretStatus LibsecretStorage::Update(const std::string& service, const std::string& account,
                                      const std::vector<uint8_t>& value) {
  // Storing under the same attributes replaces the item's secret in place.
  const Lookup existing = Find(service, account);
  // Store would create a missing item, so kNotFound has to return here.
  if (existing.status != SecretStatus::kOk) return existing.status;
  return Store(service, account, value);
}

SecretStatus LibsecretStorage::Add(const std::string& service, const std::string& account,
                                   const std::vector<uint8_t>& value) {
  const Lookup existing = Find(service, account);
  // Without this check Store would overwrite the item and no duplicate would be reported.
  if (existing.status == SecretStatus::kOk) return SecretStatus::kDuplicate;
  if (existing.status != SecretStatus::kNotFound) return existing.status;
  return Store(service, account, value);
}

SecretStatus LibsecretStorage::Delete(const std::string& service, const std::string& account) {
  if (!SessionBusKnown()) return SecretStatus::kNoAccess;
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(Schema(), nullptr, &error, "service", service.c_str(),
                                                      "account", account.c_str(), nullptr);
  // The clear call also returns FALSE on failure, so only without an error does it mean that
  // nothing matched.
  if (error != nullptr) return StatusOf(error);
  return removed ? SecretStatus::kOk : SecretStatus::kNotFound;
}

std::string_view SecretStatusName(SecretStatus status) {
  switch (status) {
    case SecretStatus::kOk: return "ok";
    case SecretStatus::kNotFound: return "not found";
    case SecretStatus::kDuplicate: return "duplicate";
    case SecretStatus::kNoAccess: return "no access";
    case SecretStatus::kError: return "error";
  }
  return "unknown";
}

}  // namespace quelo
