// The system half of a run and the whole collection: the base section first, then the groups in parallel.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "doctor/collect/options.hpp"
#include "doctor/collect/progress.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

// The system version, the rights, the private names, then the sections "adapters" and "routes".
void collectBase(const base::Context& ctx, Snapshot& s);
// The three system groups at once, each group's sections at once; each group's title is reported when its slowest
// section has ended.
void collectRest(const base::Context& ctx, Snapshot& s, const std::function<void(std::string_view)>& step);
// Only the named sections, each recorded as in a full collection ("adapters" and "routes" included): what a repair
// collects afresh right before it acts. Names that are no section are ignored.
void collectSections(const base::Context& ctx, Snapshot& s, const std::vector<std::string_view>& names);
// Marks the filtering-platform providers whose service does not exist; the repairs do the same on their snapshot.
void markMissingServices(Snapshot& s);

// The network half of a run: the binding and probes, which run beside the system sections once the base section has
// ended and report their own step titles; then the probes that need what both halves found (the local proxies that
// the settings name).
struct NetworkHalf {
  std::function<void(const base::Context&, Snapshot&, Progress&, const Options&)> probes;
  std::function<void(const base::Context&, Snapshot&)> afterBoth;
};

// The snapshot of one run. It never fails as a whole: every failure is recorded by section. Without a network half
// only the system is collected.
std::unique_ptr<Snapshot> collect(const base::Context& ctx, Progress& progress, Options options,
                                  const NetworkHalf& network = {});

// The own domains the run watches: the options', the product's two, then the registrable part of each endpoint's
// host (never of its server name, which may be borrowed); trimmed, lower-case, without one trailing dot, no repeats
// and no addresses.
std::vector<std::string> ownDomainsFor(const Options& options);
// The last two labels of a name (the name itself when it has two or fewer); empty for an address.
std::string registrable(std::string_view name);

// Major, minor and build number of the system, joined by points.
std::string osVersion();
// The computer's host name, when the system gives it.
std::optional<std::string> hostName();
// The time zone's bias in minutes and its standard name; nothing when the system does not say.
std::optional<std::pair<int64_t, std::string>> timeZone();

}  // namespace doctor::collect
