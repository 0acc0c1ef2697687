// The install side of the client updater: starting the runner, watching it, booking its outcome, and settling at
// start-up a job that a stop of the service, a power loss or a killed runner left behind.
#include "service/internal/clientup/updater.hpp"

#include "base/json/record.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/updcore/util.hpp"
#include "os/files/files.hpp"
#include "service/internal/clientup/backup.hpp"
#include "service/internal/clientup/runner.hpp"

namespace clientup {
namespace {

using doctor::updcore::ClientEntry;
using doctor::updcore::FileRef;

// Carries an update from the request to its booked outcome. start checks that an installation may
// begin, sets the state to "installing" and queues a task that starts the runner; watchRunner then
// polls the job and result files. finish books a result, while interrupted settles a job that has
// none and may leave a repair in repair_ for watchRunner to launch. Startup takes up the same
// paths from the files on disk, and Shutdown notes the open windows. mu_ guards the shared state
// and must be free when finish is called, since finish locks it.
constexpr int kAfterRunnerTries = 30;

std::string masked(const base::Error& e) { return doctor::mask::MaskLog(e.Message()); }

FileRef refOf(const Job& j) {
  return FileRef{.Key = j.target, .Sha256 = j.sha256, .Size = j.size, .Path = j.installer};
}

ClientEntry entryOf(const Job& j) { return ClientEntry{.version = j.target, .size = j.size, .notes = j.notes}; }

ErrorInfo noUpdate() { return {"update_none", "Новой версии пока нет."}; }

}  // namespace

// A success has no message. A reason that isn't in the table gets the general text at the end.
std::string resultMessage(const Result& r, bool runningIsTarget) {
  if (r.ok) return {};
  // Goes before the reason: "installer_exit" would otherwise tell the user that the old version is
  // back when it isn't.
  if (r.rollbackFailed) {
    // With the new version running no restore is retried, so the text doesn't promise one; finish
    // makes the same distinction.
    if (runningIsTarget)
      return "Обновление прошло не до конца. Если VPN не заработает, установите Orvanta VPN заново с сайта.";
    return "Не всё удалось вернуть. Попробуем ещё раз при следующем запуске. Если VPN не заработает, установите "
           "Orvanta VPN заново с сайта.";
  }
  static const std::vector<std::pair<std::string_view, std::string_view>> kMessages = {
      {"incomplete", "Обновление прошло не до конца. Мы вернули прежнюю версию."},
      {"interrupted", "Установку прервали: выключился компьютер или её остановила другая программа."},
      {"service_down", "Новая версия не запустилась. Мы вернули прежнюю."},
      {"wrong_version", "Новая версия не запустилась. Мы вернули прежнюю."},
      {"spawn_failed", "Установка не запустилась: похоже, её не пропустил антивирус."},
      {"installer_start", "Установка не запустилась: похоже, её не пропустил антивирус."},
      {"backup_failed", "Не хватило места на диске или файл занят. Ничего не изменилось."},
      {"verify_failed", "Файл обновления не прошёл проверку. Скачаем его заново."},
      {"installer_exit", "Установка завершилась с ошибкой. Мы вернули прежнюю версию."},
      {"installer_hung", "Установка зависла. Мы вернули прежнюю версию."},
  };
  for (const auto& [reason, message] : kMessages) {
    if (r.reason == reason) return std::string(message);
  }
  return "Не удалось обновить. Мы вернули прежнюю версию.";
}

// Before a run context is set this gives the background context, which never ends.
base::Context Updater::runContext() {
  std::lock_guard lock(mu_);
  return runCtx_ ? *runCtx_ : base::Context::Background();
}

std::optional<ErrorInfo> Updater::Apply(uint32_t session, bool known, ipc::UpdateStatus* status) {
  if (!supported_) return noUpdate();
  // A refusal leaves status untouched. The session's known flag is passed on as its window being
  // visible.
  if (auto refused = start(true, session, known)) return refused;
  *status = Status();
  return std::nullopt;
}

// The client's own windows that are connected now. One counts as visible if its session is among
// the shown ones, or if it is the session that asked for a manual update.
std::vector<Window> Updater::windowsNow(bool manual, uint32_t session, bool visible) {
  Env e = environment();
  if (!e.Peers) return {};
  auto shown = shownSessions();
  std::vector<Window> out;
  for (const Peer& p : e.Peers()) {
    // Session 0 belongs to services and has no user's desktop to reopen a window on.
    if (p.Session == 0 || !sys_->OwnWindow(p.PID, installD_)) continue;
    bool vis =
        std::find(shown.begin(), shown.end(), p.Session) != shown.end() || (manual && p.Session == session && visible);
    out = mergeWindows(out, {Window{.session = p.Session, .sid = p.SID, .visible = vis}});
  }
  return out;
}

std::optional<ErrorInfo> Updater::start(bool manual, uint32_t session, bool visible) {
  // Held through all the checks, so two callers can't both pass them; the second finds
  // "installing" on the next line.
  std::lock_guard apply(applyMu_);
  // A request during an installation counts as accepted, not refused.
  if (Status().state == "installing") return std::nullopt;
  // A runner can outlive its booked result for a while, so the state alone doesn't show that it is
  // gone.
  if (sys_->RunnerAlive()) {
    log(base::Level::Warn, "установка не начата: прошлый исполнитель ещё не вышел");
    return ErrorInfo{"update_busy", "Прошлая установка ещё заканчивается. Попробуйте через минуту."};
  }
  if (isBusy()) return ErrorInfo{"update_busy", "Сейчас идёт проверка или починка. Обновите, когда она закончится."};
  if (auto checked = st_.Check(); !checked) {
    log(base::Level::Warn, "папка обновления не прошла проверку", {{"err", masked(checked.error())}});
    return noUpdate();
  }
  auto m = st_.Manifest();
  if (!m || m->Expired(now_())) return noUpdate();
  loadClientState();
  auto c = pick(*m);
  if (!c) return noUpdate();
  // The service tries a version on its own at most twice; a person may ask again beyond that.
  if (!manual && attemptsOf(c->version).first >= 2) return noUpdate();
  FileRef ref{.Key = c->version, .Sha256 = c->sha256, .Size = c->size, .Path = c->path};
  auto verified = st_.Verified(ref);
  if (!verified) {
    log(base::Level::Warn, "установщик не прошёл проверку",
        {{"version", c->version}, {"err", masked(verified.error())}});
    // An installer that fails the check is no longer offered as ready.
    clearReady();
    setState("idle", "");
    return noUpdate();
  }
  // Only the verdict is wanted here; the job names the file by its path.
  static_cast<void>(verified->Close());

  Env e = environment();
  VPNState vpn = e.VPN ? e.VPN() : VPNState{};
  // The VPN state and the windows are recorded now because the installation stops this service,
  // and the next one reads them from the job.
  Job job{.schema = 1,
          .id = newJobID(),
          .installer = c->path,
          .sha256 = c->sha256,
          .size = c->size,
          .target = c->version,
          .current = version_,
          .installDir = installD_,
          .notes = c->notes,
          .vpn = vpn,
          .windows = windowsNow(manual, session, visible),
          .manual = manual,
          .createdAt = unixNow()};
  {
    // Set before the task is queued, so a second start that comes before the task runs sees it.
    std::lock_guard lock(mu_);
    ready_ = *c;
    state_ = "installing";
    errText_.clear();
  }
  log(base::Level::Info, "начинаем установку",
      {{"from", version_}, {"to", job.target}, {"manual", manual}, {"vpn", vpn.on}});
  publish();

  base::Duration delay = manual ? t_.manualDelay : base::Duration::zero();
  // Keeps the updater alive for as long as the task runs.
  auto self = shared_from_this();
  tasks_.Go("client-update-start", [self, job, delay] {
    base::Context ctx = self->runContext();
    // A service that is stopping starts nothing: the system may be shutting down, or an administrator stopped it,
    // and a runner started now would be cut off or start the service again. The installer stays ready.
    if (!doctor::updcore::SleepCtx(ctx, delay) || ctx.Ended()) {
      self->log(base::Level::Info, "установка не начата: служба останавливается", {{"to", job.target}});
      {
        std::lock_guard lock(self->mu_);
        // Changed only if it is still "installing", so a state set by someone else in the meantime
        // stays.
        if (self->state_ == "installing") self->state_ = "ready";
      }
      self->publish();
      return;
    }
    // The attempt counts from here, before any runner can run: an installation cut short by the stop above never
    // began, and must not use up the version's automatic tries.
    self->st_.MarkFailed(job.target, "started");
    // If this fails the attempt still counts, as it was marked above.
    auto wait = startJob(*self->sys_, self->st_, job, self->exe_);
    if (!wait) {
      self->log(base::Level::Error, "установка не запущена", {{"err", masked(wait.error())}});
      {
        std::lock_guard lock(self->mu_);
        self->state_ = "error";
        self->errText_ = "Установка не запустилась: похоже, её не пропустил антивирус.";
      }
      self->publish();
      return;
    }
    // The runner's exit goes to the reaper; the watch below relies on the files and RunnerAlive
    // alone.
    self->reap(std::move(*wait));
    self->watchRunner(ctx, self->t_.spawnGrace);
    self->kick_.Notify();
  });
  return std::nullopt;
}

// Nobody waits for the reaper: the runner stops this service before it ends, so a stop that waited for the runner's
// exit would hang until the runner gave up on it. The reaper holds nothing of the updater.
void Updater::reap(std::function<int()> wait) {
  base::Detach("client-update-reap", [wait = std::move(wait)] { static_cast<void>(wait()); });
}

// Looks every watchEvery until the result is booked, the job file can't be read or the runner is
// gone without a result. If the context ends first, the job file stays on disk for the next
// Startup.
void Updater::watchRunner(const base::Context& ctx, base::Duration grace) {
  auto began = std::chrono::steady_clock::now();
  bool warned = false;
  std::string jobPath = files::Join(dir_, kJobFile);
  while (doctor::updcore::SleepCtx(ctx, t_.watchEvery)) {
    auto job = ReadJob(jobPath);
    // With no readable job there is nothing to book, so the state just returns to idle.
    if (!job) {
      {
        std::lock_guard lock(mu_);
        watching_ = false;
        state_ = "idle";
      }
      publish();
      return;
    }
    auto finished = [&] {
      auto r = readResult(files::Join(dir_, kResultFile));
      // A result with another id is left over from an earlier job and must not settle this one.
      if (!r || r->jobId != job->id) return false;
      finish(*job, *r);
      fromDisk();
      publish();
      afterRunner(ctx);
      return true;
    };
    if (finished()) return;
    // A runner just started may not show as alive yet; without the grace it would be taken for
    // dead.
    if (!sys_->RunnerAlive() && std::chrono::steady_clock::now() - began >= grace) {
      // The runner writes its result and then ends: gone now, it may have done both since the look above.
      if (finished()) return;
      // Either books the outcome itself or leaves a repair for the next line to take.
      interrupted(*job);
      auto repair = takeRepair();
      // In both cases the job is already booked, by interrupted or by launchRepair, and only the
      // lost windows remain to be reopened.
      if (!repair || !launchRepair(*repair)) {
        fromDisk();
        publish();
        returnLostWindows(ctx);
        return;
      }
      // The repair's runner gets its own clock, or the time already spent would use up its grace.
      began = std::chrono::steady_clock::now();
      grace = t_.spawnGrace;
      warned = false;
      publish();
      continue;
    }
    // Warns once and keeps watching; a slow runner is not stopped.
    if (!warned && std::chrono::steady_clock::now() - began >= t_.watchMax) {
      warned = true;
      log(base::Level::Warn, "исполнитель идёт дольше обычного", {{"to", job->target}});
    }
  }
}

void Updater::afterRunner(const base::Context& ctx) {
  // Gives the runner up to 30 looks to end before its files are cleared. If it is still there
  // after that, the files wait for a later clean-up.
  for (int i = 0; i < kAfterRunnerTries; ++i) {
    if (!sys_->RunnerAlive()) {
      removeStaleFiles();
      return;
    }
    if (!doctor::updcore::SleepCtx(ctx, t_.watchEvery)) return;
  }
}

void Updater::removeStaleFiles() {
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    // A restore still owed needs its backup, so the clean-up is told about it.
    pending = !cs_.restoreJob.empty();
  }
  removeStale(dir_, installD_, pending);
}

