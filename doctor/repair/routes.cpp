// The stale-route repair: the default-like routes that other VPNs left, as staleRoutes gives them, and the
// persistent routes of stalePersistent, with the live copy the system made of each. The live routes are saved as
// they were and added again by an undo; the persistent ones are registry values and come back with the key.
#include <algorithm>

#include "doctor/analyze/analysis.hpp"
#include "doctor/repair/actions.hpp"
#include "net/address.hpp"
#include "os/adapters/adapters.hpp"

namespace doctor::repair {
namespace {

SavedRoute saved(const collect::Route& r) {
  return SavedRoute{.dest = r.Dest,
                    .nextHop = r.NextHop,
                    .ifIndex = r.IfIndex,
                    .luid = r.LUID,
                    .metric = r.Metric,
                    .protocol = r.Protocol};
}

// The system's form of a saved route; checked by validRoute before it gets here.
adapters::Route live(const SavedRoute& r) {
  adapters::Route out;
  size_t slash = r.dest.find('/');
  out.destination = r.dest.substr(0, slash);
  out.prefix = static_cast<uint8_t>(std::stoi(r.dest.substr(slash + 1)));
  out.v6 = out.destination.find(':') != std::string::npos;
  out.nextHop = r.nextHop;
  if (size_t zone = r.nextHop.find('%'); zone != std::string::npos) {
    out.nextHop = r.nextHop.substr(0, zone);
    out.scope = static_cast<uint32_t>(std::strtoul(r.nextHop.c_str() + zone + 1, nullptr, 10));
  }
  out.index = static_cast<uint32_t>(r.ifIndex);
  out.luid = r.luid;
  out.metric = static_cast<uint32_t>(r.metric);
  out.protocol = static_cast<uint32_t>(r.protocol);
  return out;
}

bool sameRoute(const adapters::Route& a, const adapters::Route& b) {
  auto same = [](const std::string& x, const std::string& y) {
    auto px = net::IpAddress::Parse(x), py = net::IpAddress::Parse(y);
    return px && py && *px == *py;
  };
  return a.index == b.index && a.prefix == b.prefix && same(a.destination, b.destination) && same(a.nextHop, b.nextHop);
}

// The system can answer a removal with success and keep the route: the table is read again to be sure.
base::Status checkGone(const std::vector<SavedRoute>& routes) {
  auto table = adapters::Routes();
  if (!table) return base::Wrap("таблица маршрутов", table.error());
  for (const SavedRoute& r : routes) {
    adapters::Route want = live(r);
    if (std::any_of(table->begin(), table->end(), [&](const adapters::Route& t) { return sameRoute(t, want); }))
      return base::Fail("маршрут " + r.dest + " остался: система его не удалила");
  }
  return base::Ok();
}

}  // namespace

base::Result<std::optional<Plan>> planRouteRemove(PlanInput& in) {
  analyze::Facts facts = analyze::newFacts(in.s);
  std::vector<SavedRoute> routes;
  auto keep = [&](const collect::Route& r) {
    if (!validRoute(r.Dest, r.NextHop) || r.IfIndex == 0) return;
    bool seen = std::any_of(routes.begin(), routes.end(), [&](const SavedRoute& x) {
      return x.dest == r.Dest && x.nextHop == r.NextHop && x.ifIndex == r.IfIndex;
    });
    if (!seen) routes.push_back(saved(r));
  };
  for (const analyze::routeIssue& i : analyze::staleRoutes(in.s, facts)) keep(i.Route);
  std::vector<std::string> names;
  for (const collect::PersistentRoute& p : analyze::stalePersistent(in.s, facts)) {
    names.push_back(p.Raw);
    // The live copy of a persistent route sits on the adapter that holds its gateway, when one does.
    for (const collect::Route& r : in.s.Routes) {
      auto hop = net::IpAddress::Parse(r.NextHop, {.allowZone = true});
      auto gw = net::IpAddress::Parse(p.Gateway);
      if (r.Dest == p.Dest && hop && gw && *hop == *gw) keep(r);
    }
  }
  if (routes.empty() && names.empty()) return std::optional<Plan>();

  Plan p;
  p.entry.routes = routes;
  if (!names.empty()) p.entry.registry.push_back(saveKey("persistent", "", names));
  p.apply = [routes, names]() -> base::Status {
    for (const SavedRoute& r : routes)
      if (auto st = adapters::DeleteRoute(live(r)); !st) return base::Wrap("маршрут " + r.dest, st.error());
    if (!names.empty()) {
      auto where = regPlace("persistent", "");
      if (!where) return base::Fail(where.error());
      auto key = registry::Key::Open(where->root, where->path, true);
      if (!key) return base::Wrap("постоянные маршруты", key.error());
      for (const std::string& n : names)
        if (auto st = key->DeleteValue(n); !st && !st.error().Is(base::errc::kNotFound))
          return base::Wrap("постоянный маршрут " + n, st.error());
    }
    return routes.empty() ? base::Ok() : checkGone(routes);
  };
  size_t n = routes.size() + names.size();
  p.done = n == 1 ? "Маршрут удалён." : "Удалено маршрутов: " + std::to_string(n) + ".";
  return std::optional<Plan>(std::move(p));
}

base::Status undoRoutes(const std::vector<SavedRoute>& routes) {
  for (const SavedRoute& r : routes)
    if (auto st = adapters::AddRoute(live(r)); !st) return base::Wrap("маршрут " + r.dest, st.error());
  return base::Ok();
}

}  // namespace doctor::repair
