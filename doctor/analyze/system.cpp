// The system analyser: the system and the rights, other VPN programs among processes and services, their services,
// the connectivity indicator's verdict against the probes; and the wording of a clock difference.
#include <fmt/format.h>

#include <set>

#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/tables.hpp"
#include "doctor/collect/vpnsig.hpp"

namespace doctor::analyze {
namespace {

// Windows' own services, never taken for another VPN program's.
const std::set<std::string, std::less<>>& systemServiceNames() {
  // Built once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit. The entries are lower case and the lookup is exact: a caller must lower the
  // name first, and a new entry must be written in lower case.
  static const auto* names = new std::set<std::string, std::less<>>{"rasman",
                                                                    "remoteaccess",
                                                                    "rasauto",
                                                                    "sstpsvc",
                                                                    "ikeext",
                                                                    "policyagent",
                                                                    "bfe",
                                                                    "mpssvc",
                                                                    "dnscache",
                                                                    "dhcp",
                                                                    "nlasvc",
                                                                    "nsi",
                                                                    "netprofm",
                                                                    "iphlpsvc",
                                                                    "winhttpautoproxysvc",
                                                                    "netman",
                                                                    "wcmsvc",
                                                                    "wlansvc",
                                                                    "dot3svc",
                                                                    "eaphost",
                                                                    "sharedaccess",
                                                                    "lanmanworkstation",
                                                                    "lanmanserver",
                                                                    "lmhosts",
                                                                    "tapisrv",
                                                                    "w32time",
                                                                    "winmgmt",
                                                                    "rpcss",
                                                                    "eventlog",
                                                                    "cryptsvc",
                                                                    "windefend",
                                                                    "wscsvc",
                                                                    "wuauserv",
                                                                    "bits",
                                                                    "netlogon",
                                                                    "tcpip",
                                                                    "afd",
                                                                    "wfplwfs",
                                                                    "hns",
                                                                    "winnat",
                                                                    "vmms"};
  return *names;
}

}  // namespace

// Picks the services that the stop action may be offered for. A service must pass every filter,
// and the result holds copies, so it does not depend on the list passed in.
std::vector<collect::Service> vpnServiceTargets(const std::vector<collect::Service>& services) {
  std::vector<collect::Service> out;
  for (const collect::Service& svc : services) {
    if (svc.System) continue;
    const collect::vpnSig* sig = collect::sigForService(svc.Name, svc.Display);
    // Corporate and mesh programs are left alone, and so is a signature that lists no services of
    // its own. The null test must stay first, since the others read through the pointer.
    if (sig == nullptr || sig->Corporate || sig->Mesh || sig->Services.empty()) continue;
    std::string lower = text::ToLower(svc.Name);
    // The pattern must match the whole name as written, while the system list is asked with the
    // lowered one. A system service is thus refused even if a signature happens to match it.
    if (!collect::patterns().serviceName.FullMatch(svc.Name) || systemServiceNames().contains(lower)) continue;
    // The first name must match whole, the second just as a beginning: rfind with position 0 looks
    // nowhere else.
    if (lower == "orvantavpn" || lower.rfind("kvelo", 0) == 0) continue;
    // A service that is neither running nor started automatically leaves nothing to stop or switch
    // off. Stopped with "auto" is taken, stopped with "manual" is not.
    if (svc.State == "running" || svc.StartType == "auto") out.push_back(svc);
  }
  return out;
}

// Expects a list from vpnServiceTargets that is not empty: the texts name at least one service,
// and the wording for a stopped service relies on each target being either running or on
// autostart.
void analysis::vpnServiceFinding(const std::vector<collect::Service>& targets) {
  std::vector<std::string> programs;
  bool running = false, autostart = false;
  for (const collect::Service& svc : targets) {
    programs.push_back(svc.Sig.empty() ? svc.Name : svc.Sig);
    // Both flags are gathered over the whole list. One running manual service and one stopped
    // automatic one set both, and the title then offers to stop them and to end the autostart.
    running = running || svc.State == "running";
    autostart = autostart || svc.StartType == "auto";
  }
  bool many = targets.size() > 1;
  // The last branch needs no test of autostart: a target that is not running was chosen because it
  // starts automatically.
  std::string what = running && autostart ? (many ? "Остановить службы и не запускать их вместе с Windows"
                                                  : "Остановить службу и не запускать её вместе с Windows")
                     : running
                         ? (many ? "Остановить службы" : "Остановить службу")
                         : (many ? "Не запускать службы вместе с Windows" : "Не запускать службу вместе с Windows");
  std::string names = nameList(programs);
  // The words agree with the number of services and of the programs they belong to.
  const bool programsMany = uniq(programs).size() > 1;
  const std::string whose = programsMany ? "других VPN-программ" : "другой VPN-программы";
  if (running) {
    add("vpn.service", "warn", (many ? "Работают службы " : "Работает служба ") + whose + ": " + names,
        many ? "Службы " + names + " работают в фоне и могут перехватывать трафик, даже когда окна программ закрыты."
             : "Служба " + names + " работает в фоне и может перехватывать трафик, даже когда окно программы закрыто.",
        30,
        (many ? "Работают службы " : "Работает служба ") + whose + " (" + names + ") — " + (many ? "их" : "её") +
            " можно остановить кнопкой.",
        "vpn.service.stop");
  } else {
    // Nothing runs yet, so this is information with a low priority and an empty summary, though it
    // carries the same action as the warning.
    add("vpn.service", "info",
        (many ? "Службы " + whose + " запускаются вместе с Windows: "
              : "Служба " + whose + " запускается вместе с Windows: ") +
            names,
        many ? "Службы " + names + " сейчас не работают, но запустятся вместе с Windows."
             : "Служба " + names + " сейчас не работает, но запустится вместе с Windows.",
        8, "", "vpn.service.stop");
  }
  // Works on the finding that one of the two add calls has just appended, so nothing may be added
  // in between. Both pass an action id, which is what gives the finding a fix to retitle.
  findings.back().f.fix->title = what;
}

// The clock against the clock probe: one row, and the clock finding held back for the time service's word.
std::optional<finding> analysis::clock() {
  // Without a clock probe there is no row at all, unlike a probe that failed, which gets an
  // undecided one below.
  if (!s.Net.Clock) return std::nullopt;
  const collect::ClockProbe& c = *s.Net.Clock;
  // The sign is kept for the wording, where negative means behind; the size in a is for the
  // thresholds. Division drops the fraction: -1500 ms becomes -1 s.
  int64_t sec = c.SkewMs / 1000;
  int64_t a = sec < 0 ? -sec : sec;
  // Either a verified time source or certificates refused for their dates back up the measured
  // difference. Without one of them even a large skew is no more than a warning.
  bool trusted = c.Verified || c.TLSTimeError;
  std::string tail = hoursOff(a) ? " Похоже, выбран не тот часовой пояс — проверьте его в «Параметры → Время и язык»."
                                 : " Синхронизируйте их кнопкой.";
  // Builds a finding with the time.sync action but does not add it to findings. The caller returns
  // it, and timeService puts it in the list once it knows what the time service says.
  auto held = [](std::string severity, std::string id, std::string title, std::string detail, int prio,
                 std::string summary) {
    finding x;
    x.f = {.id = std::move(id),
           .severity = std::move(severity),
           .title = std::move(title),
           .detail = std::move(detail),
           .fix = fixRef("time.sync")};
    x.prio = prio;
    x.summary = std::move(summary);
    return x;
  };
  const std::string title = "Часы";
  // The order of the branches matters from here on. First comes the probe that brought neither a
  // time nor a certificate error: nothing is known, so no finding follows.
  if (!c.OK && !c.TLSTimeError) {
    check("system.clock", "system", title, std::nullopt, "Не удалось сверить время: " + c.Err);
    return std::nullopt;
  }
  // Certificate errors are the sole evidence here. No time was read, so the texts give no
  // difference.
  if (!c.OK) {
    check("system.clock", "system", title, false,
          "сертификаты сайтов не проходят проверку по времени, а точное время прочитать не удалось");
    return held(
        "warn", "clock.cert", "Похоже, сбиты часы",
        "Защищённые сайты отвечают ошибкой сертификата «по времени». Проверьте дату и время или синхронизируйте "
        "часы кнопкой.",
        40, "Похоже, сбиты часы — проверьте дату и время.");
  }
  // From here on a time was read. Under a minute off, the clock cannot explain refused
  // certificates, so the row passes and the finding blames HTTPS inspection. It is added at once,
  // with no sync button, and nothing is held back.
  if (c.TLSTimeError && a < 60) {
    check("system.clock", "system", title, true,
          fmt::format("точные (разница {} с), но сертификаты приходят «не по времени»", a));
    add("tls.certs", "warn", "Сертификаты сайтов недействительны, хотя часы верные",
        "Так бывает, когда антивирус или другая программа проверяет HTTPS и подставляет свой сертификат. Выключите в "
        "ней проверку защищённых соединений.",
        46, "Сертификаты сайтов приходят недействительными — отключите проверку HTTPS в антивирусе.");
    return std::nullopt;
  }
  // A certificate error that gets this far comes with at least 60 s of skew. So 90 s with such
  // errors is critical, while 90 s without them ends as a slight drift below.
  if (trusted && (a >= 3600 || c.TLSTimeError)) {
    check("system.clock", "system", title, false, skewText(sec));
    return held("critical", "clock.skew", "Сбиты часы",
                "Часы компьютера " + skewText(sec) + ", поэтому сайты и VPN могут не работать." + tail, 78,
                "Сбиты часы — синхронизируйте их кнопкой: пока время неверное, сайты и VPN не работают.");
  }
  // Also takes differences of an hour or more that nothing backs up: 7200 s from an unverified
  // source is a warning here, not critical.
  if (a > 120) {
    check("system.clock", "system", title, false, skewText(sec));
    return held("warn", "clock.skew", "Часы сбиты", "Часы компьютера " + skewText(sec) + "." + tail, 30,
                "Часы сбиты — синхронизируйте их кнопкой.");
  }
  if (a <= 10) {
    check("system.clock", "system", title, true, fmt::format("точные (разница {} с)", a));
    return std::nullopt;
  }
  // What remains is 11 to 120 s. The row still passes, since this does no harm yet, but a mild
  // finding is held back.
  check("system.clock", "system", title, true, skewText(sec));
  return held("warn", "clock.drift", "Часы немного сбиты",
              "Часы компьютера " + skewText(sec) + ". Пока не мешает, но лучше синхронизировать.", 20,
              "Часы немного сбиты — синхронизируйте их.");
}

// Keys must be lower case, because the word is lowered before the comparison. An empty word
// becomes "нет данных", and an unknown one comes back as it was written, so a new value still
// shows up in the row.
std::string ruWord(std::string_view word) {
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"", "нет данных"},
      {"auto", "автоматически"},
      {"manual", "вручную"},
      {"disabled", "отключена"},
      {"running", "работает"},
      {"stopped", "остановлена"},
      {"absent", "не установлена"},
      {"public", "общественная сеть"},
      {"private", "частная сеть"},
      {"domain", "доменный"},
      {"domainauthenticated", "сеть домена"},
      {"internet", "интернет есть"},
      {"localnetwork", "только локальная сеть"},
      {"notraffic", "нет трафика"},
      {"disconnected", "отключено"},
  };
  std::string lower = text::ToLower(word);
  for (const auto& [from, to] : kWords)
    if (lower == from) return std::string(to);
  return std::string(word);
}

