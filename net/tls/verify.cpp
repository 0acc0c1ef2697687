// The certificate check: the leaf's name by OpenSSL, the chain by the system or by given roots.
#include <ctime>
#include <memory>

#include "net/tls/openssl.hpp"
#include "net/tls/tls.hpp"
#include "net/tls/verify_sys.hpp"

namespace tls {
namespace {

// Decides whether a certificate chain is acceptable and sorts rejections into kinds, wrapped in
// kCertificate. VerifyChain parses the DER texts, checks the leaf's name, and only then hands the
// chain to JudgeBySystem, or to JudgeByStore when the caller gave roots. A leaf with both a wrong
// name and bad dates is therefore reported as kWrongName. Failure paths empty OpenSSL's error
// queue, which belongs to the thread, so that old entries do not turn up in a later message.
base::Status checkName(X509* leaf, const std::string& name) {
  int rc = ossl::IsIpLiteral(name)
               ? X509_check_ip_asc(leaf, name.c_str(), 0)
               : X509_check_host(leaf, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  if (rc == 1) return base::Ok();
  ERR_clear_error();
  return base::Fail(base::Error("сертификат выдан не на «" + name + "»", kWrongName).Wrap("сертификат", kCertificate));
}

// The difference from the epoch, which avoids timegm (MinGW lacks it).
base::Result<base::WallTime> asWallTime(const ASN1_TIME* t) {
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> epoch(ASN1_TIME_set(nullptr, 0), ASN1_TIME_free);
  int days = 0;
  int secs = 0;
  if (t == nullptr || !epoch || ASN1_TIME_diff(&days, &secs, epoch.get(), t) != 1) {
    ERR_clear_error();
    return base::Fail(BadCertificate("срок сертификата не читается"));
  }
  // A time one and a half days after the epoch gives days = 1 and secs = 43200, so 129600 seconds.
  // The product is widened to 64 bits because 32 bits would overflow for dates after January 2038.
  return base::WallTime{} + std::chrono::seconds(int64_t{days} * 86400 + secs);
}

}  // namespace

base::Result<Validity> CertValidity(std::string_view der) {
  InitOpenSSL();
  auto cert = ossl::FromDer(der);
  if (!cert) return base::Fail(BadCertificate("сертификат не читается: " + ossl::QueueText()));
  // The time fields belong to `cert`, which must live until both are converted.
  auto from = asWallTime(X509_get0_notBefore(cert.get()));
  if (!from) return base::Fail(from.error());
  auto to = asWallTime(X509_get0_notAfter(cert.get()));
  if (!to) return base::Fail(to.error());
  return Validity{*from, *to};
}

base::Error UnknownIssuer(std::string detail) {
  return base::Error(std::move(detail), kUnknownIssuer).Wrap("сертификат", kCertificate);
}
base::Error BadTime(std::string detail) {
  return base::Error(std::move(detail), kBadTime).Wrap("сертификат", kCertificate);
}
base::Error BadCertificate(std::string detail) {
  return base::Error(std::move(detail), kBadCertificate).Wrap("сертификат", kCertificate);
}

// `chain` must not be empty: element 0 is the leaf. The other certificates only help to build a
// path and are not trusted themselves.
base::Status JudgeByStore(X509_STORE* roots, const std::vector<ossl::X509Ptr>& chain, base::WallTime at) {
  ossl::X509StackPtr untrusted(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) {
    // The stack releases its elements when it is destroyed, and `chain` owns them too. Without the
    // extra reference they would be freed twice.
    X509_up_ref(chain[i].get());
    sk_X509_push(untrusted.get(), chain[i].get());
  }
  ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, chain[0].get(), untrusted.get()) != 1)
    return base::Fail(ossl::Failure("X509_STORE_CTX_init"));
  // Makes a leaf whose extended key usage excludes server authentication fail.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), std::chrono::system_clock::to_time_t(at));
  if (X509_verify_cert(ctx.get()) == 1) return base::Ok();
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  std::string detail = X509_verify_cert_error_string(code);
  // The second group covers paths that do not end at a trusted root, e.g. a leaf of "Test Root"
  // judged against "Stranger Root" alone.
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return base::Fail(BadTime(detail));
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED: return base::Fail(UnknownIssuer(detail));
    default: return base::Fail(BadCertificate(detail));
  }
}

base::Status VerifyChain(const std::vector<std::string>& chainDer, const VerifyOptions& options) {
  InitOpenSSL();
  if (chainDer.empty()) return base::Fail(BadCertificate("нет сертификата"));
  std::vector<ossl::X509Ptr> chain;
  for (const auto& der : chainDer) {
    auto cert = ossl::FromDer(der);
    if (!cert) return base::Fail(BadCertificate("сертификат не читается: " + ossl::QueueText()));
    chain.push_back(std::move(cert));
  }
  if (!options.name.empty()) {
    if (auto s = checkName(chain[0].get(), options.name); !s) return s;
  }
  base::WallTime at = options.at.value_or(std::chrono::system_clock::now());
  if (options.rootsPem.empty()) return JudgeBySystem(chain, at);
  auto roots = ossl::CertsFromPem(options.rootsPem);
  // Unreadable roots are a fault in the options, not in the peer's certificate, so no certificate
  // kind is added here.
  if (!roots) return base::Wrap("корневые сертификаты", roots.error());
  ossl::StorePtr store(X509_STORE_new());
  // The store takes its own reference to a root, so `roots` keeps and releases its own.
  for (auto& root : *roots) X509_STORE_add_cert(store.get(), root.get());
  return JudgeByStore(store.get(), chain, at);
}

}  // namespace tls
