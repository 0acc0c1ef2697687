// The device key's end with a login: the backend forgets the key under the old token, and the service forgets it
// and everything the channel held for that login.
#include "base/log.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/awg/channel.hpp"

namespace app {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kRevokeLimit = 3s;
}  // namespace

void Games::Revoke(const std::string& token) {
  if (!core_.d_.API || token.empty()) return;
  auto revoked = core_.backend().Call<clientapi::AWGRevoke>(
      core_.ctx_.WithTimeout(kRevokeLimit), true,
      [&](const base::Context& c, const clientapi::Client& api) { return api.AWGRevoke(c, token); });
  if (!revoked) {
    // A channel switched off at the backend holds no key to revoke.
    if (!revoked.error().Is(clientapi::ErrAWGOff)) {
      base::LogWarn("ключ AmneziaWG у бота не отозван (снимет сверка бота)", {{"err", revoked.error().Message()}});
    }
    return;
  }
  base::LogInfo("ключ AmneziaWG отозван", {{"revoked", revoked->Revoked}, {"applied", revoked->Applied}});
}

void Games::Forget() {
  if (!core_.d_.AWGKeys) return;
  if (auto gone = core_.d_.AWGKeys->Forget(); !gone) {
    base::LogWarn("ключ AmneziaWG не удалён", {{"err", gone.error().Message()}});
  }
  std::lock_guard lock(awgMu_);
  resetLocked({});
}

std::function<void()> Games::Relogin(const std::string& token, bool revokeDue) {
  if (!core_.d_.AWG || !core_.d_.AWGKeys) return [] {};
  // The next fetch makes a new pair: a configuration is never asked for with the previous login's key.
  if (auto gone = core_.d_.AWGKeys->Forget(); !gone) {
    base::LogWarn("ключ AmneziaWG не удалён", {{"err", gone.error().Message()}});
  }
  std::shared_ptr<base::Signal> gate = revokeDue ? std::make_shared<base::Signal>() : nullptr;
  bool drop = false;
  {
    std::lock_guard lock(awgMu_);
    resetLocked(token);
    if (gate) st_.revoking = gate;
    if (st_.sess && st_.run) {
      st_.run.reset();
      drop = true;
    }
  }
  if (drop) {
    dropTunnels();
    base::LogInfo("AmneziaWG: вход заново — туннель для игр на ключе прежнего входа снят");
  }
  return [this, token, gate] {
    if (gate) {
      {
        std::lock_guard lock(awgMu_);
        if (st_.revoking == gate) st_.revoking.reset();
      }
      gate->Fire();
    }
    afterRelogin(token);
  };
}

void Games::afterRelogin(const std::string& token) {
  if (token.empty() || core_.login().CurrentToken() != token) return;
  SessionPtr s = core_.WithLock([&](const StateLock&) { return core_.sess_; });
  if (!s) return;
  {
    std::lock_guard lock(awgMu_);
    if (needLocked(s.get()) && st_.tok == token && !st_.run && mayAskLocked()) {
      fetchLocked(s, token);
      return;
    }
  }
  AskLive(s);
}

}  // namespace app
