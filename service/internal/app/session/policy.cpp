// The kill-switch policy: which filters the service wants at each moment, brought into force whenever it changes,
// with a stricter fallback without program permits when that fails and a growing retry until it holds.
//
// Protection is never weakened by a failure: either the previous filters stay, or the fallback with the same blocks
// and no permits takes their place.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/text/strings.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/settings.hpp"

namespace app {

killswitch::Policy Sessions::desiredPolicyLocked(const StateLock& lock) {
  const Deps& d = core_.deps();
  const auto& s = core_.sess_;
  killswitch::Policy p;
  if (!s) {
    // Without a session only the games-only mode's IPv6 block can hold.
    if (core_.gamesOnly().V6BlockLocked(lock)) {
      p.BlockIPv6 = true;
      p.XrayPath = d.XrayPath;
      p.ServicePath = d.ServicePath;
    }
    return p;
  }
  const bool ks = core_.settings_->Locked(lock).killSwitch;
  p.Block = ks;
  p.XrayPath = d.XrayPath;
  p.ServicePath = d.ServicePath;
  p.DoctorPath = doctorApp_;
  if (s->mode == ipc::mode::kTun) {
    p.TunLUID = s->tunLUID.load();
    p.BlockOutsideDNS = s->waiting.load() ? ks : true;
    p.BlockIPv6 = true;
  }
  if (s->portalUntil.load() != 0) {
    p.Portal = true;
    p.BlockOutsideDNS = false;
  }
  if (p.Empty()) return {};
  return p;
}

void Sessions::ApplyKillSwitch() {
  std::lock_guard ks(ksMu_);
  killswitch::Policy want, prev;
  {
    StateLock lock(core_.mu_);
    want = desiredPolicyLocked(lock);
    prev = ksApplied_;
  }
  if (want == prev) {
    stopKSRetryLocked();
    return;
  }
  bool ok = false;
  killswitch::Policy now = applyPolicy(want, prev, ok);
  {
    StateLock lock(core_.mu_);
    ksApplied_ = now;
    core_.ksActive_ = now.Block;
    core_.publishStatusLocked(lock);
  }
  if (ok || now == want) {
    stopKSRetryLocked();
  } else {
    scheduleKSRetryLocked();
  }
}

killswitch::Policy Sessions::applyPolicy(const killswitch::Policy& want, const killswitch::Policy& prev, bool& ok) {
  auto& engine = *core_.deps().KS;
  auto applied = engine.Apply(want);
  ok = applied.has_value();
  if (ok) return want;
  base::LogError("фильтры не применены", {{"err", applied.error()}, {"block", want.Block}});
  if (want.Empty()) return {};
  if (applied.error().Is(killswitch::ErrAppID)) {
    if (auto fewer = withoutUnknownPrograms(engine, want)) return *fewer;
  }
  killswitch::Policy flags = want.FlagsOnly();
  if (flags == prev) return prev;
  bool needed = (want.Block && !prev.Block) || (want.BlockOutsideDNS && !prev.BlockOutsideDNS) ||
                (want.BlockIPv6 && !prev.BlockIPv6) || (prev.Portal && !want.Portal && !prev.Empty()) ||
                prev == prev.FlagsOnly();
  if (!needed) return prev;
  if (auto fallback = engine.Apply(flags); !fallback) {
    base::LogError("запасные фильтры тоже не встали — остались прежние",
                   {{"err", fallback.error()}, {"block", flags.Block}});
    return prev;
  }
  base::LogWarn(
      "поставлены запасные фильтры: закрыто то же, но без разрешений программам — VPN не подключится, пока обычные не "
      "встанут",
      {{"block", flags.Block}, {"dns", flags.BlockOutsideDNS}, {"ipv6", flags.BlockIPv6}});
  return flags;
}

std::optional<killswitch::Policy> Sessions::withoutUnknownPrograms(killswitch::Engine& engine,
                                                                   const killswitch::Policy& want) {
  // A program the system cannot identify (an antivirus took its file) costs its own permit and no other: the core's
  // and the diagnostics program's are left out in turn, then both. Each such policy blocks all that the wanted one
  // does, so trying them never opens anything. The service's own permit stays in every one.
  struct Candidate {
    killswitch::Policy policy;
    std::string dropped;
  };
  std::vector<Candidate> candidates;
  auto without = [&](bool xray, bool doctor) {
    killswitch::Policy p = want;
    std::vector<std::string> names;
    if (xray) p.XrayPath.clear(), names.push_back("xray");
    if (doctor) p.DoctorPath.clear(), names.push_back("«Zuzero»");
    if (p != want &&
        std::none_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.policy == p; })) {
      candidates.push_back({std::move(p), text::Join(names, ", ")});
    }
  };
  if (!want.DoctorPath.empty()) without(false, true);
  if (!want.XrayPath.empty()) without(true, false);
  if (!want.XrayPath.empty() && !want.DoctorPath.empty()) without(true, true);
  for (const Candidate& c : candidates) {
    if (!engine.Apply(c.policy)) continue;
    base::LogWarn("фильтры поставлены без разрешения программе, которую система не опознала (нет её файла?)",
                  {{"program", c.dropped}, {"block", c.policy.Block}});
    return c.policy;
  }
  return std::nullopt;
}

void Sessions::scheduleKSRetryLocked() {
  const Timing& t = core_.timing();
  if (ksRetry_ || core_.ctx_.Ended()) return;
  base::Duration wait = ksRetryWait_ > base::Duration::zero() ? ksRetryWait_ : base::Duration(t.KSRetry);
  ksRetryWait_ = std::min<base::Duration>(wait * 2, t.KSRetryMax);
  base::LogInfo("фильтры: повтор",
                {{"через", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + "s"}});
  // The retry is a context that ends at the pause: a stop cancels it, so the task never outlives its purpose.
  auto retry = std::make_shared<base::Context>(core_.ctx_.WithTimeout(wait));
  ksRetry_ = retry;
  core_.goSafe("ks-retry", [this, retry] {
    retry->Done().Wait();
    auto why = retry->Err();
    bool fired = !why && why.error().Is(base::errc::kDeadline);
    {
      std::lock_guard ks(ksMu_);
      if (ksRetry_ != retry) return;
      ksRetry_ = nullptr;
    }
    if (fired && !core_.ctx_.Ended()) ApplyKillSwitch();
  });
}

void Sessions::stopKSRetryLocked() {
  if (ksRetry_) ksRetry_->Cancel();
  ksRetry_ = nullptr;
  ksRetryWait_ = {};
}

}  // namespace app
