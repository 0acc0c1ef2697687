// Diagnosis runs through the diagnostics host, their progress events and the completion of their reports.
#include "service/internal/app/diag/runs.hpp"

#include <algorithm>
#include <mutex>

#include "base/log.hpp"
#include "core/health/socks.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/upload/upload.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/report.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

// Time limits of a whole run; Run picks one by longTest, and the run's context ends when it
// expires.
constexpr base::Duration kShortLimit = 10min;
constexpr base::Duration kLongLimit = 45min;
// The support upload accepts a finished report up to this age.
constexpr base::Duration kUploadAge = 24h;
// Number of crash lines, taken from the start of the tail, that go into the report.
constexpr size_t kCrashTail = 24;
constexpr base::Duration kRetryLimit = 60s;

constexpr std::string_view kGeneral =
    "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — запустите диагностику.";
constexpr std::string_view kNotFinished = "Диагностика не завершилась. Попробуйте ещё раз.";
constexpr std::string_view kMissingDoctor =
    "Не найден файл проверки: возможно, его удалил антивирус. Переустановите Orvanta VPN.";
constexpr std::string_view kBlockedDoctor =
    "Запуск проверки запретил антивирус или политика Windows. Добавьте папку Orvanta VPN в исключения антивируса "
    "и запустите проверку снова.";
constexpr std::string_view kNoLongTest = "Долгой проверки на этой системе нет.";
constexpr std::string_view kCellular = "Вы в мобильной сети: проверка передаст до 8 МБ. Лучше на Wi-Fi.";
constexpr std::string_view kVPNOn =
    "VPN включён. Для долгой проверки его нужно отключить: замеры идут напрямую из вашей сети.";

ipc::ErrorInfo errorInfo(std::string_view code, std::string_view message) {
  return ipc::ErrorInfo{std::string(code), std::string(message)};
}

// Only a missing or a blocked doctor program gets its own advice; every other failure gets the
// general text, and its masked cause goes to the log.
ipc::ErrorInfo runFailure(const base::Error& e) {
  if (e.Is(doctor::update::kMissing)) return errorInfo("internal", kMissingDoctor);
  if (e.Is(doctor::update::kBlocked)) return errorInfo("internal", kBlockedDoctor);
  return errorInfo("internal", kNotFinished);
}

}  // namespace

// The callbacks set here capture this, so the object must stay at its address for as long as the
// upload can call them. The clock is fetched from the service's dependencies at each call.
Diagnostics::Diagnostics(Service& core)
    : s_(core),
      reports_(files::Join(core.deps().DataDir, "reports"), [&core] { return core.deps().Now->WallNow(); }),
      repairs_(core, *this),
      lite_(core) {
  // The support upload finds its report here.
  core.reportUpload().Source.Finished = [this](const base::Context& ctx,
                                               std::string_view id) -> tl::expected<ipc::Report, ipc::ErrorInfo> {
    // Only memory is searched, so a report that survives just as a file isn't found here. A run
    // still in progress is found, and waitReport then waits for it while the caller's context
    // runs.
    auto e = reports_.recent(std::string(id), kUploadAge);
    if (!e) return tl::unexpected(errorInfo("bad_params", "Отчёт не найден: запустите диагностику заново."));
    return waitReport(ctx, e);
  };
  core.reportUpload().Source.ReadyToSend = [](const ipc::Report& r) { return doctor::upload::ReadyToSend(&r); };
  core.reportUpload().Source.SendComment = doctor::upload::SendComment;
}

bool Diagnostics::vpnBusy() {
  return s_.WithLock([&](const StateLock&) {
    // An active kill switch or an existing session counts as busy whatever the connection state
    // says. Without them the error state counts as idle, just like disconnected.
    if (s_.ksActive_ || s_.sess_) return true;
    return s_.conn_.state != ipc::state::kDisconnected && s_.conn_.state != ipc::state::kError;
  });
}

