// The long test's frame: the deny list, the ordinary collection and analysis, the sections one after another within
// the watchdog, their progress, and the report with its long part.
#include "doctor/longcheck/longcheck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/text/time.hpp"
#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/collect.hpp"
#include "doctor/collect/progress.hpp"
#include "doctor/longcheck/sections.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/probe/deep.hpp"
#include "doctor/probe/plan.hpp"

namespace doctor::longcheck {
namespace {

using namespace std::chrono_literals;

// A section: its id, the title its progress shows, and its typical length in seconds.
struct SectionInfo {
  std::string_view id;
  std::string_view title;
  double typicalSec;
};
constexpr SectionInfo kOrder[] = {
    {kEnv, "Окружение и провайдер", 10},
    {kDNS, "DNS: система и DNS через HTTPS", 15},
    {kRawCore, "Прямая связь с нашими серверами", 60},
    {kTunnelWait, "Долгая загрузка через каждый сервер", 150},
    {kCDN, "Долгая загрузка через «Мобильный интернет»", 30},
    {kTunnelAB, "Загрузка с разными отпечатками TLS", 120},
    {kAuto, "Автовыбор сервера", 90},
    {kRawExt, "Наши серверы под нейтральным именем", 40},
    {kControl, "Контрольные сайты", 40},
    {kPath, "Маршрут до сервера", 30},
};
constexpr double kRawCore2TypicalSec = 60;
constexpr double kFrameSec = 60.5;  // the ordinary collection and the report

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "2026-12-29 10:00" in Moscow time (UTC+3, no summer time).
std::string mskText(base::WallTime t) {
  std::string utc = text::FormatRfc3339(t + 3h);  // "2026-12-29T10:00:00Z"
  return utc.substr(0, 10) + " " + utc.substr(11, 5);
}

ipc::LongReport longPart(base::WallTime start) {
  ipc::LongReport r;
  r.schema = 1;
  r.startedAt = unixSeconds(start);
  r.startedMsk = mskText(start);
  r.env.client = product::Get().version;
  r.env.os = "windows/amd64";
  return r;
}

bool denied(const std::vector<std::string>& deny, std::string_view host) {
  std::string h = text::ToLower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::any_of(deny.begin(), deny.end(), [&](const std::string& d) { return text::EqualFold(d, h); });
}

// Leaves out of the options whatever the deny list names: endpoints, own domains, and profiles with a server there.
void applyDeny(collect::Options& o, const std::vector<std::string>& deny) {
  if (deny.empty()) return;
  std::erase_if(o.Endpoints, [&](const collect::Endpoint& e) { return denied(deny, e.Host); });
  std::erase_if(o.OwnDomains, [&](const std::string& d) { return denied(deny, d); });
  std::erase_if(o.Profiles, [&](const collect::ProfileConfig& p) {
    probe::DeepPlan plan = probe::deepPlan({p});
    return std::any_of(plan.servers.begin(), plan.servers.end(),
                       [&](const probe::DeepServer& s) { return denied(deny, s.probe.Host); });
  });
}

}  // namespace

const std::vector<std::string>& helloFingerprints() {
  static const std::vector<std::string> names = {"firefox", "chrome", "safari", "ios", "edge", "golang", "randomized"};
  return names;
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
  t.Trace = [](const base::Context& ctx, const std::string& host, int maxHops) {
    return collect::runCmd(ctx, std::chrono::milliseconds(maxHops * 3000 + 5000), collect::sysExe("tracert.exe"),
                           {"-d", "-h", std::to_string(maxHops), "-w", "1000", host});
  };
  return t;
}

int64_t LongTypicalSec() {
  double sum = kFrameSec + kRawCore2TypicalSec;
  for (const SectionInfo& s : kOrder) sum += s.typicalSec;
  return static_cast<int64_t>(sum);
}

ipc::Report LongCanceledReport(base::WallTime start) {
  auto now = std::chrono::system_clock::now();
  ipc::Report r;
  r.id = collect::newReportID(now);
  r.createdAt = unixSeconds(start);
  r.os = "windows";
  r.summary = "Проверку остановили раньше, чем успели что-то замерить.";
  r.doctor = ipc::DoctorInfo{.build = 1, .proto = 1, .source = "builtin"};
  ipc::LongReport l = longPart(start);
  l.status = std::string(kStatusCanceled);
  l.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  r.longReport = std::move(l);
  return r;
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

base::Result<ipc::Report> runLongCheck(const base::Context& ctx, probe::NetEnv env, collect::Options options,
                                       const longTuning& tuning, const LongStepFn& step) {
  const base::WallTime start = std::chrono::system_clock::now();
  const auto startMono = std::chrono::steady_clock::now();
  AwakeHold awake;
  // The watchdog ends the sections; the caller's cancel ends everything.
  base::Context run = ctx.WithTimeout(tuning.Watchdog);
  const std::vector<std::string> deny = tuning.DenyHosts;
  env.denyDest = [deny](std::string_view host, int) { return denied(deny, host); };
  env.endpoint = nullptr;  // every direct look goes through the guarded dialer
  applyDeny(options, deny);
  options.Endpoints = probe::endpointsWithProfiles(options);

  auto elapsed = [&] { return std::chrono::steady_clock::now() - startMono; };
  std::mutex stepMu;
  double typicalLeft = static_cast<double>(LongTypicalSec());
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

  auto snapshot = collect::collect(run, progress, options, probe::networkHalfIn(env));
  if (ctx.Ended()) return LongCanceledReport(start);
  typicalLeft -= kFrameSec - 5;

  // The sections' own environment: bound as the collection bound its probes, with the destination guard.
  probe::NetEnv senv = env;
  probe::bindProbes(*snapshot, senv);
  Sections sections(senv, options, tuning, *snapshot,
                    [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count(); });
  for (const SectionInfo& s : kOrder) {
    if (run.Ended()) break;
    auto [done, total] = progress.count();
    sendStep(s.title, done, total);
    if (run.Ended()) break;
    auto budget = tuning.Budget.find(s.id);
    sections.run(run.WithTimeout(budget != tuning.Budget.end() ? budget->second : 60s), s.id);
    progress.step(s.title);
    typicalLeft -= s.typicalSec;
  }
  if (!run.Ended()) {
    auto budget = tuning.Budget.find(kRawCore2);
    sections.run(run.WithTimeout(budget != tuning.Budget.end() ? budget->second : 60s), kRawCore2);
  }

  analyze::analysis a = analyze::analyze(*snapshot);
  ipc::Report report = a.report(collect::newReportID(snapshot->TakenAt), unixSeconds(start));
  ipc::LongReport l = longPart(start);
  sections.fillEnv(l.env);
  l.rows = sections.takeRows();
  l.summary = summarize(l.rows);
  l.status = std::string(ctx.Ended() ? kStatusCanceled : run.Ended() ? kStatusWatchdog : kStatusDone);
  l.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
  if (ctx.Ended() && l.rows.empty()) return LongCanceledReport(start);
  report.longReport = std::move(l);
  mask::maskReport(report, mask::newMasker(snapshot->privateValues()));
  report.doctor = ipc::DoctorInfo{.build = 1, .proto = 1, .source = "builtin"};
  progress.step(collect::kStepDone);
  return report;
}

}  // namespace doctor::longcheck
