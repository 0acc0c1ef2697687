// The analysis frame: rows, findings, their order, the summary and the report.
#include "doctor/analyze/analysis.hpp"

#include <algorithm>
#include <map>

#include "base/text/unicode.hpp"
#include "doctor/collect/vpnsig.hpp"
#include "doctor/collect/wfp.hpp"

namespace doctor::analyze {
namespace {

struct Action {
  std::string_view id;
  std::string_view title;
  bool risky;
};

// The repair actions in the console's order, with the titles every offer carries.
constexpr Action kActions[] = {
    {"proxy.clear", "Снять оставшийся прокси", false},
    {"proxy.winhttp.reset", "Сбросить прокси WinHTTP", false},
    {"dns.adapter.dhcp", "Вернуть DNS адаптера на автоматический", false},
    {"route.stale.remove", "Удалить оставшиеся маршруты VPN", false},
    {"nrpt.remove", "Удалить правила DNS (NRPT) от VPN", false},
    {"hosts.restore", "Убрать лишние записи из hosts", false},
    {"time.sync", "Синхронизировать часы", false},
    {"vpn.service.stop", "Остановить службу другой VPN-программы", true},
    {"adapters.ghost.remove", "Удалить скрытые адаптеры VPN", true},
    {"wfp.foreign.remove", "Удалить фильтры чужого kill switch", true},
    {"winsock.reset", "Сбросить Winsock (нужна перезагрузка)", true},
    {"tcpip.reset", "Сбросить настройки TCP/IP (нужна перезагрузка)", true},
};

const Action* actionOf(std::string_view id) {
  for (const Action& a : kActions)
    if (a.id == id) return &a;
  return nullptr;
}

int weight(std::string_view severity) {
  if (severity == "critical") return 3;
  if (severity == "warn") return 2;
  if (severity == "info") return 1;
  return 0;
}

}  // namespace

ipc::FixRef fixRef(std::string_view action) {
  return {.action = std::string(action), .title = FixTitle(action), .risky = IsRisky(action)};
}

std::string FixTitle(std::string_view action) {
  const Action* a = actionOf(action);
  return a ? std::string(a->title) : std::string();
}

bool IsRisky(std::string_view action) {
  const Action* a = actionOf(action);
  return a && a->risky;
}

std::string RiskNote(std::string_view action) {
  if (action != "vpn.service.stop") return {};
  return "Служба другой VPN-программы остановится и не будет запускаться вместе с Windows. Саму программу можно "
         "снова запустить в любой момент, а починку — отменить (номер для отмены «Zuzero» покажет).";
}

const std::vector<std::string>& Actions() {
  static const std::vector<std::string>* all = [] {
    auto* v = new std::vector<std::string>();
    for (const Action& a : kActions) v->emplace_back(a.id);
    return v;
  }();
  return *all;
}

namespace {

// Another VPN program on the machine: one of the signature table's running (Windows' own client aside), a VPN
// service, or the filters that the filter verdict counts as another program's (a known program's, or a provider whose
// service is gone). Our own provider and the ordinary filters of other vendors are no VPN. A Windows entry beside such
// a program may be that program's.
bool anotherVPNProgram(const Snapshot& s) {
  for (const std::string& sig : runningSigs(s))
    if (sig != "VPN Windows") return true;
  if (!vpnServiceTargets(s.Services).empty()) return true;
  Facts f;
  f.running = runningSigs(s);
  for (const wfpGroup& g : foreignWFP(s, f))
    if (!text::EqualFold(g.Label, "Orvanta VPN")) return true;
  return false;
}

}  // namespace

std::string claimDialUpUplink(Snapshot& s) {
  if (s.Net.DialUp.empty()) return {};
  for (collect::Adapter& a : s.Adapters) {
    if (a.Name != s.Net.DialUp) continue;
    const collect::vpnSig* sig = collect::adapterSig(a);
    if (sig == nullptr || sig->Name != "VPN Windows" || anotherVPNProgram(s)) {
      // Not a provider's line: the probes went through a VPN, and are told as such.
      s.Net.ViaVPN = collect::adapterLabel(a);
      return {};
    }
    a.RAS = "broadband";
    return a.Name;
  }
  return {};
}

Facts newFacts(const Snapshot& s) {
  Facts f;
  f.running = runningSigs(s);
  for (const collect::Adapter& a : s.Adapters) f.byIndex[a.Index] = &a;
  for (const collect::Adapter& a : s.Adapters)
    if (a.Up && collect::isUplink(a) && hasUsableIPv4(a)) f.physUp.push_back(&a);
  f.vpns = vpnPresences(s, f);
  f.internet = internetOK(s.Net);
  f.bypassBlocked = !s.Net.BoundIf.empty() && s.Net.ViaDefault && *s.Net.ViaDefault && f.internet && !*f.internet;
  if (!s.OwnClient) {
    for (const collect::Adapter& a : s.Adapters) {
      if (a.Up && collect::adapterKind(a) == "ours" && holdsDefault(s, a.Index)) f.ownVPN = f.bypassBlocked = true;
    }
  }
  f.mangled = !f.bypassBlocked && mangledNet(s.Net);
  f.portal = s.Net.Captive && s.Net.Captive->Checked && s.Net.Captive->Captive;
  return f;
}

void analysis::check(std::string id, std::string group, std::string title, std::optional<bool> ok, std::string detail) {
  checks.push_back({.id = std::move(id),
                    .group = std::move(group),
                    .title = std::move(title),
                    .ok = ok,
                    .detail = std::move(detail)});
}

void analysis::add(std::string id, std::string severity, std::string title, std::string detail, int prio,
                   std::string summaryLine, std::string_view action) {
  finding x;
  x.f.id = std::move(id);
  x.f.severity = std::move(severity);
  x.f.title = std::move(title);
  x.f.detail = std::move(detail);
  if (!action.empty()) x.f.fix = fixRef(action);
  x.prio = prio;
  x.summary = std::move(summaryLine);
  findings.push_back(std::move(x));
}

bool analysis::skipped(std::string id, std::string group, std::string title, std::string_view section) {
  auto err = s.failed(section);
  if (!err) return false;
  check(std::move(id), std::move(group), std::move(title), std::nullopt, "Не удалось проверить: " + *err);
  return true;
}

bool analysis::has(std::string_view id) const {
  return std::any_of(findings.begin(), findings.end(), [&](const finding& x) { return x.f.id == id; });
}

bool analysis::clean() const {
  bool noisy = std::any_of(findings.begin(), findings.end(),
                           [](const finding& x) { return x.f.severity != "info" && !x.summary.empty(); });
  return !noisy && !f.noNet();
}

std::string analysis::directDetail(std::string detail) const {
  if (f.ownVPN) return "не проверяли: включён Orvanta VPN";
  return detail;
}

std::string analysis::summary() const {
  const finding* pick = nullptr;
  for (const finding& x : findings) {
    if (x.f.severity == "info" || x.summary.empty()) continue;
    if (pick == nullptr || (x.f.severity == "critical" && pick->f.severity != "critical") ||
        (x.f.severity == pick->f.severity && x.prio > pick->prio))
      pick = &x;
  }
  if (pick != nullptr) return pick->summary;
  if (f.noNet()) return "Интернета нет, причину найти не удалось — перезагрузите роутер и компьютер.";
  if (s.Net.Tunnel && s.Net.Tunnel->Verdict == "ok")
    return "Серьёзных проблем не нашли: интернет есть, VPN возит данные.";
  if (std::string inproc = inprocSummary(); !inproc.empty()) return inproc;
  deepOutcomeRes deep = deepOutcome();
  if (deep.ran && deep.anyWorks) return "Серьёзных проблем не нашли: серверы работают.";
  if (deep.ran && !deep.anyDecided) return "Серьёзных проблем не нашли, но проверить каждый сервер не удалось.";
  return "Серьёзных проблем не нашли.";
}

ipc::Report analysis::report(std::string id, int64_t createdAt) const {
  ipc::Report r;
  r.id = std::move(id);
  r.createdAt = createdAt;
  r.os = s.OS;
  r.summary = summary();
  for (const finding& x : findings) r.findings.push_back(x.f);
  r.checks = checks;
  return r;
}

analysis analyze(Snapshot& s) {
  s.ensureErrors();
  collect::resolvePPP(s);
  std::string dialUpOut = claimDialUpUplink(s);
  mergeInprocDirect(s);
  analysis a(s, newFacts(s));
  a.f.dialUpOut = std::move(dialUpOut);
  // The analysers in their fixed order; the rows keep this order.
  if (s.OS == "windows") {
    a.adapters();
    a.routes();
    a.proxies();
  }
  a.dns();
  if (s.OS == "windows") a.filters();
  a.system();
  a.path();
  a.tunnel();
  a.deepChecks();
  // Where the mobile-internet profile was tried from here and none of it works, no finding may advise it.
  serverGroups groups = splitStatuses(a.serverStatuses());
  if (groups.cdnCount >= 1 && groups.cdnOK.empty()) a.dropMobileAdvice();
  sortFindings(a.findings);
  return a;
}

void sortFindings(std::vector<finding>& findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const finding& x, const finding& y) {
    int wx = weight(x.f.severity), wy = weight(y.f.severity);
    if (wx != wy) return wx > wy;
    return x.prio > y.prio;
  });
}

std::string joinOr(const std::vector<std::string>& texts, std::string_view fallback) {
  if (texts.empty()) return std::string(fallback);
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "; ";
    out += texts[i];
  }
  return out;
}

std::string vpnNamed(const std::string& label) {
  return label.find("VPN") != std::string::npos ? label : "VPN " + label;
}

std::string capitalized(const std::string& text) {
  if (text.empty()) return text;
  text::Rune first = text::DecodeRune(text);
  return text::ToUpper(std::string_view(text).substr(0, first.size)) + text.substr(first.size);
}

std::vector<std::string> uniq(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

std::string_view plural(int64_t n, std::string_view one, std::string_view few, std::string_view many) {
  int64_t m10 = n % 10, m100 = n % 100;
  if (m10 == 1 && m100 != 11) return one;
  if (m10 >= 2 && m10 <= 4 && !(m100 >= 10 && m100 <= 19)) return few;
  return many;
}

}  // namespace doctor::analyze