// Books the outcome and clears the job. Runs from the watch, from start-up and after a repair that
// couldn't be launched.
void Updater::finish(const Job& job, const Result& r) {
  sys_->DisarmGuard();
  auto state = st_.State();
  if (r.ok) {
    log(base::Level::Info, "клиент обновлён", {{"from", job.current}, {"to", job.target}});
    if (!state.failed.empty()) {
      // Success wipes the version's count of attempts.
      state.failed.erase(job.target);
      static_cast<void>(st_.SaveState(state));
    }
    // Deleted only after a success; a failed version may be tried again from the same file.
    static_cast<void>(files::RemoveFile(files::Join(dir_, job.installer)));
  } else {
    log(base::Level::Warn, "обновление не удалось",
        {{"from", job.current},
         {"to", job.target},
         {"reason", r.reason},
         {"code", r.exitCode},
         {"rolledBack", r.rolledBack},
         {"rollbackFailed", r.rollbackFailed}});
    // Replaces the reason "started", set before the launch, with the real one. The number of
    // attempts doesn't change.
    if (auto it = state.failed.find(job.target); it != state.failed.end()) {
      it->second.reason = r.reason;
      static_cast<void>(st_.SaveState(state));
    }
  }
  ipc::UpdateResult out{.id = job.id,
                        .ok = r.ok,
                        .version = r.target,
                        .from = r.from,
                        .notes = r.notes,
                        .message = resultMessage(r, version_ == job.target)};
  {
    std::lock_guard lock(mu_);
    // A restore is owed only while the old version runs. With the new one running, putting old
    // files back would mix the two.
    if (r.rollbackFailed && version_ == job.current) {
      cs_.restoreJob = job.id;
      cs_.restoreVersion = job.current;
    }
    cs_.result = out;
    cs_.resultAt = unixNow();
    cs_.readyVersion.clear();
    cs_.readySince = 0;
    state_ = "idle";
    errText_.clear();
    ready_.reset();
    watching_ = false;
  }
  // Saved before the job file goes: if power fails in between, the next start finds the job and
  // books it again instead of losing the outcome.
  saveClientState();
  // The job goes before its result. A result without a job is ignored at start-up, but a job
  // without a result would be settled as interrupted.
  static_cast<void>(files::RemoveFile(files::Join(dir_, kJobFile)));
  static_cast<void>(files::RemoveFile(files::Join(dir_, kResultFile)));
  // A live runner may still be using its files; afterRunner or a later start clears them.
  if (!sys_->RunnerAlive()) removeStaleFiles();
}

