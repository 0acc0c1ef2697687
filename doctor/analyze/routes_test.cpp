// The route findings and the selections the stale-route repair shares, over small built snapshots.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/lookup.hpp"

namespace doctor::analyze {
namespace {

using collect::Adapter;
using lookup::findingOf;
using lookup::rowOf;

Adapter ethernet() {
  return {.Index = 3,
          .Name = "Ethernet",
          .Description = "Intel(R) Ethernet",
          .IfType = 6,
          .Up = true,
          .Hardware = true,
          .DHCP = true,
          .IPv4 = {"192.168.1.10/24"},
          .Gateways = {"192.168.1.1"}};
}

Adapter wireguard(bool up) {
  return {
      .Index = 9, .Name = "wg0", .Description = "WireGuard Tunnel", .IfType = 53, .Up = up, .IPv4 = {"10.8.0.2/24"}};
}

// A machine with its router's default route and whatever a test adds.
void machine(Snapshot& s) {
  // Adapters and Routes are assigned, not appended to, so a test must add its own entries after
  // this call.
  s.OS = "windows";
  s.ensureErrors();
  s.Adapters = {ethernet()};
  s.Routes = {{.Dest = "0.0.0.0/0", .NextHop = "192.168.1.1", .IfIndex = 3, .Metric = 25}};
}

TEST(RouteFindings, LeftOverVPNRoutesByTheStateOfTheirAdapter) {
  struct Row {
    std::string_view name;
    // Empty means that no adapter has index 9, although the routes still name it.
    std::optional<Adapter> vpn;
    bool running;
    std::string reason;  // empty: no issue
    std::string severity;
  };
  // The four rows walk through the cases of staleRoutes. The second shows that a running program
  // does not excuse an adapter that is down; the third is the one that sets Active and so becomes
  // critical.
  const Row rows[] = {
      {"removed adapter", std::nullopt, false, "адаптера больше нет", "warn"},
      {"switched off, even while its program runs", wireguard(false), true, "адаптер выключен", "warn"},
      {"up, program gone", wireguard(true), false, "программа VPN не запущена", "critical"},
      {"up, program runs", wireguard(true), true, "", ""},
  };
  for (const Row& r : rows) {
    Snapshot s;
    machine(s);
    if (r.vpn) s.Adapters.push_back(*r.vpn);
    // Both halves of the IPv4 space go into the adapter, so each faulty case must yield exactly
    // two issues.
    s.Routes.push_back({.Dest = "0.0.0.0/1", .IfIndex = 9});
    s.Routes.push_back({.Dest = "128.0.0.0/1", .IfIndex = 9});
    // The signature is filled in by hand, and it is what links the process to the WireGuard
    // adapter.
    if (r.running) s.Processes.push_back({.PID = 7, .Name = "wireguard.exe", .Sig = "WireGuard"});
    analysis a = analyze(s);
    auto issues = staleRoutes(s, newFacts(s));
    const finding* stale = findingOf(a, "route.stale");
    // In the healthy case the row must still exist and pass: an absent finding alone would not
    // show that the routes were judged.
    if (r.reason.empty()) {
      EXPECT_TRUE(issues.empty()) << r.name;
      EXPECT_EQ(stale, nullptr) << r.name;
      EXPECT_EQ(rowOf(a, "route.vpntail")->ok, true) << r.name;
      continue;
    }
    // ASSERT rather than EXPECT, because the next line indexes the list and a shorter one would be
    // read out of bounds.
    ASSERT_EQ(issues.size(), 2u) << r.name;
    EXPECT_EQ(issues[0].Reason, r.reason) << r.name;
    ASSERT_NE(stale, nullptr) << r.name;
    EXPECT_EQ(stale->f.severity, r.severity) << r.name;
    // Priority goes with severity: 95 for routes that cut the user off now, 40 for those that wait
    // for their adapter.
    EXPECT_EQ(stale->prio, r.severity == "critical" ? 95 : 40) << r.name;
    ASSERT_TRUE(stale->f.fix) << r.name;
    EXPECT_EQ(stale->f.fix->action, "route.stale.remove");
    EXPECT_FALSE(stale->f.fix->risky);
    EXPECT_EQ(rowOf(a, "route.vpntail")->ok, false) << r.name;
  }

  // A single route keeps the joined lists to one entry each, so the exact wording of row and
  // finding can be compared.
  Snapshot s;
  machine(s);
  s.Adapters.push_back(wireguard(true));
  s.Routes.push_back({.Dest = "0.0.0.0/1", .IfIndex = 9});
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "route.vpntail")->detail, "0.0.0.0/1 → «wg0» (WireGuard): программа VPN не запущена");
  EXPECT_EQ(findingOf(a, "route.stale")->f.detail,
            "Маршруты 0.0.0.0/1 ведут в адаптер VPN «wg0» (WireGuard), который не работает. Удалите их кнопкой — "
            "копия сохранится.");
}

