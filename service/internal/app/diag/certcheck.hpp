// Whether secure connections are intercepted: the certificates that a few well-known sites present are checked
// against the platform's own list of root certificates, read from its folders. An authority outside that list (an
// antivirus, a "safe" browser, a work profile, a traffic viewer) signs the certificates of an intercepting product,
// which its certificate often names. Used by the reduced diagnostics flavour only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "core/ipc/report.hpp"
#include "net/socket.hpp"

namespace app {

// Trusted roots as one PEM text, and how many certificates it holds.
struct RootPool {
  std::string pem;
  int count = 0;
};

inline constexpr int kMinRoots = 40;

// Every certificate of the folders' files (at most 64 KiB each, links followed, repeats counted once).
RootPool LoadRoots(const std::vector<std::string>& folders);

struct CertOptions {
  std::vector<std::string> Hosts;       // empty: the three default sites
  net::DialFunc Dial;                   // empty: a plain TCP dialer, 5 s to connect
  std::optional<RootPool> Roots;        // empty: LoadRoots of the platform's folders
  std::string Port;                     // empty: "443"
  std::function<base::WallTime()> Now;  // empty: the system clock
};

struct CertSiteResult {
  std::string Host;
  std::string Verdict;  // "ok", "intercepted" or "skip"
  std::string Why;      // the reason of a skip
  std::string Product;  // the intercepting product, when its certificate names one
};

struct CertResult {
  std::vector<CertSiteResult> Sites;  // in the order of the hosts
  int RootsN = 0;

  // Fills the check row; the finding when interception was seen.
  std::optional<ipc::Finding> Report(ipc::Check& out) const;
};

CertResult CheckCerts(const base::Context& ctx, CertOptions options);
CertSiteResult checkCertSite(const base::Context& ctx, const net::DialFunc& dial, const RootPool& roots,
                             base::WallTime at, const std::string& host, const std::string& port);
// The product that the certificate nearest to the root (the last one sent) names, or empty.
std::string certProduct(const std::vector<std::string>& chainDer);

}  // namespace app
