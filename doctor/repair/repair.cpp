// The repair runner: for each action, a fresh look at the machine, the plan, the journal entry, the change, and a
// truthful result; and the undo of one journal entry.
#include "doctor/repair/repair.hpp"

#include <algorithm>

#include "base/text/encoding.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/collect.hpp"
#include "doctor/collect/hosts.hpp"
#include "doctor/collect/tables.hpp"
#include "doctor/probe/connect.hpp"
#include "doctor/probe/plan.hpp"
#include "doctor/repair/actions.hpp"
#include "net/dns/client.hpp"
#include "os/files/files.hpp"

namespace doctor::repair {
namespace {

// Not sections: the names under which the collection is asked for the fresh snapshot's probes.
constexpr std::string_view kProbes = "probes";
constexpr std::string_view kDefaultRoute = "defaultRoute";

const std::vector<Action>& actions() {
  using enum Probes;
  // Allocated once and never freed, so the pointers that actionFor hands out stay valid until the
  // process ends. A row holds the id, the sections to read afresh, the probes, the planner and,
  // for hosts.restore, a step that runs before the collection.
  static const auto* table = new std::vector<Action>{
      {"proxy.clear", {"proxy", "envProxy", "listeners", "processes"}, kServers, planProxyClear},
      {"proxy.winhttp.reset", {"winhttp", "listeners", "processes"}, kServers, planWinHTTPReset},
      {"dns.adapter.dhcp", {"adapters", "routes"}, kServers, planDNSDHCP},
      {"route.stale.remove",
       {"adapters", "routes", "persistentRoutes", "processes", "services"},
       kDefaultRoute,
       planRouteRemove},
      {"nrpt.remove", {"adapters", "routes", "nrpt", "processes", "services"}, kServers, planNRPTRemove},
      {"hosts.restore", {"hosts"}, kNone, planHostsRestore, prepareHosts},
      {"time.sync", {}, kNone, planTimeSync},
      {"vpn.service.stop", {"services"}, kNone, planServiceStop},
      {"winsock.reset", {}, kNone, planWinsockReset},
      {"tcpip.reset", {}, kNone, planTCPIPReset},
      {"adapters.ghost.remove", {"devices"}, kNone, planGhostRemove},
      {"wfp.foreign.remove", {"wfp", "processes", "services"}, kNone, planWFPRemove},
  };
  return *table;
}

bool asked(const std::vector<std::string_view>& sections, std::string_view name) {
  return std::find(sections.begin(), sections.end(), name) != sections.end();
}

// A finding can name its repair in the single fix or in the list of fixes, so both are searched.
bool offered(const ipc::Report& r, std::string_view action) {
  for (const ipc::Finding& f : r.findings) {
    if (f.fix && f.fix->action == action) return true;
    for (const ipc::FixRef& x : f.fixes)
      if (x.action == action) return true;
  }
  return false;
}

// The entry saved environment variables: the repair and its undo change what programs start with.
bool touchesEnvironment(const Entry& e) {
  return std::any_of(e.registry.begin(), e.registry.end(), [](const SavedKey& k) { return k.place == "env"; });
}

// Puts back everything the entry saved, the later changes first.
base::Status undoEntry(const base::Context& ctx, const Env& env, const Entry& e) {
  // The first step that fails ends the undo and leaves the later ones undone. Both callers drop
  // the journal entry only after full success, so the same undo can be tried again.
  if (!e.regExport.empty()) {
    if (auto st = undoRegExport(ctx, env, e); !st) return st;
  }
  if (auto st = undoFilters(e.filters); !st) return st;
  if (auto st = undoRoutes(e.routes); !st) return st;
  if (auto st = undoServices(ctx, env, e.services); !st) return st;
  // The flag decides, not the text: an empty hosts file is saved as an empty string and must still
  // be put back.
  if (e.hostsSaved) {
    auto bytes = text::ParseBase64(e.hosts);
    if (!bytes) return base::Fail("запись починки испорчена: копия hosts", base::errc::kInvalid);
    std::string data(bytes->begin(), bytes->end());
    // A file that is as it was needs no write, which a change refused before it began could not make either.
    std::string path = env.hostsPath();
    auto now = files::ReadFile(path, collect::kHostsLimit);
    // A file that cannot be read counts as different, so the write is tried.
    if (!now || *now != data) {
      if (auto st = writeHosts(path, data); !st) return st;
    }
  }
  // Backwards, so that if one value was saved twice, the older state is written last and stays.
  // For proxy.clear this restores the environment first, then each hive's "conn" before its
  // "inet".
  for (auto k = e.registry.rbegin(); k != e.registry.rend(); ++k)
    if (auto st = restoreKey(*k); !st) return st;
  // Sent after the loop, when every saved variable is back in the registry.
  if (touchesEnvironment(e)) announceEnvironment(env);
  // Runs after the registry values are back, and its status becomes the result of the whole undo.
  if (e.action == "dns.adapter.dhcp") return undoDNS(ctx, env, e);
  return base::Ok();
}

// Runs one action from check to result. Failures become a message in the result instead of an
// error. The result carries a fixId only when a journal entry remains that can be undone: after a
// success, or after a failure whose rollback failed too.
ipc::FixResult runOne(const base::Context& ctx, const Env& env, const ipc::Report* report, const std::string& id) {
  ipc::FixResult r{.action = id, .reportId = report != nullptr ? report->id : ""};
  const Action* act = actionFor(id);
  if (act == nullptr) {
    r.message = "Такой починки нет.";
    return r;
  }
  // An action that is run by request needs no report. Any other must have been offered by a
  // finding in the report, so without a report it is refused.
  if (!collect::ByRequest(id) && (report == nullptr || !offered(*report, id))) {
    r.message = "Проверка не предлагала эту починку.";
    return r;
  }
  // Checked for each action, so after a cancel the remaining ids of the same call all end here
  // with nothing changed.
  if (auto st = ctx.Err(); !st) {
    r.message = "Починку остановили.";
    return r;
  }

  // The plan works from this new snapshot and not from the one behind the report, because the
  // machine may have changed since.
  collect::Snapshot s;
  s.OwnDomains = collect::ownDomainsFor({});
  // A copy, since the table row is shared and names are added below. For proxy.clear the four
  // sections grow to seven with "adapters", "routes" and "probes"; dns.adapter.dhcp already has
  // the first two and grows from two to three.
  std::vector<std::string_view> sections = act->sections;
  if (act->probes == Probes::kServers) {
    // The adapters and routes tell the probes which VPN to pass by, as the run's probes passed it. Only an action
    // that works on them refuses when they could not be read; the others then probe unbound, as the run did.
    for (std::string_view bind : {std::string_view("adapters"), std::string_view("routes")})
      if (!asked(sections, bind)) sections.push_back(bind);
    sections.push_back(kProbes);
  }
  if (act->probes == Probes::kDefaultRoute) sections.push_back(kDefaultRoute);
  // Must come before the collection, which receives the same snapshot with whatever this step put
  // into it.
  if (act->prepare) act->prepare(s, report);
  // An action with no sections and no probes, such as time.sync, collects nothing.
  if (!sections.empty()) env.collect(ctx, s, sections);
  // Goes through the action's own list, not the extended one: unreadable routes stop
  // route.stale.remove but not proxy.clear.
  for (std::string_view section : act->sections) {
    if (auto err = s.failed(section)) {
      r.message = "Не удалось проверить то, что нужно для починки: " + *err;
      return r;
    }
  }

  // The id is made before planning, so the planner sees the same id that the entry gets below. The
  // input and the snapshot live until the end of this function, past the call of apply, which may
  // hold references into them, as the one of planProxyClear does to the Env.
  PlanInput in{ctx, env, s, report, newFixID(id, env.now())};
  auto plan = act->plan(in);
  if (!plan) {
    r.message = "Не получилось: " + plan.error().Message();
    return r;
  }
  // A plan call has three outcomes: an error, an empty optional, or a plan. Empty means the fresh
  // look found nothing to repair, for instance when no dead proxy is left, and that counts as
  // success.
  if (!*plan) {
    r.ok = true;
    r.message = "Проблема уже не находится — чинить нечего.";
    return r;
  }
  Plan& p = **plan;
  // The planner fills in the saved state, and the fields that identify the entry are set here, in
  // one place for all actions. They must be set before writeEntry, as an undo finds the entry by
  // its id and readEntry checks the id and the action.
  p.entry.fixId = in.fixId;
  p.entry.action = id;
  p.entry.title = OfferedTitle(report, id);
  p.entry.createdAt = std::chrono::duration_cast<std::chrono::seconds>(env.now().time_since_epoch()).count();
  // Without an undo no entry is written, so the result has no fixId and a failed apply is not
  // rolled back.
  if (!p.undoable) {
    auto applied = p.apply();
    r.ok = static_cast<bool>(applied);
    r.message = applied ? p.done : "Не получилось: " + applied.error().Message() + ".";
    return r;
  }
  // The entry must be on disk before apply runs. If it cannot be written, the repair ends here
  // with the machine unchanged.
  if (auto st = writeEntry(env.backupDir, p.entry); !st) {
    r.message = "Ничего не менял: не удалось сохранить копию для отмены (" + st.error().Message() + ").";
    return r;
  }
  auto applied = p.apply();
  if (applied) {
    r.ok = true;
    r.fixId = p.entry.fixId;
    r.message = p.done;
    r.envChanged = touchesEnvironment(p.entry);
    return r;
  }
  // A change that stopped half-way is taken back at once; when that fails too, the entry stays for an undo.
  if (undoEntry(ctx, env, p.entry)) {
    // Nothing is left to undo, so the entry goes and the result carries no fixId.
    dropEntry(env.backupDir, p.entry);
    r.message =
        "Не получилось: " + applied.error().Message() + ". " +
        (p.kept->empty() ? "Всё возвращено как было." : "Всё возвращено как было, кроме одного: " + *p.kept + ".");
  } else {
    // The result is a failure but still names the entry, so the caller can ask for the undo again.
    r.fixId = p.entry.fixId;
    r.message = "Не получилось: " + applied.error().Message() + ". Часть изменений осталась — их можно отменить.";
    r.envChanged = touchesEnvironment(p.entry);
  }
  return r;
}

}  // namespace

// Takes the first title in the report that is not empty, looking in each finding at the single fix
// before the list. With no report or no such title, the built-in one for the action is used.
std::string OfferedTitle(const ipc::Report* report, std::string_view action) {
  if (report != nullptr) {
    for (const ipc::Finding& f : report->findings) {
      if (f.fix && f.fix->action == action && !f.fix->title.empty()) return f.fix->title;
      for (const ipc::FixRef& x : f.fixes)
        if (x.action == action && !x.title.empty()) return x.title;
    }
  }
  return analyze::FixTitle(action);
}

// Returns null for an unknown id, which runOne reports as a repair that does not exist.
const Action* actionFor(std::string_view id) {
  for (const Action& a : actions())
    if (a.id == id) return &a;
  return nullptr;
}

// Fills the hooks with functions that work on the real machine. The runner collects, reads the
// time and finds the hosts file through these hooks, so an Env with other functions changes what
// it sees.
Env Env::System(std::string backupDir) {
  return Env{
      .backupDir = std::move(backupDir),
      .run = collect::runCmd,
      .collect =
          [](const base::Context& ctx, collect::Snapshot& s, const std::vector<std::string_view>& sections) {
            // The sections come first, because the probes below use the adapters and routes they
            // leave in the snapshot.
            collect::collectSections(ctx, s, sections);
            // A function rather than a value, so the probe environment is built only when one of
            // the two probes was asked for.
            auto env = [] {
              return probe::newNetEnv(
                  [](const base::Context& c, std::string_view host) { return dns::SystemLookup(c, host); });
            };
            if (asked(sections, kProbes)) probe::repairProbes(ctx, s, env());
            if (asked(sections, kDefaultRoute)) probe::repairRouteProbe(ctx, s, env());
          },
      .hostsPath = collect::hostsPath,
      .now = [] { return std::chrono::system_clock::now(); },
      .announce = registry::AnnounceChange,
      .serviceState = collect::serviceState,
      .clockSkew =
          [](const base::Context& ctx) {
            auto env = probe::newNetEnv(
                [](const base::Context& c, std::string_view host) { return dns::SystemLookup(c, host); });
            return probe::agreedSkew(probe::clockSamples(ctx, env));
          },
      .setClock = setSystemClock,
      .inDomain = collect::joinedToDomain,
  };
}

std::vector<ipc::FixResult> Fix(const base::Context& ctx, const Env& env, const ipc::Report* report,
                                const std::vector<std::string>& actions) {
  std::vector<ipc::FixResult> out;
  out.reserve(actions.size());
  // One action finishes before the next begins, each with its own snapshot and journal entry. A
  // failure does not stop the rest, and the results keep the order of the ids. An id given twice
  // runs twice, the second time on the state the first one left.
  for (const std::string& id : actions) out.push_back(runOne(ctx, env, report, id));
  return out;
}

// The entry is read and checked before anything is touched. It is dropped only when every step has
// succeeded, so a failed undo can be repeated with the same id.
base::Status Undo(const base::Context& ctx, const Env& env, std::string_view fixId) {
  auto entry = readEntry(env.backupDir, fixId);
  if (!entry) return base::Fail(entry.error());
  if (auto st = undoEntry(ctx, env, *entry); !st) return st;
  dropEntry(env.backupDir, *entry);
  return base::Ok();
}

}  // namespace doctor::repair
