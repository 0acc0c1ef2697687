// On Windows the system's chain engine judges the chain, at the chosen time, for server authentication. The chain's
// error status must be 0: the SSL policy check alone lets a certificate of an unknown issuer through under Wine.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <memory>

#include "base/syserr.hpp"
#include "net/tls/verify_sys.hpp"

namespace tls {
namespace {

// Hands a chain parsed by OpenSSL over to Windows as DER, lets CryptoAPI build and judge a path at
// the given time, and turns the resulting status bits into the same error kinds that the OpenSSL
// judge gives. The leaf is the starting point, while the other certificates go into a temporary
// store in memory that the system may draw on. The deleters tie the Windows handles to unique_ptr,
// so early returns release them too.
struct CertFree {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
struct StoreClose {
  void operator()(void* s) const { CertCloseStore(s, 0); }
};
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* c) const { CertFreeCertificateChain(c); }
};

FILETIME fileTime(base::WallTime at) {
  // FILETIME counts 100 ns steps from 1601-01-01.
  auto since1970 =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(at.time_since_epoch());
  // The constant is the number of steps from 1601 to 1970. One second after the 1970 epoch is
  // 10000000 steps, giving 116444736010000000.
  uint64_t ticks = static_cast<uint64_t>(since1970.count() + 116444736000000000LL);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

base::Status JudgeBySystem(const std::vector<ossl::X509Ptr>& chain, base::WallTime at) {
  std::string leafDer = ossl::ToDer(chain[0].get());
  std::unique_ptr<const CERT_CONTEXT, CertFree> leaf(
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                   reinterpret_cast<const BYTE*>(leafDer.data()), static_cast<DWORD>(leafDer.size())));
  if (!leaf) return base::Fail(BadCertificate(base::LastSystemError("CertCreateCertificateContext").Message()));
  // Certificates in this store are candidates for the path; being here does not make them trusted
  // roots.
  std::unique_ptr<void, StoreClose> extra(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!extra) return base::Fail(base::LastSystemError("CertOpenStore"));
  for (size_t i = 1; i < chain.size(); ++i) {
    std::string der = ossl::ToDer(chain[i].get());
    CertAddEncodedCertificateToStore(extra.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                     reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                                     CERT_STORE_ADD_ALWAYS, nullptr);
  }
  // A writable array, because the usage list takes LPSTR and a string literal is const. `para`
  // points to `usages`, so both arrays must last until the chain is built.
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  FILETIME when = fileTime(at);
  PCCERT_CHAIN_CONTEXT raw = nullptr;
  // Success here means only that a chain was built and examined; whether it is acceptable is in
  // its trust status.
  if (!CertGetCertificateChain(nullptr, leaf.get(), &when, extra.get(), &para, 0, nullptr, &raw))
    return base::Fail(BadCertificate(base::LastSystemError("CertGetCertificateChain").Message()));
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> built(raw);
  DWORD status = built->TrustStatus.dwErrorStatus;
  if (status == CERT_TRUST_NO_ERROR) return base::Ok();
  char detail[64];
  std::snprintf(detail, sizeof detail, "состояние цепочки 0x%08lx", static_cast<unsigned long>(status));
  // The status is a set of bits and several may be set, so the order of these tests decides the
  // kind. An expired certificate under an untrusted root gives 0x00000021 and is reported as an
  // unknown issuer, not as bad time.
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) return base::Fail(UnknownIssuer(detail));
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return base::Fail(BadTime(detail));
  // Takes the remaining bits, such as a bad signature or a usage that does not fit.
  return base::Fail(BadCertificate(detail));
}

}  // namespace tls