bool Updater::installerOK(const Job& job) {
  auto f = st_.Verified(refOf(job));
  if (!f) return false;
  static_cast<void>(f->Close());
  return true;
}

// Chooses the next step for a half-installed version. After one counted attempt the installer is
// run again, which counts as the second; if that is cut short too, only a rollback is left, and
// after a rollback nothing, so the chain ends.
std::optional<Job> Updater::repairJob(const Job& job) {
  if (job.rollbackOnly) return std::nullopt;
  // Without a readable backup list there would be no way back, so no runner is started.
  if (!readBackupList(files::Join(files::Join(dir_, "backup"), job.id))) return std::nullopt;
  Job out = job;
  if (attemptsOf(job.target).first < 2 && installerOK(job)) {
    out.repair = true;
    out.rollbackOnly = false;
  } else {
    out.repair = false;
    out.rollbackOnly = true;
  }
  return out;
}

// Settles a job whose runner left no result, judging by which version this service itself is. If
// neither version matches, no file is touched and the job is booked as interrupted.
void Updater::interrupted(const Job& job) {
  Result r{.jobId = job.id,
           .target = job.target,
           .from = job.current,
           .notes = job.notes,
           .reason = "interrupted",
           .at = unixNow()};
  sys_->DisarmGuard();
  std::string backup = files::Join(files::Join(dir_, "backup"), job.id);
  if (version_ == job.target) {
    // The new service can be running while other files are still old or missing, so the folder is
    // checked before this counts as success.
    std::string problem = installProblem(installD_, job.target, *sys_);
    if (!problem.empty()) {
      log(base::Level::Warn, "новая служба работает, но файлы не все",
          {{"file", problem}, {"repair", job.repair}, {"rollbackOnly", job.rollbackOnly}});
      if (auto repair = repairJob(job)) {
        // Returns without booking: the job file stays, and the caller has to take repair_ and
        // launch it.
        std::lock_guard lock(mu_);
        repair_ = *repair;
        state_ = "installing";
        ready_ = entryOf(job);
        return;
      }
      r.reason = "incomplete";
      r.rollbackFailed = true;
    } else {
      r.ok = true;
      r.reason.clear();
      // A failed registration is only logged; the update still counts as done.
      if (auto reg = sys_->RegisterService(exe_); !reg) {
        log(base::Level::Warn, "служба не зарегистрирована заново", {{"err", masked(reg.error())}});
      }
    }
  } else if (version_ == job.current && files::Exists(files::Join(backup, kBackupList))) {
    // A backup list means the runner may have begun to replace files, so they are put back.
    // Without one, nothing is restored and the result says only "interrupted".
    r.rolledBack = true;
    if (auto restored = restoreFiles(installD_, backup, exe_); !restored) {
      log(base::Level::Warn, "файлы после прерванной установки возвращены не все", {{"err", masked(restored.error())}});
      r.rollbackFailed = true;
    }
  }
  log(base::Level::Warn, "установка была прервана", {{"from", job.current}, {"to", job.target}, {"ok", r.ok}});
  // Windows are brought back only for a recent job, not when the computer comes on again long
  // afterwards.
  if (now_() - base::WallTime(std::chrono::seconds(job.createdAt)) < t_.restoreMax) {
    // Collected before finish, which deletes the job's files. The lock ends with this block
    // because finish takes it again.
    auto windows = collectWindows(dir_, job);
    std::lock_guard lock(mu_);
    lost_ = windows;
  }
  finish(job, r);
}

