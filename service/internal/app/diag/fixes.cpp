// Repairs and undo through the diagnostics host: the checks against the report and the caller's rights, the one
// repair slot, and the memory of who repaired what.
#include "service/internal/app/diag/fixes.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "doctor/mask/mask.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/service.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

// Counts the entries as sent, before repeats are dropped: 21 copies of one action are refused,
// though they would run as one.
constexpr size_t kMaxActions = 20;
constexpr size_t kActionMax = 64;
constexpr size_t kFixIdMax = 64;
constexpr base::Duration kReportAge = 30min;
constexpr base::Duration kSlotWait = 2s;
constexpr base::Duration kRepairLimit = 5min;

constexpr std::string_view kGeneral =
    "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — запустите диагностику.";
constexpr std::string_view kNeedsElevation =
    "Для этого нужны права администратора: запустите диагностику Orvanta VPN от имени администратора.";
constexpr std::string_view kNeedsAdmin =
    "Это действие меняет настройки сети для всех пользователей компьютера — его может выполнить только администратор.";

ipc::ErrorInfo errorInfo(std::string_view code, std::string_view message) {
  return ipc::ErrorInfo{std::string(code), std::string(message)};
}

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The runner's failures, thrown or returned, become one error text with the operation's prefix.
template <typename F>
auto guarded(std::string_view prefix, F&& fn) -> decltype(fn()) {
  // A failure that fn returns passes through unchanged; the prefix goes only before the text of an
  // exception. Either way the caller gets a value and goes on to cancel its context and log.
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::Fail(std::string(prefix) + e.what());
  } catch (...) {
    return base::Fail(std::string(prefix) + "неизвестное исключение");
  }
}

}  // namespace

bool isFixAction(std::string_view action) {
  if (action.empty() || action.size() > kActionMax) return false;
  // True where a part has to begin: at the start and after a dot. A dot met in that state means an
  // empty part, so "proxy..clear" fails at its second dot, and "proxy.clear." fails at the end,
  // where the flag is still set.
  bool partStart = true;
  for (char c : action) {
    if (c == '.') {
      if (partStart) return false;
      partStart = true;
    } else if (lowerOrDigit(c)) {
      partStart = false;
    } else {
      return false;
    }
  }
  return !partStart;
}

bool isFixId(std::string_view id) {
  if (id.empty() || id.size() > kFixIdMax) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || lowerOrDigit(c) || c == '.' || c == '_' || c == '-';
  });
}

std::vector<offered> offeredActions(const ipc::Report& report, bool lists) {
  std::vector<offered> out;
  // Keeps one entry per action, in the order of first offer. A risky mark once set stays:
  // adapter.restart offered as false and then as true ends up true, and so would the reverse
  // order.
  auto add = [&](const ipc::FixRef& ref, bool risky) {
    auto it = std::find_if(out.begin(), out.end(), [&](const offered& o) { return o.action == ref.action; });
    if (it == out.end()) {
      out.push_back(offered{ref.action, risky});
    } else {
      it->risky = it->risky || risky;
    }
  };
  for (const auto& f : report.findings) {
    if (f.fix) add(*f.fix, f.fix->risky);
    if (lists)
      for (const auto& ref : f.fixes) add(ref, false);
  }
  return out;
}

// An action without the risky mark can still need level 2, when UndoLevel says so: the tests offer
// winsock.reset unmarked, and a plain administrator is refused it.
int fixLevel(std::string_view action, bool risky) { return risky ? 2 : UndoLevel(action); }

Repairs::Repairs(Service& core, Diagnostics& diag) : s_(core), diag_(diag) {}

std::string Repairs::backupDir() const { return files::Join(s_.deps().DataDir, "doctor"); }

tl::expected<fixSlot, ipc::ErrorInfo> Repairs::acquireFix(const base::Context& ctx) {
  auto wait = ctx.WithTimeout(kSlotWait);
  // The queue holds one token, so this blocks while another repair or undo has its token inside,
  // until the 2 s pass or the caller's context ends.
  bool in = slot_.Push(wait, true);
  wait.Cancel();
  // No fixSlot may be made on this path: its destructor would pop the token of the repair that is
  // still running.
  if (!in) return tl::unexpected(errorInfo("internal", "Уже идёт починка — дождитесь, пока она закончится."));
  return fixSlot(slot_);
}

