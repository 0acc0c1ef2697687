// The games channel in the service core: its state bound to the login token, the games.servers method with its
// server keys and measurement, the device key's configuration from the backend, the key's end with a login, and the
// channel's row of a diagnostics report.
//
// The state has its own lock, awgMu_, never held together with the state lock `mu`; the bridge, the key store and
// the backend are never called under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "core/clientapi/awg.hpp"
#include "core/ipc/report.hpp"
#include "core/ipc/update.hpp"
#include "service/internal/awg/keys.hpp"
#include "service/internal/awg/status.hpp"

namespace app {

class Service;
class Session;
class StateLock;

using AWGConfigPtr = std::shared_ptr<const clientapi::AWGConfig>;
using AWGKeyPtr = std::shared_ptr<const awg::Key>;

// The channel's state; everything in it is valid for the token `tok` only.
struct AWGState {
  std::string tok;
  AWGConfigPtr cfg;  // the last configuration the backend gave for tok
  AWGKeyPtr key;     // the key pair cfg was issued for
  base::TimePoint at{};
  // The refusal window of the last failed fetch.
  base::TimePoint off{};
  std::string offWhy;
  uint64_t offGen = 0;
  bool offNet = false, offDir = false, offWait = false;
  uint64_t gen = 0;  // raised whenever the games settings that decide `want` change
  bool want = false;
  std::shared_ptr<base::Signal> fetching;
  std::string fetchTok;
  std::shared_ptr<base::Signal> revoking;  // an earlier login's key is being revoked: fetches wait for it
  bool measuring = false;                  // the bridge runs only for a measurement of games.servers
  std::shared_ptr<Session> sess;           // the owner of the running bridge
  AWGConfigPtr run;                        // what the bridge's tunnels were last asked to run
  uint64_t waitGen = 0;                    // raised whenever the bridge is started or changes owner
};

// The server key of games.servers and of the gameServer setting: 12 lower-case hexadecimal digits of a digest of
// the backend's server id, which neither ever shows.
std::string GameServerKey(std::string_view serverId);
// Why the channel cannot be listed, for the user; `err` none when nothing came back.
std::string GamesUnavailable(const base::Error* err);
// A server's name in the report: its country's name when the label is a known code, else the label, else its place.
std::string AWGPlace(std::string_view label, size_t index);

// The report's row for a running channel: the check, and the finding when no server carries new flows.
// `endpoints` holds each server id's masked address; `gamesOnly`: the games-only mode carries the games.
struct GamesCheck {
  ipc::Check check;
  std::optional<ipc::Finding> finding;
};
GamesCheck MakeGamesCheck(const awg::Status& status, const std::map<std::string, std::string>& endpoints,
                          base::WallTime now, bool gamesOnly);

class Games {
 public:
  explicit Games(Service& core);

  // games.servers: never an error, every failure is told in "reason".
  ipc::GamesServersResult Servers(const base::Context& ctx, bool measure);
  // Hands the gameServer setting to the bridge as its preferred server.
  void PreferSync();
  // Adds the channel's check (and finding) to a diagnostics report.
  void AddToReport(ipc::Report& report);

  // The device key's configuration: from the backend, issued for the key when the backend holds another or none,
  // with one new pair when the backend says the key is another device's.
  struct Obtained {
    AWGConfigPtr cfg;
    AWGKeyPtr key;
  };
  base::Result<Obtained> Obtain(const base::Context& ctx, const std::string& token);

  // The end of a login: the key revoked at the backend under `token` (within 3 s, failures only logged), and the
  // stored key deleted with the state reset to no token.
  void Revoke(const std::string& token);
  void Forget();

  // Whether a configuration for the current token is held; read without the lock.
  bool Have() const { return have_.load(); }

 private:
  void resetLocked(std::string token);
  std::map<std::string, base::Duration> burst(const base::Context& ctx);
  std::pair<std::map<std::string, base::Duration>, awg::Status> measure(const base::Context& ctx, AWGConfigPtr cfg,
                                                                        AWGKeyPtr key);
  bool offSessionLocked(const StateLock&) const;
  bool available() const;

  Service& core_;
  std::mutex awgMu_;  // guards st_
  AWGState st_;
  std::atomic<bool> have_{false};
  std::atomic<int64_t> deniedUntil_{0};
};

}  // namespace app
