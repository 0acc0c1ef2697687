// The user's own proxy, connectable as the profile "own": its record in ownproxy.bin (protected, read once per run),
// the control methods proxy.get, proxy.set, proxy.delete and proxy.test, which subscription servers may lend it their
// routes, and how a session through it is planned, checked, started and explained when it fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/records.hpp"
#include "net/socket.hpp"

namespace base {
class Context;
}  // namespace base
namespace health {
struct ProxyResult;
}  // namespace health

namespace app {

class Service;
class Session;
struct CachedProfile;
struct SessionPlan;
struct SubCache;

// The stored own proxy.
struct OwnRecord {
  int64_t V = 1;
  std::string Type;  // "socks5" or "http"
  std::string Host;
  int64_t Port = 0;
  std::string User;  // set only together with Pass
  std::string Pass;
  std::string Routes;  // "none" or "server"; empty reads as "none"
  std::string RoutesProfileID;

  std::string routes() const { return Routes.empty() ? "none" : Routes; }

  static constexpr auto kJson = json::Record(
      json::Member("v", &OwnRecord::V), json::Member("type", &OwnRecord::Type), json::Member("host", &OwnRecord::Host),
      json::Member("port", &OwnRecord::Port), json::Optional("user", &OwnRecord::User),
      json::Optional("pass", &OwnRecord::Pass), json::Optional("routes", &OwnRecord::Routes),
      json::Optional("routesProfileId", &OwnRecord::RoutesProfileID));
};

// Whether a subscription server may lend its routing rules to the own proxy.
bool routable(const CachedProfile& p);

// The password to keep when a login is given without one: the stored one when type, host, port and login are
// unchanged; else the message that asks for it.
tl::expected<std::string, ipc::ErrorInfo> ownKeepPass(const std::string& user, const std::optional<OwnRecord>& stored,
                                                      const ipc::ProxyConfig& next);

// The connection error for a failed check of the proxy (code proxy_failed), and the test dialog's shorter message.
ipc::ErrorInfo errOwnProxy(std::string_view type, const health::ProxyResult& r);
std::string ownTestMessage(std::string_view type, const health::ProxyResult& r);

class OwnProxy {
 public:
  explicit OwnProxy(Service& core);

  // proxy.get, proxy.set and proxy.delete; the dispatcher lets only the owner through.
  ipc::ProxyInfo Get();
  tl::expected<ipc::ProxyInfo, ipc::ErrorInfo> Set(const ipc::ProxyConfig& cfg);
  std::optional<ipc::ErrorInfo> Delete();
  // Clears the record, its memories and a last profile of "own", and removes the file; also at sign-out.
  base::Status Forget();

  // A copy of the record; the file is read at the first call of the run.
  std::optional<OwnRecord> Current();
  // The record that `cfg` makes, given the stored one; also for checking a draft.
  tl::expected<OwnRecord, ipc::ErrorInfo> FromParams(const std::optional<OwnRecord>& stored,
                                                     const ipc::ProxyConfig& cfg);

  // The IDs of the main list's servers that may lend routes, in list order.
  std::vector<std::string> RouteChoices();
  // The configuration of the first routable main-list server with this ID.
  std::optional<std::string> RouteConfig(const std::string& id);
  // A new subscription list came: a routes server that the panel renamed (a new ID for the same configuration) is
  // followed to its new ID, as a session follows its server, and the record keeps that one.
  void FollowRename(const SubCache* before, const SubCache* after);

  // proxy.test: the stored proxy, or a draft measured against it; a failed check is a result, not an error.
  tl::expected<ipc::ProxyTestResult, ipc::ErrorInfo> Test(const base::Context& ctx,
                                                          const std::optional<ipc::ProxyConfig>& draft);
  // The end-to-end check of one proxy address; past the tunnel when `tunnel` is set. Never throws.
  health::ProxyResult Check(const base::Context& ctx, bool quick, bool tunnel, const OwnRecord& target);
  // The session's side: the plan of a session through the proxy, the configuration of its core start, the error
  // shown after its run failed, and the reaction to a refreshed subscription while it runs.
  SessionPlan Plan(const SubCache* cache);
  tl::expected<std::string, ipc::ErrorInfo> RunConfig(const std::shared_ptr<Session>& s);
  ipc::ErrorInfo Failure(const std::shared_ptr<Session>& s, const ipc::ErrorInfo& err);
  void SyncRun(const std::shared_ptr<Session>& s, const std::string& runningConfig, bool force);
  // The profile list's brief of the proxy, and the values a report must not carry.
  void WithOwn(ipc::ProfilesResult& r);
  std::vector<std::string> Secrets();
  // Whether a tunnel is up, so that a check must pass it by.
  bool TunSession();

 private:
  net::LookupFunc lookup(bool tunnel);
  tl::expected<CachedProfile, ipc::ErrorInfo> profile(const SubCache* cache);
  tl::expected<std::string, ipc::ErrorInfo> hostConfig(const OwnRecord& rec, const SubCache* cache,
                                                       const std::string& host);
  std::vector<std::string> resolve(const base::Context& ctx, const std::string& host, bool tunnel);
  void remember(const std::string& host, const std::string& addr);
  std::shared_ptr<const SubCache> currentCache();

  void loadLocked();  // with fileMu_ held
  void changed();

  Service& core_;
  std::mutex fileMu_;             // serialises loading, saving and deleting the file; taken before the state lock
  bool loaded_ = false;           // under fileMu_
  std::optional<OwnRecord> rec_;  // under the state lock
  std::map<std::string, std::vector<std::string>> ips_;  // under the state lock: host -> last lookup
  std::map<std::string, std::string> good_;              // under the state lock: host -> last good address
};

}  // namespace app
