// The DNS repairs: hand-set adapter servers that fail go back to automatic, and NRPT rules that VPNs left are
// removed whole. Both act on what badManualDNS and vpnNRPT give for the fresh snapshot.
#include "doctor/analyze/analysis.hpp"
#include "doctor/repair/actions.hpp"

namespace doctor::repair {

base::Result<std::optional<Plan>> planDNSDHCP(PlanInput& in) {
  std::vector<std::string> guids;
  for (const collect::Adapter* a : analyze::badManualDNS(in.s))
    if (validGUID(a->GUID)) guids.push_back(a->GUID);
  if (guids.empty()) return std::optional<Plan>();
  Plan p;
  for (const std::string& g : guids) {
    p.entry.registry.push_back(saveKey("tcpip", g, {"NameServer"}));
    p.entry.registry.push_back(saveKey("tcpip6", g, {"NameServer"}));
  }
  p.apply = [guids]() -> base::Status {
    // An empty NameServer is what the adapter's "obtain DNS automatically" writes.
    for (const std::string& g : guids) {
      for (std::string_view place : {"tcpip", "tcpip6"}) {
        auto where = regPlace(place, g);
        if (!where) return base::Fail(where.error());
        auto key = registry::Key::Open(where->root, where->path, true);
        if (!key) {
          if (place == "tcpip6" && key.error().Is(base::errc::kNotFound)) continue;
          return base::Wrap("адаптер " + g, key.error());
        }
        if (!key->GetString("NameServer")) continue;
        if (auto st = key->SetString("NameServer", ""); !st) return base::Wrap("адаптер " + g, st.error());
      }
    }
    return base::Ok();
  };
  p.done = guids.size() == 1 ? "DNS адаптера снова автоматический."
                             : "DNS снова автоматический у " + std::to_string(guids.size()) + " адаптеров.";
  return std::optional<Plan>(std::move(p));
}

base::Result<std::optional<Plan>> planNRPTRemove(PlanInput& in) {
  std::vector<collect::NRPTRule> rules = analyze::vpnNRPT(in.s);
  // Only rules whose key the undo can name again; Windows names the rules it makes by a GUID.
  std::erase_if(rules, [](const collect::NRPTRule& r) { return !validGUID(r.Key); });
  if (rules.empty()) return std::optional<Plan>();
  Plan p;
  for (const collect::NRPTRule& r : rules) {
    auto saved = saveWholeKey(r.Policy ? "nrpt-policy" : "nrpt", r.Key);
    if (!saved) return base::Wrap("правило " + r.Key, saved.error());
    p.entry.registry.push_back(std::move(*saved));
  }
  p.apply = [rules]() -> base::Status {
    for (const collect::NRPTRule& r : rules) {
      auto where = regPlace(r.Policy ? "nrpt-policy" : "nrpt", r.Key);
      if (!where) return base::Fail(where.error());
      if (auto st = registry::DeleteTree(where->root, where->path); !st && !st.error().Is(base::errc::kNotFound))
        return base::Wrap("правило " + r.Key, st.error());
    }
    return base::Ok();
  };
  p.done = rules.size() == 1 ? "Правило DNS удалено." : "Удалено правил DNS: " + std::to_string(rules.size()) + ".";
  return std::optional<Plan>(std::move(p));
}

}  // namespace doctor::repair
