// The reduced flavour's system rows: the device clock against the backend's time (taking over from the diagnosis'
// own clock findings), another app's VPN, the lockdown setting, private DNS, battery optimisation and the phone makers
// that close background apps; then the certificate interception check of each finished report.
#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "core/clientapi/clientapi.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/diag/lite.hpp"
#include "service/internal/app/events.hpp"
#include "service/internal/app/service.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

// Adds the phone's own state to a diagnosis report and decides whether that state should lead the
// summary. addSysChecks lets sysClock settle the clock first, by backend time or else by the
// diagnosis' clock findings, and then sysSystem turns the device snapshot into rows. Both feed one
// list of findings and one proposed summary, which replaces the report's text only if that is a
// clock line, says nothing serious was found, or is one of a few network verdicts.
// addEventsAndCert is a separate entry that appends the journal's check and the certificate
// result.
constexpr base::Duration kServerTimeLimit = 8s;
constexpr base::Duration kWrongAbove = 120s;
// Compared with seconds that are already rounded: 10.4 s becomes 10 and counts as exact, 10.5 s
// becomes 11 and is only nearly exact.
constexpr int64_t kExactSeconds = 10;
constexpr base::Duration kCriticalFrom = 1h;

// Matched as prefixes of the report's summary, so whatever advice follows them does not matter.
// They must stay in step with the words the diagnosis uses, or a summary blaming the clock would
// survive after the clock is cleared.
constexpr std::array<std::string_view, 4> kClockSummaries = {"Сбиты часы", "Часы сбиты", "Часы немного сбиты",
                                                             "Похоже, сбиты часы"};
// Kept without the closing dot because it too is matched as a prefix.
constexpr std::string_view kNoProblems = "Серьёзных проблем не нашли";
constexpr std::string_view kClockSummary = "Часы на телефоне сбиты — включите автоматическое время.";

// An unknown severity ranks with info.
int sysSevRank(std::string_view severity) {
  if (severity == "critical") return 2;
  if (severity == "warn") return 1;
  return 0;
}

bool isClockFinding(std::string_view id) { return id == "clock.skew" || id == "clock.drift" || id == "clock.cert"; }

bool hasFinding(const ipc::Report& r, std::initializer_list<std::string_view> ids) {
  return std::any_of(r.findings.begin(), r.findings.end(),
                     [&](const ipc::Finding& f) { return std::find(ids.begin(), ids.end(), f.id) != ids.end(); });
}

// Tells whether the diagnosis saw real connection trouble. It runs before the system findings join
// the report, so those cannot influence it.
bool hasSeriousFinding(const ipc::Report& r) {
  return std::any_of(r.findings.begin(), r.findings.end(), [](const ipc::Finding& f) {
    return f.severity != "info" &&
           (f.id.starts_with("dns.") || f.id.starts_with("net.") || f.id.starts_with("tunnel."));
  });
}

// An action missing from the table still gives an offer, but one without a title, so a new action
// needs its entry here.
ipc::FixRef sysOffer(std::string_view action) {
  static constexpr std::pair<std::string_view, std::string_view> kOffers[] = {
      {"sys.open.date", "Открыть настройки даты"},    {"sys.open.vpn", "Открыть настройки VPN"},
      {"sys.open.network", "Открыть настройки сети"}, {"sys.open.battery", "Открыть настройки батареи"},
      {"sys.open.autostart", "Открыть «Автозапуск»"}, {"sys.open.sleep", "Открыть «Спящие приложения»"},
  };
  for (const auto& [a, title] : kOffers)
    if (a == action) return ipc::FixRef{.action = std::string(a), .title = std::string(title)};
  return ipc::FixRef{.action = std::string(action)};
}

ipc::Finding sysFinding(std::string id, std::string severity, std::string title, std::string detail,
                        std::string_view action) {
  return ipc::Finding{.id = std::move(id),
                      .severity = std::move(severity),
                      .title = std::move(title),
                      .detail = std::move(detail),
                      .fix = sysOffer(action)};
}

// The advice is appended to the given detail with a leading space, so the detail has to be a
// finished sentence.
ipc::Finding sysClockFinding(std::string severity, std::string detail, bool zoneHint) {
  detail +=
      " Из-за этого сайты и VPN могут не работать. Включите «Дата и время сети» (автоматическое время) в "
      "настройках даты.";
  if (zoneHint) detail += " Похоже, выбран не тот часовой пояс — проверьте и его.";
  return sysFinding("sys.clock", std::move(severity), "Часы на телефоне сбиты — включите автоматическое время",
                    std::move(detail), "sys.open.date");
}

