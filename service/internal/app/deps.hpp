// The record through which the service program's entry hands the core its outside capabilities.
//
// Capabilities travel as function values and interfaces, so that every part of the core runs against substitutes.
// Each subsystem adds its own capabilities here as it joins the core; what the core does where an optional one is
// absent is said beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/sync.hpp"
#include "core/clientapi/clientapi.hpp"
#include "core/health/health.hpp"
#include "core/health/ownproxy.hpp"
#include "core/pair/pair.hpp"
#include "core/portal/portal.hpp"
#include "core/reach/reach.hpp"
#include "core/state/journal.hpp"
#include "core/state/rollback.hpp"
#include "core/sub/sub.hpp"
#include "core/xcfg/options.hpp"
#include "doctor/update/child.hpp"
#include "net/address.hpp"
#include "net/socket.hpp"
#include "service/internal/app/diag/certcheck.hpp"
#include "service/internal/app/limits.hpp"
#include "service/internal/app/timing.hpp"
#include "service/internal/clientup/updater.hpp"
#include "service/internal/connlog/connlog.hpp"
#include "service/internal/killswitch/killswitch.hpp"
#include "service/internal/xray/api.hpp"
#include "service/internal/xray/stats.hpp"

namespace awg {
class Bridge;
class KeyStore;
}  // namespace awg

namespace app {

// One running proxy-core process.
class XrayProc {
 public:
  virtual ~XrayProc() = default;
  // Fires when the process has ended.
  virtual const base::Signal& Done() const = 0;
  // Why it ended; none while it runs or after a clean exit.
  virtual std::optional<base::Error> ExitErr() const = 0;
  virtual base::Status Stop() = 0;
  // The last lines of its output.
  virtual std::vector<std::string> Tail(size_t count) const = 0;
};

// Starts proxy-core processes on a configuration file.
class XrayRunner {
 public:
  virtual ~XrayRunner() = default;
  virtual base::Result<std::shared_ptr<XrayProc>> Start(const std::string& configPath) = 0;
};

// The kind of a failed command of a core's live control; its text names the command, the reason and the exit.
inline constexpr base::ErrorKind ErrLiveCommand{"xray api"};

// Live control of running cores: an API endpoint for each run, the API added to its configuration, and the
// changes sent to it. A command that fails gives an error of the kind ErrLiveCommand.
class LiveCore {
 public:
  virtual ~LiveCore() = default;
  // A fresh endpoint in the run folder; none when live control cannot work on this computer.
  virtual std::optional<xray::APIEndpoint> Endpoint() = 0;
  // The configuration with the control API on the endpoint and the counters on, and the inbound tags that are not
  // the user's traffic (the inbound on healthPort among them).
  virtual base::Result<xray::Injected> Inject(std::string_view config, const xray::APIEndpoint& ep,
                                              int healthPort) const = 0;
  // Deletes the endpoint's socket file.
  virtual void Release(const xray::APIEndpoint& ep) const = 0;
  virtual base::Status AddOutbounds(const base::Context& ctx, const xray::APIEndpoint& ep, std::string_view body) = 0;
  virtual base::Status RemoveOutbounds(const base::Context& ctx, const xray::APIEndpoint& ep,
                                       std::string_view body) = 0;
  virtual base::Status Rules(const base::Context& ctx, const xray::APIEndpoint& ep, std::string_view body) = 0;
};

// How deep a tunnel probe looks: 0 the probe address and the default sites, 1 the probe address only, 2 the probe
// address and the encyclopedia site, 3 the probe address only, without repeating a failed first fetch.
using ProbeDepth = int;

// The pairing service: opens a pairing session and polls it.
class Pairer {
 public:
  virtual ~Pairer() = default;
  virtual base::Result<pair::SessionPtr> New(const base::Context& ctx) = 0;
  virtual pair::Poll Check(const base::Context& ctx, const pair::SessionPtr& session) = 0;
};

// The subscription download.
class SubFetcher {
 public:
  virtual ~SubFetcher() = default;
  virtual base::Result<sub::Subscription> Fetch(const base::Context& ctx, std::string_view link) = 0;
};

// The two above over their clients.
class PairClient final : public Pairer {
 public:
  explicit PairClient(pair::Client client) : client_(std::move(client)) {}
  base::Result<pair::SessionPtr> New(const base::Context& ctx) override { return client_.New(ctx); }
  pair::Poll Check(const base::Context& ctx, const pair::SessionPtr& session) override {
    return client_.Check(ctx, session);
  }

