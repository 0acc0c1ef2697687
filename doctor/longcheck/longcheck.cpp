// The long test's frame: the deny list, the ordinary collection and analysis, the sections one after another within
// the watchdog, their progress, and the report with its long part.
#include "doctor/longcheck/longcheck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/task.hpp"
#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/collect.hpp"
#include "doctor/collect/progress.hpp"
#include "doctor/longcheck/sections.hpp"
#include "doctor/longreport/longreport.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/probe/deep.hpp"
#include "doctor/probe/plan.hpp"

namespace doctor::longcheck {
namespace {

using namespace std::chrono_literals;

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Another app's VPN carries the traffic, by the host's word; a failure of the host's check counts as no.
bool foreignVPN(const update::Options& o) {
  if (!o.ForeignVPNOn) return false;
  try {
    return o.ForeignVPNOn();
  } catch (...) {
    return false;
  }
}

// The machine stays awake while it lives: through the host's hold when it gives one, else our own.
class Awake {
 public:
  explicit Awake(const update::Options& o) {
    if (o.KeepAwake) {
      release_ = o.KeepAwake();
    } else {
      own_.emplace();
    }
  }
  ~Awake() {
    if (release_) release_();
  }
  Awake(const Awake&) = delete;
  Awake& operator=(const Awake&) = delete;

 private:
  std::function<void()> release_;
  std::optional<AwakeHold> own_;
};

// Our own VPN as the host tells it during the test: on at its start, or else when it first came on. A VPN turned on
// and off again between two looks of the caller is still seen, as long as it lasted one look of ours.
class OwnVPNWatch {
 public:
  OwnVPNWatch(std::function<bool()> on, std::function<int64_t()> elapsedMs)
      : on_(std::move(on)), elapsedMs_(std::move(elapsedMs)), atStart_(ask()) {
    if (!on_ || atStart_) return;
    tasks_.Go("own-vpn-watch", [this] {
      while (!firstOnMs_ && stop_.Sleep(kOwnVPNLook)) look();
    });
  }
  ~OwnVPNWatch() { end(); }
  OwnVPNWatch(const OwnVPNWatch&) = delete;
  OwnVPNWatch& operator=(const OwnVPNWatch&) = delete;

  // Stops looking, with one last look. The answers below hold from then on.
  void end() {
    stop_.Cancel();
    tasks_.Wait();
    if (!atStart_ && !firstOnMs_) look();
  }
  bool atStart() const { return atStart_; }
  int64_t firstOnMs() const { return firstOnMs_.load(); }

 private:
  static constexpr auto kOwnVPNLook = std::chrono::milliseconds(250);

  // The host's word; a failure inside counts as off.
  bool ask() const {
    if (!on_) return false;
    try {
      return on_();
    } catch (...) {
      return false;
    }
  }
  void look() {
    if (ask()) firstOnMs_ = std::max<int64_t>(1, elapsedMs_());
  }