tl::expected<ipc::DoctorFixResult, ipc::ErrorInfo> Repairs::Fix(const base::Context& ctx, const peer::Info* caller,
                                                                const ipc::DoctorFixParams& p) {
  auto runner = s_.deps().Dadude;
  if (!runner) return tl::unexpected(errorInfo("internal", kGeneral));
  if (p.actions.empty() || p.actions.size() > kMaxActions)
    return tl::unexpected(errorInfo("bad_params", "Не выбрано, что чинить."));
  if (!isReportId(p.reportId)) return tl::unexpected(errorInfo("bad_params", kBadReportId));
  auto entry = diag_.reports().recent(p.reportId, kReportAge);
  if (!entry) return tl::unexpected(errorInfo("bad_params", "Отчёт устарел: запустите диагностику заново."));
  // The report may belong to a run still under way, and then this waits for it. The actions can't
  // be checked earlier, as the offers come from its findings.
  auto report = waitReport(ctx, entry);
  if (!report) return tl::unexpected(report.error());

  // Every check runs before anything changes: the first refusal ends the request.
  bool lite = s_.deps().Limits.DoctorLite;
  auto offers = offeredActions(*report, lite);
  std::vector<std::string> run;
  for (const auto& action : p.actions) {
    if (!isFixAction(action)) return tl::unexpected(errorInfo("bad_params", "Неверное действие починки."));
    auto it = std::find_if(offers.begin(), offers.end(), [&](const offered& o) { return o.action == action; });
    if (it == offers.end())
      return tl::unexpected(errorInfo("bad_params", "Этого действия нет в отчёте: запустите диагностику заново."));
    if (lite && !isLiteFix(action)) return tl::unexpected(errorInfo("bad_params", "Починки на этой системе нет."));
    int level = fixLevel(action, it->risky);
    if (!lite && !PeerHas(caller, level)) {
      base::LogWarn("починка без нужных прав отклонена", {{"action", action}});
      return tl::unexpected(errorInfo("not_admin", level == 2 ? kNeedsElevation : kNeedsAdmin));
    }
    // Repeats are dropped and the request's order is kept: proxy.clear, time.sync, proxy.clear run
    // as proxy.clear, time.sync.
    if (std::find(run.begin(), run.end(), action) == run.end()) run.push_back(action);
  }

  // Taken after the checks, so a refusal does not wait for a running repair. The slot stays held
  // until the function returns, past the bookkeeping below as well.
  auto slot = acquireFix(ctx);
  if (!slot) return tl::unexpected(slot.error());

  // The repair outlives the caller's connection and ends when the service stops.
  auto work = s_.requestWork().WithTimeout(kRepairLimit);
  auto got = lite ? base::Result<std::vector<ipc::FixResult>>(diag_.lite().liteFix(work, run))
                  : guarded("сбой починки: ", [&] { return runner->Fix(work, *report, run, backupDir()); });
  work.Cancel();

  std::vector<ipc::FixResult> results;
  // Moving the list out leaves got in its success state, so the later test of got still works.
  // After a failure results stays empty, and the log loop, the book and the update check find
  // nothing to act on.
  if (got) results = std::move(*got);
  for (const auto& r : results)
    base::LogInfo("починка", {{"action", r.action}, {"ok", r.ok}, {"fixId", r.fixId}, {"message", r.message}});
  // MayUndo reads the book under the same lock, so an undo on another thread never sees it half
  // written.
  s_.WithLock([&](const StateLock&) { book_.Remember(results, caller); });
  if (std::any_of(results.begin(), results.end(), [](const ipc::FixResult& r) { return r.ok; }))
    diag_.retryDoctorUpdate(p.reportId);
  if (!got) {
    base::LogWarn("починка не выполнена", {{"err", doctor::mask::MaskLog(got.error().Message())}});
    return tl::unexpected(errorInfo("internal", "Починка не выполнена. Попробуйте ещё раз."));
  }
  base::LogInfo("починка закончена", {{"report", p.reportId}, {"actions", static_cast<int64_t>(run.size())}});
  return ipc::DoctorFixResult{.results = std::move(results)};
}

tl::expected<ipc::DoctorUndoResult, ipc::ErrorInfo> Repairs::Undo(const base::Context& ctx, const peer::Info* caller,
                                                                  const std::string& fixId) {
  auto runner = s_.deps().Dadude;
  if (!runner) return tl::unexpected(errorInfo("internal", kGeneral));
  if (!isFixId(fixId)) return tl::unexpected(errorInfo("bad_params", "Неверный номер починки."));
  // Asked before the slot is taken, so a caller without the right is refused without waiting for a
  // running repair.
  auto refused = s_.WithLock([&](const StateLock&) { return book_.MayUndo(caller, fixId); });
  if (refused) {
    base::LogWarn(refused->logLine, {{"fixId", fixId}});
    return tl::unexpected(refused->error);
  }

  auto slot = acquireFix(ctx);
  if (!slot) return tl::unexpected(slot.error());

  auto work = s_.requestWork().WithTimeout(kRepairLimit);
  auto done = guarded("сбой отмены: ", [&] { return runner->Undo(work, fixId, backupDir()); });
  work.Cancel();
  if (!done) {
    base::LogWarn("отмена починки не удалась", {{"err", doctor::mask::MaskLog(done.error().Message())}});
    return tl::unexpected(
        errorInfo("internal", "Не удалось вернуть как было. Попробуйте ещё раз или напишите в поддержку."));
  }
  // The book keeps its entry, so the owner may ask for the same undo again.
  base::LogInfo("починка отменена", {{"fixId", fixId}});
  return ipc::DoctorUndoResult{.ok = true};
}

}  // namespace app
