#pragma once
// TlsTrust: the one set of certificate authorities every TLS client of
// Quelo trusts (libcurl and the WebSocket client alike): the system store
// (OpenSSL's default file and folder) plus SSL_CERT_FILE and SSL_CERT_DIR
// when they are set. A certificate that one client accepts, the other
// accepts too.
//
// Thread-safety: stateless; reads the environment at each call.

#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;

namespace quelo::tls {

// The text that starts every certificate failure shown to the user.
inline constexpr std::string_view CertificateNotTrusted =
    "The service's certificate is not trusted (check the certificate or SSL_CERT_FILE / SSL_CERT_DIR): ";

// Adds the trusted authorities to the context's store. Unreadable entries
// are skipped; an unreadable extra_ca_file (when given) throws
// std::runtime_error.
void AddTrustedAuthorities(SSL_CTX* context, const std::string& extra_ca_file = {});

// Whether an OpenSSL error code (as held by an error_code of the SSL
// category, or from ERR_get_error) means the peer's certificate was refused.
bool IsCertificateError(unsigned long code);

}  // namespace quelo::tls
