// Every interval, time limit and count of the service core, with its default.
//
// A member that is zero or less takes its default in WithDefaults(), applied once when the core is made; the core
// reads only the result. GamesOnlyEvery is the exception: only exactly zero takes the default, and a negative value
// keeps the games-only task from starting.
#pragma once

#include <chrono>
#include <cstdint>

namespace app {

using Dur = std::chrono::milliseconds;

struct Timing {
  // Sessions: health watch and readiness.
  Dur WatchInterval{};
  Dur ConfirmInterval{};
  Dur FreezeCheckEvery{};
  Dur StableAfter{};
  Dur ResolveTimeout{};
  Dur ReadyTimeout{};
  Dur ReadyPoll{};
  Dur ProbeTimeout{};
  Dur ReadyProbeTimeout{};
  Dur ReadyProbeMax{};
  Dur ReadyRetry{};
  Dur ReadyAlt{};
  Dur ReadyAltBalancer{};
  Dur ReadyStartMax{};
  Dur TunWait{};
  Dur TunSettle{};
  Dur FirstCheck{};
  int64_t NetRecheck = 0;  // a count
  Dur NetRecheckPause{};
  Dur NetRecheckProbe{};
  Dur NetRetryMax{};
  Dur BackoffMin{};
  Dur BackoffMax{};
  Dur RefreshEvery{};
  Dur ConnectRefresh{};
  Dur FetchTimeout{};
  Dur StatsEvery{};
  Dur PingTimeout{};
  Dur ReachTimeout{};
  Dur ReachTTL{};
  Dur MobileCheckEvery{};
  // Account.
  Dur AccountTTL{};
  Dur AccountFreshEvery{};
  Dur ExpiryEvery{};
  Dur ExpiryAfter{};
  Dur GraceRefetchEvery{};
  Dur GraceRefetchFor{};
  Dur GraceRefetchFastEvery{};
  Dur GraceRefetchFastFor{};
  Dur APITimeout{};
  Dur RevEvery{};
  Dur RevDelayMax{};
  Dur RevMinGap{};
  Dur LinkSyncGap{};
  Dur LinkSyncMax{};
  Dur LinkCheckGap{};
  Dur LinkCheckJitter{};
  Dur StartAskWait{};
  Dur StartAskRetry{};
  Dur StartAskTry{};
  Dur ApplyMax{};
  Dur LoginRetry{};
  int64_t IdleBytes = 0;  // bytes
  Dur MarkAliveEvery{};
  Dur ConnLog{};
  Dur ConnLogKeep{};
  Dur PortalWindow{};
  Dur PortalPoll{};
  Dur KSRetry{};
  Dur KSRetryMax{};
  Dur LiveTimeout{};
  Dur AdoptProbe{};
  Dur AdoptTotal{};
  Dur SwitchCheck{};
  Dur SwitchNote{};
  // Games channel.
  Dur AWGFresh{};
  Dur AWGConnectWait{};
  Dur AWGUpWait{};
  Dur AWGRefetch{};
  Dur AWGOff{};
  Dur AWGBusy{};
  Dur AWGNetRetry{};
  Dur AWGRefresh{};
  Dur AWGBusyEvery{};
  Dur AWGBusyHold{};
  Dur AWGBusyGap{};
  Dur AWGBusyIdle{};
  Dur GamesOnlyEvery{};
  Dur GamesOnlyStable{};
  int64_t GamesOnlyMaxFails = 0;  // a count
  Dur GamesOnlyWatch{};
  Dur GamesOnlyNetSettle{};
  Dur GamesOnlyLongPause{};
  Dur ShutdownMax{};
  Dur GamesOnlyConfirm{};
  Dur GamesOnlyRecheck{};
  Dur GamesOnlyStoppedRetry{};
  Dur GamesOnlyTunGone{};
  Dur GamesOnlyPoll{};
  Dur GamesOnlyReady{};
  Dur GamesOnlyRetry{};

  bool operator==(const Timing&) const = default;

  // The built-in values.
  static const Timing& Defaults();
  Timing WithDefaults() const;
};

}  // namespace app
