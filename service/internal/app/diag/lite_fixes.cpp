// The reduced flavour's own repairs on the live connection: reconnect, move to the best other server, download the
// subscription again, ask again for the VPN permission; their offers in a report, the short memory of failed servers
// and of the system taking the VPN away, and the quick re-check after a repair that worked.
#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/diag/lite.hpp"
#include "service/internal/app/diag/options.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/candidates.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFailedFor = 10min;
constexpr base::Duration kRevokedFor = 24h;
constexpr base::Duration kMoveWait = 40s;
constexpr base::Duration kMoveBudget = 2 * kMoveWait;
constexpr int kMoveTries = 3;
constexpr base::Duration kPoll = 200ms;
constexpr base::Duration kPingAge = 180s;

constexpr std::string_view kNoProblems = "Серьёзных проблем не нашли";

struct liteRepair {
  std::string_view action;
  std::string_view title;
};
constexpr std::array<liteRepair, 4> kRepairs = {{
    {"vpn.reconnect", "Переподключить"},
    {"server.best", "Перейти на лучший сервер"},
    {"vpn.prepare", "Заново разрешить VPN"},
    {"sub.refresh", "Обновить подписку"},
}};

ipc::FixRef liteFixRef(std::string_view action) {
  for (const auto& r : kRepairs)
    if (r.action == action) return ipc::FixRef{.action = std::string(action), .title = std::string(r.title)};
  return ipc::FixRef{.action = std::string(action)};
}

// The offer becomes the finding's fix, or joins its list unless the list holds it already.
void offer(ipc::Finding& f, std::string_view action) {
  if (!f.fix) {
    f.fix = liteFixRef(action);
    return;
  }
  if (std::none_of(f.fixes.begin(), f.fixes.end(), [&](const ipc::FixRef& r) { return r.action == action; }))
    f.fixes.push_back(liteFixRef(action));
}

ipc::FixResult result(bool ok, std::string message) { return ipc::FixResult{.ok = ok, .message = std::move(message)}; }

std::string endpointKey(const doctor::svcproto::Endpoint& e) {
  return text::ToLower(e.Host) + "|" + std::to_string(e.Port) + "|" + text::ToLower(e.SNI);
}

}  // namespace

bool isLiteFix(std::string_view action) {
  return std::any_of(kRepairs.begin(), kRepairs.end(), [&](const liteRepair& r) { return r.action == action; });
}

std::string plural(int64_t n, std::string_view one, std::string_view few, std::string_view many) {
  int64_t mod10 = n % 10, mod100 = n % 100;
  std::string_view form = many;
  if (mod10 == 1 && mod100 != 11) {
    form = one;
  } else if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) {
    form = few;
  }
  return std::to_string(n) + " " + std::string(form);
}

std::string ageText(base::Duration age) {
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(age).count();
  if (hours < 48) return plural(std::max<int64_t>(hours, 1), "час", "часа", "часов");
  return plural(hours / 24, "день", "дня", "дней");
}

// ---- Memory ----

void LiteDiag::noteBestFailed(const std::string& id) {
  auto now = s_.deps().Now->WallNow();
  std::lock_guard lock(mu_);
  bestFailed_[id] = now;
}

bool LiteDiag::bestFailedRecently(const std::string& id) {
  auto now = s_.deps().Now->WallNow();
  std::lock_guard lock(mu_);
  auto it = bestFailed_.find(id);
  if (it == bestFailed_.end()) return false;
  if (now - it->second < kFailedFor) return true;
  bestFailed_.erase(it);
  return false;
}

void LiteDiag::noteVPNConnected() {
  std::lock_guard lock(mu_);
  revokedAt_ = {};
}

bool LiteDiag::revokedRecently() {
  auto now = s_.deps().Now->WallNow();
  std::lock_guard lock(mu_);
  return revokedAt_ != base::WallTime{} && now - revokedAt_ < kRevokedFor;
}

// ---- The connection and the candidates ----