// Starts a run and returns its id without waiting for the outcome. The slot in the store is taken
// first, the conditions are checked next, and only then does the task start. A request made during
// another run gets that run's id as a normal result, not an error.
tl::expected<ipc::DoctorRunResult, ipc::ErrorInfo> Diagnostics::Run(const ipc::DoctorRunParams& p) {
  auto runner = s_.deps().Dadude;
  if (!runner) return tl::unexpected(errorInfo("internal", kGeneral));
  bool lite = s_.deps().Limits.DoctorLite;
  if (lite && p.longTest && !HasLongCore(s_.deps())) return tl::unexpected(errorInfo("bad_params", kNoLongTest));
  auto id = newReportId();
  // Taking the slot before the checks below means that of two simultaneous requests only one goes
  // on; the other is pointed to it.
  auto began = reports_.begin(id, p.longTest, p.vpnOff);
  if (!began.entry) return ipc::DoctorRunResult{.reportId = began.runningId, .longTest = began.runningLong};
  if (lite && p.longTest && lite_.onCellular() && !p.cellularOk) {
    // Each refusal after begin must give the slot back, or the store would count this run as in
    // progress and answer every later request with its id.
    reports_.abort(began.entry);
    return tl::unexpected(errorInfo("cellular", kCellular));
  }
  // The long test measures the user's own network directly, so it is refused while the VPN is on
  // or connecting. Short runs skip this check.
  if (p.longTest && vpnBusy()) {
    reports_.abort(began.entry);
    return tl::unexpected(errorInfo("vpn_on", kVPNOn));
  }

  auto o = doctorOptions(p.deep);
  if (lite && p.quick) lite_.quickOptions(o);
  if (lite && p.longTest) lite_.liteLongOptions(o);
  // Shared by the progress callbacks and the task, because both outlive this call.
  auto total = std::make_shared<progressTotal>();
  o.Progress = [this, id, total, lite](const std::string& shown, int done, int all) {
    auto step = lite ? liteStepName(shown) : shown;
    total->set(all);
    // Called for short runs too; the store ignores an id that isn't the latest long test's.
    reports_.longStep(id, step);
    s_.publishDoctor(ipc::DoctorProgress{.reportId = id, .step = step, .done = done, .total = all});
  };
  o.Current = [this, id](const std::string& text) {
    s_.publishDoctor(ipc::DoctorProgress{.reportId = id, .current = text});
  };
  // Tied to the service's context, not to the run's, so cancelling a run or reaching its time
  // limit doesn't trigger it.
  o.KillNow = s_.ctx_.Done();
  if (p.longTest) {
    o.Long = true;
    o.OwnVPNOn = [this] { return vpnBusy(); };
    o.LongStep = [this, id, total](const doctor::svcproto::LongStep& step) {
      // Long steps bring their own total, which replaces the one from Progress; the final event
      // uses whichever came last.
      total->set(step.total);
      ipc::LongProgress lp{.current = step.current, .elapsedSec = step.elapsedSec, .leftSec = step.leftSec};
      reports_.longProgress(id, lp);
      s_.publishDoctor(ipc::DoctorProgress{.reportId = id, .done = step.done, .total = step.total, .longProgress = lp});
    };
  }
  // Derived from the service's context, so the run ends at its own limit or together with the
  // service.
  auto ctx = s_.ctx_.WithTimeout(p.longTest ? kLongLimit : kShortLimit);
  // Set only once the run is certain to start. A cancel request that arrives earlier finds no
  // function and gets false.
  if (p.longTest) reports_.setCancel(id, [ctx] { ctx.Cancel(); });
  base::LogInfo(
      "диагностика",
      {{"id", id}, {"deep", p.deep}, {"long", p.longTest}, {"servers", static_cast<int64_t>(o.Endpoints.size())}});
  // The options are moved into the task here, so the log line above has to read the server count
  // first. The captured total keeps the counter alive while runTask uses it by reference.
  s_.goSafe("doctor", [this, e = began.entry, o = std::move(o), ctx, p, total]() mutable {
    runTask(e, o, ctx, p, *total);
    ctx.Cancel();
  });
  return ipc::DoctorRunResult{.reportId = id, .longTest = p.longTest};
}