ipc::Check sysRow(std::string id, std::string title, std::optional<bool> ok, std::string detail) {
  return ipc::Check{
      .id = std::move(id), .group = "system", .title = std::move(title), .ok = ok, .detail = std::move(detail)};
}

base::Duration absDur(base::Duration d) { return d < base::Duration::zero() ? -d : d; }

// A non-negative duration in whole units, halves rounded up (150 s are 3 min).
template <typename Unit>
int64_t roundHalfUp(base::Duration d) {
  // Adding half a unit before the floor does the rounding: 150 s + 30 s = 180 s, which is 3 min,
  // while 149 s gives 179 s and so 2 min. For a negative duration halves would go the other way,
  // hence callers pass the absolute value.
  return std::chrono::floor<Unit>(d + std::chrono::duration_cast<base::Duration>(Unit(1)) / 2).count();
}

}  // namespace

// Rounds to minutes once and derives the larger units from that, so a carry goes through: 59 min
// 40 s is 60 minutes and reads as 1 h, not 60 min. From a day on the minutes are dropped, so 1570
// min gives 1 day 2 h. sysClock also looks for the two opening phrases in an older row, so they
// must not change on their own.
std::string skewWords(base::Duration skew) {
  auto a = absDur(skew);
  int64_t m = roundHalfUp<std::chrono::minutes>(a);
  std::string words;
  if (m >= 24 * 60) {
    words = fmt::format("{} дн.", m / (24 * 60));
    if (int64_t h = (m % (24 * 60)) / 60; h != 0) words += fmt::format(" {} ч", h);
  } else if (m < 60) {
    // Less than half a minute rounds to 0, and the floor of 1 avoids saying "0 min".
    words = fmt::format("{} мин", std::max<int64_t>(m, 1));
  } else {
    words = fmt::format("{} ч", m / 60);
    if (m % 60 != 0) words += fmt::format(" {} мин", m % 60);
  }
  return (skew > base::Duration::zero() ? "спешат на " : "отстают на ") + words;
}

// Guesses a wrong time zone from a skew within five minutes of a whole number of hours, such as 2
// h 57 min.
bool hoursOff(base::Duration skew) {
  auto a = absDur(skew);
  // Without the lower bound a skew of 3 min would pass, as its remainder is also under five
  // minutes.
  if (a < 50min || a > 14h + 5min) return false;
  auto rest = a % std::chrono::duration_cast<base::Duration>(1h);
  return rest <= 5min || rest >= 55min;
}

// Makes a summary from the gravest finding that is neither info nor about the account or the
// service. Callers must have removed the clock findings already, or the clock's title could come
// back.
std::string sysRestSummary(const ipc::Report& report) {
  const ipc::Finding* top = nullptr;
  for (const auto& f : report.findings) {
    if (f.severity == "info" || f.id.starts_with("account.") || f.id.starts_with("service.")) continue;
    // The strict comparison keeps the earlier finding when two are equally grave.
    if (!top || sysSevRank(f.severity) > sysSevRank(top->severity)) top = &f;
  }
  if (!top) return "Серьёзных проблем не нашли.";
  // Titles may end with dots of their own; stripping them first leaves exactly one.
  std::string title = top->title;
  while (!title.empty() && title.back() == '.') title.pop_back();
  return title + ".";
}

// The manufacturer is tried before the brand, with case and outer spaces ignored. An empty result
// means no maker with known advice, and then no vendor row is added.
std::string vendorOf(const SysInfo& info) {
  for (const auto& value : {info.manufacturer, info.brand}) {
    auto v = text::ToLower(text::TrimSpace(value));
    if (v == "xiaomi" || v == "redmi" || v == "poco") return "xiaomi";
    if (v == "samsung") return "samsung";
  }
  return {};
}

