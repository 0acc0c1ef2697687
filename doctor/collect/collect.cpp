// The order of a collection: what runs first, what runs in parallel, and which title ends which group.
#include "doctor/collect/collect.hpp"

#include <algorithm>

#include "base/task.hpp"
#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "doctor/collect/adapters.hpp"
#include "doctor/collect/hosts.hpp"
#include "doctor/collect/listeners.hpp"
#include "doctor/collect/ncsi.hpp"
#include "doctor/collect/nrpt.hpp"
#include "doctor/collect/persistent.hpp"
#include "doctor/collect/programs.hpp"
#include "doctor/collect/proxy.hpp"
#include "doctor/collect/ps.hpp"
#include "doctor/collect/sys.hpp"
#include "doctor/collect/timesvc.hpp"
#include "doctor/collect/wfp.hpp"
#include "doctor/collect/wifi.hpp"
#include "doctor/collect/winsock.hpp"
#include "net/address.hpp"
#include "os/proc/cmdline.hpp"

namespace doctor::collect {
namespace {

// One named section: its failure is recorded under the name.
struct Section {
  std::string_view name;
  std::function<base::Status(const base::Context&, Snapshot&)> collector;
};

struct Group {
  std::string_view title;
  std::vector<Section> sections;
};

// The groups of the system half, in the order they start; each reports its title once all its sections have ended.
const std::vector<Group>& groups() {
  static const std::vector<Group>* table = new std::vector<Group>{
      {kStepProxyDns,
       {{"proxy", [](const base::Context&, Snapshot& s) { return collectUserProxies(s); }},
        {"winhttp", [](const base::Context&, Snapshot& s) { return collectWinHTTP(s), base::Ok(); }},
        {"envProxy", [](const base::Context&, Snapshot& s) { return collectEnvProxies(s), base::Ok(); }},
        {"listeners", [](const base::Context&, Snapshot& s) { return collectListeners(s); }},
        {"nrpt", [](const base::Context&, Snapshot& s) { return collectNRPT(s); }},
        {"hosts", [](const base::Context&, Snapshot& s) { return collectHosts(s); }},
        {"persistentRoutes", [](const base::Context&, Snapshot& s) { return collectPersistentRoutes(s); }},
        {"netProfiles", [](const base::Context& ctx, Snapshot& s) { return psNetGroup(ctx, s), base::Ok(); }}}},
      {kStepFilters,
       {{"wfp", [](const base::Context&, Snapshot& s) { return collectWFP(s); }},
        {"winsock", [](const base::Context&, Snapshot& s) { return collectWinsock(s); }},
        {"firewall", [](const base::Context& ctx, Snapshot& s) { return psFirewall(ctx, s), base::Ok(); }},
        {"security", [](const base::Context& ctx, Snapshot& s) { return psSecurity(ctx, s), base::Ok(); }}}},
      {kStepSystem,
       {{"processes", [](const base::Context&, Snapshot& s) { return collectProcesses(s); }},
        {"services", [](const base::Context&, Snapshot& s) { return collectServices(s); }},
        {"time", [](const base::Context& ctx, Snapshot& s) { return collectTime(ctx, s); }},
        {"ncsi", [](const base::Context&, Snapshot& s) { return collectNCSI(s); }},
        {"wifi", [](const base::Context& ctx, Snapshot& s) { return collectWiFi(ctx, s); }},
        {"devices", [](const base::Context& ctx, Snapshot& s) { return psDevices(ctx, s), base::Ok(); }}}},
  };
  return *table;
}

// Read wide: an account, computer or domain named in Cyrillic would come in the ANSI code page from the C runtime, and
// its mask would then never match the name in the report's UTF-8.
std::string env(const char* name) { return proc::Getenv(name); }

void runSection(const base::Context& ctx, Snapshot& s, const Section& section) {
  sectionSafe(s, section.name, [&] { s.setErr(section.name, section.collector(ctx, s)); });
}

// Trimmed, lower-case, one trailing dot removed; empty for an address.
std::string domainOf(std::string_view name) {
  std::string d = text::ToLower(text::TrimSpace(name));
  if (!d.empty() && d.back() == '.') d.pop_back();
  if (net::IpAddress::Parse(d)) return {};
  std::string_view bare = d;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    if (net::IpAddress::Parse(bare.substr(1, bare.size() - 2))) return {};
  }
  return d;
}

}  // namespace

