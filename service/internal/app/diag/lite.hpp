// The reduced diagnostics flavour, for platforms that run the diagnosis inside the service's own process
// (Limits.DoctorLite; off on Windows): the option changes of its runs, the rows it adds to each report (account and
// subscription, the device's system settings, interception of secure connections), the rewritten summary line, and
// the four repairs that the service performs itself on the live connection, with the quick re-check after them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/json/record.hpp"
#include "core/ipc/account.hpp"
#include "core/ipc/report.hpp"
#include "doctor/update/child.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/diag/certcheck.hpp"

namespace app {

class Service;
class Session;
struct LitePlatform;
struct Run;

// The device snapshot that the platform gives as JSON; absent members keep their zero values.
struct SysInfo {
  std::string manufacturer;
  std::string brand;
  int64_t sdk = 0;
  std::string battery;  // "free", "restricted", anything else unknown
  bool ownTun = false;
  std::optional<bool> foreignVpn;
  std::string privateDns;  // "off", "auto", "hostname", anything else unknown
  std::optional<bool> alwaysOn;
  std::optional<bool> lockdown;

  static constexpr auto kJson =
      json::Record(json::Optional("manufacturer", &SysInfo::manufacturer), json::Optional("brand", &SysInfo::brand),
                   json::Optional("sdk", &SysInfo::sdk), json::Optional("battery", &SysInfo::battery),
                   json::Optional("ownTun", &SysInfo::ownTun), json::Optional("foreignVpn", &SysInfo::foreignVpn),
                   json::Optional("privateDns", &SysInfo::privateDns), json::Optional("alwaysOn", &SysInfo::alwaysOn),
                   json::Optional("lockdown", &SysInfo::lockdown));
};

// Moves the first finding with the id to the front, the others keeping their order.
void moveFirst(ipc::Report& report, std::string_view id);

// The rows of a logged-in user's account: appended through `row` (id, title, ok, detail) and `finding` (id, severity,
// title, detail). `noSession` is asked only when the answer matters.
using liteRowFn = std::function<void(std::string id, std::string title, std::optional<bool> ok, std::string detail)>;
using liteFindingFn = std::function<void(std::string id, std::string severity, std::string title, std::string detail)>;
void addLiteAccount(const liteRowFn& row, const liteFindingFn& finding, const ipc::AccountInfo* account,
                    int mainServers, int mobileServers, bool hasLink, bool noSlot,
                    const std::function<bool()>& noSession);

// The report's summary rewritten when the account is the problem.
void liteSummary(ipc::Report& report);

// The step name that the reduced flavour shows for a doctor step.
std::string liteStepName(const std::string& step);

// "21 час", "2 дня": a count with its Russian word form; the age of a list in hours or days.
std::string plural(int64_t n, std::string_view one, std::string_view few, std::string_view many);
std::string ageText(base::Duration age);

// The clock's skew in words: "спешат на 3 мин", "отстают на 2 дн. 1 ч".
std::string skewWords(base::Duration skew);
// Whether a wrong clock looks like a wrong time zone.
bool hoursOff(base::Duration skew);
// The summary line without the clock: the most severe remaining finding's title, or that nothing serious was found.
std::string sysRestSummary(const ipc::Report& report);
// "xiaomi", "samsung" or empty.
std::string vendorOf(const SysInfo& info);

// The repairs of the reduced flavour.
bool isLiteFix(std::string_view action);

// The connection as every repair starts from it, copied under the state lock.
struct liteFixView {
  bool connected = false;
  bool reconnecting = false;
  std::string reconnectingId;
  std::shared_ptr<Session> session;
  std::optional<CachedProfile> current;
  std::string mode;
  bool mobileAuto = false;
};

class LiteDiag {
 public:
  explicit LiteDiag(Service& core);

  // The platform's inputs, read from its record at each use: the device is on a mobile network; the device snapshot.
  // Both are false and none while the flavour is off.
  bool onCellular() const;
  std::optional<SysInfo> sysInfo();
  // The platform's notice that the system took the VPN away.
  void TunRevoked();

  // Run options.
  void liteOptions(doctor::update::Options& o);
  void liteLongOptions(doctor::update::Options& o);
  void quickOptions(doctor::update::Options& o);

  // The report's rows, in the order the run task adds them; each does nothing outside the reduced flavour.
  void addLiteChecks(ipc::Report& report);
  void addSysChecks(ipc::Report& report);
  void addLiteFixes(ipc::Report& report);
  void addCertCheck(const base::Context& ctx, ipc::Report& report);
  // The connection drops of the event journal, then the certificate check; `tzMin` is the caller's time zone.
  void addEventsAndCert(const base::Context& ctx, ipc::Report& report, int tzMin);

  // The repairs: one result for each action, in order; never fails.
  std::vector<ipc::FixResult> liteFix(const base::Context& ctx, const std::vector<std::string>& actions);

  // The short memory of the repairs.
  void noteBestFailed(const std::string& id);
  bool bestFailedRecently(const std::string& id);
  void noteVPNConnected();
  bool revokedRecently();

  liteFixView view();
  std::vector<CachedProfile> bestCandidates(const liteFixView& v);
  std::vector<CachedProfile> pickBest(const base::Context& ctx, const liteFixView& v);

 private:
  struct clockOutcome {
    std::optional<ipc::Finding> finding;
    std::string summary;
  };
  clockOutcome sysClock(ipc::Report& report, bool netDown);
  void sysSystem(ipc::Report& report, const SysInfo& info, std::vector<ipc::Finding>& found, std::string& summary);
  void addLiteStale(ipc::Report& report, const std::function<void(ipc::Finding&, std::string_view)>& offer);

  ipc::FixResult fixReconnect(const base::Context& ctx);
  ipc::FixResult fixBestServer(const base::Context& ctx);
  ipc::FixResult fixBestWhileReconnecting(const base::Context& ctx, const std::vector<CachedProfile>& cands,
                                          const std::string& mode);
  ipc::FixResult fixRefreshSub(const base::Context& ctx);
  // Connects to the candidates in turn within one move's budget (at most three, each waiting the smaller of 40 s and
  // what is left) and lets `attempt` judge each; its result ends the move, none goes on. None when the tries ran out.
  using moveTry = std::function<std::optional<ipc::FixResult>(const CachedProfile&, base::Duration wait)>;
  std::optional<ipc::FixResult> tryMoves(const base::Context& ctx, const std::vector<CachedProfile>& cands,
                                         const std::string& mode, const moveTry& attempt);
  int awaitBest(const base::Context& ctx, const std::shared_ptr<Session>& session, const std::shared_ptr<Run>& noted,
                const std::string& candidate, base::Duration wait);
  std::string quickRecheck();
  std::string settingsMode();
  bool waitFor(const base::Context& ctx, base::Duration wait, const std::function<bool()>& cond);
  void logBestFailed(const CachedProfile& p);
  bool on() const;

  Service& s_;
  // The platform of the flavour; New refuses to start with the flavour on and none.
  const std::shared_ptr<const LitePlatform> platform_;

  // A lock of its own, never taken while the state lock is held.
  std::mutex mu_;
  base::WallTime revokedAt_{};
  std::map<std::string, base::WallTime> bestFailed_;
};

}  // namespace app