void LiteDiag::addSysChecks(ipc::Report& report) {
  if (!on()) return;
  // With the network down or behind another VPN the backend is not asked for the time, which
  // spares a wait of up to eight seconds.
  bool netDown = hasFinding(report, {"net.none", "net.captive", "net.router", "net.viavpn"});
  auto info = sysInfo();
  bool clockSummary = std::any_of(kClockSummaries.begin(), kClockSummaries.end(),
                                  [&](std::string_view s) { return report.summary.starts_with(s); });

  std::vector<ipc::Finding> found;
  std::string summary;
  // Runs before the system rows so that a clock finding is first in the list and its summary is
  // already in place when the foreign VPN looks for a free one.
  auto clock = sysClock(report, netDown);
  bool clockCritical = false;
  if (clock.finding) {
    clockCritical = clock.finding->severity == "critical";
    found.push_back(std::move(*clock.finding));
    summary = clock.summary;
  } else if (clockSummary) {
    // The summary blamed a clock that is no longer at fault. sysClock has taken the clock findings
    // out by now, so the new text can only come from the others.
    report.summary = sysRestSummary(report);
    liteSummary(report);
  }
  bool clockFound = !found.empty();
  // Without a snapshot no system rows are added, but the clock's result still counts.
  if (info) sysSystem(report, *info, found, summary);
  if (found.empty()) return;

  // Copied before the findings are moved out. Whenever a summary is proposed it belongs to this
  // first finding: the clock if there is one, otherwise the foreign VPN, which sysSystem adds
  // before its other findings.
  auto firstId = found.front().id;
  for (auto& f : found) report.findings.push_back(std::move(f));
  if (summary.empty()) return;
  const auto& now = report.summary;
  // Reads the summary as it stands after a possible rewrite above, so a cleared clock that left no
  // problems can still give way to the foreign VPN. Verdicts not listed here stay; the two about
  // the mobile network and all servers yield only to a critical clock.
  bool takes =
      (clockFound && clockSummary) || now.starts_with("Режут часть серверов") ||
      (clockCritical && (now.starts_with("Мобильная сеть пропускает") || now.starts_with("Режут все наши серверы"))) ||
      now.starts_with(kNoProblems);
  if (!takes) return;
  report.summary = summary;
  moveFirst(report, firstId);
}

// Replaces the diagnosis' clock findings with at most one sys.clock. A measured offset overrules
// them entirely; without one the gravest of them decides. An empty outcome means there is nothing
// to report about the clock.
LiteDiag::clockOutcome LiteDiag::sysClock(ipc::Report& report, bool netDown) {
  auto row = std::find_if(report.checks.begin(), report.checks.end(),
                          [](const ipc::Check& c) { return c.id == "system.clock"; });
  bool hadRow = row != report.checks.end();
  std::optional<ipc::Check> oldRow;
  if (hadRow) oldRow = *row;

  // The gravest clock finding is copied out before the erase below, because it is the only
  // evidence left if the backend does not answer.
  std::optional<ipc::Finding> kept;
  for (const auto& f : report.findings)
    if (isClockFinding(f.id) && (!kept || sysSevRank(f.severity) > sysSevRank(kept->severity))) kept = f;
  std::erase_if(report.findings, [](const ipc::Finding& f) { return isClockFinding(f.id); });

  const auto& d = s_.deps();
  std::optional<base::Duration> skew;
  // A failed call leaves the skew empty, the same as not asking, so both go down the fallback
  // path.
  if (d.API && !netDown) {
    auto ctx = s_.ctx_.WithTimeout(kServerTimeLimit);
    auto got = s_.backend().Call<clientapi::ServerClock>(
        ctx, true, [](const base::Context& c, const clientapi::Client& api) { return api.ServerTime(c); });
    ctx.Cancel();
    if (got) skew = std::chrono::duration_cast<base::Duration>(got->Offset);
  }

  if (!skew) {
    // Drift is too weak to stand without the backend's word, so it is dropped like no finding at
    // all.
    if (!kept || kept->id == "clock.drift") {
      // The unanswered row appears only if the backend was really asked, and it never hides a row
      // the diagnosis already made.
      if (!hadRow && d.API && !netDown)
        report.checks.push_back(
            sysRow("system.clock", "Часы", std::nullopt, "не удалось сверить с сервером Orvanta VPN: нет ответа"));
      return {};
    }
    std::string detail;
    if (kept->id == "clock.cert") {
      detail =
          "Защищённые сайты отвечают ошибкой сертификата «по времени» — похоже, на телефоне неверная дата или "
          "время.";
    } else if (oldRow && (oldRow->detail.starts_with("спешат на ") || oldRow->detail.starts_with("отстают на "))) {
      // The old detail is set into the sentence as it is, which works only for the two known
      // openings: "спешат на 2 ч" fits, other wording would not.
      detail = "Часы на телефоне " + oldRow->detail + " по сравнению с настоящим временем.";
    } else {
      detail = "Время на телефоне не совпадает с настоящим.";
    }
    // No zone hint here, since the skew is known only as text, if at all.
    return {sysClockFinding(kept->severity, std::move(detail), false), std::string(kClockSummary)};
  }

  auto a = absDur(*skew);
  ipc::Check fresh;
  clockOutcome out;
  // Exactly 120 s still passes as nearly exact. Above that it is a warning, and from one hour on
  // critical: 59 min warns, 60 min is critical.
  if (a > kWrongAbove) {
    auto words = skewWords(*skew);
    fresh = sysRow("system.clock", "Часы", false, "сбиты: " + words);
    out.finding = sysClockFinding(a < kCriticalFrom ? "warn" : "critical",
                                  "Часы на телефоне " + words + " по сравнению с настоящим временем.", hoursOff(*skew));
    out.summary = kClockSummary;
  } else {
    int64_t secs = roundHalfUp<std::chrono::seconds>(a);
    fresh = sysRow("system.clock", "Часы", true,
                   secs <= kExactSeconds ? fmt::format("точные (разница {} с)", secs)
                                         : fmt::format("почти точные (разница {} с — не мешает)", secs));
  }
  auto at = std::find_if(report.checks.begin(), report.checks.end(),
                         [](const ipc::Check& c) { return c.id == "system.clock"; });
  // The measured row takes the old one's place, so the report keeps its order and never gains a
  // second clock row here.
  if (at != report.checks.end()) {
    *at = std::move(fresh);
  } else {
    report.checks.push_back(std::move(fresh));
  }
  return out;
}

