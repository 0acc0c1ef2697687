// The reduced flavour's platform inputs, its run options, and the account, subscription and server rows with the
// summary rule for account problems.
#include "service/internal/app/diag/lite.hpp"

#include <algorithm>

#include <fmt/format.h>
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "service/internal/app/account/account.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/diag/options.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/session/sessions.hpp"

namespace app {

namespace {

constexpr std::string_view kAccountGroup = "account";
constexpr std::string_view kAccountGroupTitle = "Подписка и аккаунт";
constexpr std::string_view kNoProblems = "Серьёзных проблем не нашли";

bool netDownFinding(std::string_view id) {
  return id == "net.none" || id == "net.captive" || id == "net.router" || id == "net.viavpn";
}

}  // namespace

void moveFirst(ipc::Report& report, std::string_view id) {
  auto it =
      std::find_if(report.findings.begin(), report.findings.end(), [&](const ipc::Finding& f) { return f.id == id; });
  if (it == report.findings.end() || it == report.findings.begin()) return;
  std::rotate(report.findings.begin(), it, it + 1);
}

std::string liteStepName(const std::string& step) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Адаптеры и маршруты", "Сеть телефона"}, {"Прокси и DNS", "Имена сайтов"},
      {"Фильтры и брандмауэр", "Подключение"},  {"Система и программы", "Часы и система"},
      {"Каждый сервер", "Серверы подписки"},
  };
  for (const auto& [from, to] : kNames)
    if (step == from) return std::string(to);
  return step;
}

LiteDiag::LiteDiag(Service& core) : s_(core), platform_(core.deps().Lite) {}

bool LiteDiag::on() const { return s_.deps().Limits.DoctorLite; }

// ---- Platform inputs ----

bool LiteDiag::onCellular() const { return platform_ && platform_->Cellular(); }

void LiteDiag::TunRevoked() {
  std::lock_guard lock(mu_);
  revokedAt_ = s_.deps().Now->WallNow();
}

std::optional<SysInfo> LiteDiag::sysInfo() {
  if (!platform_) return std::nullopt;
  auto text = platform_->Snapshot();
  if (text.empty()) return std::nullopt;
  auto info = json::Decode<SysInfo>(text);
  if (!info) {
    base::LogDebug("снимок состояния телефона не разобран", {{"err", info.error().Message()}});
    return std::nullopt;
  }
  return std::move(*info);
}

// ---- Run options ----

void LiteDiag::liteOptions(doctor::update::Options& o) {
  const auto& d = s_.deps();
  if (platform_ && platform_->ServerCheck && !o.Profiles.empty())
    o.ServerCheck = doctor::collect::ServerCheck{.Profiles = o.Profiles, .Open = platform_->ServerCheck};
  o.Profiles.clear();
  o.XrayPath.clear();
  o.XrayAssets.clear();
  o.TunnelSocks.clear();
  o.Deep = false;
  std::erase_if(o.Endpoints, [](const doctor::svcproto::Endpoint& e) { return e.Host.find(':') != std::string::npos; });
  auto route = s_.sessions().Route();
  if (!route.socks.empty() && d.Probe) {
    auto timeout = std::chrono::duration_cast<base::Duration>(s_.timing().ProbeTimeout);
    o.TunnelCheck = [this, addr = route.socks, timeout](const base::Context& ctx) {
      return s_.sessions().probe(ctx, addr, timeout, 0);
    };
  }
}