  std::function<bool()> on_;
  std::function<int64_t()> elapsedMs_;
  bool atStart_;
  std::atomic<int64_t> firstOnMs_{0};
  base::Context stop_ = base::Context::Background().WithCancel();
  base::TaskGroup tasks_;
};

// Leaves out of the options whatever the deny list names: endpoints, own domains, and profiles with a server there.
void applyDeny(collect::Options& o, const std::vector<std::string>& deny) {
  if (deny.empty()) return;
  std::erase_if(o.Endpoints, [&](const collect::Endpoint& e) { return deniedHost(deny, e.Host); });
  std::erase_if(o.OwnDomains, [&](const std::string& d) { return deniedHost(deny, d); });
  std::erase_if(o.Profiles, [&](const collect::ProfileConfig& p) {
    probe::DeepPlan plan = probe::deepPlan({p});
    return std::any_of(plan.servers.begin(), plan.servers.end(),
                       [&](const probe::DeepServer& s) { return deniedHost(deny, s.probe.Host); });
  });
}

}  // namespace

bool deniedHost(const std::vector<std::string>& deny, std::string_view host) {
  std::string h = text::ToLower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::any_of(deny.begin(), deny.end(), [&](const std::string& d) { return text::EqualFold(d, h); });
}

const std::vector<std::string>& helloFingerprints() {
  static const std::vector<std::string> names = {"firefox", "chrome", "safari", "ios", "edge", "golang", "randomized"};
  return names;
}

const std::vector<std::string>& longDenyHosts() {
  static const std::vector<std::string> hosts = [] {
    const product::OwnServer& own = product::Get().ownServer;
    std::vector<std::string> out = {own.host};
    out.insert(out.end(), own.ipv4.begin(), own.ipv4.end());
    return out;
  }();
  return hosts;
}

longTuning defaultTuning() {
  longTuning t;
  t.Budget = {{std::string(kEnv), 40s},         {std::string(kDNS), 60s},     {std::string(kRawCore), 180s},
              {std::string(kTunnelWait), 240s}, {std::string(kCDN), 45s},     {std::string(kTunnelAB), 180s},
              {std::string(kAuto), 240s},       {std::string(kRawExt), 120s}, {std::string(kControl), 90s},
              {std::string(kPath), 45s},        {std::string(kRawCore2), 90s}};
  t.Control = {"https://www.google.com/generate_204",
               "https://www.gstatic.com/generate_204",
               "https://www.cloudflare.com/cdn-cgi/trace",
               "https://www.microsoft.com/",
               "https://www.apple.com/library/test/success.html",
               "https://www.wikipedia.org/",
               "https://github.com/",
               "https://www.youtube.com/",
               "https://telegram.org/",
               "https://www.whatsapp.com/",
               "https://www.instagram.com/",
               "https://ya.ru/",
               "https://vk.com/",
               "https://www.gosuslugi.ru/",
               "https://mail.ru/",
               "https://www.ozon.ru/",
               "https://www.sberbank.ru/"};
  t.Providers = {"https://ipinfo.io/json", "https://ipapi.co/json/", "https://ifconfig.co/json",
                 "https://api.ip.sb/geoip"};
  t.DNSNames = {"www.wikipedia.org", "www.microsoft.com", "telegram.org", "ya.ru"};
  t.WaitURL = "https://speed.cloudflare.com/__down?bytes=8000000";
  t.NeutralSNI = "www.microsoft.com";
  t.Fingerprints = {"chrome", "firefox", "safari", "randomized"};
  t.DenyHosts = longDenyHosts();
  t.Trace = [](const base::Context& ctx, const std::string& host, int maxHops) {
    return collect::runCmd(ctx, std::chrono::milliseconds(maxHops * 3000 + 5000), collect::sysExe("tracert.exe"),
                           {"-d", "-h", std::to_string(maxHops), "-w", "1000", host});
  };
  return t;
}

std::vector<ipc::LongSummary> summarize(const std::vector<ipc::LongRow>& rows) {
  std::vector<ipc::LongSummary> out;
  for (const ipc::LongRow& row : rows) {
    auto it = std::find_if(out.begin(), out.end(), [&](const ipc::LongSummary& s) {
      return s.sec == row.sec && s.target == row.target && s.port == row.port && s.var == row.var;
    });
    if (it == out.end()) {
      out.push_back({.sec = row.sec, .target = row.target, .port = row.port, .var = row.var});
      it = out.end() - 1;
    }
    ++it->tries;
    if (row.out == kOutOK || row.out == kOutSame) ++it->ok;
    ++it->outs[row.out];
  }
  return out;
}

void amendFindings(analyze::analysis& a, const std::vector<ipc::LongRow>& rows, const collect::Snapshot& s,
                   int64_t ownVpnAtMs) {
  // What ended once our VPN was on may have gone through its tunnel: it tells nothing of the network itself.
  auto before = [&](const ipc::LongRow& r) { return ownVpnAtMs <= 0 || r.tMs < ownVpnAtMs; };
  // A skipped row measured nothing: no core, no port, or the network changed.
  auto measured = [&](std::string_view section) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const ipc::LongRow& r) { return r.sec == section && r.out != kOutSkipped && before(r); });
  };
  auto carried = [&](std::string_view section) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const ipc::LongRow& r) { return r.sec == section && r.out == kOutOK && before(r); });
  };
  // The core's transfers leave by the system's route: they count against a direct verdict only when no VPN of
  // ours or of another program carried them.
  const bool direct = s.Net.ViaVPN.empty() && !a.f.ownVPN && a.f.activeVPNs().empty();
  if (direct && carried(kTunnelWait)) a.drop("net.allcut");
  if (measured(kCDN) && !carried(kCDN)) a.dropMobileAdvice();
}

