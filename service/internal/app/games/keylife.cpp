// The device key's end with a login: the backend forgets the key under the old token, and the service forgets it
// and everything the channel held for that login.
#include "base/log.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/service.hpp"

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

}  // namespace app
