// Reading the connectivity indicator's settings and its policy.
#include "doctor/collect/ncsi.hpp"

#include "base/text/unicode.hpp"
#include "doctor/collect/sys.hpp"
#include "os/registry/registry.hpp"

namespace doctor::collect {
namespace {

// The older and the current default probe host of the indicator.
constexpr std::string_view kStandardHosts[] = {"www.msftncsi.com", "www.msftconnecttest.com"};

}  // namespace

base::Status collectNCSI(Snapshot& s) {
  // Filled from its defaults and stored at the end, so a key that does not open leaves its fields
  // at those defaults and nothing of an earlier collection survives.
  NCSIConfig c;
  if (auto key = registry::Key::Open(registry::Root::kLocalMachine,
                                     "SYSTEM\\CurrentControlSet\\Services\\NlaSvc\\Parameters\\Internet")) {
    if (auto v = regInt(*key, "EnableActiveProbing")) c.ActiveProbing = static_cast<uint32_t>(*v);
    c.ProbeHost = regString(*key, "ActiveWebProbeHost");
    c.ProbeContent = regString(*key, "ActiveWebProbeContent");
  }
  if (auto policy = registry::Key::Open(registry::Root::kLocalMachine,
                                        "SOFTWARE\\Policies\\Microsoft\\Windows\\NetworkConnectivityStatusIndicator")) {
    if (auto v = regInt(*policy, "NoActiveProbe")) c.PolicyNoProbe = static_cast<uint32_t>(*v);
  }
  // Only this copy is lower-cased for the comparison; ProbeHost keeps the registry's spelling.
  std::string host = text::ToLower(c.ProbeHost);
  c.DefaultedProbe =
      host.empty() || std::find(std::begin(kStandardHosts), std::end(kStandardHosts), host) != std::end(kStandardHosts);
  s.NCSI = std::move(c);
  return base::Ok();
}

}  // namespace doctor::collect