base::Result<ipc::Report> runLongCheck(const base::Context& ctx, probe::NetEnv env, update::Options options,
                                       const longTuning& tuning) {
  const base::WallTime start = std::chrono::system_clock::now();
  const auto startMono = std::chrono::steady_clock::now();
  Awake awake(options);
  const bool foreign = foreignVPN(options);
  // The watchdog ends the sections; the caller's cancel ends everything.
  base::Context run = ctx.WithTimeout(tuning.Watchdog);
  const std::vector<std::string> deny = tuning.DenyHosts;
  env.denyDest = [deny](std::string_view host, int) { return deniedHost(deny, host); };
  env.endpoint = nullptr;  // every direct look goes through the guarded dialer
  applyDeny(options, deny);
  options.Endpoints = probe::endpointsWithProfiles(options);

  auto elapsed = [&] { return std::chrono::steady_clock::now() - startMono; };
  auto elapsedMs = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count(); };
  OwnVPNWatch ownVPN(options.OwnVPNOn, elapsedMs);
  std::mutex stepMu;
  double typicalLeft = static_cast<double>(LongTypicalSec());
  const LongStepFn& step = options.LongStep;
  auto sendStep = [&](std::string_view current, int done, int total) {
    if (!step) return;
    std::lock_guard lock(stepMu);
    int64_t e = std::chrono::duration_cast<std::chrono::seconds>(elapsed()).count();
    step(svcproto::LongStep{.current = std::string(current),
                            .elapsedSec = e,
                            .leftSec = std::max<int64_t>(0, static_cast<int64_t>(typicalLeft)),
                            .done = done,
                            .total = total});
  };
  collect::ProgressFn userProgress = options.Progress;
  collect::Progress progress(
      [&](const std::string& title, int done, int total) {
        if (userProgress) userProgress(title, done, total);
        sendStep(title, done, total);
      },
      kSections);

  // The collection takes only its own part of the options; the rest stays for the sections below.
  auto snapshot =
      collect::collect(run, progress, static_cast<const collect::Options&>(options), probe::networkHalfIn(env));
  if (ctx.Ended()) return LongCanceledReport(start);
  typicalLeft -= longreport::kFrameSec - 5;

  // The sections' own environment: bound as the collection bound its probes, with the destination guard.
  probe::NetEnv senv = env;
  probe::bindProbes(*snapshot, senv);
  probe::unbindForLine(*snapshot, senv);
  Sections sections(senv, options, tuning, *snapshot, elapsedMs);
  // A test begun on Wi-Fi stops measuring once the host says the device is on a metered network.
  int64_t netChangedAt = 0;
  auto netChanged = [&] {
    if (netChangedAt == 0 && options.LongNet == "wifi" && options.NetNow && options.NetNow() == "cellular")
      netChangedAt = std::max<int64_t>(1, elapsedMs());
    return netChangedAt != 0;
  };
  auto budgetOf = [&](std::string_view id) {
    auto budget = tuning.Budget.find(id);
    return budget != tuning.Budget.end() ? budget->second : base::Duration(60s);
  };
  for (const longreport::SectionInfo& s : longreport::Steps()) {
    if (run.Ended()) break;
    auto [done, total] = progress.count();
    sendStep(s.title, done, total);
    if (run.Ended()) break;
    if (netChanged()) {
      sections.skip(s.id, kNetChanged);
    } else {
      sections.run(run.WithTimeout(budgetOf(s.id)), s.id);
    }
    progress.step(s.title);
    typicalLeft -= s.typicalSec;
  }
  if (!run.Ended()) {
    if (netChanged()) {
      sections.skip(kRawCore2, kNetChanged);
    } else {
      sections.run(run.WithTimeout(budgetOf(kRawCore2)), kRawCore2);
    }
  }

  analyze::analysis a = analyze::analyze(*snapshot);
  ipc::LongReport l = longreport::LongPart(start);
  sections.fillEnv(l.env);
  ownVPN.end();
  l.env.ownVpn = ownVPN.atStart();
  l.env.ownVpnAtMs = ownVPN.firstOnMs();
  l.env.netKind = options.LongNet;
  l.env.netChangedAtMs = netChangedAt;
  if (foreign && l.env.foreignVpn.empty())
    l.env.foreignVpn = l.env.vpnSign.empty() ? "другое приложение" : l.env.vpnSign;
  l.rows = sections.takeRows();
  amendFindings(a, l.rows, *snapshot, l.env.ownVpnAtMs);
  ipc::Report report = a.report(collect::newReportID(snapshot->TakenAt), unixSeconds(start));
  l.summary = summarize(l.rows);
  l.status = std::string(ctx.Ended() ? kStatusCanceled : run.Ended() ? kStatusWatchdog : kStatusDone);
  l.durationMs = elapsedMs();
  if (ctx.Ended() && l.rows.empty()) return LongCanceledReport(start);
  report.longReport = std::move(l);
  mask::maskReport(report, mask::newMasker(snapshot->privateValues()));
  report.doctor = ipc::DoctorInfo{.build = 1, .proto = 1, .source = "builtin"};
  progress.step(collect::kStepDone);
  return report;
}

}  // namespace doctor::longcheck
