// Stopping runs, and the set of every running core whoever owns it: each core ends exactly once, leaves no
// configuration file and no open journal entry, and never outlives the service.
#include "base/log.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/games/gonly.hpp"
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

// Stops the run's process when this caller is the first to claim it; false when it could neither be stopped nor
// killed as a leftover, so that its journal entry stays for the next start.
bool Sessions::stopProcess(const std::shared_ptr<Run>& r, std::string_view failed) {
  if (!r->proc || r->killed.exchange(true)) return true;
  auto stopped = r->proc->Stop();
  if (stopped) return true;
  base::LogWarn(failed, {{"err", stopped.error()}});
  return killStaleXray();
}

void Sessions::stopRun(const std::shared_ptr<Session>& s) {
  const Deps& d = core_.deps();
  std::shared_ptr<Run> r;
  // A session that ended normally or was cancelled gives its core to the games-only mode when it can; an adopted
  // core that cannot go back is stopped here, and the games-only mode after it.
  bool stopGamesOnly = false;
  {
    StateLock lock(core_.mu_);
    r = s->cur;
  }
  if (r) {
    GamesOnly& gonly = core_.gamesOnly();
    const bool ending = s->lowerOnStop.load() || s->Ended();
    if (auto a = gonly.AdoptionOf(s, r)) {
      if (ending && gonly.LowerAdopted(s, a)) return;
      gonly.DetachAdopted(s, a);
      stopGamesOnly = true;
    } else if (ending && gonly.HandBack(s, r)) {
      return;
    }
  }
  struct StopAfter {
    GamesOnly& gonly;
    bool on;
    ~StopAfter() {
      if (on) gonly.Stop();
    }
  } stopAfter{core_.gamesOnly(), stopGamesOnly};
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
  bool ended = stopProcess(r, "ядро не остановилось");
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
    bool ended = stopProcess(r, "ядро-сирота не остановилось");
    if (!r->cfgPath.empty()) static_cast<void>(files::RemoveFile(r->cfgPath));
    if (r->live && d.Live) d.Live->Release(r->live->ep);
    if (ended) journalDone(r->change);
    coreForget(r);
    base::LogWarn("shutdown: снято ядро, у которого не осталось владельца");
  }
}

}  // namespace app
