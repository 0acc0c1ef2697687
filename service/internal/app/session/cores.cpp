// Stopping runs, and the set of every running core whoever owns it: each core ends exactly once, leaves no
// configuration file and no open journal entry, and never outlives the service.
#include <algorithm>

#include "base/log.hpp"
#include "core/xcfg/build.hpp"
#include "core/xcfg/idle.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/cache.hpp"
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
  auto [killed, status] = d.KillStale(d.XrayPath);
  if (!status) {
    base::LogWarn("оставшийся xray не снят — снимем при следующем старте службы", {{"err", status.error()}});
    return false;
  }
  base::LogInfo("оставшийся xray снят", {{"count", static_cast<int64_t>(killed)}});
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
  // The tunnel's routes went with the core: a connection kept while they carried the traffic leads nowhere now.
  if (s->mode == ipc::mode::kTun && d.DropIdle) d.DropIdle();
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

// The exits of an adopted balancer core to try one by one: the outbounds of the host configuration that serve the
// ordinary servers, in the order an automatic plan would try those servers. A server's tags are taken whole, so
// the list may pass `max` by the tags of its last server.
std::vector<std::string> Sessions::autoFallbackTags(std::string_view host, const std::string& prefer, size_t max,
                                                    const std::vector<std::string>& prefixes) {
  std::vector<CachedProfile> servers;
  for (auto& p : normalProfiles()) {
    if (!p.Balancer && p.ID != "auto") servers.push_back(std::move(p));
  }
  const std::string last =
      core_.WithLock([&](const StateLock& lock) { return core_.settings_->Locked(lock).lastProfileId; });
  auto wanted = [&](const std::string& tag) {
    return prefixes.empty() || std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
             return !prefix.empty() && tag.starts_with(prefix);
           });
  };
  std::vector<std::string> out;
  for (const auto& p : OrderAuto(servers, last, prefer)) {
    auto names = xcfg::ServerDomains(p.Config.text());
    if (!names) continue;
    for (const auto& name : *names) {
      std::string tag = xcfg::OutboundTagForDomain(host, name);
      if (tag.empty() || !wanted(tag) || std::find(out.begin(), out.end(), tag) != out.end()) continue;
      out.push_back(std::move(tag));
    }
    if (out.size() >= max) break;
  }
  return out;
}

}  // namespace app
