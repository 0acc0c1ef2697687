// The status record: the connection and everything shown beside it, returned by `status` and pushed as the event
// `status`. Account and update state travel as their own events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/records.hpp"

namespace ipc {

// The local HTTP proxy that proxy mode offers to the system proxy.
inline constexpr int kHttpProxyPort = 10809;

// Both the answer to the method status and the payload of the event status, so a change here
// reaches both. With no Unknown entry it is described as closed. Each record type it holds, such
// as ErrorInfo or KillSwitchState, has to be named in wire.cpp, or building the description
// throws.
struct Status {
  std::string state;
  std::string profileId;
  std::string profileName;
  std::string mode;
  int64_t since = 0;
  std::optional<ErrorInfo> error;
  KillSwitchState killSwitch;
  bool loggedIn = false;
  int64_t profilesRev = 0;
  // Both byte counts are plain Members and so are written at 0 too, while since, profilesRev and
  // gamesAwgMs are left out at 0.
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  std::string httpProxy;
  std::string route;
  std::string mobileReason;
  bool restricted = false;
  bool serversBlocked = false;
  std::optional<ConnLogState> connLog;
  std::optional<ConnLogKept> connLogKept;
  std::optional<PortalState> portal;
  // Three independent slots of one type: which of them is set tells the cases apart, and nothing
  // in this record stops two from being set at once.
  std::optional<SwitchInfo> switching;
  std::optional<SwitchInfo> switchFailed;
  std::optional<SwitchInfo> autoOffer;
  bool settingsPending = false;
  std::string restartFor;
  bool gamesAwg = false;
  std::string gamesAwgServer;
  int64_t gamesAwgMs = 0;
  bool gamesAwgBusy = false;
  std::optional<GamesOnlyInfo> gamesOnly;
  bool gamesLive = false;
  std::string systemDNS;
  std::optional<SignedOutInfo> signedOut;
  std::optional<ExpiryInfo> expiry;

  // Flags declared Optional are sent only when true: a status with restricted false has no such
  // name at all. A receiver that merges a new status into an older one must therefore clear what
  // is absent, or a past restricted or gamesLive would stick.
  static constexpr auto kJson = json::Record(
      json::Member("state", &Status::state), json::Optional("profileId", &Status::profileId),
      json::Optional("profileName", &Status::profileName), json::Member("mode", &Status::mode),
      json::Optional("since", &Status::since), json::Optional("error", &Status::error),
      json::Member("killSwitch", &Status::killSwitch), json::Member("loggedIn", &Status::loggedIn),
      json::Optional("profilesRev", &Status::profilesRev), json::Member("rxBytes", &Status::rxBytes),
      json::Member("txBytes", &Status::txBytes), json::Optional("httpProxy", &Status::httpProxy),
      json::Optional("route", &Status::route), json::Optional("mobileReason", &Status::mobileReason),
      json::Optional("restricted", &Status::restricted), json::Optional("serversBlocked", &Status::serversBlocked),
      json::Optional("connLog", &Status::connLog), json::Optional("connLogKept", &Status::connLogKept),
      json::Optional("portal", &Status::portal), json::Optional("switching", &Status::switching),
      json::Optional("switchFailed", &Status::switchFailed), json::Optional("autoOffer", &Status::autoOffer),
      json::Optional("settingsPending", &Status::settingsPending), json::Optional("restartFor", &Status::restartFor),
      json::Optional("gamesAwg", &Status::gamesAwg), json::Optional("gamesAwgServer", &Status::gamesAwgServer),
      json::Optional("gamesAwgMs", &Status::gamesAwgMs), json::Optional("gamesAwgBusy", &Status::gamesAwgBusy),
      json::Optional("gamesOnly", &Status::gamesOnly), json::Optional("gamesLive", &Status::gamesLive),
      json::Optional("systemDNS", &Status::systemDNS), json::Optional("signedOut", &Status::signedOut),
      json::Optional("expiry", &Status::expiry));
};

}  // namespace ipc