liteFixView LiteDiag::view() {
  return s_.WithLock([&](const StateLock&) {
    liteFixView v;
    const auto& c = s_.conn_;
    auto sess = s_.sess_;
    v.session = sess;
    v.mode = c.mode;
    v.mobileAuto = c.route == "mobile" && c.routeReason == "auto";
    if (sess) {
      v.connected = c.state == ipc::state::kConnected && sess->connected.load();
      v.reconnecting = c.state == ipc::state::kReconnecting || c.state == ipc::state::kConnecting;
      if (v.reconnecting) v.reconnectingId = sess->profileID;
      if (v.connected && sess->cur) v.current = sess->cur->prof;
    }
    return v;
  });
}

std::vector<CachedProfile> LiteDiag::bestCandidates(const liteFixView& v) {
  if (v.mobileAuto) return {};
  std::vector<CachedProfile> out;
  for (auto& p : s_.sessions().normalProfiles()) {
    if (doctorKyrgyzProfile(p)) continue;
    if (v.current && p.ID == v.current->ID) continue;
    if (v.reconnecting && !v.reconnectingId.empty() && p.ID == v.reconnectingId) continue;
    if (p.Balancer || text::TrimSpace(p.Config.text()).empty()) continue;
    if (bestFailedRecently(p.ID)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<CachedProfile> LiteDiag::pickBest(const base::Context& ctx, const liteFixView& v) {
  auto cands = bestCandidates(v);
  if (cands.empty()) return {};
  s_.sessions().PingProfiles(ctx, cands, kPingAge, false);
  auto ordered = s_.sessions().OrderAuto(cands, "", "");
  auto pings = s_.sessions().pingSnapshot();
  std::erase_if(ordered, [&](const CachedProfile& p) {
    auto it = pings.find(p.ID);
    return it != pings.end() && it->second.verdict == "tcp";
  });
  return ordered;
}

// ---- Offers ----

void LiteDiag::addLiteFixes(ipc::Report& report) {
  if (!on()) return;
  auto v = view();
  bool hasCand = !bestCandidates(v).empty();
  for (auto& f : report.findings) {
    if (f.fix) continue;
    if (f.id == "net.somecut" || f.id == "tunnel.slow") {
      if (v.connected && hasCand) offer(f, "server.best");
    } else if (f.id == "tunnel.down" || f.id == "tunnel.freeze" || f.id == "tunnel.zombie") {
      if (v.connected) {
        offer(f, "vpn.reconnect");
        if (hasCand) offer(f, "server.best");
      }
    } else if (f.id == "account.ended") {
      if (f.title != "Аккаунт заблокирован") offer(f, "sub.refresh");
    } else if (f.id == "account.grace" || f.id == "account.noservers") {
      offer(f, "sub.refresh");
    }
  }
  addLiteStale(report, offer);
  if (!v.connected && revokedRecently()) {
    ipc::Finding f{.id = "vpn.revoked",
                   .severity = "warn",
                   .title = "VPN отключила система",
                   .detail =
                       "Вы включили другой VPN или выключили Orvanta VPN в настройках телефона. Нажмите кнопку: "
                       "телефон снова спросит разрешение на VPN, и подключение вернётся."};
    offer(f, "vpn.prepare");
    report.findings.push_back(std::move(f));
    if (report.summary.starts_with(kNoProblems) || report.summary.starts_with("Режут часть серверов")) {
      report.summary = "VPN отключила система — разрешите его заново.";
      moveFirst(report, "vpn.revoked");
    }
  }
}

void LiteDiag::addLiteStale(ipc::Report& report, const std::function<void(ipc::Finding&, std::string_view)>& addOffer) {
  int64_t fetchedAt = 0;
  bool stored = s_.WithLock([&](const StateLock& lock) {
    if (auto c = s_.cache().Current(lock)) fetchedAt = c->FetchedAt;
    return !s_.login().SubURL(lock).empty() && !s_.login().Token(lock).empty();
  });
  if (!stored || fetchedAt == 0) return;
  auto age = s_.deps().Now->WallNow() - base::WallTime(std::chrono::seconds(fetchedAt));
  if (age < 2 * std::chrono::duration_cast<base::Duration>(s_.timing().RefreshEvery)) return;
  ipc::Finding f{.id = "account.stale",
                 .severity = "info",
                 .title = "Список серверов давно не обновлялся",
                 .detail = "Список серверов обновляли " + ageText(std::chrono::duration_cast<base::Duration>(age)) +
                           " назад. Если что-то не подключается, обновите подписку."};
  addOffer(f, "sub.refresh");
  report.findings.push_back(std::move(f));
}

// ---- Performing ----

std::vector<ipc::FixResult> LiteDiag::liteFix(const base::Context& ctx, const std::vector<std::string>& actions) {
  std::vector<ipc::FixResult> out;
  for (const auto& action : actions) {
    ipc::FixResult r;
    if (action == "server.best") {
      r = fixBestServer(ctx);
    } else if (action == "sub.refresh") {
      r = fixRefreshSub(ctx);
    } else if (action == "vpn.reconnect") {
      r = fixReconnect(ctx);
    } else if (action == "vpn.prepare") {
      r = result(false, "Разрешение на VPN запрашивает окно приложения. Нажмите кнопку ещё раз.");
    } else {
      r = result(false, "Этого действия на телефоне нет.");
    }
    r.action = action;
    r.fixId.clear();
    out.push_back(std::move(r));
  }
  auto lastOk = std::find_if(out.rbegin(), out.rend(), [](const ipc::FixResult& r) { return r.ok; });
  if (lastOk != out.rend()) {
    auto id = quickRecheck();
    if (!id.empty()) lastOk->reportId = id;
  }
  return out;
}

bool LiteDiag::waitFor(const base::Context& ctx, base::Duration wait, const std::function<bool()>& cond) {
  if (cond()) return true;
  auto timer = ctx.WithTimeout(wait);
  while (true) {
    auto slept = timer.Sleep(kPoll);
    if (ctx.Ended() || s_.stopping()) {
      timer.Cancel();
      return false;
    }
    if (!slept) return cond();  // the wait is over: one last look
    if (cond()) {
      timer.Cancel();
      return true;
    }
  }
}

ipc::FixResult LiteDiag::fixReconnect(const base::Context& ctx) {
  auto v = view();
  if (v.reconnecting)
    return result(false,
                  "VPN уже переподключается — подождите минуту. Если он не вернётся, нажмите «Перейти на лучший "
                  "сервер».");
  if (!v.connected) return result(false, "VPN сейчас не подключён — переподключать нечего. Нажмите «Подключиться».");
  auto noted = s_.WithLock([&](const StateLock&) { return v.session->cur; });
  if (auto refused = s_.sessions().Reconnect()) return result(false, refused->message);
  bool back = waitFor(ctx, kMoveWait, [&] {
    return s_.WithLock([&](const StateLock&) {
      return s_.sess_ == v.session && v.session->cur && v.session->cur != noted &&
             s_.conn_.state == ipc::state::kConnected && v.session->connected.load();
    });
  });
  if (back) return result(true, "Переподключились");
  return result(false,
                "Переподключение идёт дольше обычного. Подождите минуту — если VPN не вернётся, проверьте ещё раз.");
}

void LiteDiag::logBestFailed(const CachedProfile& p) {
  base::LogInfo("лучший сервер не ответил — пробуем следующий", {{"profile", p.ID + " \"" + p.Name + "\""}});
}

ipc::FixResult LiteDiag::fixBestServer(const base::Context& ctx) {
  auto v = view();
  if (!v.connected && !v.reconnecting)
    return result(false, "VPN сейчас не подключён. Нажмите «Подключиться» — служба выберет сервер сама.");
  auto cands = pickBest(ctx, v);
  if (cands.empty()) return result(false, "Другого сервера, который сейчас отвечает, нет.");
  auto mode = v.mode.empty() ? settingsMode() : v.mode;
  if (!v.connected) return fixBestWhileReconnecting(ctx, cands, mode);

  auto noted = s_.WithLock([&](const StateLock&) { return v.session->cur; });
  auto ended =
      tryMoves(ctx, cands, mode, [&](const CachedProfile& cand, base::Duration wait) -> std::optional<ipc::FixResult> {
        switch (awaitBest(ctx, v.session, noted, cand.ID, wait)) {
          case 1: return result(true, "Перешли на сервер «" + plainName(cand.Name) + "»");
          case 2:
            noteBestFailed(cand.ID);
            logBestFailed(cand);
            return std::nullopt;
          case 3: return result(false, "Подключение сменили, пока мы переходили. Проверьте ещё раз.");
          default:
            return result(false,
                          "Переход на «" + plainName(cand.Name) +
                              "» идёт дольше обычного. Подождите минуту — если VPN не вернётся, проверьте ещё раз.");
        }
      });
  if (ended) return *ended;
  return result(false,
                "Другие серверы сейчас не отвечают — остались на прежнем. Попробуйте позже или выберите сервер "
                "сами.");
}

std::optional<ipc::FixResult> LiteDiag::tryMoves(const base::Context& ctx, const std::vector<CachedProfile>& cands,
                                                 const std::string& mode, const moveTry& attempt) {
  auto& clock = ctx.clock();
  auto budgetEnd = clock.Now() + kMoveBudget;
  int tried = 0;
  for (const auto& cand : cands) {
    auto wait = std::min(kMoveWait, budgetEnd - clock.Now());
    if (tried >= kMoveTries || wait <= base::Duration::zero()) break;
    ++tried;
    if (auto refused = s_.sessions().Connect(ConnectRequest{.profileId = cand.ID, .mode = mode}))
      return result(false, refused->message);
    if (auto ended = attempt(cand, wait)) return ended;
  }
  return std::nullopt;
}

int LiteDiag::awaitBest(const base::Context& ctx, const std::shared_ptr<Session>& session,
                        const std::shared_ptr<Run>& noted, const std::string& candidate, base::Duration wait) {
  int outcome = 0;
  waitFor(ctx, wait, [&] {
    outcome = s_.WithLock([&](const StateLock&) {
      const auto& c = s_.conn_;
      auto cur = s_.sess_;
      if (!cur || (cur != session && cur->profileID != candidate)) return 3;
      if (cur == session && cur->cur == noted && !c.switching && c.switchFailed &&
          c.switchFailed->profileId == candidate)
        return 2;
      if (c.state == ipc::state::kConnected && cur->connected.load() && !c.switching && cur->cur &&
          (cur->cur->prof.ID == candidate || cur != session))
        return 1;
      return 0;
    });
    return outcome != 0;
  });
  return outcome;
}

ipc::FixResult LiteDiag::fixBestWhileReconnecting(const base::Context& ctx, const std::vector<CachedProfile>& cands,
                                                  const std::string& mode) {
  auto ended =
      tryMoves(ctx, cands, mode, [&](const CachedProfile& cand, base::Duration wait) -> std::optional<ipc::FixResult> {
        bool moved = waitFor(ctx, wait, [&] {
          return s_.WithLock([&](const StateLock&) {
            auto cur = s_.sess_;
            return cur && s_.conn_.state == ipc::state::kConnected && cur->connected.load() && cur->cur &&
                   cur->cur->prof.ID == cand.ID;
          });
        });
        if (moved) return result(true, "Перешли на сервер «" + plainName(cand.Name) + "»");
        noteBestFailed(cand.ID);
        logBestFailed(cand);
        return std::nullopt;
      });
  if (ended) return *ended;
  return result(false, "Другие серверы сейчас не отвечают. Попробуйте позже или выберите сервер сами.");
}

ipc::FixResult LiteDiag::fixRefreshSub(const base::Context& ctx) {
  auto got = s_.cache().ProfilesRefresh(ctx);
  if (!got) return result(false, got.error().message);
  if (!got->profiles.empty()) return result(true, "Подписку обновили");
  return result(false,
                "Подписку обновили, но серверов в ней нет. Если вы только что продлили подписку, подождите минуту и "
                "нажмите ещё раз.");
}

std::string LiteDiag::settingsMode() { return s_.SettingsGet().mode; }

// ---- The quick re-check ----

std::string LiteDiag::quickRecheck() {
  auto started = s_.diagnostics().Run(ipc::DoctorRunParams{.quick = true});
  if (!started) {
    base::LogWarn("повторная проверка после починки не началась", {{"err", started.error().message}});
    return {};
  }
  return started->reportId;
}

void LiteDiag::quickOptions(doctor::update::Options& o) {
  auto v = view();
  if (!v.connected || !v.current || doctorKyrgyzProfile(*v.current)) return;
  std::set<std::string> held;
  for (const auto& e : o.Endpoints) held.insert(endpointKey(e));
  std::vector<doctor::svcproto::Endpoint> kept;
  for (auto& e : endpointsFor({*v.current}))
    if (held.count(endpointKey(e))) kept.push_back(std::move(e));
  if (!kept.empty()) o.Endpoints = std::move(kept);
}

}  // namespace app
