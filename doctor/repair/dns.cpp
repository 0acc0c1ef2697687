// The DNS repairs: hand-set adapter servers that fail go (back to automatic DNS where DHCP gives servers, else only
// the failing ones), and NRPT rules that VPNs left are removed whole. Both act on what badManualDNS and vpnNRPT give
// for the fresh snapshot.
#include <algorithm>

#include "base/text/strings.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/sys.hpp"
#include "doctor/repair/actions.hpp"

namespace doctor::repair {

namespace {

using namespace std::chrono_literals;

constexpr auto kNetshLimit = 30s;
constexpr std::string_view kPlaces[] = {"tcpip", "tcpip6"};

// One adapter as the repair changes it.
struct DNSTarget {
  std::string guid;
  uint32_t index = 0;
  bool dhcp = false;
  analyze::dnsRepair fix;
};

// The NameServer value of the adapter's key for one family: the servers as written (none: automatic), or nothing
// when the key or the value is missing.
std::optional<std::vector<std::string>> nameServers(std::string_view place, const std::string& guid) {
  auto where = regPlace(place, guid);
  if (!where) return std::nullopt;
  auto key = registry::Key::Open(where->root, where->path);
  if (!key) return std::nullopt;
  auto value = key->GetString("NameServer");
  if (!value) return std::nullopt;
  return collect::splitServers(*value);
}

// Writes the adapter's new servers: none (automatic), or the hand-set ones without those that fail.
base::Status writeServers(const DNSTarget& t) {
  for (std::string_view place : kPlaces) {
    auto where = regPlace(place, t.guid);
    if (!where) return base::Fail(where.error());
    auto key = registry::Key::Open(where->root, where->path, true);
    if (!key) {
      if (place == "tcpip6" && key.error().Is(base::errc::kNotFound)) continue;
      return base::Wrap("адаптер " + t.guid, key.error());
    }
    if (!key->GetString("NameServer")) continue;
    std::string value;  // an empty NameServer is what "obtain DNS automatically" writes
    if (!t.fix.automatic) {
      for (const std::string& server : collect::splitServers(collect::regString(*key, "NameServer"))) {
        if (std::find(t.fix.failed.begin(), t.fix.failed.end(), server) == t.fix.failed.end())
          value += (value.empty() ? "" : ",") + server;
      }
    }
    if (auto st = key->SetString("NameServer", value); !st) return base::Wrap("адаптер " + t.guid, st.error());
  }
  return base::Ok();
}

const collect::Adapter* byGUID(const collect::Snapshot& s, const std::string& guid) {
  for (const collect::Adapter& a : s.Adapters)
    if (text::EqualAsciiFold(a.GUID, guid)) return &a;
  return nullptr;
}

// Tells the system of the adapter's servers as its registry now holds them. An empty IPv4 list is automatic DNS where
// the address comes from DHCP; on an adapter with a static address it is no IPv4 server, which DHCP cannot fill.
base::Status applyDNS(const base::Context& ctx, const Env& env, const std::string& guid, uint32_t index, bool dhcp) {
  // A NameServer written in the registry is read when the adapter is set up again; netsh sets the same servers
  // through the system, which uses them at once.
  std::string name = "name=" + std::to_string(index);
  for (std::string_view place : kPlaces) {
    auto servers = nameServers(place, guid);
    if (!servers) continue;
    std::string family = place == "tcpip" ? "ipv4" : "ipv6";
    std::vector<std::vector<std::string>> calls;
    if (servers->empty() && (dhcp || place == "tcpip6")) {
      calls.push_back({"interface", family, "set", "dnsservers", name, "source=dhcp"});
    } else if (servers->empty()) {
      calls.push_back({"interface", family, "set", "dnsservers", name, "source=static", "address=none", "validate=no"});
    } else {
      calls.push_back({"interface", family, "set", "dnsservers", name, "source=static", "address=" + servers->front(),
                       "register=primary", "validate=no"});
      for (size_t i = 1; i < servers->size(); ++i) {
        calls.push_back({"interface", family, "add", "dnsservers", name, "address=" + (*servers)[i],
                         "index=" + std::to_string(i + 1), "validate=no"});
      }
    }
    for (const auto& args : calls) {
      auto r = env.run(ctx, kNetshLimit, collect::sysExe("netsh.exe"), args);
      if (!r.status) return base::Wrap("DNS адаптера", r.status.error());
    }
  }
  return base::Ok();
}

// What the system uses now, read and asked afresh: none of the failing servers may be left, and a connected adapter
// must have a server that answers, or the repair would have left it with no DNS at all.
base::Status checkDNS(const base::Context& ctx, const Env& env, const std::vector<DNSTarget>& targets) {
  collect::Snapshot fresh;
  env.collect(ctx, fresh, {"adapters", "routes", "probes"});
  if (auto err = fresh.failed("adapters")) return base::Fail("не удалось проверить DNS адаптера: " + *err);
  for (const DNSTarget& t : targets) {
    const collect::Adapter* a = byGUID(fresh, t.guid);
    if (a == nullptr) continue;  // the adapter is gone, and its servers with it
    for (const std::string& server : t.fix.failed) {
      if (std::find(a->DNS.begin(), a->DNS.end(), server) != a->DNS.end())
        return base::Fail("Windows по-прежнему спрашивает DNS " + server);
    }
    if (!a->Up) continue;
    bool answers = std::any_of(a->DNS.begin(), a->DNS.end(), [&](const std::string& server) {
      return analyze::dnsAnswered(fresh, server).value_or(false);
    });
    if (!answers) return base::Fail("у адаптера «" + a->Name + "» не осталось DNS, который отвечает");
  }
  return base::Ok();
}

}  // namespace

base::Status undoDNS(const base::Context& ctx, const Env& env, const Entry& e) {
  collect::Snapshot now;
  env.collect(ctx, now, {"adapters"});
  for (const SavedKey& k : e.registry) {
    if (k.place != "tcpip") continue;
    const collect::Adapter* a = byGUID(now, k.owner);
    if (a == nullptr) continue;
    if (auto st = applyDNS(ctx, env, k.owner, a->Index, a->DHCP); !st) return st;
  }
  return base::Ok();
}

base::Result<std::optional<Plan>> planDNSDHCP(PlanInput& in) {
  std::vector<DNSTarget> targets;
  for (const collect::Adapter* a : analyze::badManualDNS(in.s)) {
    analyze::dnsRepair fix = analyze::dnsRepairFor(in.s, *a);
    if (validGUID(a->GUID) && fix.possible()) targets.push_back({a->GUID, a->Index, a->DHCP, std::move(fix)});
  }
  if (targets.empty()) return std::optional<Plan>();
  Plan p;
  for (const DNSTarget& t : targets)
    for (std::string_view place : kPlaces) p.entry.registry.push_back(saveKey(place, t.guid, {"NameServer"}));
  p.apply = [targets, &in]() -> base::Status {
    for (const DNSTarget& t : targets) {
      if (auto st = writeServers(t); !st) return st;
      if (auto st = applyDNS(in.ctx, in.env, t.guid, t.index, t.dhcp); !st) return st;
    }
    return checkDNS(in.ctx, in.env, targets);
  };
  bool automatic = std::all_of(targets.begin(), targets.end(), [](const DNSTarget& t) { return t.fix.automatic; });
  if (targets.size() > 1) {
    p.done = automatic ? "DNS снова автоматический у " + std::to_string(targets.size()) + " адаптеров."
                       : "DNS исправлен у " + std::to_string(targets.size()) + " адаптеров.";
  } else if (automatic) {
    p.done = "DNS адаптера снова автоматический.";
  } else {
    p.done = "Из адаптера убран неработающий DNS: " + analyze::nameList(targets.front().fix.failed) + ".";
  }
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
