// The update runner: backup, install, verify, roll back.
#include "service/internal/clientup/runner.hpp"

#include <array>
#include <thread>

#include "base/json/record.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/trust/trust.hpp"
#include "os/files/files.hpp"
#include "service/internal/clientup/backup.hpp"

namespace clientup {
namespace {

// Carries one update job from its first checks to a written result and an exit code. runGuarded
// drives it: run does the normal sequence, and an exception in it leads to salvage, which decides
// from serviceStopped_ whether a roll-back is due. A failed step is passed along as a short reason
// string, where empty means success, and finish writes the result, settles the guard and
// relaunches the windows. The firewall hold lives in hold_ and outlasts finish, so it is released
// only once the result is written and the windows have been tried.
constexpr size_t kComponentsLimit = 1 << 20;

// One listed file: its path relative to the install folder, and its SHA-256 in hex.
struct Component {
  std::string file;
  std::string sha256;

  static constexpr auto kJson =
      json::Record(json::Member("file", &Component::file), json::Member("sha256", &Component::sha256));
};

struct Components {
  std::vector<Component> components;

  static constexpr auto kJson = json::Record(json::Member("components", &Components::components));
};

// Folds ASCII letters only, which is enough for hex digits: "AB12" equals "ab12".
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// At most the first limit bytes of a file, never through a link.
base::Result<std::string> readHead(const std::string& path, size_t limit) {
  auto f = files::File::Open(path, {.access = files::Access::kRead, .share = files::kShareRead, .noFollow = true});
  if (!f) return base::Fail(f.error());
  std::string out;
  std::string buf(64 * 1024, '\0');
  while (out.size() < limit) {
    // The smaller of the two sizes keeps the last read from passing limit. A longer file comes
    // back cut off without an error, so the caller has to notice it by its content.
    auto n = f->Read(std::span<char>(buf.data(), std::min(buf.size(), limit - out.size())));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

std::string masked(const base::Error& e) { return doctor::mask::MaskLog(e.Message()); }

int64_t unixNow(const std::function<base::WallTime()>& now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

}  // namespace

// Without a "-" find gives npos and substr keeps the whole string: "0.5.0-beta.2" becomes "0.5.0",
// and "0.5.0" stays as it is.
std::string coreVersion(std::string_view version) { return std::string(version.substr(0, version.find('-'))); }

std::string installProblem(const std::string& installDir, const std::string& target, System& sys) {
  auto raw = readHead(files::Join(installDir, "components.json"), kComponentsLimit);
  if (!raw) return "components.json";
  auto list = json::Decode<Components>(*raw);
  if (!list || list->components.empty()) return "components.json";
  for (const Component& c : list->components) {
    // The path is checked before it is joined, so an entry such as "../kvelo-svc.exe" is reported
    // and never read. An empty sum is refused here because equalFold would call two empty strings
    // equal.
    if (!isLocalPath(c.file) || c.sha256.empty()) return c.file;
    if (!equalFold(fileSum(files::Join(installDir, nativeSeparators(c.file))), c.sha256)) return c.file;
  }
  // A missing uninstall entry is not a problem; only one that names another version is. Suffixes
  // are dropped on both sides, so "0.5.0-beta.2" in the key satisfies a target of "0.5.0".
  auto [shown, found] = sys.DisplayVersion();
  if (found && coreVersion(shown) != coreVersion(target)) return "DisplayVersion";
  return {};
}

Runner::Runner(std::shared_ptr<System> sys, std::string dir, Job job, RunnerTiming t,
               std::shared_ptr<base::LogSink> log, std::function<base::WallTime()> now, std::shared_ptr<ClientStore> st)
    : sys_(std::move(sys)),
      dir_(std::move(dir)),
      job_(std::move(job)),
      t_(t),
      log_(std::move(log)),
      now_(std::move(now)),
      st_(std::move(st)) {}

void Runner::log(base::Level level, std::string_view message, std::initializer_list<base::Field> fields) {
  if (log_) log_->Write(level, message, std::span<const base::Field>(fields.begin(), fields.size()));
}

// Named by the job id, so a repair or roll-back-only run with the same id finds the backup its
// earlier run left.
std::string Runner::backupDir() const { return files::Join(files::Join(dir_, "backup"), job_.id); }
std::string Runner::tmpDir() const { return files::Join(files::Join(dir_, "tmp"), job_.id); }

// The fields that run and salvage share. ok stays false until run has verified the new version.
Result Runner::begin() const {
  return Result{.jobId = job_.id, .target = job_.target, .from = job_.current, .notes = job_.notes};
}

void Runner::releaseHold() {
  // hold_ is emptied before the call, so a second releaseHold cannot run the same release twice.
  if (hold_) std::exchange(hold_, nullptr)();
  if (installer_) {
    static_cast<void>(installer_->Close());
    installer_.reset();
  }
}

int Runner::runGuarded() {
  try {
    int code = run();
    releaseHold();
    return code;
  } catch (const std::exception& e) {
    log(base::Level::Error, "исполнитель упал", {{"panic", doctor::mask::MaskLog(e.what())}});
  } catch (...) {
    log(base::Level::Error, "исполнитель упал", {{"panic", "неизвестная ошибка"}});
  }
  // The hold stays through the salvage: the service is down until the roll-back brings the old one back, and with
  // the kill switch on nothing may leave in between.
  int code = kExitBroken;
  try {
    code = salvage();
  } catch (const std::exception& e) {
    log(base::Level::Error, "исполнитель упал и при откате", {{"panic", doctor::mask::MaskLog(e.what())}});
  } catch (...) {
    log(base::Level::Error, "исполнитель упал и при откате", {{"panic", "неизвестная ошибка"}});
  }
  releaseHold();
  return code;
}

int Runner::run() {
  Result r = begin();
  if (!sys_->InstallDirOK(job_.installDir)) {
    log(base::Level::Error, "папка установки не прошла проверку");
    r.reason = "verify_failed";
    return finish(r, kExitUntouched);
  }
  doctor::updcore::FileRef ref{.Key = job_.target, .Sha256 = job_.sha256, .Size = job_.size, .Path = job_.installer};
  if (!job_.rollbackOnly) {
    auto f = st_->Verified(ref);
    if (!f) {
      log(base::Level::Error, "установщик не прошёл проверку", {{"err", masked(f.error())}});
      r.reason = "verify_failed";
      return finish(r, kExitUntouched);
    }
    installer_ = std::move(*f);
  }

  // Both kinds of job rely on an existing backup and must not take a new one: the install folder
  // may already hold files of the new version, and copying those would lose the old ones.
  bool fromBackup = job_.repair || job_.rollbackOnly;
  if (fromBackup) {
    if (auto list = readBackupList(backupDir()); !list) {
      log(base::Level::Error, "копии для починки нет", {{"err", masked(list.error())}});
      r.reason = "incomplete";
      // Nothing was put back: the outcome must not read as a restored version.
      r.rollbackFailed = true;
      return finish(r, kExitUntouched);
    }
    // The uninstall key may already name the new version here, so the version to put back comes
    // from the job.
    previous_ = job_.current;
    previousKnown_ = true;
  } else {
    if (auto made = backupFiles(job_.installDir, backupDir(), files::Join(dir_, "backup")); !made) {
      log(base::Level::Error, "текущие файлы не скопированы", {{"err", masked(made.error())}});
      r.reason = "backup_failed";
      static_cast<void>(files::RemoveAll(backupDir()));
      return finish(r, kExitUntouched);
    }
    log(base::Level::Info, "текущие файлы скопированы");
    std::tie(previous_, previousKnown_) = sys_->DisplayVersion();
  }

  // For an installer of 100 MiB the need is 3 * 100 + 64 = 364 MiB, and exactly that much passes.
  // When the free space cannot be determined the job goes on, and a roll-back-only job is not held
  // up by it.
  auto [free, known] = sys_->FreeSpace(job_.installDir);
  uint64_t need = 3 * static_cast<uint64_t>(job_.size) + kSpaceReserve;
  if (known && !job_.rollbackOnly && free < need) {
    log(base::Level::Error, "мало места на диске", {{"free", free}, {"need", need}});
    r.reason = "backup_failed";
    // A repair keeps its backup, since it came from an earlier run and is still the only way back.
    if (!job_.repair) static_cast<void>(files::RemoveAll(backupDir()));
    return finish(r, kExitUntouched);
  }

  // The hold has to be in place before the service stops, as the service's own filters may go with
  // it. Failing to get it is logged and does not end the job.
  if (job_.vpn.on && job_.vpn.killSwitch) {
    auto held = sys_->HoldFirewall(job_.installDir);
    if (!held) {
      log(base::Level::Warn, "фильтры на время установки не поставлены", {{"err", masked(held.error())}});
    } else if (held->dropped.empty()) {
      hold_ = std::move(held->release);
      log(base::Level::Info, "фильтры удержаны на время установки");
    } else {
      hold_ = std::move(held->release);
      log(base::Level::Warn,
          "фильтры удержаны на время установки без разрешения программе, которую система не опознала (нет её файла?)",
          {{"programs", held->dropped}, {"err", masked(*held->why)}});
    }
  }
  if (auto armed = sys_->ArmGuard(t_.guard); !armed) {
    log(base::Level::Warn, "страховка не поставлена", {{"err", masked(armed.error())}});
  }

  // Set before the call, so that an exception inside StopService already counts as a stopped
  // service and salvage rolls back.
  serviceStopped_ = true;
  if (auto stopped = sys_->StopService(t_.stop); !stopped) {
    log(base::Level::Warn, "служба не остановилась", {{"err", masked(stopped.error())}});
  }

  std::string reason;
  int exitCode = 0;
  if (job_.rollbackOnly) {
    // A reason set in advance sends the job straight into the roll-back branch below, with the
    // exit code left at 0.
    reason = "incomplete";
  } else {
    std::tie(exitCode, reason) = install(tmpDir());
    if (reason.empty()) reason = verifyInstalled();
  }
  r.exitCode = exitCode;

  if (!reason.empty()) {
    log(base::Level::Warn, "обновление не удалось, откат", {{"reason", reason}, {"code", exitCode}});
    r.reason = reason;
    int code = rollback(r);
    static_cast<void>(files::RemoveAll(tmpDir()));
    return finish(r, code);
  }

  r.ok = true;
  log(base::Level::Info, "новая версия работает", {{"version", job_.target}});
  // Closed before the removal, because Windows may refuse to delete a file that is still open.
  if (installer_) {
    static_cast<void>(installer_->Close());
    installer_.reset();
  }
  static_cast<void>(files::RemoveFile(files::Join(dir_, job_.installer)));
  static_cast<void>(files::RemoveAll(backupDir()));
  static_cast<void>(files::RemoveAll(tmpDir()));
  handover();
  return finish(r, kExitOK);
}

// The result is written before the windows start, so a relaunched window can already find it. The
// guard is disarmed only if the service was stopped and the outcome is not kExitBroken; a broken
// outcome leaves it armed. A failed write is logged and does not change the exit code.
int Runner::finish(Result& r, int code) {
  r.at = unixNow(now_);
  if (auto w = writeResult(r); !w) log(base::Level::Error, "итог не записан", {{"err", masked(w.error())}});
  if (serviceStopped_ && code != kExitBroken) sys_->DisarmGuard();
  windows();
  return code;
}

base::Status Runner::writeResult(const Result& r) { return st_->WriteAtomic(kResultFile, json::Encode(r)); }

// Gives the installer's exit code and a reason, empty on success. A code of 0 alone proves
// nothing: "installer_start" can come with 0 too, so callers must look at the reason.
std::pair<int, std::string> Runner::install(const std::string& tmp) {
  auto made = doctor::trust::mkdirPrivate(files::Join(dir_, "tmp"));
  if (made) made = doctor::trust::mkdirPrivate(tmp);
  if (!made) {
    log(base::Level::Error, "временная папка не создана", {{"err", masked(made.error())}});
    return {0, "installer_start"};
  }
  if (auto checked = doctor::trust::checkDir(tmp); !checked) {
    log(base::Level::Error, "временная папка не прошла проверку", {{"err", masked(checked.error())}});
    return {0, "installer_start"};
  }
  log(base::Level::Info, "установщик запущен", {{"version", job_.target}});
  auto ctx = base::Context::Background().WithTimeout(t_.installer);
  auto [code, err] = sys_->RunInstaller(ctx, files::Join(dir_, job_.installer), job_.installDir, tmp);
  // The deadline is checked before err, since an installer cut off by the timeout also returns an
  // error: {-1, error} after the deadline must read as "installer_hung", not "installer_start".
  if (ctx.Ended() && ctx.Err().error().Is(base::errc::kDeadline)) {
    log(base::Level::Warn, "установщик не закончил вовремя");
    return {code, "installer_hung"};
  }
  if (!err) {
    log(base::Level::Warn, "установщик не запустился", {{"err", masked(err.error())}});
    return {code, "installer_start"};
  }
  if (code != 0) {
    log(base::Level::Warn, "установщик завершился с ошибкой", {{"code", code}});
    return {code, "installer_exit"};
  }
  log(base::Level::Info, "установщик закончил");
  return {0, {}};
}

// verify comes first because it also starts the service. The file check then catches an
// installation whose service answers while other files are missing or differ.
std::string Runner::verifyInstalled() {
  if (std::string reason = verify(job_.target); !reason.empty()) return reason;
  if (std::string problem = installProblem(job_.installDir, job_.target, *sys_); !problem.empty()) {
    log(base::Level::Warn, "файлы не совпали со списком новой версии", {{"file", problem}});
    return "incomplete";
  }
  return {};
}

// Success takes two matching answers in a row; three other versions without a failed query or a
// match between them fail early. With want "0.5.0", the answers 0.4.8, 0.4.8, failure, 0.4.8,
// 0.5.0, 0.5.0 take others through 1, 2, 0, 1, 0 and then succeed. A failed start is only logged,
// because the queries decide.
std::string Runner::verify(const std::string& want) {
  if (auto started = sys_->StartService(t_.start); !started) {
    log(base::Level::Warn, "служба не запустилась сразу", {{"err", masked(started.error())}});
  }
  auto deadline = std::chrono::steady_clock::now() + t_.verify;
  int others = 0;
  bool seen = false;
  bool pipeTaken = false;
  for (;;) {
    auto answer = sys_->QueryService(base::Context::Background().WithTimeout(t_.query));
    pipeTaken = !answer && answer.error().Is(kPipeTaken);
    if (!answer) {
      others = 0;
    } else if (answer->version == want) {
      if (seen) return {};
      // One answer may come from a service that is about to fall over: confirm it a moment later.
      std::this_thread::sleep_for(t_.confirm);
      seen = true;
      others = 0;
      // Skips the deadline check and the reset of seen below, so the confirming query is asked
      // even if the time has just run out. Any other answer to it falls through and clears seen.
      continue;
    } else if (++others >= 3) {
      log(base::Level::Warn, "служба называет другую версию", {{"version", answer->version}, {"want", want}});
      return "wrong_version";
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(t_.poll);
    seen = false;
  }
  // Reflects the last query only. The version stays unconfirmed here, so after an installation
  // installProblem is the check that remains.
  if (pipeTaken) {
    log(base::Level::Warn, "служба работает, но имя канала управления занял другой процесс: версию не спросить",
        {{"want", want}});
    return {};
  }
  return "service_down";
}

// Waits until the service reports its own kill switch, so that dropping our hold afterwards leaves
// no gap. After the timeout the hold is released all the same.
void Runner::handover() {
  if (!(job_.vpn.on && job_.vpn.killSwitch)) return;
  auto deadline = std::chrono::steady_clock::now() + t_.handover;
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = sys_->QueryService(base::Context::Background().WithTimeout(t_.query));
    if (answer && answer->killSwitch) return;
    std::this_thread::sleep_for(t_.poll);
  }
  log(base::Level::Warn, "служба не поставила фильтры вовремя, снимаем наши");
}

// Continues past each failure, so that even after an incomplete restore the service is registered
// and started again. A later success does not clear rollbackFailed or kExitBroken.
int Runner::rollback(Result& r) {
  if (auto stopped = sys_->StopService(t_.stop); !stopped) {
    log(base::Level::Warn, "служба не остановилась перед откатом", {{"err", masked(stopped.error())}});
  }
  // Says that a roll-back was attempted; rollbackFailed tells whether it worked.
  r.rolledBack = true;
  int code = kExitRolledBack;
  if (auto restored = restoreFiles(job_.installDir, backupDir(), ""); !restored) {
    log(base::Level::Error, "файлы не возвращены", {{"err", masked(restored.error())}});
    r.rollbackFailed = true;
    code = kExitBroken;
  }
  if (previousKnown_) sys_->SetDisplayVersion(previous_);
  if (auto reg = sys_->RegisterService(files::Join(job_.installDir, kServiceProgram)); !reg) {
    log(base::Level::Warn, "служба не зарегистрирована заново", {{"err", masked(reg.error())}});
  }
  // Registration may leave the service running, so it is stopped once more and verify starts it
  // afresh.
  if (auto stopped = sys_->StopService(t_.stop); !stopped) {
    log(base::Level::Warn, "служба не остановилась после отката", {{"err", masked(stopped.error())}});
  }
  if (std::string reason = verify(job_.current); !reason.empty()) {
    log(base::Level::Error, "прежняя версия не отвечает", {{"reason", reason}});
    r.rollbackFailed = true;
    code = kExitBroken;
  } else {
    log(base::Level::Info, "прежняя версия работает", {{"version", job_.current}});
    handover();
  }
  // After a failure the backup stays, so that a later repair or roll-back-only job can use it.
  if (!r.rollbackFailed) static_cast<void>(files::RemoveAll(backupDir()));
  return code;
}

// Starts from a fresh Result, dropping whatever run had filled in. If the service was never
// stopped there is nothing to undo. Without a readable backup the best left is to start the
// service as it is and report kExitBroken, which keeps the guard armed.
int Runner::salvage() {
  Result r = begin();
  r.reason = "interrupted";
  if (!serviceStopped_) return finish(r, kExitUntouched);
  if (auto list = readBackupList(backupDir()); !list) {
    log(base::Level::Error, "копии для отката нет", {{"err", masked(list.error())}});
    static_cast<void>(sys_->StartService(t_.start));
    r.rollbackFailed = true;
    return finish(r, kExitBroken);
  }
  // rollback finishes before finish is entered, and both share r by reference, so the written
  // result includes the roll-back's flags.
  return finish(r, rollback(r));
}

// Runs after failures too, using whichever desktop program is in the install folder by then. One
// window that fails to start does not stop the others.
void Runner::windows() {
  std::string program = files::Join(job_.installDir, kDesktopProgram);
  for (const Window& w : collectWindows(dir_, job_)) {
    if (auto launched = sys_->LaunchWindow(program, w); !launched) {
      log(base::Level::Warn, "окно не запущено", {{"session", w.session}, {"err", masked(launched.error())}});
    } else {
      log(base::Level::Info, "окно запущено", {{"session", w.session}, {"visible", w.visible}});
    }
  }
}

}  // namespace clientup