void LiteDiag::liteLongOptions(doctor::update::Options& o) {
  std::vector<CachedProfile> all;
  s_.WithLock([&](const StateLock& lock) {
    if (auto c = s_.cache().Current(lock)) {
      all = c->Profiles;
      all.insert(all.end(), c->Mobile.begin(), c->Mobile.end());
    }
  });
  o.Profiles = doctorProfiles(all);
  if (platform_ && platform_->LongCore)
    o.LongCore = [core = platform_->LongCore](const base::Context& ctx, std::string_view config, std::string_view tag) {
      return core(ctx, config, tag);
    };
  bool cellular = onCellular();
  o.LongNet = cellular ? "cellular" : "wifi";
  if (o.ServerCheck && cellular) o.ServerCheck->NoDownload = true;
  o.NetNow = [this] { return std::string(onCellular() ? "cellular" : "wifi"); };
  if (platform_ && platform_->LongHold)
    o.KeepAwake = [hold = platform_->LongHold]() -> std::function<void()> {
      hold(true);
      return [hold] { hold(false); };
    };
  o.ForeignVPNOn = [this] {
    auto info = sysInfo();
    return info && info->foreignVpn.value_or(false) && !info->ownTun;
  };
}

// ---- Account rows ----

void addLiteAccount(const liteRowFn& row, const liteFindingFn& finding, const ipc::AccountInfo* account,
                    int mainServers, int mobileServers, bool hasLink, bool noSlot,
                    const std::function<bool()>& noSession) {
  if (account && (account->available || account->blocked)) {
    const auto& a = *account;
    if (a.blocked) {
      row("account.sub", "Подписка", false, "аккаунт заблокирован");
      finding("account.ended", "critical", "Аккаунт заблокирован", "Напишите в поддержку — подключиться нельзя.");
    } else if (a.state == "ended" || (!a.active && a.state.empty())) {
      row("account.sub", "Подписка", false, "закончилась");
      finding("account.ended", "critical", "Подписка закончилась",
              "Серверы выключены. Продлите подписку — после оплаты VPN заработает сам, ничего переустанавливать не "
              "нужно.");
    } else if (a.state == "grace") {
      row("account.sub", "Подписка", false, "закончилась, идут льготные дни");
      finding("account.grace", "warn", "Подписка закончилась, идут льготные дни",
              "Работают два сервера и ограничен трафик. Продлите подписку, чтобы вернуть все серверы.");
    } else {
      row("account.sub", "Подписка", true, fmt::format("действует, осталось дней: {}", a.daysLeft));
    }

    if (a.devicesKnown && !a.devicesUnlimited && a.devicesLimit > 0) {
      auto detail = fmt::format("занято {} из {}", a.devicesUsed, a.devicesLimit);
      if (noSlot) {
        row("account.devices", "Места для устройств", false, detail + ", для этого устройства места нет");
        finding("account.noslot", "critical", "Нет места для этого устройства",
                "Отключите ненужное устройство в списке устройств — после этого VPN подключится.");
      } else {
        bool full = a.devicesUsed >= a.devicesLimit;
        if (full) detail += ", в том числе это устройство";
        row("account.devices", "Места для устройств", true, detail);
        if (full && a.active && noSession())
          finding("account.noslot", "info", "Заняты все места для устройств",
                  "Это устройство среди занятых. Новое устройство не подключится, пока вы не отключите ненужное в "
                  "списке устройств.");
      }
    }

    if (a.mobile) {
      row("account.mobile", "«Мобильный интернет»", a.mobile->active,
          a.mobile->active ? fmt::format("включён, осталось {:.1f} ГБ из {:.0f}", a.mobile->gbLeft, a.mobile->gbTotal)
                           : std::string("не подключён"));
    }
  } else {
    row("account.sub", "Подписка", std::nullopt, "не удалось получить: бот не ответил или ещё не спрашивали");
  }

  if (mainServers > 0) {
    row("account.servers", "Серверы подписки", true, fmt::format("получены: {}", mainServers + mobileServers));
  } else if (hasLink) {
    row("account.servers", "Серверы подписки", false, "список пуст");
    finding("account.noservers", "warn", "В подписке нет серверов",
            "Обновите список серверов (потяните экран «Серверы» вниз) или напишите в поддержку.");
  } else {
    row("account.servers", "Серверы подписки", std::nullopt, "ещё не получены");
  }
}