 private:
  pair::Client client_;
};

class SubClient final : public SubFetcher {
 public:
  explicit SubClient(sub::Client client) : client_(std::move(client)) {}
  base::Result<sub::Subscription> Fetch(const base::Context& ctx, std::string_view link) override {
    return client_.Fetch(ctx, link);
  }

 private:
  sub::Client client_;
};

// A TCP connection over IPv4 past the tunnel to "host:port"; with `bind` through the physical adapter.
using DirectDialFunc =
    std::function<base::Result<base::StreamPtr>(const base::Context&, std::string_view address, bool bind)>;

// The newest crash of an earlier run: its one-line summary and the first lines of its report.
struct CrashNote {
  std::string summary;
  std::vector<std::string> tail;
};

// The diagnostics host's self-update, as the core drives it.
class DoctorUpdater {
 public:
  virtual ~DoctorUpdater() = default;
  // Keeps the downloaded doctor builds current until the context ends.
  virtual void Background(const base::Context& ctx) = 0;
  // A downloaded build newer than the one that made the last report, or 0.
  virtual int64_t RetryAfter(const base::Context& ctx) = 0;
};

// What a platform that runs the diagnosis inside the service's own process hands the reduced flavour. The Windows
// program diagnoses in a doctor child and never turns that flavour on, so it makes no such record and these stay
// empty there; Service::New refuses the flavour without them.
struct LitePlatform {
  // Whether the device is on a mobile network at this moment, the device snapshot as JSON text (empty when there is
  // none), and the check for interception of secure connections against the platform's own root certificates
  // (CheckCerts with the platform's folders): all three required.
  std::function<bool()> Cellular;         // empty in the Windows program, which has no reduced flavour
  std::function<std::string()> Snapshot;  // empty in the Windows program: no reduced flavour there
  std::function<CertResult(const base::Context&)> CertCheck;  // empty in the Windows program: no reduced flavour
  // The per-server check through the platform's own core, the long test's tunnel sections through it (without it
  // there is no long test and nothing to cancel), and the device's keep-awake hold during a long test; each absent
  // where the platform has none.
  doctor::collect::OpenServers ServerCheck;
  doctor::update::LongCoreFunc LongCore;
  std::function<void(bool hold)> LongHold;  // empty in the Windows program: its doctor child holds nothing awake
};

struct Deps {
  std::string Version;     // of the service program
  std::string OS;          // the operating-system word: "windows"
  std::string DeviceName;  // shown to the backend
  std::string DataDir;     // the data directory's root; required
  std::string XrayPath;    // the proxy core, absolute
  std::string ServicePath;
  bool TUNSupported = false;
  ::app::Limits Limits;

  // Data protection of secrets at rest; both required.
  std::function<base::Result<std::string>(std::string_view)> Protect;
  std::function<base::Result<std::string>(std::string_view)> Unprotect;

  // Starts proxy-core processes; without it no core runs.
  std::shared_ptr<XrayRunner> Runner;
  // The change journal of started proxy-core processes; without it nothing is recorded or rolled back.
  std::optional<state::Journal> Journal;
  // Finds a network adapter by name: its identifier and whether it was found.
  std::function<std::pair<uint64_t, bool>(const std::string& name)> TunLUID;
  // Ends leftover proxy-core processes by program path, waiting for them to end, and says how many and every
  // failure; without it their rollback does nothing.
  state::StaleKiller KillStale;
  // A free TCP port on 127.0.0.1, and whether one is taken; New puts FreeLocalPort and LocalPortBusy when absent.
  std::function<base::Result<uint16_t>()> FreePort;
  std::function<bool(uint16_t)> PortBusy;

