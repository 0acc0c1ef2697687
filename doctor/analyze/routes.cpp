// The route analyser and the route selections its repair shares: the default route, routes that other VPNs left
// behind, and persistent routes whose gateway is gone.
#include <fmt/format.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/adapters.hpp"
#include "doctor/collect/vpnsig.hpp"
#include "net/address.hpp"

namespace doctor::analyze {
namespace {

using collect::Adapter;
using collect::PersistentRoute;
using collect::Route;

// The first presence that refers to the adapter, when there is one.
const vpnPresence* presenceOf(const Facts& f, const Adapter& a) {
  // Matched by address, not by name or index, so the adapter passed in must be the very object the
  // presence points to; a copy would find nothing.
  for (const vpnPresence& p : f.vpns)
    if (p.Adapter == &a) return &p;
  return nullptr;
}

std::string persistentLine(const PersistentRoute& r) { return fmt::format("{} через {}", r.Dest, r.Gateway); }

}  // namespace

// The cases run in order: adapter gone, not a VPN adapter, down, then up with nothing behind it.
// An issue keeps a pointer to the adapter that f.byIndex names, so that adapter must outlive the
// returned list.
std::vector<routeIssue> staleRoutes(const Snapshot& s, const Facts& f) {
  std::vector<routeIssue> out;
  // Without the adapter list every route, the router's own included, would seem to lead into a removed adapter.
  if (s.failed("adapters")) return out;
  for (const Route& r : s.Routes) {
    if (!collect::isDefaultish(r.Dest)) continue;
    auto it = f.byIndex.find(r.IfIndex);
    if (it == f.byIndex.end()) {
      // Adapter stays null here, and staleRows must test it before it reads a name.
      out.push_back({.Route = r, .Label = "удалённый адаптер", .Reason = "адаптера больше нет"});
      continue;
    }
    const Adapter& a = *it->second;
    if (collect::adapterKind(a) != "vpn") continue;
    std::string label = collect::adapterLabel(a);
    // A presence whose program runs blanks the label, and the next check then skips the route.
    // Without a presence the adapter's own label stands.
    if (const vpnPresence* p = presenceOf(f, a)) label = p->Running ? "" : p->Label;
    if (label.empty()) continue;
    if (!a.Up) {
      out.push_back({.Route = r, .Adapter = &a, .Label = label, .Reason = "адаптер выключен"});
      continue;
    }
    // A running program or a working path each prove that the route is in use. What remains is up
    // and leads nowhere, so this is the one case marked Active, which staleRows turns into a
    // critical finding.
    if (anyVPNRunning(f, a) || vpnPathWorks(s)) continue;
    out.push_back({.Route = r, .Adapter = &a, .Label = label, .Reason = "программа VPN не запущена", .Active = true});
  }
  return out;
}

// Judged by the gateway, where staleRoutes goes by the interface index.
std::vector<PersistentRoute> stalePersistent(const Snapshot& s, const Facts& f) {
  std::vector<PersistentRoute> out;
  if (s.failed("adapters")) return out;
  for (const PersistentRoute& r : s.PersistentRoutes) {
    if (!collect::isDefaultish(r.Dest)) continue;
    auto gw = net::IpAddress::Parse(r.Gateway);
    if (!gw || gw->IsUnspecified() || isCurrentGateway(s, *gw)) continue;
    const Adapter* holder = upAdapterFor(s, *gw);
    bool stale =
        holder == nullptr || (collect::adapterKind(*holder) == "vpn" && !anyVPNRunning(f, *holder) && !vpnPathWorks(s));
    if (stale) out.push_back(r);
  }
  return out;
}

std::vector<PersistentRoute> oddPersistent(const Snapshot& s) {
  std::vector<PersistentRoute> out;
  if (s.failed("adapters")) return out;
  for (const PersistentRoute& r : s.PersistentRoutes) {
    // The reverse of the test in stalePersistent, so one route never lands in both lists.
    if (collect::isDefaultish(r.Dest)) continue;
    auto gw = net::IpAddress::Parse(r.Gateway);
    if (gw && vpnPrivateAddr(s, *gw)) out.push_back(r);
  }
  return out;
}

void analysis::routes() {
  // A failed "routes" section ends the method here, so neither the left-over row nor the
  // persistent row is written.
  if (skipped("route.default", "route", "Маршрут в интернет", "routes")) return;
  bool hasDefault = false;
  std::vector<std::string> lines;
  for (const Route& r : s.Routes) {
    if (!defaultish4(r)) continue;
    auto it = f.byIndex.find(r.IfIndex);
    std::string name = it != f.byIndex.end() ? it->second->Name : fmt::format("адаптер {}", r.IfIndex);
    auto pre = prefixOf(r.Dest);
    if (it != f.byIndex.end() && collect::isUplink(*it->second) && it->second->Up && pre && pre->second == 0) {
      hasDefault = true;
    }
    lines.push_back(fmt::format("{} → {} (метрика {})", r.Dest, name, r.Metric));
  }
  // With no physical adapter up a missing route is expected, so the row passes and the finding
  // below stays away.
  check("route.default", "route", "Маршрут в интернет", hasDefault || f.physUp.empty(), joinOr(lines, "нет"));
  if (!hasDefault && !f.physUp.empty()) {
    add("route.nodefault", "critical", "Нет маршрута в интернет",
        "Сеть подключена, но компьютер не знает, куда слать трафик. Перезагрузите роутер; если адрес вписан вручную — "
        "верните «Получить IP-адрес автоматически».",
        92, "Компьютер не знает дорогу в интернет (нет шлюза) — перезагрузите роутер и переподключитесь к сети.");
  }

  // Without the adapters every route would seem to lead into a removed adapter: judge no left-over.
  if (skipped("route.vpntail", "route", "Хвосты маршрутов VPN", "adapters")) {
    // Called for its row alone, the result being known: the same failed section leaves both rows
    // undecided.
    skipped("route.persistent", "route", "Постоянные маршруты", "adapters");
    return;
  }
  staleRows();
  // Checked after staleRows, so unreadable persistent routes cost their own row and not the one
  // for left-over routes.
  if (skipped("route.persistent", "route", "Постоянные маршруты", "persistentRoutes")) return;
  persistentRows();
}

void analysis::staleRows() {
  std::vector<std::string> lines, labels, prefixes;
  bool active = false;
  for (const routeIssue& i : staleRoutes(s, f)) {
    std::string label = i.Label;
    // A known adapter reads «wg0» (WireGuard); a removed one keeps the bare label.
    if (i.Adapter != nullptr) label = "«" + i.Adapter->Name + "» (" + i.Label + ")";
    lines.push_back(fmt::format("{} → {}: {}", i.Route.Dest, label, i.Reason));
    labels.push_back(label);
    prefixes.push_back(i.Route.Dest);
    // One active route is enough to make the single finding critical, even if the others lead into
    // adapters that are down.
    active = active || i.Active;
  }
  check("route.vpntail", "route", "Хвосты маршрутов VPN", lines.empty(), joinOr(lines, "нет"));
  if (lines.empty()) return;
  if (active) {
    add("route.stale", "critical", "Остались маршруты от VPN — интернет уходит в никуда",
        "Маршруты " + nameList(prefixes) + " ведут в адаптер VPN " + nameList(labels) +
            ", который не работает. Удалите их кнопкой — копия сохранится.",
        95, "Остались маршруты от другого VPN — из-за них нет интернета, удалите их кнопкой.", "route.stale.remove");
  } else {
    add("route.stale", "warn", "Остались маршруты от VPN на выключенный адаптер",
        "Маршруты " + nameList(prefixes) + " сейчас не мешают, но заберут весь трафик, когда адаптер " +
            nameList(labels) + " включится. Удалите их кнопкой.",
        40, "Остались маршруты от старого VPN — лучше их удалить.", "route.stale.remove");
  }
}

void analysis::persistentRows() {
  std::vector<std::string> all, stale, odd;
  for (const PersistentRoute& r : s.PersistentRoutes) all.push_back(persistentLine(r));
  for (const PersistentRoute& r : stalePersistent(s, f)) stale.push_back(persistentLine(r));
  for (const PersistentRoute& r : oddPersistent(s)) odd.push_back(persistentLine(r));
  // The row shows every persistent route, but the stale ones alone decide whether it passes; the
  // odd ones never fail it.
  check("route.persistent", "route", "Постоянные маршруты (route -p)", stale.empty(), joinOr(all, "нет"));
  if (!stale.empty()) {
    add("route.persistent", "warn", "Постоянные маршруты от VPN",
        "Маршруты " + nameList(stale) +
            " записаны насовсем и возвращаются после перезагрузки, а их шлюза в вашей сети нет. Удалите их кнопкой.",
        42, "Остались постоянные маршруты от VPN — удалите их кнопкой.", "route.stale.remove");
  }
  if (!odd.empty()) {
    // No action id is passed, so the user gets advice and no button: such a route may have been
    // entered on purpose.
    add("route.persistent.other", "info", "Постоянные маршруты на сеть, которой сейчас нет",
        "Маршруты " + nameList(odd) +
            " ведут через шлюз, которого сейчас нет. Если вы их не вписывали — удалите командой route delete.",
        7, "");
  }
}

}  // namespace doctor::analyze
