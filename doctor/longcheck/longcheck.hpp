// The long network test: after the ordinary collection, ten sections that each measure one thing again and again
// within its time budget, from the user's network and through each server, into the report's long part.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "core/ipc/report.hpp"
#include "doctor/collect/options.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/collect/sys.hpp"
#include "doctor/longreport/longreport.hpp"
#include "doctor/probe/env.hpp"
#include "doctor/svcproto/svcproto.hpp"
#include "doctor/update/child.hpp"

namespace doctor::analyze {
class analysis;
}

namespace doctor::longcheck {

using longreport::kAuto, longreport::kCDN, longreport::kControl, longreport::kDNS, longreport::kEnv, longreport::kPath,
    longreport::kRawCore, longreport::kRawCore2, longreport::kRawExt, longreport::kSections,
    longreport::kStatusCanceled, longreport::kStatusDone, longreport::kStatusWatchdog, longreport::kTunnelAB,
    longreport::kTunnelWait, longreport::LongCanceledReport, longreport::LongTypicalSec;

// Outcomes of a row beyond the probes' own verdict words.
inline constexpr std::string_view kOutOK = "ok", kOutStalled = "stalled_at", kOutTimeout = "timeout",
                                  kOutError = "error", kOutSame = "same", kOutDiffer = "differ",
                                  kOutSkipped = "skipped";
// Why the sections after a change from Wi-Fi to a mobile network were skipped.
inline constexpr std::string_view kNetChanged = "net_changed";

// The route to a host as the system's route tracer prints it.
using TraceFn = std::function<collect::CmdResult(const base::Context&, const std::string& host, int maxHops)>;

// What the long test measures and for how long. The default is the product's; tests shorten it.
struct longTuning {
  std::map<std::string, base::Duration, std::less<>> Budget;  // by section
  std::vector<std::string> Control;                           // the control sites
  std::vector<std::string> Providers;                         // services that tell the network's public address
  // The product's own server by name and address: kept from the doctor's sockets by address, and from the core's
  // connections and the route trace by the plan (longDenyHosts).
  std::vector<std::string> DenyHosts;
  base::Duration Watchdog = std::chrono::minutes(15);
  int RawTries = 6;                                      // TCP and TLS to each server, in each raw section
  base::Duration RawGap = std::chrono::seconds(5);       // between two tries of one server
  std::vector<std::string> DNSNames;                     // compared between the system's resolver and DNS over HTTPS
  std::string WaitURL;                                   // the long transfer through each server
  base::Duration StallAfter = std::chrono::seconds(20);  // no byte for this long: the transfer stalled
  std::string NeutralSNI;                                // a server name that no filter has a reason to cut
  std::vector<std::string> Fingerprints;                 // of the core's TLS fingerprints (helloFingerprints)
  int PathHops = 30;
  TraceFn Trace;
  int64_t CellularBytes = 2'000'000;  // on a metered network each long transfer stops after this many bytes
};
longTuning defaultTuning();

// The product's own server, by its host name and three of its IPv4 addresses (the product configuration): the deny
// list of the default tuning.
const std::vector<std::string>& longDenyHosts();

// The names of the core's TLS fingerprints that TUNNEL_AB tries. We imitate no client ourselves: the core does.
const std::vector<std::string>& helloFingerprints();

// The whole test. A cancelled context gives the cancelled report with the rows measured so far, never an error; the
// watchdog ends it after tuning.Watchdog with the rows so far too. Progress goes to options.LongStep; the hooks of a
// host that runs the test in its own process (LongCore, LongNet and NetNow, KeepAwake, ForeignVPNOn) are honoured
// when set.
base::Result<ipc::Report> runLongCheck(const base::Context& ctx, probe::NetEnv env, update::Options options,
                                       const longTuning& tuning);

// What the test's own measurements change in the analysis of the ordinary collection: a direct server that carried
// a long transfer refutes "all our servers are cut", and a mobile-internet profile that carried nothing stops the
// findings from advising it. Rows that ended once our VPN came on (ownVpnAtMs, 0: it never did) are no measure of
// the network and count for neither.
void amendFindings(analyze::analysis& a, const std::vector<ipc::LongRow>& rows, const collect::Snapshot& s,
                   int64_t ownVpnAtMs = 0);

// The per-target tally of the rows: one entry for each section, target, port and variant, in order of first row.
std::vector<ipc::LongSummary> summarize(const std::vector<ipc::LongRow>& rows);

// "N:address" hops out of the route tracer's lines.
std::vector<std::string> parseHops(std::string_view output);

using LongStepFn = std::function<void(const svcproto::LongStep&)>;

// The keep-awake hold of the running thread: the machine does not sleep while it lives.
class AwakeHold {
 public:
  AwakeHold();
  ~AwakeHold();  // NOLINT(performance-trivially-destructible): the Windows form ends the hold here
  AwakeHold(const AwakeHold&) = delete;
  AwakeHold& operator=(const AwakeHold&) = delete;
};

}  // namespace doctor::longcheck