void analysis::timeService(std::optional<finding> held) {
  // A failed section says so in its row; only a section that never ran (no error, no record) says nothing.
  if (s.OS != "windows" || skipped("system.w32time", "system", "Синхронизация времени", "time") || !s.Time) {
    // The held finding lives nowhere else, so each way out of this method must pass it on or it is
    // lost. Here the service has no say and the finding goes in unchanged.
    if (held) findings.push_back(std::move(*held));
    return;
  }
  const collect::TimeState& t = *s.Time;
  // Two settings mean that synchronisation is switched off: the service is disabled, or its type
  // is NoSync in whatever case.
  bool noSync = t.StartType == "disabled" || text::ToLower(t.Type) == "nosync";
  std::string source = text::ToLower(t.Status.Source);
  // Windows names these sources when the machine keeps time by its own clock, so the service may
  // run and still follow no server.
  bool freeRunning = source.find("local cmos") != std::string::npos || source.find("free-running") != std::string::npos;
  std::string detail = fmt::format("служба: {} (запуск: {}); источник: {}", ruWord(t.Service), ruWord(t.StartType),
                                   t.Status.Source.empty() ? "нет" : t.Status.Source);
  if (!t.Status.Error.empty()) detail += "; ошибка " + t.Status.Error;
  bool unsynced = noSync || freeRunning;
  // A status that could not be read (the service not started: 0x80070426) proves no synchronisation.
  std::optional<bool> synced = !unsynced;
  // An error makes the verdict unknown just when nothing else speaks against the service. A
  // disabled service or a local source stays a plain failure, whatever the status says.
  if (!unsynced && !t.Status.Error.empty()) synced = std::nullopt;
  check("system.w32time", "system", "Синхронизация времени", synced, detail);
  if (held) {
    // The two troubles are merged into one finding, as time.sync answers both; the return below
    // keeps time.nosync from being added as well.
    if (unsynced) {
      held->f.title += ", синхронизация выключена";
      // The drift text says that the difference does no harm yet and does not mention the idle
      // service, so it is replaced. The other clock findings keep their detail and get the longer
      // title.
      if (held->f.id == "clock.drift" && s.Net.Clock)
        held->f.detail = "Часы компьютера " + skewText(s.Net.Clock->SkewMs / 1000) +
                         ", и служба времени их не синхронизирует. Кнопка включит её и поставит точное время.";
    }
    findings.push_back(std::move(*held));
    return;
  }
  // An unknown status stops here too: it has its undecided row, but it is no ground for a finding.
  if (!unsynced) return;
  // Reached with no clock finding held: the clock gave no cause for one, or was not compared, but
  // nothing keeps it right. The text depends on whether the service runs without a source or does
  // not run.
  add("time.nosync", "warn", "Часы не синхронизируются с интернетом",
      t.Service == "running"
          ? "Служба времени Windows работает, но не сверяет часы с интернетом — они будут уходить, и однажды VPN "
            "перестанет подключаться. Включите синхронизацию кнопкой."
          : "Служба времени Windows выключена — часы будут уходить, и однажды VPN перестанет подключаться. Включите "
            "синхронизацию кнопкой.",
      28, "Часы не синхронизируются с интернетом — включите синхронизацию.", "time.sync");
}