// Without the adapter list every route, the router's own included, seems to lead into a removed adapter: nothing is
// judged and nothing offered.
TEST(RouteFindings, NoAdapterListOffersNoRemoval) {
  Snapshot s;
  machine(s);
  // The list is emptied and the section marked as failed, as after a refused read. Without the
  // error mark the router's own route would be reported as leading into a removed adapter.
  s.Adapters.clear();
  s.setErr("adapters", base::Error("список адаптеров: отказано"));
  s.PersistentRoutes = {{.Dest = "0.0.0.0/0", .Gateway = "10.8.0.1"}};
  analysis a = analyze(s);
  EXPECT_TRUE(staleRoutes(s, newFacts(s)).empty());
  EXPECT_TRUE(stalePersistent(s, newFacts(s)).empty());
  EXPECT_FALSE(a.has("route.stale"));
  EXPECT_FALSE(a.has("route.persistent"));
  for (std::string_view id : {"route.vpntail", "route.persistent"}) {
    ASSERT_NE(rowOf(a, id), nullptr) << id;
    // Undecided, not false: a row that could not be checked must not look like a fault.
    EXPECT_EQ(rowOf(a, id)->ok, std::nullopt) << id;
    EXPECT_EQ(rowOf(a, id)->detail, "Не удалось проверить: список адаптеров: отказано") << id;
  }
}

// Unreadable processes or services find no program running, so the routes of a VPN adapter whose path leads nowhere
// are still the left-overs that cut the user off.
TEST(RouteFindings, UnreadableProgramsStillLeaveTheRoutesJudged) {
  for (std::string_view section : {"processes", "services"}) {
    Snapshot t;
    machine(t);
    t.Adapters.push_back(wireguard(true));
    t.Routes.push_back({.Dest = "0.0.0.0/1", .IfIndex = 9});
    // The up wg0 holds this gateway, so the verdict rests on no running program being found and
    // not on a missing holder.
    t.PersistentRoutes = {{.Dest = "0.0.0.0/0", .Gateway = "10.8.0.1"}};
    t.setErr(section, base::Error("нет доступа"));
    EXPECT_EQ(staleRoutes(t, newFacts(t)).size(), 1u) << section;
    EXPECT_EQ(stalePersistent(t, newFacts(t)).size(), 1u) << section;
    analysis a = analyze(t);
    EXPECT_EQ(rowOf(a, "route.vpntail")->ok, false) << section;
    ASSERT_NE(findingOf(a, "route.stale"), nullptr) << section;
    EXPECT_EQ(findingOf(a, "route.stale")->f.severity, "critical") << section;
    EXPECT_EQ(rowOf(a, "route.persistent")->ok, false) << section;
  }
}

TEST(RouteFindings, PersistentRoutes) {
  Snapshot s;
  machine(s);
  // One entry for each outcome: kept, stale and odd. The last two share a gateway, so their
  // destination alone sets them apart.
  s.PersistentRoutes = {
      {.Dest = "0.0.0.0/0", .Gateway = "192.168.1.1"},  // the current router
      {.Dest = "0.0.0.0/0", .Gateway = "10.8.0.1"},     // nobody holds it
      {.Dest = "10.20.0.0/16", .Gateway = "10.8.0.1"},  // not default-like: only odd
  };
  Facts f = newFacts(s);
  auto stale = stalePersistent(s, f);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].Dest, "0.0.0.0/0");
  EXPECT_EQ(stale[0].Gateway, "10.8.0.1");
  ASSERT_EQ(oddPersistent(s).size(), 1u);
  EXPECT_EQ(oddPersistent(s)[0].Dest, "10.20.0.0/16");

  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "route.persistent")->ok, false);
  // The row lists all three routes, while the finding's text below names just the stale one.
  EXPECT_EQ(rowOf(a, "route.persistent")->detail,
            "0.0.0.0/0 через 192.168.1.1; 0.0.0.0/0 через 10.8.0.1; 10.20.0.0/16 через 10.8.0.1");
  const finding* p = findingOf(a, "route.persistent");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->f.detail,
            "Маршруты 0.0.0.0/0 через 10.8.0.1 записаны насовсем и возвращаются после перезагрузки, а их шлюза в "
            "вашей сети нет. Удалите их кнопкой.");
  EXPECT_EQ(p->f.fix->action, "route.stale.remove");
  ASSERT_NE(findingOf(a, "route.persistent.other"), nullptr);
  // The odd route comes with advice and no repair action.
  EXPECT_FALSE(findingOf(a, "route.persistent.other")->f.fix);

  // A gateway behind an up VPN adapter is stale only while nothing of that VPN runs.
  s.Adapters.push_back(wireguard(true));
  // Facts are built anew from the changed snapshot, as f was made before wg0 was added. The
  // gateway now has a holder, yet the route stays stale until the process below appears.
  EXPECT_EQ(stalePersistent(s, newFacts(s)).size(), 1u);
  s.Processes.push_back({.PID = 7, .Name = "wireguard.exe", .Sig = "WireGuard"});
  EXPECT_TRUE(stalePersistent(s, newFacts(s)).empty());

  Snapshot failed;
  machine(failed);
  failed.setErr("persistentRoutes", base::Error("реестр: отказано"));
  analysis b = analyze(failed);
  // The title of a failed section lacks the "(route -p)" of the normal row, which shows that it
  // came from skipped(). The row for left-over routes is there because it is judged first.
  EXPECT_EQ(rowOf(b, "route.persistent")->title, "Постоянные маршруты");
  EXPECT_EQ(rowOf(b, "route.persistent")->ok, std::nullopt);
  EXPECT_NE(rowOf(b, "route.vpntail"), nullptr);
}

}  // namespace
}  // namespace doctor::analyze