bool Updater::launchRepair(const Job& job) {
  // Only a new installation counts as an attempt; a rollback doesn't.
  if (job.repair) st_.MarkFailed(job.target, "started");
  log(base::Level::Warn, "запускаем исполнителя снова",
      {{"to", job.target}, {"repair", job.repair}, {"rollbackOnly", job.rollbackOnly}});
  auto wait = startJob(*sys_, st_, job, exe_);
  if (!wait) {
    log(base::Level::Error, "исполнитель не запущен", {{"err", masked(wait.error())}});
    auto windows = collectWindows(dir_, job);
    {
      std::lock_guard lock(mu_);
      lost_ = windows;
    }
    // Repairs arise only while the new version runs, so finish records no owed restore here and
    // the message is the one for an unfinished update.
    finish(job, Result{.jobId = job.id,
                       .target = job.target,
                       .from = job.current,
                       .notes = job.notes,
                       .reason = "incomplete",
                       .rollbackFailed = true,
                       .at = unixNow()});
    return false;
  }
  {
    std::lock_guard lock(mu_);
    watching_ = true;
  }
  reap(std::move(*wait));
  return true;
}

std::optional<Job> Updater::takeRepair() {
  std::lock_guard lock(mu_);
  // Emptied as it is read, so one repair is launched once.
  return std::exchange(repair_, std::nullopt);
}

