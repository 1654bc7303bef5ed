/*
 * Builds a two-level certificate chain with OpenSSL and hands it back as PEM text. Make generates
 * two keys, signs the CA certificate with its own key, then signs the server certificate with that
 * same CA key, so the CA must exist first. The CA key is dropped when Make returns, so nothing
 * more can be issued under that CA.
 */
#pragma once
// A throw-away certificate authority and a server certificate for
// 127.0.0.1 and localhost, made in memory for TLS tests (ECDSA P-256,
// valid for one day). The CA certificate is written to a file the client
// can trust.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quelo::testing {

struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  static TestCertificates Make() {
    auto ca_key = NewKey();
    auto server_key = NewKey();
    auto ca = NewCert(ca_key.get(), ca_key.get(), nullptr, "Quelo Test CA", true, 1);
    auto server = NewCert(server_key.get(), ca_key.get(), ca.get(), "127.0.0.1", false, 2);
    TestCertificates out;
    out.ca_pem = CertPem(ca.get());
    out.server_cert_pem = CertPem(server.get());
    out.server_key_pem = KeyPem(server_key.get());
    return out;
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

  static Key NewKey() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) throw std::runtime_error("key generation failed");
    return key;
  }

  // A null issuer means the certificate is its own issuer, as for the CA. X509_add_ext stores a
  // copy, so the extension made here is still ours to free.
  static void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // Signing comes last because the signature covers every field and extension set before it.
  static Cert NewCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca, long serial) {
    Cert cert(X509_new(), &X509_free);
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starts an hour in the past to tolerate clock differences; with the end 86400 seconds ahead,
    // the window spans 25 hours.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // The self-signed case copies the subject as issuer, so the CN must already be in it.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    if (ca) {
      AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
      AddExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
      AddExtension(cert.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    }
    if (!X509_sign(cert.get(), signer, EVP_sha256())) throw std::runtime_error("signing failed");
    return cert;
  }

  // Takes ownership of the BIO. The data pointer refers to the BIO's own memory, so the string is
  // copied before the free.
  static std::string FromBio(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
  }
  static std::string CertPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return FromBio(bio);
  }
  static std::string KeyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher or passphrase given, the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return FromBio(bio);
  }
};

}  // namespace quelo::testing
