// Throw-away certificates made with OpenSSL: a CA and the leaves it signs.
#include "net/tls/testpki.hpp"

#include <openssl/ec.h>

#include <atomic>

#include "net/tls/openssl.hpp"
#include "net/tls/tls.hpp"

namespace tls {
namespace {

using namespace std::chrono_literals;

// Makes P-256 keys and signs short-lived X.509 certificates with them, returned as PEM texts.
// newCert fills the fields that a CA and a leaf have in common and leaves issuer, extensions and
// signature to its caller. MakeTestCa names the certificate itself as issuer; IssueTestLeaf reads
// issuer and signing key back from the PEM texts of a CA. The signature covers the other fields,
// so both sign last and only then write PEM.
ossl::KeyPtr newKey() { return ossl::KeyPtr(EVP_EC_gen("P-256")); }

void setTime(ASN1_TIME* field, base::WallTime t) { ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t)); }

// `value` is in OpenSSL's configuration syntax, e.g. "critical,CA:TRUE". The context supplies the
// certificates that "hash" and "keyid:always" are worked out from, so the public key must already
// be set. X509_add_ext stores a copy, hence the free.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str())) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

base::Result<ossl::X509Ptr> newCert(EVP_PKEY* key, const std::string& commonName, base::WallTime from,
                                    base::WallTime to) {
  ossl::X509Ptr cert(X509_new());
  // Shared by the whole process and atomic, so certificates made on several threads still get
  // different serials: 1, 2, 3.
  static std::atomic<long> serial{1};
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  setTime(X509_getm_notBefore(cert.get()), from);
  setTime(X509_getm_notAfter(cert.get()), to);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

base::Result<KeyPair> MakeTestCa(const std::string& commonName) {
  InitOpenSSL();
  auto key = newKey();
  if (!key) return base::Fail(ossl::Failure("EVP_EC_gen"));
  auto now = std::chrono::system_clock::now();
  // The early start keeps the CA valid when a chain is checked at a past moment, such as 36 hours
  // ago.
  auto cert = newCert(key.get(), commonName, now - 24h * 30, now + 24h * 3650);
  if (!cert) return base::Fail(cert.error());
  X509_set_issuer_name(cert->get(), X509_get_subject_name(cert->get()));
  addExtension(cert->get(), cert->get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert->get(), cert->get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert->get(), cert->get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert->get(), key.get(), EVP_sha256()) == 0) return base::Fail(ossl::Failure("X509_sign"));
  return KeyPair{ossl::ToPem(cert->get()), ossl::ToPem(key.get())};
}

base::Result<KeyPair> IssueTestLeaf(const KeyPair& ca, const LeafSpec& spec) {
  InitOpenSSL();
  auto caCerts = ossl::CertsFromPem(ca.certificatePem);
  if (!caCerts) return base::Fail(caCerts.error());
  auto caKey = ossl::KeyFromPem(ca.keyPem);
  if (!caKey) return base::Fail(caKey.error());
  // CertsFromPem fails rather than return an empty list, so the first element exists.
  X509* issuer = (*caCerts)[0].get();
  auto key = newKey();
  if (!key) return base::Fail(ossl::Failure("EVP_EC_gen"));
  auto cert = newCert(key.get(), spec.names.empty() ? "leaf" : spec.names[0], spec.notBefore, spec.notAfter);
  if (!cert) return base::Fail(cert.error());
  X509_set_issuer_name(cert->get(), X509_get_subject_name(issuer));
  std::string san;
  for (const auto& name : spec.names) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
    ERR_clear_error();
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + name;
    if (ip) ASN1_OCTET_STRING_free(ip);
  }
  if (!san.empty()) addExtension(cert->get(), issuer, NID_subject_alt_name, san);
  addExtension(cert->get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert->get(), issuer, NID_ext_key_usage, "serverAuth");
  // Copies the issuer's subject key identifier, which MakeTestCa adds; "always" makes a missing
  // one an error.
  addExtension(cert->get(), issuer, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert->get(), caKey->get(), EVP_sha256()) == 0) return base::Fail(ossl::Failure("X509_sign"));
  return KeyPair{ossl::ToPem(cert->get()), ossl::ToPem(key.get())};
}

}  // namespace tls