void LiteDiag::addLiteChecks(ipc::Report& report) {
  if (!on()) return;
  std::optional<ipc::AccountInfo> account;
  int mainCount = 0, mobileCount = 0;
  bool loggedIn = false, hasLink = false, noSlot = false;
  s_.WithLock([&](const StateLock& lock) {
    if (auto* a = s_.account().CachedLocked(lock)) account = *a;
    if (auto c = s_.cache().Current(lock)) {
      mainCount = static_cast<int>(std::count_if(c->Profiles.begin(), c->Profiles.end(),
                                                 [](const CachedProfile& p) { return !doctorKyrgyzProfile(p); }));
      mobileCount = static_cast<int>(std::count_if(c->Mobile.begin(), c->Mobile.end(),
                                                   [](const CachedProfile& p) { return !doctorKyrgyzProfile(p); }));
    }
    loggedIn = !s_.login().Token(lock).empty();
    hasLink = !s_.login().SubURL(lock).empty();
    auto status = s_.statusLocked(lock);
    noSlot = status.error && status.error->code == "no_device_slot";
  });

  auto row = [&](std::string id, std::string title, std::optional<bool> ok, std::string detail) {
    report.checks.push_back(ipc::Check{.id = std::move(id),
                                       .group = std::string(kAccountGroup),
                                       .groupTitle = std::string(kAccountGroupTitle),
                                       .title = std::move(title),
                                       .ok = ok,
                                       .detail = std::move(detail)});
  };
  auto finding = [&](std::string id, std::string severity, std::string title, std::string detail) {
    report.findings.push_back(ipc::Finding{
        .id = std::move(id), .severity = std::move(severity), .title = std::move(title), .detail = std::move(detail)});
  };

  if (loggedIn) {
    row("account.login", "Вход в аккаунт", true, "выполнен");
    addLiteAccount(row, finding, account ? &*account : nullptr, mainCount, mobileCount, hasLink, noSlot,
                   [this] { return s_.WithLock([&](const StateLock& lock) { return !s_.sessionLocked(lock); }); });
  } else {
    row("account.login", "Вход в аккаунт", false, "не выполнен");
    finding("account.nologin", "warn", "Вы не вошли в аккаунт",
            "Без входа нет подписки и серверов. Выйдите из приложения и войдите заново.");
  }
  liteSummary(report);
  report.checks.push_back(ipc::Check{.id = "system.app",
                                     .group = "system",
                                     .title = "Версия приложения",
                                     .ok = std::nullopt,
                                     .detail = "Orvanta VPN " + s_.deps().Version + ", " + s_.deps().OS});
}

void liteSummary(ipc::Report& report) {
  const ipc::Finding* picked = nullptr;
  for (const auto& f : report.findings) {
    if (f.id != "account.ended" && f.id != "account.nologin") continue;
    if (!picked || f.severity == "critical") picked = &f;
    // The first stays unless a later one is critical; after a critical one only another critical one replaces it.
  }
  if (picked) {
    bool netDown = std::any_of(report.findings.begin(), report.findings.end(),
                               [](const ipc::Finding& f) { return netDownFinding(f.id); });
    if (netDown) return;
    if (picked->id == "account.nologin") {
      report.summary = "Вы не вошли в аккаунт — войдите заново.";
    } else if (picked->title == "Аккаунт заблокирован") {
      report.summary = "Аккаунт заблокирован — напишите в поддержку.";
    } else {
      report.summary = "Подписка закончилась — продлите её, и VPN заработает.";
    }
    std::string id = picked->id;
    moveFirst(report, id);
    return;
  }
  bool grace = std::any_of(report.findings.begin(), report.findings.end(),
                           [](const ipc::Finding& f) { return f.id == "account.grace"; });
  if (grace && report.summary.starts_with(kNoProblems)) {
    report.summary = "Подписка закончилась, идут льготные дни — продлите её, чтобы вернуть все серверы.";
    moveFirst(report, "account.grace");
  }
}

}  // namespace app