void analysis::system() {
  if (s.OS == "windows") {
    std::string detail = "Windows " + s.OSVersion;
    // Missing rights are noted in the row but do not fail it.
    if (!s.Admin) detail += "; без прав администратора — часть проверок пропущена";
    check("system.os", "system", "Система", true, detail);
  } else if (s.OS == "android") {
    check("system.os", "system", "Система", std::nullopt,
          "Android: проверены связь, наши серверы и настройки телефона.");
  } else {
    check("system.os", "system", "Система", std::nullopt,
          "Глубокая проверка сетевых настроек есть только для Windows; здесь проверены только связь и наши серверы.");
  }
  // clock() runs first, as the argument, so its row comes before that of the time service. The
  // call stands ahead of the Windows check because a clock finding matters on other systems too,
  // and timeService passes it on there.
  timeService(clock());
  if (s.OS != "windows") return;
  vpnAppRows();
  ncsiRows();
}

void analysis::vpnAppRows() {
  if (skipped("system.vpnapps", "system", "Другие VPN-программы", "processes")) return;
  // A vector of pairs rather than a map keeps the order in which programs were found. The name is
  // unique through listedAt, whose linear search is enough for a short list.
  std::vector<std::pair<std::string, std::string>> listed;
  auto listedAt = [&](const std::string& name) {
    return std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.first == name; });
  };
  for (const collect::Process& p : s.Processes) {
    if (p.Sig.empty()) continue;
    // Several processes of one program give one entry.
    if (listedAt(p.Sig) == listed.end()) listed.emplace_back(p.Sig, "запущена");
  }
  for (const collect::Service& svc : s.Services) {
    // Processes were listed first, so a program that is open reads "запущена" and its service adds
    // no second entry.
    if (svc.Sig.empty() || listedAt(svc.Sig) != listed.end()) continue;
    listed.emplace_back(svc.Sig, svc.State == "running" ? "работает служба" : "установлена служба");
  }
  std::vector<std::string> lines;
  lines.reserve(listed.size());
  for (const auto& [name, state] : listed) lines.push_back(fmt::format("{} ({})", name, state));
  // Other VPN programs fail the row just when OwnClient is set; otherwise they are listed for
  // information.
  check("system.vpnapps", "system", "Другие VPN-программы", listed.empty() || !s.OwnClient, joinOr(lines, "нет"));
  // Wider than the condition of the row: OwnInstalled is enough to offer the stop action for other
  // programs' services.
  if (s.OwnClient || s.OwnInstalled) {
    auto targets = vpnServiceTargets(s.Services);
    if (!targets.empty()) vpnServiceFinding(targets);
  }
}