  // Builds a core configuration from a server's configuration; without it no core runs.
  std::function<base::Result<std::string>(std::string_view host, const xcfg::Options&)> Build;
  // A tunnel probe through a core's local SOCKS inbound ("user:pass@127.0.0.1:port"); never fails, it answers a
  // verdict.
  std::function<health::Result(const base::Context&, const std::string& socks, base::Duration timeout, ProbeDepth)>
      Probe;
  // The traffic totals of a running core's inbounds less the skipped ones; without it no counters are shown.
  std::function<base::Result<xray::Traffic>(const base::Context&, const std::string& addr,
                                            std::span<const std::string> skip)>
      Stats;
  // The statistics API on "127.0.0.1:statsPort", for a core without live control.
  std::function<base::Result<xray::Injected>(std::string_view config, int statsPort, int healthPort)> Inject;
  // Live control; absent where the core cannot be reached by a local socket.
  std::shared_ptr<LiveCore> Live;
  // The country codes and list names of the core's geo file.
  std::function<base::Result<std::set<std::string>>()> GeoIP;

  // Name lookup past the tunnel: bound to the physical adapter when `bind` is set, else by system routing. With
  // DirectDial below, what pings servers; without them no server is pinged.
  std::function<net::LookupFunc(bool bind)> DirectLookup;

  // The kill switch's filter engine; New puts a killswitch::Noop when absent.
  std::shared_ptr<killswitch::Engine> KS;

  // Whether the machine has a global IPv6 address of its own, asked anew each time: the service program lists the
  // adapters (MachineOwnIPv6).
  std::function<bool()> OwnIPv6;
  // Looks a server name up for the host table handed to the core; without it the core asks the system itself.
  net::LookupFunc Resolve;
  // The reachability check and the captive-portal test, past the tunnel: bound to the physical adapter when `bind`,
  // with the plain dialer otherwise. Without them neither check runs, and the sign-in window ends only by the user,
  // its time or the session's end.
  std::function<reach::Result(const base::Context&, std::span<const reach::Server> servers, bool bind,
                              base::Duration timeout)>
      Reach;
  std::function<portal::Result(const base::Context&, bool bind, base::Duration timeout)> Portal;
  // The end-to-end check of the user's own proxy: health::CheckProxy in the service program.
  std::function<health::ProxyResult(const base::Context&, const health::ProxyCheck&, const health::ProxyTarget&)>
      ProxyCheck;

  // The last lines of the service log, oldest first (the log ring); without it logs.tail answers an empty list.
  std::function<std::vector<std::string>(long)> LogTail;

  // The backend's account API; without it the account, revision and link operations do nothing. Each call works
  // on a copy, whose route the core chooses.
  std::shared_ptr<const clientapi::Client> API;
  // The pairing service and the subscription download; without them no login and no download.
  std::shared_ptr<Pairer> Pair;
  std::shared_ptr<SubFetcher> Sub;
  // Closes the connections that the HTTP clients of the three above keep for their next request: called when the
  // network changes and on waking, after which those connections may lead nowhere. Without it none is dropped.
  std::function<void()> DropIdle;
  // A TCP connection past the tunnel, for backend calls while a TUN adapter may catch plain traffic and for server
  // pings; without it backend calls use the plain route.
  DirectDialFunc DirectDial;
  // The connection-log journal that a support report may carry; without it no capture runs.
  std::shared_ptr<connlog::Journal> ConnLog;
  // The support chat, with its leading at-sign, named to a blocked account.
  std::string SupportHandle;

  // The games channel's bridge and the device key store (awg.bin); without either the channel is off.
  std::shared_ptr<awg::Bridge> AWG;
  std::shared_ptr<awg::KeyStore> AWGKeys;
  // The diagnostics host: runs, repairs and their undo in a doctor child; without it doctor.run answers internal.
  std::shared_ptr<doctor::update::Runner> Dadude;
  // Its self-update; without it no newer doctor build is looked for.
  std::shared_ptr<DoctorUpdater> DoctorUpdate;
  // The platform of the reduced diagnostics flavour: required with Limits.DoctorLite (New refuses to start without
  // it), and absent otherwise, as on Windows, where the flavour is off.
  std::shared_ptr<const LitePlatform> Lite;
  // The newest crash of an earlier run, for the diagnostics report; without it no crash finding.
  std::function<std::optional<CrashNote>()> Crash;

  // The client updater; without it the update methods describe this build and nothing is installed.
  std::shared_ptr<clientup::Updater> ClientUpdate;

  ::app::Timing Timing;
  // The clock; the system clock when not set.
  base::Clock* Now = nullptr;
};

// Whether the reduced flavour's platform has a core for the long test.
inline bool HasLongCore(const Deps& d) { return d.Lite && d.Lite->LongCore; }

}  // namespace app
