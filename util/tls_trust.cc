/*
 * Fills an SSL_CTX's certificate store in layers: OpenSSL's defaults, then the environment's file
 * and folders, then the caller's file. Each load adds to the store and replaces nothing. Only a
 * failure in the last layer is reported to the caller.
 */
#include "util/tls_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <stdexcept>

namespace quelo::tls {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

void AddTrustedAuthorities(SSL_CTX* context, const std::string& extra_ca_file) {
  // The context keeps ownership of the store, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // The system store: OpenSSL's own default file and folder, whatever the
  // environment says.
  X509_STORE_load_file(store, X509_get_default_cert_file());
  X509_STORE_load_path(store, X509_get_default_cert_dir());
  if (const std::string file = Environment(X509_get_default_cert_file_env()); !file.empty()) {
    X509_STORE_load_file(store, file.c_str());
  }
  if (const std::string dirs = Environment(X509_get_default_cert_dir_env()); !dirs.empty()) {
    std::size_t start = 0;
    // Empty items are skipped: "a::b" loads a and b. After the last ':' find gives npos, so end
    // becomes size() and start = size() + 1 ends the loop.
    while (start <= dirs.size()) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string dir = dirs.substr(start, end - start);
      if (!dir.empty()) X509_STORE_load_path(store, dir.c_str());
      start = end + 1;
    }
  }
  // Missing entries are not errors of the connection that follows.
  ERR_clear_error();
  if (!extra_ca_file.empty() && X509_STORE_load_file(store, extra_ca_file.c_str()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("The trusted certificate file could not be read.");
  }
}

bool IsCertificateError(unsigned long code) {
  // Reason numbers are reused between OpenSSL's libraries, so the library must match too.
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

}  // namespace quelo::tls