void analysis::ncsiRows() {
  if (skipped("system.ncsi", "system", "Проверка интернета Windows", "netProfiles")) return;
  std::vector<std::string> lines;
  for (const collect::NetProfile& p : s.NetProfiles)
    lines.push_back(fmt::format("{}: {}, {}", p.Alias, ruWord(p.Category), ruWord(p.IPv4)));
  // The last uplink whose indicator says neither "internet" nor "disconnected" is the one Windows misjudges.
  const collect::NetProfile* wrong = nullptr;
  for (const collect::NetProfile* p : uplinkProfiles()) {
    std::string v = text::AsciiLower(p->IPv4);
    // An empty value means there is no data, so it is not held against Windows. "LocalNetwork" or
    // "NoTraffic" on an uplink would be.
    if (!v.empty() && v != "internet" && v != "disconnected") wrong = p;
  }
  // Each value may be absent, and absent counts as unchanged: a probe host must be known and
  // differ from the default, and probing is off just on an explicit 0 or an explicit policy of 1.
  const auto& n = s.NCSI;
  bool changed = n && !n->DefaultedProbe && !n->ProbeHost.empty();
  bool probingOff = n && ((n->ActiveProbing && *n->ActiveProbing == 0) || (n->PolicyNoProbe && *n->PolicyNoProbe == 1));
  if (changed) lines.push_back("адрес проверки изменён");
  if (probingOff) lines.push_back("активная проверка выключена");
  // A changed probe address fails the row even while Windows shows the right state. Switched-off
  // probing is mentioned in the lines but does not fail it.
  check("system.ncsi", "system", "Проверка интернета Windows (NCSI)",
        !changed && (wrong == nullptr || wrong->Alias.empty()), joinOr(lines, "нет данных"));
  // Behind a sign-in page Windows is right: the network lets nothing through until the user signs in.
  if (wrong == nullptr || !f.internet || !*f.internet || f.portal) return;
  std::string head = "Windows пишет «Нет подключения к интернету» для «" + wrong->Alias + "», хотя интернет есть";
  add("ncsi.wrong", "warn", "Windows считает, что интернета нет",
      head + (changed ? ": адрес проверки в реестре изменил «оптимизатор» или VPN-программа." : ".") +
          " Из-за этого Store, Outlook и Teams могут не выходить в сеть.",
      26, "Windows ошибочно считает, что интернета нет.");
}

