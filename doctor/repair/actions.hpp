// The table of repair actions: for each, the sections it collects afresh, and how it turns a fresh snapshot into
// a plan (the journal entry of the earlier state and the change itself). Undo is the same for all: it restores what
// the entry saved.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/ipc/report.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/repair/journal.hpp"
#include "doctor/repair/repair.hpp"
#include "os/registry/registry.hpp"

namespace doctor::repair {

// What a repair is about to do. The entry is complete before apply runs; apply changes only what the entry saved.
struct Plan {
  Entry entry;
  std::function<base::Status()> apply;
  std::string done;      // the message of a success
  bool undoable = true;  // false: nothing can bring the earlier state back, so no entry is kept and no fix id given
  // Set by apply for a change it made that the entry cannot take back (the clock once set), so that a failure's
  // message says what stays.
  std::shared_ptr<std::string> kept = std::make_shared<std::string>();
};

struct PlanInput {
  const base::Context& ctx;
  const Env& env;
  collect::Snapshot& s;
  const ipc::Report* report;
  std::string fixId;
};

// What the fresh snapshot needs of the network beside its sections.
enum class Probes {
  kNone,
  kServers,       // the adapters' DNS servers, the local proxies and the NRPT rules' servers, past the VPN
  kDefaultRoute,  // whether the internet answers on the system's routes, through whatever VPN holds them
};

struct Action {
  std::string_view id;
  std::vector<std::string_view> sections;
  Probes probes = Probes::kNone;
  // Nothing when the fresh snapshot shows nothing to repair; an error when the plan cannot be made.
  std::function<base::Result<std::optional<Plan>>(PlanInput&)> plan;
  // Readies the fresh snapshot before its collection, from the report the repair answers.
  std::function<void(collect::Snapshot&, const ipc::Report*)> prepare;
};

const Action* actionFor(std::string_view id);

// The registry key of a saved key's place and owner, built only from checked parts.
struct RegPlace {
  registry::Root root;
  std::string path;
};
base::Result<RegPlace> regPlace(std::string_view place, std::string_view owner);
// The named values of the key as they are now; a missing key saves every value as absent.
SavedKey saveKey(std::string_view place, std::string_view owner, const std::vector<std::string>& names);
// Every value of the key, for a key that will be removed whole.
base::Result<SavedKey> saveWholeKey(std::string_view place, std::string_view owner);
// Writes the saved values back (deleting the absent ones); a whole key is created again first.
base::Status restoreKey(const SavedKey& k);

// The plans of the action groups.
base::Result<std::optional<Plan>> planProxyClear(PlanInput& in);
base::Result<std::optional<Plan>> planWinHTTPReset(PlanInput& in);
base::Result<std::optional<Plan>> planDNSDHCP(PlanInput& in);
base::Result<std::optional<Plan>> planNRPTRemove(PlanInput& in);
base::Result<std::optional<Plan>> planRouteRemove(PlanInput& in);
base::Result<std::optional<Plan>> planHostsRestore(PlanInput& in);
// The names the report's hosts row showed become own domains of the fresh snapshot, so that the entries of the run's
// own servers are watched again.
void prepareHosts(collect::Snapshot& s, const ipc::Report* report);
// Writes the hosts file whole. A read-only one (antivirus "protect hosts" options and common guides set the mark)
// has the mark cleared for the write and set again after it, so the user's protection stays.
base::Status writeHosts(const std::string& path, std::string_view data);
base::Result<std::optional<Plan>> planTimeSync(PlanInput& in);
base::Result<std::optional<Plan>> planServiceStop(PlanInput& in);
base::Result<std::optional<Plan>> planWinsockReset(PlanInput& in);
base::Result<std::optional<Plan>> planTCPIPReset(PlanInput& in);
base::Result<std::optional<Plan>> planWFPRemove(PlanInput& in);
base::Result<std::optional<Plan>> planGhostRemove(PlanInput& in);

// Tells the running programs that the environment keys changed, so that what starts from now on sees the change
// at once. The change itself is made already: a program that did not hear of it sees it at the next sign-in.
void announceEnvironment(const Env& env);

// Sets the system clock, with the right to do so enabled for the call.
base::Status setSystemClock(std::chrono::system_clock::time_point to);

// What an undo does beyond the registry and the hosts file.
base::Status undoServices(const base::Context& ctx, const Env& env, const std::vector<SavedService>& services);
base::Status undoRegExport(const base::Context& ctx, const Env& env, const Entry& e);
base::Status undoFilters(const std::vector<collect::SavedFilter>& filters);
base::Status undoRoutes(const std::vector<SavedRoute>& routes);
// Tells the system of the adapters' DNS servers as the undo wrote them back.
base::Status undoDNS(const base::Context& ctx, const Env& env, const Entry& e);

}  // namespace doctor::repair
