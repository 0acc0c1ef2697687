// The name-resolution policy part of the DNS analysis: the rules that other VPNs left.
#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/nrpt.hpp"
#include "net/address.hpp"

namespace doctor::analyze {
namespace {

using collect::NRPTRule;

// Decides whether a rule is a left-over. A known program is judged by whether it runs; a rule that
// names none and is not from group policy is judged by whether its servers answer.
bool nrptVPNLike(const Snapshot& s, const NRPTRule& r, const std::set<std::string, std::less<>>& running) {
  // One match in the display name, the comment or the key is looked for. A policy rule without a
  // match ends as false on the return below, and so does a corporate program, running or not.
  const collect::vpnSig* sig = collect::sigForText({r.DisplayName, r.Comment, r.Key});
  // A rule that names a known program, or comes from group policy, is a left-over only when that program does not run.
  if (sig != nullptr || r.Policy) return sig != nullptr && !sig->Corporate && !running.contains(sig->Name);
  bool allNames = collect::nrptAllNames(r);
  for (const std::string& server : r.Servers) {
    auto ip = net::IpAddress::Parse(text::TrimSpace(server));
    // An entry that is not an IP address proves nothing, so the next one is tried.
    if (!ip) continue;
    auto answered = dnsAnswered(s, ip->ToString());
    // Needs a measured silence: a server with no DNS result is passed over. A silent public
    // address counts only if the rule catches all names; for a rule on single domains the address
    // must also pass vpnPrivateAddr.
    if (answered && !*answered && (allNames || vpnPrivateAddr(s, *ip))) return true;
  }
  return false;
}

std::string rulesEntry(const NRPTRule& r) {
  std::string names;
  if (collect::nrptAllNames(r)) {
    names = "все имена";
  } else {
    int64_t n = r.Namespaces ? static_cast<int64_t>(r.Namespaces->size()) : 0;
    names = fmt::format("{} {}", n, plural(n, "домен", "домена", "доменов"));
  }
  std::string servers;
  for (const std::string& x : r.Servers) servers += (servers.empty() ? "" : "; ") + x;
  return names + " → " + (servers.empty() ? "без сервера" : servers);
}

}  // namespace

// Returns copies in the snapshot's order, so the result does not depend on the snapshot's
// lifetime.
std::vector<NRPTRule> vpnNRPT(const Snapshot& s) {
  auto running = runningSigs(s);
  std::vector<NRPTRule> out;
  for (const NRPTRule& r : s.NRPT)
    if (nrptVPNLike(s, r, running)) out.push_back(r);
  return out;
}

void analysis::nrptRows() {
  if (skipped("dns.nrpt", "dns", "Правила DNS (NRPT)", "nrpt")) return;
  std::vector<std::string> entries;
  for (const NRPTRule& r : s.NRPT) entries.push_back(rulesEntry(r));
  std::vector<NRPTRule> vpn = vpnNRPT(s);
  // The row lists every rule, but only the left-over ones make it bad.
  check("dns.nrpt", "dns", "Правила DNS (NRPT)", vpn.empty(), joinOr(entries, "нет"));
  if (vpn.empty()) return;
  // The servers named are those of the rule that catches every name, not of whichever VPN rule came first.
  auto all = std::find_if(vpn.begin(), vpn.end(), collect::nrptAllNames);
  // Returns after the critical finding, so the milder one for single domains never joins it under
  // the same id.
  if (all != vpn.end()) {
    std::string servers;
    for (const std::string& x : all->Servers) servers += (servers.empty() ? "" : "; ") + x;
    add("dns.nrpt", "critical", "Все DNS-запросы уходят на сервер старого VPN",
        "Политика DNS Windows (NRPT) отправляет все имена на " + (servers.empty() ? "сервер VPN" : servers) +
            ", а он не отвечает. Удалите правило кнопкой.",
        73, "Осталось правило DNS от VPN, и все запросы уходят на мёртвый сервер — удалите его кнопкой.",
        "nrpt.remove");
    return;
  }
  // At least 1 here, and no rule left catches all names. The count also picks the singular or
  // plural wording.
  int64_t n = static_cast<int64_t>(vpn.size());
  add("dns.nrpt", "warn", n == 1 ? "Осталось правило DNS (NRPT) от VPN" : "Остались правила DNS (NRPT) от VPN",
      fmt::format("{} {} {} часть имён на сервер VPN, которого нет. Удалите {} кнопкой.", n,
                  plural(n, "правило", "правила", "правил"), plural(n, "отправляет", "отправляют", "отправляют"),
                  n == 1 ? "его" : "их"),
      44,
      n == 1 ? "Осталось правило DNS от VPN — удалите его кнопкой."
             : "Остались правила DNS от VPN — удалите их кнопкой.",
      "nrpt.remove");
}

}  // namespace doctor::analyze