// Runs the doctor, completes its report and hands the outcome to the store. Exceptions are turned
// into an error, so that finish is still reached and the running slot is freed; otherwise no later
// run could begin.
void Diagnostics::runTask(const entryPtr& e, const doctor::update::Options& o, const base::Context& ctx,
                          const ipc::DoctorRunParams& p, progressTotal& total) {
  std::shared_ptr<const ipc::Report> rep;
  std::optional<ipc::ErrorInfo> err;
  try {
    auto got = s_.deps().Dadude->Run(ctx, o);
    if (!got) {
      base::LogWarn("диагностика не завершилась", {{"err", doctor::mask::MaskLog(got.error().Message())}});
      err = runFailure(got.error());
    } else {
      // The store's id replaces whatever the doctor set. Files are named by this id, and get
      // rejects a file whose content has another one.
      got->id = e->id;
      // Filled in only when the doctor left it at zero, as whole seconds since the epoch.
      if (got->createdAt == 0)
        got->createdAt =
            std::chrono::duration_cast<std::chrono::seconds>(s_.deps().Now->WallNow().time_since_epoch()).count();
      if (got->os.empty()) got->os = s_.deps().OS;
      addCrash(*got);
      lite_.addLiteChecks(*got);
      lite_.addSysChecks(*got);
      lite_.addLiteFixes(*got);
      s_.games().AddToReport(*got);
      lite_.addEventsAndCert(ctx, *got, static_cast<int>(p.tzMin));
      // Frozen only after all additions, since from here on the report is shared and read without
      // a lock.
      rep = std::make_shared<const ipc::Report>(std::move(*got));
    }
  } catch (const std::exception& ex) {
    base::LogError("сбой диагностики", {{"panic", ex.what()}});
    rep = nullptr;
    err = errorInfo("internal", kGeneral);
  } catch (...) {
    base::LogError("сбой диагностики", {{"panic", "неизвестное исключение"}});
    rep = nullptr;
    err = errorInfo("internal", kGeneral);
  }
  // Must come before the "done" event, so that a client asking for the report on that event finds
  // it finished. It also ends the long-test state before afterLongTest restarts the account reads.
  reports_.finish(e, rep, err);
  // Done equals total in the closing event, so the progress ends complete; both are 0 if no
  // callback ever reported a total.
  auto all = total.get();
  s_.publishDoctor(ipc::DoctorProgress{.reportId = e->id, .step = err ? "error" : "done", .done = all, .total = all});
  retryDoctorUpdate(e->id);
  if (p.longTest) s_.afterLongTest();
}

// Builds the paths from the state at the time of the call. Without a SOCKS address the tunnel path
// is left out, and without DirectDial the direct one, so the list may be empty.
std::vector<doctor::updcore::Path> Diagnostics::DoctorPaths() {
  const auto& d = s_.deps();
  auto route = s_.sessions().Route();
  // Without a session, a games-only core's adapter may catch plain traffic: the direct path binds then too.
  if (s_.WithLock([&](const StateLock& lock) { return !s_.sessionLocked(lock) && s_.gamesOnly().HasCoreLocked(lock); }))
    route.tun = true;
  std::vector<doctor::updcore::Path> out;
  if (!route.socks.empty()) {
    // The address is copied into the function, which may be called after route is gone.
    net::DialFunc dial = [socks = route.socks](const base::Context& ctx, std::string_view, std::string_view target) {
      return health::DialSocks(ctx, socks, target);
    };
    out.push_back({"tunnel", std::move(dial)});
  }
  if (d.DirectDial) {
    // bind is fixed now, not at dial time: true when a tunnel adapter could catch the traffic,
    // false in proxy mode, where a plain connection already goes past the tunnel.
    net::DialFunc dial = [direct = d.DirectDial, bind = route.tun](const base::Context& ctx, std::string_view,
                                                                   std::string_view target) {
      return direct(ctx, target, bind);
    };
    out.push_back({"direct", std::move(dial)});
  }
  return out;
}

void Diagnostics::SetDoctorApp(const std::string& path) {
  // Children may overlap: with two started, the first end lowers the count to 1 and changes
  // nothing, and the second clears the program. Each start sets its own path, so the latest one
  // applies. An end without a start leaves the count at 0.
  bool changed = s_.WithLock([&](const StateLock& lock) {
    if (!path.empty()) {
      ++children_;
      s_.sessions().SetDoctorAppLocked(lock, path);
      return true;
    }
    if (children_ > 0) --children_;
    if (children_ > 0) return false;
    s_.sessions().SetDoctorAppLocked(lock, "");
    return true;
  });
  // Called after the state lock is released, and only when the program entry was set or cleared.
  if (changed) s_.sessions().ApplyKillSwitch();
}

void Diagnostics::retryDoctorUpdate(const std::string& reportId) {
  auto updater = s_.deps().DoctorUpdate;
  if (!updater) return;
  // Runs as a task of its own, so that a slow download doesn't hold up the end of the diagnosis.
  s_.goSafe("doctor-update-retry", [this, updater, reportId] {
    auto ctx = s_.ctx_.WithTimeout(kRetryLimit);
    int64_t build = updater->RetryAfter(ctx);
    ctx.Cancel();
    // Only a positive build number is announced; otherwise the windows hear nothing.
    if (build > 0 && s_.pub_)
      s_.pub_->PublishValue("doctorUpdate", ipc::DoctorUpdateEvent{.reportId = reportId, .build = build});
  });
}

