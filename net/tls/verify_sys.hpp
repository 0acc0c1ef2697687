// Judging a certificate chain: by the system's trust (one file for each target) or by OpenSSL with given roots.
// Internal.
#pragma once

#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/tls/openssl.hpp"

namespace tls {

// The chain (leaf first) judged against the system's trusted roots at `at`.
base::Status JudgeBySystem(const std::vector<ossl::X509Ptr>& chain, base::WallTime at);
// The chain judged by OpenSSL against `roots` at `at`.
base::Status JudgeByStore(X509_STORE* roots, const std::vector<ossl::X509Ptr>& chain, base::WallTime at);

// The classified errors that both judges give.
base::Error UnknownIssuer(std::string detail);
base::Error BadTime(std::string detail);
base::Error BadCertificate(std::string detail);

}  // namespace tls
