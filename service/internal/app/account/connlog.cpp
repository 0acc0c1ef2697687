// The connection-log methods, the journal's end notice, and the lines of a report.
#include "service/internal/app/account/connlog.hpp"

#include "base/log.hpp"
#include "service/internal/app/account/rights.hpp"
#include "service/internal/app/account/unixtime.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {
namespace {

int64_t minutes(base::Duration d) { return std::chrono::duration_cast<std::chrono::minutes>(d).count(); }

// True while the console session that was active at the start still is.
std::function<bool()> sameConsole(const peer::Info* caller) {
  if (!caller) return nullptr;
  uint32_t console = peer::ConsoleSession();
  return [console] { return peer::ConsoleSession() == console; };
}

}  // namespace

ConnLogs::ConnLogs(Service& core) : core_(core), alive_(std::make_shared<Alive>()) { alive_->self = this; }

ConnLogs::~ConnLogs() { Detach(); }

void ConnLogs::Detach() {
  std::lock_guard lock(alive_->mu);
  alive_->self = nullptr;
}

ipc::ConnLogStartResult ConnLogs::Start(const peer::Info* caller) {
  auto& journal = core_.d_.ConnLog;
  if (!journal) return {};
  auto started = journal->Start(core_.t_.ConnLog, core_.t_.ConnLogKeep, OwnerOf(caller), sameConsole(caller),
                                [alive = alive_](connlog::End why) {
                                  std::lock_guard lock(alive->mu);
                                  if (alive->self) alive->self->ended(why);
                                });
  std::optional<bool> records = core_.sessions().CurrentRunRecords();
  bool restart = records.has_value() && !*records;
  if (started.started) {
    core_.publishStatus();
    base::LogInfo("журнал соединений включён", {{"minutes", minutes(core_.t_.ConnLog)}, {"restart", restart}});
    if (records.has_value()) core_.sessions().KickCurrent();
  }
  return {UnixSeconds(started.startedAt), UnixSeconds(started.endsAt), restart};
}

ipc::ConnLogStopResult ConnLogs::Stop(bool keep) {
  auto& journal = core_.d_.ConnLog;
  if (!journal) return {};
  if (keep) {
    auto [kept, wasRunning] = journal->Finish();
    if (wasRunning && kept) {
      base::LogInfo(
          "журнал соединений: запись закончена, журнал хранится до отправки отчёта",
          {{"minutes", minutes(kept->StoppedAt - kept->StartedAt)}, {"keepMinutes", minutes(core_.t_.ConnLogKeep)}});
      off();
    }
    if (!kept) return {};
    return {kept->IPC()};
  }
  bool hadKept = journal->Kept().has_value();
  if (journal->Stop()) {
    base::LogInfo(hadKept ? "журнал соединений удалён" : "журнал соединений остановлен и удалён");
    off();
  }
  return {};
}

bool ConnLogs::StopForLogin(const char* line) {
  auto& journal = core_.d_.ConnLog;
  if (!journal || !journal->Stop()) return false;
  base::LogInfo(line);
  off();
  return true;
}

void ConnLogs::ended(connlog::End why) {
  core_.goSafe("connlog-end", [this, why] {
    switch (why) {
      case connlog::End::kOwnerLeft:
        base::LogInfo("журнал соединений выключен и удалён: за экраном другой сеанс Windows");
        break;
      case connlog::End::kKeepOver:
        base::LogInfo("журнал соединений удалён: отчёт с ним не отправили",
                      {{"keepMinutes", minutes(core_.t_.ConnLogKeep)}});
        break;
      default:
        base::LogInfo("журнал соединений: время записи вышло, журнал хранится до отправки отчёта",
                      {{"keepMinutes", minutes(core_.t_.ConnLogKeep)}});
    }
    off();
  });
}

void ConnLogs::off() {
  core_.publishStatus();
  if (core_.sessions().CurrentRunRecords().value_or(false)) core_.sessions().KickCurrent();
}

std::optional<std::string> ConnLogs::Sync(bool runRecords, std::atomic<int64_t>& pending) {
  bool on = core_.d_.ConnLog && core_.d_.ConnLog->On();
  if (on && !runRecords) return std::string("журнал соединений включён — перезапуск ядра");
  if (!on && runRecords) {
    int64_t none = 0;
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(core_.clock_.WallNow().time_since_epoch()).count();
    if (pending.compare_exchange_strong(none, now)) {
      base::LogInfo("ядро перезапустится без журнала соединений, когда соединений не будет");
    }
  }
  return std::nullopt;
}

std::optional<ConnLogs::Lines> ConnLogs::For(const peer::Info* caller) {
  if (!core_.d_.ConnLog) return std::nullopt;
  auto taken = core_.d_.ConnLog->Take(OwnerOf(caller));
  if (!taken) return std::nullopt;
  return Lines{std::move(taken->log), std::move(taken->release)};
}

void ConnLogs::Sent(const std::function<bool()>& release) {
  if (!release || !release()) return;
  base::LogInfo("журнал соединений удалён: ушёл с отчётом");
  off();
}

void ConnLogs::StatusLocked(const StateLock&, ipc::Status& s) const {
  if (!core_.d_.ConnLog) return;
  if (auto running = core_.d_.ConnLog->State()) {
    s.connLog = ipc::ConnLogState{UnixSeconds(running->StartedAt), UnixSeconds(running->EndsAt)};
  }
  if (auto kept = core_.d_.ConnLog->Kept()) s.connLogKept = kept->IPC();
}

}  // namespace app