void collectBase(const base::Context&, Snapshot& s) {
  s.OSVersion = osVersion();
  s.Admin = IsAdmin();
  if (auto host = hostName()) s.addPrivate("host", {*host});
  s.addPrivate("host", {env("COMPUTERNAME"), env("USERDOMAIN")});
  s.addPrivate("user", {env("USERNAME")});
  sectionSafe(s, "adapters", [&] { s.setErr("adapters", collectAdapters(s)); });
  sectionSafe(s, "routes", [&] { s.setErr("routes", collectRoutes(s)); });
}

void collectRest(const base::Context& ctx, Snapshot& s, const std::function<void(std::string_view)>& step) {
  base::TaskGroup all;
  for (const Group& g : groups()) {
    all.Go(std::string(g.title), [&ctx, &s, &step, &g] {
      base::TaskGroup sections;
      for (const Section& section : g.sections) {
        sections.Go(std::string(section.name), [&ctx, &s, &section] { runSection(ctx, s, section); });
      }
      sections.Wait();
      if (step) step(g.title);
    });
  }
  all.Wait();
  markMissingServices(s);
}

void collectSections(const base::Context& ctx, Snapshot& s, const std::vector<std::string_view>& names) {
  s.ensureErrors();
  if (s.TakenAt == std::chrono::system_clock::time_point{}) s.TakenAt = std::chrono::system_clock::now();
  s.OS = "windows";
  s.Admin = IsAdmin();
  auto wanted = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  if (wanted("adapters")) sectionSafe(s, "adapters", [&] { s.setErr("adapters", collectAdapters(s)); });
  if (wanted("routes")) sectionSafe(s, "routes", [&] { s.setErr("routes", collectRoutes(s)); });
  base::TaskGroup all;
  for (const Group& g : groups())
    for (const Section& section : g.sections)
      if (wanted(section.name))
        all.Go(std::string(section.name), [&ctx, &s, &section] { runSection(ctx, s, section); });
  all.Wait();
  markMissingServices(s);
}

void markMissingServices(Snapshot& s) {
  if (!s.WFP) return;
  for (WFPProvider& p : s.WFP->Providers)
    if (!p.ServiceName.empty()) p.ServiceMissing = !serviceExists(p.ServiceName);
}

std::unique_ptr<Snapshot> collect(const base::Context& ctx, Progress& progress, Options options,
                                  const NetworkHalf& network) {
  // A host's own server check carries no IPv6 literal: its core runs in a process that may have no IPv6 route.
  if (options.ServerCheck) options.Endpoints = dropIPv6Endpoints(options.Endpoints);
  auto s = std::make_unique<Snapshot>();
  s->OS = "windows";
  s->TakenAt = std::chrono::system_clock::now();
  s->OwnClient = options.OwnClient;
  s->GamesOnly = options.GamesOnly;
  s->Deep = options.Deep;
  s->OwnDomains = ownDomainsFor(options);

  sectionSafe(*s, "adapters", [&] { collectBase(ctx, *s); });
  progress.step(kStepAdapters);

  base::TaskGroup halves;
  halves.Go("system sections", [&] { collectRest(ctx, *s, [&](std::string_view title) { progress.step(title); }); });
  if (network.probes) {
    halves.Go("network probes", [&] { network.probes(ctx, *s, progress, options); });
  }
  halves.Wait();
  if (network.afterBoth) network.afterBoth(ctx, *s);
  return s;
}

std::string registrable(std::string_view name) {
  std::string d = domainOf(name);
  if (d.empty()) return d;
  size_t last = d.rfind('.');
  if (last == std::string::npos || last == 0) return d;
  size_t second = d.rfind('.', last - 1);
  return second == std::string::npos ? d : d.substr(second + 1);
}

std::vector<std::string> ownDomainsFor(const Options& options) {
  std::vector<std::string> out;
  auto add = [&](std::string_view name) {
    std::string d = domainOf(name);
    if (d.empty() || std::find(out.begin(), out.end(), d) != out.end()) return;
    out.push_back(std::move(d));
  };
  for (const std::string& d : options.OwnDomains) add(d);
  for (const std::string& d : product::Get().ownDomains) add(d);
  // Only the server's own host names our domain. Its server name adds nothing: a REALITY or fronting profile
  // borrows another's site (www.microsoft.com, ya.ru), and taking that as ours would turn the telemetry and
  // ad-blocking lines of the hosts file into lines of our own servers.
  for (const Endpoint& e : options.Endpoints) add(registrable(e.Host));
  return out;
}

}  // namespace doctor::collect
