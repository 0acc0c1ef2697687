// The games channel's state and the games.servers method with its server keys and measurement.
#include "service/internal/app/games/games.hpp"

#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/log.hpp"
#include "base/text/encoding.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/settings.hpp"
#include "service/internal/awg/channel.hpp"
#include "service/internal/awg/manager.hpp"

namespace app {

using namespace std::chrono_literals;

namespace {

// This prefix is hashed in front of each server id, so it is part of each key. Changing it changes
// the keys: a stored gameServer setting would then match no server, and PreferSync would hand the
// bridge an empty id.
constexpr std::string_view kServerKeyPrefix = "kvelo-awg-server:";
// A measurement runs the bridge for this long at most, and waits this long for the tunnels to come up.
constexpr base::Duration kMeasureLife = 7s;
constexpr base::Duration kMeasureUpWait = 4s;
constexpr base::Duration kMeasurePoll = 200ms;
// The wait for the tunnels and one burst together fill kMeasureLife: 4 s + 3 s = 7 s. Raising
// either one alone lets the life's end cut the burst short.
constexpr base::Duration kBurstLimit = 3s;

// Whole milliseconds, rounded down, and at least 1: a delay that was measured is never shown as none.
int64_t shownMs(base::Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool allUp(const awg::Status& st) {
  // The empty check is needed because all_of is true for an empty list, which would end the wait
  // in measure before a server is listed.
  return !st.Servers.empty() &&
         std::all_of(st.Servers.begin(), st.Servers.end(), [](const awg::ServerStatus& s) { return s.Up; });
}

}  // namespace

// A key cannot be turned back into an id, so a lookup hashes the id of each held server and
// compares the results, as PreferSync does.
std::string GameServerKey(std::string_view serverId) {
  std::string text = std::string(kServerKeyPrefix) + std::string(serverId);
  auto digest = crypto::Sha256(crypto::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return text::Hex(std::span<const uint8_t>(digest).first(6));
}

std::string GamesUnavailable(const base::Error* err) {
  if (!err) return "Канал для игр пока недоступен.";
  if (err->Is(clientapi::ErrAWGOff) || clientapi::IsCode(*err, "not_allowed")) {
    return "Канал для игр пока недоступен вашему аккаунту — игры пойдут через основной VPN.";
  }
  if (clientapi::IsCode(*err, "subscription_inactive") || clientapi::IsCode(*err, "no_subscription")) {
    return "Канал для игр работает при действующей подписке.";
  }
  if (err->Is(clientapi::ErrUnreachable) || err->Is(base::errc::kDeadline)) {
    return "Нет связи с сервером — попробуйте ещё раз.";
  }
  // Whatever matched nothing above ends here, for example rate_limited, or key_in_use when the new
  // key pair was refused too.
  return "Канал для игр сейчас не отвечает — попробуйте позже.";
}

Games::Games(Service& core) : core_(core) {}

bool Games::available() const {
  const Deps& d = core_.d_;
  return d.AWG && d.AWGKeys && d.API && !d.Limits.NoGames && !d.Limits.NoGamesChannel;
}

// The caller holds awgMu_. The configuration, its key and the refusal window fall back to their
// defaults, while the bridge's owner and what it runs carry over. Both generation counters carry
// over as well, because background tasks compare the number they started with: a counter restarted
// at 0 could match a stale one. A kept `revoking` makes the next login's fetch wait for the old
// key's revoke.
void Games::resetLocked(std::string token) {
  deniedUntil_ = 0;
  have_ = false;
  AWGState next;
  next.tok = std::move(token);
  next.gen = st_.gen;
  next.want = st_.want;
  next.sess = std::move(st_.sess);
  next.run = std::move(st_.run);
  next.waitGen = st_.waitGen;
  next.fetching = std::move(st_.fetching);
  next.fetchTok = std::move(st_.fetchTok);
  next.revoking = std::move(st_.revoking);
  st_ = std::move(next);
}

void Games::PreferSync() {
  if (!core_.d_.AWG) return;
  // The setting is read under the state lock and that lock is released before awgMu_ is taken,
  // since the two are never held together.
  std::string wanted = core_.WithLock([&](const StateLock& lock) { return core_.settings_->Locked(lock).gameServer; });
  std::string id;
  if (!wanted.empty()) {
    std::lock_guard lock(awgMu_);
    if (st_.cfg) {
      for (const auto& s : st_.cfg->All()) {
        if (GameServerKey(s.ID) == wanted) {
          id = s.ID;
          break;
        }
      }
    }
  }
  // An empty id is passed on too: nothing is chosen, no configuration is held, or the chosen
  // server is not in it.
  core_.d_.AWG->SetPrefer(id);
}

std::map<std::string, base::Duration> Games::burst(const base::Context& ctx) {
  return core_.d_.AWG->MeasureRTT(ctx.WithTimeout(kBurstLimit));
}

// Claims the idle bridge through `measuring`, runs it briefly and returns the delays with the last
// status. Both are empty when a session owns the bridge or another measurement is under way.
std::pair<std::map<std::string, base::Duration>, awg::Status> Games::measure(const base::Context& ctx,
                                                                             const AWGConfigPtr& cfg, AWGKeyPtr key) {
  {
    std::lock_guard lock(awgMu_);
    if (st_.sess || st_.measuring) return {};
    st_.measuring = true;
  }
  auto life = ctx.WithTimeout(kMeasureLife);
  awg::Bridge& bridge = *core_.d_.AWG;
  std::pair<std::map<std::string, base::Duration>, awg::Status> out;
  // Starting from ErrRunning makes a claim lost before the start end quietly: the branch below
  // logs other errors only.
  base::Status started = base::Fail(std::string(awg::ErrRunning.name()), awg::ErrRunning);
  {
    std::lock_guard start(startMu_);
    bool claimed;
    {
      std::lock_guard lock(awgMu_);
      claimed = st_.measuring && !st_.sess;
    }
    if (claimed) started = bridge.Start(life, cfg.get(), std::move(key), awg::Bridge::Options{.Bind = true});
  }
  if (started) {
    const auto upBy = core_.clock_.Now() + kMeasureUpWait;
    // Ends at the first of three: all servers up, 4 s passed, or `life` over. The burst follows
    // even if some tunnels are still down, so one dead server does not hide the delays of the
    // rest.
    while (!allUp(bridge.Status()) && core_.clock_.Now() < upBy && life.Sleep(kMeasurePoll)) {
    }
    out.first = burst(life);
    out.second = bridge.Status();
  } else if (!started.error().Is(awg::ErrRunning)) {
    base::LogInfo("замер серверов канала для игр не удался", {{"err", started.error().Message()}});
  }
  bool ours;
  {
    std::lock_guard lock(awgMu_);
    // A session that took the bridge over meanwhile cleared the claim: its bridge keeps running.
    ours = st_.measuring && !st_.sess;
  }
  // The claim holds until the measurement's bridge has stopped: a session starting its bridge meanwhile stops it
  // too, and waits for that, rather than finding it still running.
  if (started && ours) bridge.Stop();
  if (ours) {
    std::lock_guard lock(awgMu_);
    st_.measuring = false;
  }
  life.Cancel();
  return out;
}

ipc::GamesServersResult Games::Servers(const base::Context& ctx, bool measureNow) {
  ipc::GamesServersResult r;
  if (!available()) {
    r.reason = "Канала для игр на этой системе нет.";
    return r;
  }
  std::string token = core_.login().CurrentToken();
  if (token.empty()) {
    r.reason = "Войдите в аккаунт, чтобы выбрать сервер для игр.";
    return r;
  }
  r.selected = core_.WithLock([&](const StateLock& lock) { return core_.settings_->Locked(lock).gameServer; });

  bool owned;
  AWGConfigPtr cfg;
  AWGKeyPtr key;
  {
    std::lock_guard lock(awgMu_);
    owned = st_.sess != nullptr;
    if (st_.tok == token) {
      cfg = st_.cfg;
      key = st_.key;
    }
  }
  if (!cfg) {
    // One deadline covers the whole of Obtain, which may call the backend up to three times: the
    // read, the issue, and a second issue with a new key.
    auto got = Obtain(ctx.WithTimeout(2 * core_.t_.APITimeout), token);
    if (!got || !got->cfg) {
      r.reason = GamesUnavailable(got ? nullptr : &got.error());
      return r;
    }
    bool stored = false;
    {
      std::lock_guard lock(awgMu_);
      // State that already belongs to another login is left alone.
      if (st_.tok.empty() || st_.tok == token) {
        st_.tok = token;
        st_.cfg = got->cfg;
        st_.key = got->key;
        st_.at = core_.clock_.Now();
        have_ = true;
        stored = true;
      }
    }
    // A login that ended or changed meanwhile must not find this one's configuration; the answer still lists it.
    if (stored && core_.login().CurrentToken() != token) {
      std::lock_guard lock(awgMu_);
      if (st_.tok == token) resetLocked({});
    }
    cfg = got->cfg;
    key = got->key;
  }
  r.available = true;

  std::map<std::string, base::Duration> delays;
  std::optional<awg::Status> status;
  if (owned) {
    if (measureNow) delays = burst(ctx);
    status = core_.d_.AWG->Status();
  } else if (measureNow) {
    // `status` is set even when measure returned nothing; its server list is then empty, and the
    // rows below carry just key and label.
    std::tie(delays, status) = measure(ctx, cfg, key);
  }
  for (const auto& s : cfg->All()) {
    ipc::GameServerInfo info;
    info.key = GameServerKey(s.ID);
    info.label = s.Label;
    const awg::ServerStatus* seen = nullptr;
    if (status) {
      for (const auto& ss : status->Servers) {
        if (ss.ID == s.ID) seen = &ss;
      }
    }
    if (seen) {
      info.up = seen->Up;
      // A fresh delay wins over the bridge's own RTT, which counts only once it has samples: a
      // burst of 42.7 ms shows 42 even if the RTT is 50 ms.
      if (auto m = delays.find(s.ID); m != delays.end()) {
        info.ms = shownMs(m->second);
      } else if (seen->Samples > 0) {
        info.ms = shownMs(seen->RTT);
      }
      if (owned && seen->Selected) r.current = info.key;
    }
    r.servers.push_back(std::move(info));
  }
  return r;
}

}  // namespace app
