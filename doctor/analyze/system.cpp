// The system analyser: the system and the rights, other VPN programs among processes and services, their services;
// and the wording of a clock difference.
#include <fmt/format.h>

#include <set>

#include "base/text/unicode.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/tables.hpp"
#include "doctor/collect/vpnsig.hpp"

namespace doctor::analyze {
namespace {

// Windows' own services, never taken for another VPN program's.
const std::set<std::string, std::less<>>& systemServiceNames() {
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

std::vector<collect::Service> vpnServiceTargets(const std::vector<collect::Service>& services) {
  std::vector<collect::Service> out;
  for (const collect::Service& svc : services) {
    if (svc.System) continue;
    const collect::vpnSig* sig = collect::sigForService(svc.Name, svc.Display);
    if (sig == nullptr || sig->Corporate || sig->Mesh || sig->Services.empty()) continue;
    std::string lower = text::ToLower(svc.Name);
    if (!collect::patterns().serviceName.FullMatch(svc.Name) || systemServiceNames().contains(lower)) continue;
    if (lower == "orvantavpn" || lower.rfind("kvelo", 0) == 0) continue;
    if (svc.State == "running" || svc.StartType == "auto") out.push_back(svc);
  }
  return out;
}

void analysis::vpnServiceFinding(const std::vector<collect::Service>& targets) {
  std::vector<std::string> programs;
  bool running = false, autostart = false;
  for (const collect::Service& svc : targets) {
    programs.push_back(svc.Sig.empty() ? svc.Name : svc.Sig);
    running = running || svc.State == "running";
    autostart = autostart || svc.StartType == "auto";
  }
  bool many = targets.size() > 1;
  std::string what = running && autostart ? (many ? "Остановить службы и не запускать их вместе с Windows"
                                                  : "Остановить службу и не запускать её вместе с Windows")
                     : running
                         ? (many ? "Остановить службы" : "Остановить службу")
                         : (many ? "Не запускать службы вместе с Windows" : "Не запускать службу вместе с Windows");
  std::string names = nameList(programs);
  if (running) {
    add("vpn.service", "warn", "Работает служба другой VPN-программы: " + names,
        "Служба " + names + " работает в фоне и может перехватывать трафик, даже когда окно программы закрыто.", 30,
        "Работает служба другой VPN-программы (" + names + ") — её можно остановить кнопкой.", "vpn.service.stop");
  } else {
    add("vpn.service", "info", "Служба другой VPN-программы запускается вместе с Windows: " + names,
        "Служба " + names + " сейчас не работает, но запустится вместе с Windows.", 8, "", "vpn.service.stop");
  }
  findings.back().f.fix->title = what;
}

void analysis::system() {
  if (s.OS == "windows") {
    std::string detail = "Windows " + s.OSVersion;
    if (!s.Admin) detail += "; без прав администратора — часть проверок пропущена";
    check("system.os", "system", "Система", true, detail);
  } else if (s.OS == "android") {
    check("system.os", "system", "Система", std::nullopt,
          "Android: проверены связь, наши серверы и настройки телефона.");
  } else {
    check("system.os", "system", "Система", std::nullopt,
          "Глубокая проверка сетевых настроек есть только для Windows; здесь проверены только связь и наши серверы.");
  }
  if (s.OS != "windows" || skipped("system.vpnapps", "system", "Другие VPN-программы", "processes")) return;
  std::vector<std::pair<std::string, std::string>> listed;
  auto listedAt = [&](const std::string& name) {
    return std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.first == name; });
  };
  for (const collect::Process& p : s.Processes) {
    if (p.Sig.empty()) continue;
    if (listedAt(p.Sig) == listed.end()) listed.emplace_back(p.Sig, "запущена");
  }
  for (const collect::Service& svc : s.Services) {
    if (svc.Sig.empty() || listedAt(svc.Sig) != listed.end()) continue;
    listed.emplace_back(svc.Sig, svc.State == "running" ? "работает служба" : "установлена служба");
  }
  std::vector<std::string> lines;
  for (const auto& [name, state] : listed) lines.push_back(name + " (" + state + ")");
  check("system.vpnapps", "system", "Другие VPN-программы", listed.empty() || !s.OwnClient, joinOr(lines, "нет"));
  if (s.OwnClient || s.OwnInstalled) {
    auto targets = vpnServiceTargets(s.Services);
    if (!targets.empty()) vpnServiceFinding(targets);
  }
}

bool hoursOff(int64_t a) { return a >= 3480 && (a % 3600 <= 120 || a % 3600 >= 3480); }

std::string skewText(int64_t s) {
  std::string_view word = s < 0 ? "отстают" : "спешат";
  int64_t n = s < 0 ? -s : s;
  if (n < 60) return fmt::format("{} на {} с", word, n);
  if (n < 3600) return fmt::format("{} на {} мин", word, n / 60);
  if (n < 86400) {
    int64_t h = n / 3600, m = (n - 3600 * h) / 60;
    return m != 0 ? fmt::format("{} на {} ч {} мин", word, h, m) : fmt::format("{} на {} ч", word, h);
  }
  int64_t d = n / 86400;
  return fmt::format("{} на {} {}", word, d, plural(d, "день", "дня", "дней"));
}

}  // namespace doctor::analyze
