// Stopping runs, and the set of every running core whoever owns it: each core ends exactly once, leaves no
// configuration file and no open journal entry, and never outlives the service.
#include "base/log.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {

void Sessions::coreAdd(const std::shared_ptr<Run>& r) {
  std::lock_guard lock(coreMu_);
  cores_.insert(r);
}

void Sessions::coreForget(const std::shared_ptr<Run>& r) {
  std::lock_guard lock(coreMu_);
  cores_.erase(r);
}

void Sessions::journalDone(const std::string& id) {
  const Deps& d = core_.deps();
  if (id.empty() || !d.Journal) return;
  if (auto done = d.Journal->Done(id); !done) base::LogWarn("журнал изменений не обновлён", {{"err", done.error()}});
}

bool Sessions::killStaleXray() {
  const Deps& d = core_.deps();
  if (!d.KillStale) return false;
  auto killed = d.KillStale(d.XrayPath);
  if (!killed) {
    base::LogWarn("оставшийся xray не снят — снимем при следующем старте службы", {{"err", killed.error()}});
    return false;
  }
  base::LogInfo("оставшийся xray снят", {{"count", static_cast<int64_t>(*killed)}});
  return true;
}

void Sessions::stopRun(const std::shared_ptr<Session>& s) {
  const Deps& d = core_.deps();
  std::shared_ptr<Run> r;
  {
    StateLock lock(core_.mu_);
    r = std::move(s->cur);
    s->cur = nullptr;
    if (r) {
      s->rxBase += r->lastRx;
      s->txBase += r->lastTx;
    }
  }
  if (!r) return;
  r->closeStop();
  bool ended = true;
  if (r->proc && !r->killed.exchange(true)) {
    if (auto stopped = r->proc->Stop(); !stopped) {
      base::LogWarn("ядро не остановилось", {{"err", stopped.error()}});
      ended = killStaleXray();
    }
  }
  coreForget(r);
  static_cast<void>(files::RemoveFile(r->cfgPath.empty() ? datadir::Dir{d.DataDir, {}}.XrayConfig() : r->cfgPath));
  if (r->live && d.Live) d.Live->Release(r->live->ep);
  if (ended) journalDone(r->change);
}

void Sessions::stopAllCores() {
  const Deps& d = core_.deps();
  std::vector<std::shared_ptr<Run>> all;
  {
    std::lock_guard lock(coreMu_);
    all.assign(cores_.begin(), cores_.end());
  }
  for (const auto& r : all) {
    r->closeStop();
    bool ended = true;
    if (r->proc && !r->killed.exchange(true)) {
      if (auto stopped = r->proc->Stop(); !stopped) {
        base::LogWarn("ядро-сирота не остановилось", {{"err", stopped.error()}});
        ended = killStaleXray();
      }
    }
    if (!r->cfgPath.empty()) static_cast<void>(files::RemoveFile(r->cfgPath));
    if (r->live && d.Live) d.Live->Release(r->live->ep);
    if (ended) journalDone(r->change);
    coreForget(r);
    base::LogWarn("shutdown: снято ядро, у которого не осталось владельца");
  }
}

}  // namespace app
