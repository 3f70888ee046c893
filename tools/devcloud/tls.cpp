/*
 * Creates the development certificate authority and server certificates with OpenSSL, returning
 * each as a certificate and private key in PEM text. MakeCA and MakeServerCert both use newCert to
 * build an unsigned version-3 certificate with a random serial, a validity window and a subject.
 * They then add extensions through addExtension and sign with SHA-256, the server certificate with
 * the CA key parsed back from its PEM. LoadOrMakeCA reuses ca.pem and ca.key from a directory when
 * both exist and parse, and otherwise makes and writes a new pair. OpenSSL objects are held by
 * unique_ptrs with their matching free functions.
 */
#include "tools/devcloud/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "tools/devcloud/files.h"

namespace vexaro::devcloud {

namespace {

// Lets unique_ptr release each OpenSSL object with the library's own free function for that type.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Takes the earliest queued error and clears the rest, so a later failure does not report a stale
// error. With nothing queued, the text stays "unknown error".
std::unexpected<common::Error> opensslFail(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  return common::Fail(fmt::format("{}: {}", what, buf));
}

// The string copies the memory BIO's buffer before the BIO is freed on return.
std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

std::string pemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The key is written unencrypted, with no cipher or passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

// The certificate is read first, so a bad certificate is reported even when the key is bad as
// well.
common::Result<std::pair<CertPtr, KeyPtr>> parse(const Certificate& c) {
  BioPtr certBio(BIO_new_mem_buf(c.certPem.data(), int(c.certPem.size())));
  CertPtr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return opensslFail("read certificate");
  BioPtr keyBio(BIO_new_mem_buf(c.keyPem.data(), int(c.keyPem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return opensslFail("read private key");
  return std::pair{std::move(cert), std::move(key)};
}

common::Result<> addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // With issuer and subject set in the context, the values "hash" and "keyid:always" can be
  // computed from the certificates' keys. Passing -1 to X509_add_ext appends the extension.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) return opensslFail("certificate extension " + value);
  return {};
}

// A certificate for key with a random serial and the given validity window
// (seconds relative to now), not yet signed.
common::Result<CertPtr> newCert(EVP_PKEY* key, const std::string& commonName, long fromSeconds, long toSeconds) {
  CertPtr cert(X509_new());
  if (!cert) return opensslFail("new certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return opensslFail("certificate serial");
  // Clearing the top bit keeps the serial a positive integer when encoded.
  serial[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return opensslFail("certificate serial");
  // Offsets are seconds from now. MakeCA passes −86400 and 3650 × 86400, giving validity from a
  // day ago for ten years.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), toSeconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vexaro development"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  if (!X509_set_pubkey(cert.get(), key)) return opensslFail("certificate key");
  return cert;
}

constexpr long kDay = 24 * 60 * 60;

}  // namespace

common::Result<Certificate> MakeCA(const std::string& commonName) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return opensslFail("generate CA key");
  auto cert = newCert(key.get(), commonName, -kDay, 3650 * kDay);
  if (!cert) return std::unexpected(cert.error());
  X509* c = cert->get();
  // Self-signed: the issuer name equals the subject, and addExtension is given the CA itself as
  // issuer.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  // CA:TRUE together with keyCertSign lets this certificate sign the server certificates.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto r = addExtension(c, c, nid, value); !r) return std::unexpected(r.error());
  }
  if (!X509_sign(c, key.get(), EVP_sha256())) return opensslFail("sign CA certificate");
  return Certificate{pemOf(c), pemOf(key.get())};
}

common::Result<Certificate> MakeServerCert(const Certificate& ca, const ServerCertOptions& options) {
  auto issuer = parse(ca);
  if (!issuer) return std::unexpected(issuer.error());
  auto& [caCert, caKey] = *issuer;

  std::string san;
  for (const auto& d : options.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : options.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (san.empty()) return common::Fail("server certificate needs a host name or address");
  // A non-empty san guarantees that at least one of the two lists has an element to take.
  std::string commonName = !options.dnsNames.empty() ? options.dnsNames.front() : options.ips.front();

  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return opensslFail("generate server key");
  // The expired option gives validity from two days ago to one day ago, so the certificate is
  // already past notAfter.
  auto cert = options.expired ? newCert(key.get(), commonName, -2 * kDay, -kDay)
                              : newCert(key.get(), commonName, -kDay, 365 * kDay);
  if (!cert) return std::unexpected(cert.error());
  X509* c = cert->get();
  // The issuer name comes from the CA's subject, and the authority key identifier from the CA
  // certificate passed to addExtension.
  X509_set_issuer_name(c, X509_get_subject_name(caCert.get()));
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")},
                            std::pair{NID_subject_key_identifier, std::string("hash")},
                            std::pair{NID_authority_key_identifier, std::string("keyid:always")},
                            std::pair{NID_subject_alt_name, san}}) {
    if (auto r = addExtension(c, caCert.get(), nid, value); !r) return std::unexpected(r.error());
  }
  if (!X509_sign(c, caKey.get(), EVP_sha256())) return opensslFail("sign server certificate");
  return Certificate{pemOf(c), pemOf(key.get())};
}

common::Result<Certificate> LoadOrMakeCA(const std::filesystem::path& dir) {
  auto certFile = dir / "ca.pem";
  auto keyFile = dir / "ca.key";
  std::error_code ec;
  // Both files must exist, and a filesystem error counts as absent. Otherwise a new pair is made
  // and written.
  if (std::filesystem::exists(certFile, ec) && std::filesystem::exists(keyFile, ec)) {
    auto cert = ReadFile(certFile);
    if (!cert) return std::unexpected(cert.error());
    auto key = ReadFile(keyFile);
    if (!key) return std::unexpected(key.error());
    Certificate ca{*cert, *key};
    // The loaded pair is parsed only to check it. A failure is reported under ca.pem even when the
    // key is the bad part.
    if (auto p = parse(ca); !p) return std::unexpected(common::Error::Wrap(certFile.string(), p.error()));
    return ca;
  }
  auto ca = MakeCA("Vexaro development CA");
  if (!ca) return ca;
  // Key first: a ca.pem on disk always has its key beside it.
  if (auto r = WriteFile(keyFile, ca->keyPem); !r) return std::unexpected(r.error());
  if (auto r = WriteFile(certFile, ca->certPem); !r) return std::unexpected(r.error());
  return ca;
}

}  // namespace vexaro::devcloud
