// The server address cache: the public IPv4 addresses of the server names, looked up by the service itself before a
// core starts and pinned into the core's configuration as its host table, kept in memory and in hosts.json so that a
// later start can use them at once, or fall back on them when a look-up fails, and so that a running core can be
// switched live to another server whose names it already carries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "net/address.hpp"

namespace app {

// Server name to its addresses as text: the host table a core is started with. One handed out holds a name at least.
using HostTable = std::map<std::string, std::vector<std::string>>;

// One member of hosts.json.
struct hostRecord {
  std::vector<std::string> ips;
  int64_t at = 0;  // Unix seconds; kUnknownAt for an unknown time
};
inline constexpr int64_t kUnknownAt = -62135596800;  // 0001-01-01 00:00:00 UTC

// The public IPv4 addresses of a list, in order, in canonical form, at most 16.
std::vector<std::string> publicIPs(const std::vector<std::string>& ips);
// The same addresses as often, in any order.
bool sameIPs(std::vector<std::string> a, std::vector<std::string> b);
// hosts.json decoded; none for a missing file or a top-level null.
base::Result<std::optional<std::map<std::string, hostRecord>>> readHostsFile(const std::string& path);
// An error's text masked for logs; empty for none.
std::string maskErr(const std::optional<base::Error>& err);

class HostCache {
 public:
  using Lookup = std::function<base::Result<std::vector<net::IpAddress>>(const base::Context&, std::string_view)>;
  struct Options {
    std::string path;  // hosts.json
    Lookup resolve;    // none: no host tables, the core asks the system
    // Whether a subscription link is held: without one nothing is saved.
    std::function<bool()> linkStored;
    // The configurations of the subscription's main profiles, then of its mobile ones; none without a cache.
    std::function<std::optional<std::vector<std::string>>()> profileConfigs;
    // Starts a named background task counted for the service's stop.
    std::function<void(std::string, std::function<void()>)> goSafe;
    base::Context lifetime;  // the service's
    base::Duration resolveTimeout{};
    base::Clock* clock = nullptr;  // the system clock when none
  };
  explicit HostCache(Options options);

  // The table for starting a core on one server configuration: cached at once when every name is fresh (refreshed
  // behind it), else looked up now within the look-up limit.
  std::optional<HostTable> serverHosts(const base::Context& ctx, std::string_view config);
  // The given table plus the cached addresses of every other profile's servers, for a core under live control.
  std::optional<HostTable> otherHosts(const std::optional<HostTable>& given);
  // For a live change of a running core to another configuration: ok only when the core's own table (`running`)
  // serves every server name of it; the table handed back is that one, unchanged.
  std::pair<std::optional<HostTable>, bool> liveHosts(const base::Context& ctx, const HostTable& running,
                                                      std::string_view config, bool refresh);
  // Looks the names up, updates the cache and gives what was found.
  std::optional<HostTable> resolveAll(const base::Context& ctx, const std::vector<std::string>& names);
  base::Result<std::vector<std::string>> resolve(const base::Context& ctx, std::string_view name);

  void loadHosts();
  void saveHosts();
  void forgetHosts();

 private:
  struct hostEntry {
    std::vector<std::string> ips;
    std::optional<base::WallTime> at;  // none: unknown, never fresh
  };
  using cacheMap = std::map<std::string, hostEntry>;

  base::WallTime now() const;
  bool fresh(const hostEntry& e, base::WallTime at) const;
  enum class check { kPass, kFail };
  check liveCheck(const HostTable& running, const std::vector<std::string>& names, std::vector<std::string>* stale);
  void refreshLater(std::string task, std::vector<std::string> names);

  const Options o_;

  std::mutex hostsMu;  // guards the next three
  std::optional<cacheMap> hostCache;
  std::optional<base::WallTime> hostsSavedAt;
  uint64_t hostsGen = 0;

  std::mutex hostsFileMu;  // serialises writing and deleting the file; taken before hostsMu
};

}  // namespace app