// Takes a size in seconds, not a signed skew, and asks whether it lies within two minutes of a
// whole number of hours, at least one. 3500 and 7300 pass (remainders 3500 and 100), while 5400
// does not (remainder 1800). Below 3480 s it is never a time zone.
bool hoursOff(int64_t a) { return a >= 3480 && (a % 3600 <= 120 || a % 3600 >= 3480); }

// Negative is behind, and zero reads as ahead by 0 s. Units are cut, not rounded: 90 s reads "1
// мин", and 100000 s reads "1 день" without its hours.
std::string skewText(int64_t s) {
  std::string_view word = s < 0 ? "отстают" : "спешат";
  int64_t n = s < 0 ? -s : s;
  if (n < 60) return fmt::format("{} на {} с", word, n);
  if (n < 3600) return fmt::format("{} на {} мин", word, n / 60);
  if (n < 86400) {
    // For 7300 s this gives h = 2 and m = 100 / 60 = 1. At exactly 7200 s m is 0 and the minutes
    // are left out.
    int64_t h = n / 3600, m = (n - 3600 * h) / 60;
    return m != 0 ? fmt::format("{} на {} ч {} мин", word, h, m) : fmt::format("{} на {} ч", word, h);
  }
  int64_t d = n / 86400;
  return fmt::format("{} на {} {}", word, d, plural(d, "день", "дня", "дней"));
}

}  // namespace doctor::analyze