void Updater::returnLostWindows(const base::Context& ctx) {
  std::vector<Window> lost;
  {
    std::lock_guard lock(mu_);
    lost = std::exchange(lost_, {});
  }
  if (lost.empty()) return;
  // Gives windows time to connect on their own before the missing ones are counted. If the service
  // stops meanwhile, none is opened.
  if (!doctor::updcore::SleepCtx(ctx, t_.windowsDelay)) return;
  std::vector<uint32_t> connected;
  Env e = environment();
  if (e.Peers) {
    for (const Peer& p : e.Peers()) {
      if (sys_->OwnWindow(p.PID, installD_)) connected.push_back(p.Session);
    }
  }
  std::string program = files::Join(installD_, kDesktopProgram);
  for (const Window& w : lost) {
    // Compared by session: one connected window is enough for a session to need no new one.
    if (std::find(connected.begin(), connected.end(), w.session) != connected.end()) continue;
    if (auto launched = sys_->LaunchWindow(program, w); !launched) {
      log(base::Level::Warn, "окно не запущено", {{"session", w.session}, {"err", masked(launched.error())}});
    }
  }
}

// Empty strings mean that no restore is owed.
void Updater::setRestorePending(const std::string& job, const std::string& version) {
  {
    std::lock_guard lock(mu_);
    cs_.restoreJob = job;
    cs_.restoreVersion = version;
  }
  saveClientState();
}