// The crash of an earlier run as a check and a finding. The crash text comes from a file and may name paths or
// addresses: it is masked like every other text of the report.
void Diagnostics::addCrash(ipc::Report& r) {
  if (!s_.deps().Crash) return;
  auto crash = s_.deps().Crash();
  if (!crash) return;
  std::string detail = crash->summary;
  if (!crash->tail.empty()) {
    detail += "\n";
    // The bound is the smaller of the two sizes, so a short tail is taken whole. The line break
    // goes before each line but the first, since one already follows the summary.
    for (size_t i = 0; i < std::min<size_t>(crash->tail.size(), kCrashTail); ++i) {
      if (i > 0) detail += "\n";
      detail += crash->tail[i];
    }
  }
  // Masked as one text after joining, before it enters the report that is saved and may be sent.
  detail = doctor::mask::MaskText(detail);
  // The title states the good case and ok = false negates it. The finding below tells the user
  // about the crash in plain words and carries none of its text.
  r.checks.push_back(ipc::Check{.id = "service.crash",
                                .group = "system",
                                .title = "Служба Orvanta VPN не падала",
                                .ok = false,
                                .detail = detail});
  r.findings.push_back(ipc::Finding{
      .id = "service.crash",
      .severity = "warn",
      .title = "Служба Orvanta VPN недавно падала",
      .detail = "Она перезапустилась сама, но на несколько секунд VPN пропадал. Отправьте этот отчёт нам — по нему "
                "найдём причину."});
}

tl::expected<ipc::Report, ipc::ErrorInfo> waitReport(const base::Context& ctx, const entryPtr& e) {
  bool finished = base::Select(base::On(e->done, [] { return true; }), base::On(ctx.Done(), [] { return false; }));
  // Both signals may be ready at once and the context may win the choice, so done is checked again
  // before the report is called unfinished.
  if (!finished && !e->done.Fired()) return tl::unexpected(errorInfo("bad_params", "Отчёт ещё готовится."));
  // Reading err and rep needs no lock here: finish sets them before the signal fires, and they
  // stay unchanged afterwards.
  if (e->err) return tl::unexpected(*e->err);
  if (!e->rep) return tl::unexpected(errorInfo("internal", kNotFinished));
  return *e->rep;
}

tl::expected<ipc::Report, ipc::ErrorInfo> Diagnostics::Report(const base::Context& ctx, const std::string& id) {
  // The form is checked before the lookup because get builds a file name from the id.
  if (!isReportId(id)) return tl::unexpected(errorInfo("bad_params", kBadReportId));
  auto e = reports_.get(id);
  if (!e) return tl::unexpected(errorInfo("bad_params", "Отчёт не найден: запустите диагностику заново."));
  return waitReport(ctx, e);
}

tl::expected<ipc::DoctorCurrentResult, ipc::ErrorInfo> Diagnostics::Current(const std::string& ack) {
  // An empty ack is allowed and just reads the state; any other must have the form of a report id.
  if (!ack.empty() && !isReportId(ack)) return tl::unexpected(errorInfo("bad_params", kBadReportId));
  return reports_.current(ack);
}

tl::expected<ipc::DoctorCancelResult, ipc::ErrorInfo> Diagnostics::Cancel(const std::string& id) {
  if (!isReportId(id)) return tl::unexpected(errorInfo("bad_params", kBadReportId));
  // False for a short run, another id or a test that has already ended. The caller still gets a
  // normal result with ok = false, not an error.
  bool ok = reports_.cancelRunning(id);
  if (ok) base::LogInfo("долгая проверка остановлена", {{"id", id}});
  return ipc::DoctorCancelResult{.ok = ok};
}

}  // namespace app

namespace app {

void Service::publishDoctor(const ipc::DoctorProgress& p) {
  // Without a publisher the event is dropped and the run goes on.
  if (pub_) pub_->PublishValue("doctor", p);
}

// Account reads were held back while the test ran: ask again now.
void Service::afterLongTest() {
  // Runs in the background, once the store no longer reports a long test, so the refresh isn't
  // held back by the one that just ended.
  goSafe("account-refresh", [this] { account_->Refresh(); });
}

}  // namespace app