// Adds rows in a fixed order; the always-on and vendor rows appear only when they apply. Values
// the phone did not give, or gave in an unexpected form, become rows without a verdict.
void LiteDiag::sysSystem(ipc::Report& report, const SysInfo& info, std::vector<ipc::Finding>& found,
                         std::string& summary) {
  auto& checks = report.checks;
  if (!info.foreignVpn) {
    checks.push_back(sysRow("system.foreignvpn", "Другие VPN", std::nullopt, "не удалось узнать"));
  } else if (!*info.foreignVpn || info.ownTun) {
    // Our own tunnel overrides the foreign flag, so a running Orvanta VPN is not reported as
    // someone else's.
    checks.push_back(sysRow("system.foreignvpn", "Другие VPN", true, "других не включено"));
  } else {
    checks.push_back(sysRow("system.foreignvpn", "Другие VPN", false, "включён VPN другого приложения"));
    found.push_back(sysFinding(
        "sys.foreignvpn", "warn", "Включён другой VPN",
        "Сейчас работает VPN другого приложения, а Orvanta VPN выключен: проверка шла через тот VPN и могла показать "
        "лишнее. Выключите его в настройках VPN и проверьте ещё раз, либо просто подключите Orvanta VPN — он заменит "
        "прежний. Если у того VPN включены «Постоянная VPN» или «Блокировать соединения без VPN», сначала выключите "
        "их там же: узнать это из приложения нельзя.",
        "sys.open.vpn"));
    // A clock summary set earlier keeps its place, because a wrong clock is to be named first.
    if (summary.empty())
      summary = "Включён другой VPN — выключите его или подключите Orvanta VPN, и проверьте ещё раз.";
  }

  if (info.lockdown.value_or(false)) {
    checks.push_back(sysRow("system.alwayson", "Постоянная VPN", false, "включена блокировка соединений без VPN"));
    // The row is shown either way, but the warning is only for a phone that is cut off right now;
    // with our tunnel up, traffic has a way out.
    if (!info.ownTun)
      found.push_back(sysFinding("sys.lockdown", "warn", "Включено «Блокировать соединения без VPN»",
                                 "Пока Orvanta VPN не подключён, телефон не пропускает интернет вовсе. Подключитесь "
                                 "или выключите этот параметр в настройках VPN.",
                                 "sys.open.vpn"));
  }

  if (info.privateDns == "off") {
    checks.push_back(sysRow("system.privatedns", "Частный DNS", true, "отключён"));
  } else if (info.privateDns == "auto") {
    checks.push_back(sysRow("system.privatedns", "Частный DNS", true, "автоматически"));
  } else if (info.privateDns == "hostname") {
    checks.push_back(sysRow("system.privatedns", "Частный DNS", false, "задан по имени узла"));
    // The setting alone is no fault, so it is only info until the diosis itself reports dns, net
    // or tunnel trouble.
    found.push_back(sysFinding(
        "sys.privatedns", hasSeriousFinding(report) ? "warn" : "info", "Включён «Частный DNS» по имени узла",
        "Телефон спрашивает адреса сайтов у выбранного вами сервера, а не у сети. Если такой сервер закрыт или "
        "отвечает медленно, сайты не открываются, хотя VPN подключён. Если так и есть — в настройках сети поставьте "
        "«Частный DNS: Автоматически» или «Отключено».",
        "sys.open.network"));
  } else {
    checks.push_back(sysRow("system.privatedns", "Частный DNS", std::nullopt, "не удалось узнать"));
  }

  if (info.battery == "free") {
    checks.push_back(sysRow("system.battery", "Экономия батареи", true, "для Orvanta VPN не ограничена"));
  } else if (info.battery == "restricted") {
    checks.push_back(sysRow("system.battery", "Экономия батареи", false, "действует для Orvanta VPN"));
    found.push_back(sysFinding(
        "sys.battery", "info", "Экономия батареи может отключать VPN",
        "Пока экран выключен, Android может останавливать приложения в фоне — и VPN отключится сам. В открывшемся "
        "списке выберите вверху «Все приложения», найдите Orvanta VPN и выберите «Не оптимизировать» (на некоторых "
        "телефонах — «Без ограничений»).",
        "sys.open.battery"));
  } else {
    checks.push_back(sysRow("system.battery", "Экономия батареи", std::nullopt, "не удалось узнать"));
  }

  // The maker's setting cannot be read from the app, so its row has no verdict and the finding
  // stays info, a hint rather than a detected problem.
  auto vendor = vendorOf(info);
  constexpr std::string_view kManual = "проверить из приложения нельзя — проверьте вручную";
  if (vendor == "xiaomi") {
    checks.push_back(sysRow("system.vendor", "Автозапуск (Xiaomi, Redmi, POCO)", std::nullopt, std::string(kManual)));
    found.push_back(sysFinding(
        "sys.vendor", "info", "Xiaomi: включите «Автозапуск» для Orvanta VPN",
        "На телефонах Xiaomi, Redmi и POCO система сама закрывает приложения, которым не разрешён автозапуск, — VPN "
        "тогда отключается. Откройте «Безопасность» → «Разрешения» → «Автозапуск» и включите Orvanta VPN. Там же, в "
        "сведениях о приложении, «Контроль активности» поставьте «Нет ограничений». Из приложения проверить это "
        "нельзя.",
        "sys.open.autostart"));
  } else if (vendor == "samsung") {
    checks.push_back(sysRow("system.vendor", "Спящие приложения (Samsung)", std::nullopt, std::string(kManual)));
    found.push_back(sysFinding(
        "sys.vendor", "info", "Samsung: уберите Orvanta VPN из «Спящих приложений»",
        "Samsung переводит приложения, которыми давно не пользовались, в сон — VPN тогда отключается. Откройте "
        "«Обслуживание устройства» (или «Аккумулятор») → «Ограничения работы в фоне» → «Спящие приложения»: Orvanta "
        "VPN там быть не должно; «Переводить неиспользуемые приложения в сон» лучше выключить. Из приложения "
        "проверить это нельзя.",
        "sys.open.sleep"));
  }
}

// ---- The connection drops and the certificate check ----

void LiteDiag::addCertCheck(const base::Context& ctx, ipc::Report& report) {
  auto result = platform_->CertCheck(ctx);
  ipc::Check row;
  auto finding = result.Report(row);
  report.checks.push_back(std::move(row));
  if (!finding) return;
  // The id is copied first, because the finding is moved into the report before moveFirst needs
  // it.
  auto id = finding->id;
  report.findings.push_back(std::move(*finding));
  // Takes over only a summary that found nothing serious; any other verdict keeps its place, and
  // the certificate finding then stays at the end.
  if (report.summary.starts_with(kNoProblems)) {
    report.summary = "Защищённые соединения подменяются: похоже, антивирус или установленный на телефон сертификат.";
    moveFirst(report, id);
  }
}

// The journal's check goes in before the certificate row, and outside the reduced flavour the
// report is left untouched.
void LiteDiag::addEventsAndCert(const base::Context& ctx, ipc::Report& report, int tzMin) {
  if (!on()) return;
  s_.eventJournal().AddCheck(report, tzMin);
  addCertCheck(ctx, report);
}

}  // namespace app