void Updater::retryRestore() {
  std::string job, version;
  {
    std::lock_guard lock(mu_);
    job = cs_.restoreJob;
    version = cs_.restoreVersion;
  }
  if (job.empty()) return;
  std::string backup = files::Join(files::Join(dir_, "backup"), job);
  // The backup belongs to one version and is put back only while that version runs: files of 0.4.8
  // must not land on 0.5.0. The id is checked before the folder named after it is read. If a check
  // fails, the debt is dropped below.
  if (validJobID(job) && version == version_ && readBackupList(backup)) {
    if (auto restored = restoreFiles(installD_, backup, exe_); !restored) {
      log(base::Level::Warn, "файлы снова возвращены не все", {{"err", masked(restored.error())}});
      // Keeps the debt, so the next start tries again.
      return;
    }
    log(base::Level::Info, "файлы возвращены со второй попытки", {{"version", version}});
    std::lock_guard lock(mu_);
    // Corrects the text only if the stored result is still this job's. The lock ends with the
    // block, before setRestorePending takes it.
    if (cs_.result && cs_.result->id == job) cs_.result->message = "Не удалось обновить. Мы вернули прежнюю версию.";
  }
  setRestorePending("", "");
  removeStaleFiles();
}

StartupInfo Updater::Startup() {
  if (!supported_) return {};
  if (auto ensured = st_.Ensure(); !ensured) {
    log(base::Level::Warn, "папка обновления не прошла проверку", {{"err", masked(ensured.error())}});
    return {};
  }
  loadClientState();
  StartupInfo info = startupJob();
  // Runs after the job is settled, so a restore that has just failed gets its second try in the
  // same start. A live runner may be changing the same files, hence the check.
  if (!sys_->RunnerAlive()) retryRestore();
  return info;
}

StartupInfo Updater::startupJob() {
  std::string jobPath = files::Join(dir_, kJobFile);
  auto job = ReadJob(jobPath);
  if (!job) {
    // No job file is the usual case. One that can't be read is deleted, or each start would
    // stumble over it.
    if (!job.error().Is(base::errc::kNotFound)) {
      log(base::Level::Warn, "задание установки не прочитано", {{"err", masked(job.error())}});
      static_cast<void>(files::RemoveFile(jobPath));
    }
    if (!sys_->RunnerAlive()) removeStaleFiles();
    return {};
  }
  // Comes before the question whether the runner lives, because it writes its result while still
  // running.
  if (auto r = readResult(files::Join(dir_, kResultFile)); r && r->jobId == job->id) {
    finish(*job, *r);
  } else if (sys_->RunnerAlive()) {
    // The runner is still at work: takes the state up again and leaves the outcome to the watch.
    std::lock_guard lock(mu_);
    state_ = "installing";
    ready_ = entryOf(*job);
    watching_ = true;
  } else {
    interrupted(*job);
    std::lock_guard lock(mu_);
    // With a repair waiting no VPN state is given out now; the repair job carries it on, being a
    // copy of this one.
    if (repair_) return StartupInfo{.FromJob = true};
  }
  // An old job must not switch the VPN on again, so its state is handed over only within
  // restoreMax.
  if (now_() - base::WallTime(std::chrono::seconds(job->createdAt)) < t_.restoreMax) {
    return StartupInfo{.FromJob = true, .VPN = job->vpn};
  }
  return {};
}

void Updater::Shutdown() {
  if (!supported_ || stateWord() != "installing") return;
  auto job = ReadJob(files::Join(dir_, kJobFile));
  if (!job) return;
  // Windows may have been opened since the job was written, so those open now are joined to the
  // ones already noted. The job's id ties the note to this installation.
  WindowsNote note{.jobId = job->id, .windows = mergeWindows(collectWindows(dir_, *job), windowsNow(false, 0, false))};
  if (auto w = st_.WriteAtomic(kWindowsFile, json::Encode(note)); !w) {
    log(base::Level::Warn, "список окон не записан", {{"err", masked(w.error())}});
  }
}

}  // namespace clientup
