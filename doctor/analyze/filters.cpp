// The filter analysis: the persistent filtering-platform filters that other VPN programs left, by program; the
// Windows firewall's profiles and outbound block rules; the Winsock catalog; and the registered security products.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text/strings.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/wfp.hpp"
#include "doctor/collect/winsock.hpp"

namespace doctor::analyze {
namespace {

constexpr std::string_view kOutboundLayers[] = {"connect4",  "connect6",  "outbound4",
                                                "outbound6", "ippacket4", "ippacket6"};

// The comparison is exact and case-sensitive, so layer names must arrive in the short lower-case
// form of the list above.
bool outboundLayer(std::string_view layer) {
  return std::find(std::begin(kOutboundLayers), std::end(kOutboundLayers), layer) != std::end(kOutboundLayers);
}

bool foreignText(std::string_view t) { return !collect::isMicrosoftText(t) && !collect::isAVText(t); }

// The order matters: a corporate VPN is named as such even while running, and a removed program is
// told apart only once it is known not to run. Provider is null for groups recognised by the
// filter's own text.
std::string wfpState(const wfpGroup& g) {
  if (g.Sig != nullptr && g.Sig->Corporate) return "корпоративный VPN";
  if (g.Running) return "программа запущена";
  if (g.Provider != nullptr && g.Provider->ServiceMissing) return "программа удалена";
  return "программа не запущена";
}

}  // namespace

// Sorts the blocking filters into one group per program. wfpRows builds both the row and the
// findings from these groups, so a filter dropped here is not attributed to any VPN, though the
// row's total is taken from elsewhere.
std::vector<wfpGroup> foreignWFP(const Snapshot& s, const Facts& f) {
  std::vector<wfpGroup> groups;
  if (!s.WFP) return groups;
  std::map<std::string, const collect::WFPProvider*, std::less<>> providers;
  // Keys are lowered here and again at lookup, because the two sides may write the same GUID in
  // different case. The pointers lead into the snapshot, and of two providers with equal keys the
  // later one wins.
  for (const collect::WFPProvider& p : s.WFP->Providers) providers[text::AsciiLower(p.Key)] = &p;
  for (const collect::WFPFilter& x : s.WFP->Filters) {
    // Keeps only filters that can outlive the program's session, being persistent or boot-time,
    // and that block outgoing traffic. Permit filters and inbound layers cannot cut the connection
    // this way.
    if (!(x.Persistent || x.BootTime) || x.Action != "block" || !outboundLayer(x.Layer)) continue;
    const collect::WFPProvider* provider = nullptr;
    // A filter without a provider key must not match a provider whose own key is empty, so an
    // empty key is refused whatever the lookup found.
    if (auto it = providers.find(text::AsciiLower(x.ProviderKey)); !x.ProviderKey.empty() && it != providers.end())
      provider = it->second;
    const collect::vpnSig* sig = nullptr;
    std::string label;
    if (provider != nullptr) {
      // When a provider is known, its text alone decides. The filter's own name and description
      // are read only in the branch without one.
      std::string t = provider->Name + " " + provider->Description + " " + provider->ServiceName;
      if (!foreignText(t)) continue;
      sig = collect::sigForText({t});
      // An unrecognised provider is kept only when its service is gone, which marks its filters as
      // leftovers. Unknown software still installed is not reported. The label then falls back to
      // the provider's own name.
      if (sig == nullptr && !provider->ServiceMissing) continue;
      label = sig != nullptr ? std::string(sig->Name) : provider->Name;
    } else {
      std::string t = x.Name + " " + x.Description;
      if (!foreignText(t)) continue;
      sig = collect::sigForText({t});
      // Without a provider there is no missing service to go by, so only a recognised program name
      // keeps the filter.
      if (sig == nullptr) continue;
      label = std::string(sig->Name);
    }
    // Groups by label, not by provider, so several providers of one program make one entry.
    // Provider, Sig and Running are taken from the first filter that opened the group.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const wfpGroup& g) { return g.Label == label; });
    if (it == groups.end()) {
      groups.push_back({.Label = label,
                        .Provider = provider,
                        .Sig = sig,
                        .Running = sig != nullptr && f.running.contains(sig->Name)});
      // push_back may have moved the vector and made the old iterator invalid, so it is taken
      // anew.
      it = groups.end() - 1;
    }
    it->Filters.push_back(x);
    // A filter with no conditions matches everything on its layer. One such filter marks the whole
    // group, and that mark is needed before leftovers can be called critical.
    if (x.Conditions == 0) it->BlockAll = true;
  }
  return groups;
}

// Accepts both kinds of slash: "C:/Apps/x.exe" and "C:\Apps\x.exe" both give "x.exe". A path
// without any slash comes back whole, and one ending in a slash gives an empty name.
std::string baseName(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  size_t cut = p.rfind('\\');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

void analysis::filters() {
  wfpRows();
  firewallRows();
  winsockRows();
  securityRows();
}

void analysis::wfpRows() {
  // A section that skipped() has dealt with ends here. The second test is needed because the code
  // below dereferences s.WFP.
  if (skipped("filter.wfp", "filter", "Постоянные фильтры WFP", "wfp") || !s.WFP) return;
  std::vector<wfpGroup> groups = foreignWFP(s, f);
  bool bad = false;
  std::vector<std::string> lines;
  for (const wfpGroup& g : groups) {
    // Removable groups fail the row even while the internet works. The filters of a running
    // program fail it only when the network does not work, since a kill switch with a live
    // connection is doing its normal job.
    bad = bad || g.removable() || (g.Running && !f.netWorks());
    int64_t n = static_cast<int64_t>(g.Filters.size());
    lines.push_back(fmt::format("{}: {} {} ({})", g.Label, n, plural(n, "запрет", "запрета", "запретов"), wfpState(g)));
  }
  check("filter.wfp", "filter", "Постоянные фильтры WFP от VPN", !bad,
        fmt::format("всего фильтров: {}; от VPN: {}", s.WFP->Total, joinOr(lines, "нет")));
  for (const wfpGroup& g : groups) {
    const std::string& l = g.Label;
    // The branches follow the same order as wfpState, so the finding and the state shown in the
    // row agree. Corporate filters come first, so that removal is never offered for them.
    if (g.Sig != nullptr && g.Sig->Corporate) {
      add("wfp.corporate", "info", "Фильтры корпоративного " + vpnNamed(l),
          l + " пускает трафик только через сеть работы — «Zuzero» это не трогает. Если из-за этого нет интернета — "
              "обратитесь к администратору на работе.",
          9, "");
    } else if (g.Running && f.netWorks()) {
      add("wfp.killswitch", "info", "У программы " + l + " включён kill switch",
          "Сейчас интернет есть. Если " + l +
              " отключится, его фильтры не пустят трафик — тогда выключите в нём kill "
              "switch.",
          8, "");
    } else if (g.Running) {
      add("wfp.killswitch", "warn", "Включён kill switch программы " + l,
          fmt::format("Пока {0} не подключён, его фильтры не пускают трафик. Выключите kill switch в настройках {0} "
                      "или закройте программу.",
                      l),
          50, fmt::format("Kill switch программы {0} не пускает трафик — отключите его в настройках {0}.", l));
    } else {
      // Critical needs both a filter that blocks everything and a missing network. A full block
      // with working internet, or an outage beside narrower filters, stays a warning, with
      // priority 48 instead of 93.
      bool critical = g.BlockAll && f.noNet();
      // The warn form is used while nothing shows a cut, beside a working internet row: it does not claim one.
      add("wfp.stale", critical ? "critical" : "warn", "Остались фильтры kill switch от " + l,
          critical ? fmt::format("{0} уже не работает, а его постоянные фильтры не пускают трафик и после "
                                 "перезагрузки. Удалите их кнопкой; если {0} ещё нужен — потом переустановите его.",
                                 l)
                   : fmt::format("{0} уже не работает, а его постоянные фильтры остались и после перезагрузки: они "
                                 "могут перекрыть трафик. Удалите их кнопкой; если {0} ещё нужен — потом "
                                 "переустановите его.",
                                 l),
          critical ? 93 : 48,
          // The warn form is used while nothing shows a cut: it does not claim one.
          critical ? "Остались фильтры kill switch от " + l + " — из-за них нет интернета, удалите их кнопкой."
                   : "Остались фильтры kill switch от " + l + " — удалите их кнопкой.",
          "wfp.foreign.remove");
    }
  }
}

// An unrestricted field can be written in three ways: empty, "any" in whatever case, or "*".
bool fwAny(std::string_view field) { return field.empty() || text::AsciiLower(field) == "any" || field == "*"; }

// One narrowed field is enough to say no: a rule that blocks only remote port 443 for all programs
// does not block everything.
bool fwBlocksAll(const collect::FWRule& r) {
  return fwAny(r.Program) && fwAny(r.RemoteAddress) && fwAny(r.RemotePort) && fwAny(r.Protocol) && fwAny(r.Package) &&
         fwAny(r.Service) && fwAny(r.InterfaceType) && fwAny(r.LocalAddress);
}

// With the active profiles unknown, each profile is taken as active, so that a blocking rule is
// not missed. Otherwise the list is cut at commas and then at spaces: "Domain, Private" gives
// "domain" and "private", and one of them in the set is enough. The set must hold lower-case
// names.
bool fwProfileActive(std::string_view profile, const std::optional<std::set<std::string>>& active) {
  if (!active || fwAny(profile)) return true;
  std::string lower = text::AsciiLower(profile);
  for (std::string_view part : text::Split(lower, ","))
    for (std::string_view piece : text::Fields(part))
      if (active->contains(std::string(piece))) return true;
  return false;
}

// Our own programs are found by part of the file name, the others by signature. The name is
// lowered first, so the case used in the firewall rule does not matter.
bool vpnProgram(std::string_view path) {
  std::string name = text::AsciiLower(baseName(path));
  if (name.find("kvelo") != std::string::npos || name.find("orvanta") != std::string::npos) return true;
  return collect::sigForProcess(name, path) != nullptr;
}

std::vector<const collect::NetProfile*> analysis::uplinkProfiles() const {
  std::vector<const collect::NetProfile*> out;
  for (const collect::NetProfile& p : s.NetProfiles) {
    const collect::Adapter* a = nullptr;
    // Index 0 means that the profile carries no index, and only then is the alias compared with
    // adapter names. An index that matches no adapter does not fall back to the alias.
    if (p.Index != 0) {
      if (auto it = f.byIndex.find(p.Index); it != f.byIndex.end()) a = it->second;
    } else {
      auto it = std::find_if(s.Adapters.begin(), s.Adapters.end(),
                             [&](const collect::Adapter& x) { return x.Name == p.Alias; });
      if (it != s.Adapters.end()) a = &*it;
    }
    // Only a profile on an uplink that is up and holds the default route counts, so networks that
    // carry no internet traffic do not decide which firewall profile matters.
    if (a != nullptr && a->Up && collect::isUplink(*a) && holdsDefault(s, a->Index)) out.push_back(&p);
  }
  return out;
}

// Translates network categories into the firewall's profile names. They differ for a domain
// network: "DomainAuthenticated" becomes "domain". Categories outside the table are dropped.
std::optional<std::set<std::string>> analysis::activeFWProfiles() const {
  static const std::pair<std::string_view, std::string_view> kCategories[] = {
      {"public", "public"}, {"private", "private"}, {"domainauthenticated", "domain"}};
  std::set<std::string> active;
  for (const collect::NetProfile* p : uplinkProfiles()) {
    std::string category = text::AsciiLower(p->Category);
    for (const auto& [from, to] : kCategories)
      if (category == from) active.emplace(to);
  }
  // Returns no value instead of an empty set. fwProfileActive reads no value as unknown and
  // accepts all profiles, whereas an empty set would rule out each named profile and hide real
  // blocks.
  if (active.empty()) return std::nullopt;
  return active;
}

void analysis::firewallRows() {
  if (skipped("filter.firewall", "filter", "Брандмауэр Windows", "firewall") || !s.Firewall) return;
  const collect::FirewallState& fw = *s.Firewall;
  auto active = activeFWProfiles();
  std::string blocking;
  std::vector<std::string> lines;
  for (const collect::FWProfile& p : fw.Profiles) {
    std::string state = "включён";
    if (!p.Enabled) {
      state = "выключен";
    } else if (text::AsciiLower(p.DefaultOutbound) == "block") {
      state += ", исходящие запрещены по умолчанию";
      // Every profile is listed in the row, but only one in force may fail it. If several active
      // profiles block, the last one is named in the finding.
      if (fwProfileActive(p.Name, active)) blocking = p.Name;
    }
    lines.push_back(ruWord(p.Name) + ": " + state);
  }
  std::vector<const collect::FWRule*> blockAll, vpnBlocked;
  for (const collect::FWRule& r : fw.BlockRules) {
    // A rule lands in one list at most. One that blocks everything on an inactive profile drops
    // out altogether, because its unrestricted Program also fails the second test.
    if (fwBlocksAll(r) && fwProfileActive(r.Profile, active)) {
      blockAll.push_back(&r);
    } else if (!fwAny(r.Program) && vpnProgram(r.Program)) {
      vpnBlocked.push_back(&r);
    }
  }
  bool ok = blocking.empty() && blockAll.empty() && vpnBlocked.empty();
  check("filter.firewall", "filter", "Брандмауэр Windows", ok,
        fmt::format("{}; правил запрета исходящих: {}", joinOr(lines, "нет данных"), fw.BlockRules.size()));
  if (!blocking.empty()) {
    add("fw.outblock", f.noNet() ? "critical" : "warn", "Брандмауэр запрещает исходящие соединения",
        "В профиле «" + ruWord(blocking) +
            "» программам запрещено выходить в сеть. Верните: брандмауэр → «Дополнительные параметры» → «Свойства» → "
            "«Исходящие подключения: разрешить».",
        f.noNet() ? 91 : 58, "Брандмауэр не выпускает программы в сеть — разрешите исходящие подключения.");
  }
  if (!blockAll.empty()) {
    // Only the first such rule is named in the text, even when there are more. The reference leads
    // into the snapshot, which outlives this call.
    const std::string& name = blockAll.front()->DisplayName;
    add("fw.blockall", f.noNet() ? "critical" : "warn", "Правило брандмауэра запрещает весь исходящий трафик",
        "Правило «" + name +
            "» запрещает все исходящие соединения — обычно его оставляет kill switch. Отключите его в «Правилах для "
            "исходящего подключения» брандмауэра.",
        f.noNet() ? 92 : 57, "Правило брандмауэра «" + name + "» не пускает трафик — отключите его.");
  }
  if (!vpnBlocked.empty()) {
    // The VPN finding keeps the same severity whether or not there is internet: a blocked VPN
    // program stops the VPN, not the whole connection.
    const collect::FWRule& r = *vpnBlocked.front();
    std::string program = baseName(r.Program);
    add("fw.vpnblocked", "warn", "Брандмауэр не пускает в сеть VPN-программу",
        "Правило «" + r.DisplayName + "» не пускает в сеть " + program +
            ", поэтому VPN не подключается. Отключите его в «Правилах для исходящего подключения» брандмауэра.",
        63, "Брандмауэр не пускает в сеть " + program + " — отключите это правило.");
  }
}

void analysis::securityRows() {
  // There is no null test here, unlike the other sections, because the product list is a plain
  // container. When it is empty, the row says that nothing was found.
  if (skipped("filter.av", "filter", "Антивирус и сетевой экран", "security")) return;
  std::vector<std::string> lines, inspecting;
  for (const collect::SecurityProduct& p : s.Security) {
    lines.push_back(fmt::format("{} {} ({})", p.Kind == "fw" ? "сетевой экран" : "антивирус", p.Name,
                                p.Enabled ? "включён" : "выключен"));
    // A disabled product is still listed in the row, but it cannot be inspecting traffic, so it
    // does not lead to the advice below.
    if (p.Enabled && collect::isAVText(p.Name)) inspecting.push_back(p.Name);
  }
  // The row passes whatever is installed, because having an antivirus is no fault. Identical lines
  // are merged before they are shown.
  check("filter.av", "filter", "Антивирус и сетевой экран", true, joinOr(uniq(lines), "не найдено"));
  if (inspecting.empty()) return;
  add("av.network", "info", "Антивирус проверяет сетевые соединения: " + nameList(inspecting),
      "Такие антивирусы иногда не пускают VPN. Если VPN не подключается — добавьте Orvanta VPN и xray.exe в исключения "
      "и выключите для них проверку HTTPS.",
      15, "");
}

void analysis::winsockRows() {
  if (skipped("filter.winsock", "filter", "Каталог Winsock", "winsock") || !s.Winsock) return;
  std::vector<std::string> foreign;
  // A chain length of 1 marks a base provider, which talks to the network itself. Other values
  // belong to layered providers and their chains, which sit in the path of the traffic. Those
  // whose module is not at a system path are reported.
  for (const collect::WinsockEntry& e : s.Winsock->Entries)
    if (e.ChainLen != 1 && !collect::isSystemWinsockPath(e.Path))
      foreign.push_back(e.Name + " (" + baseName(e.Path) + ")");
  // A layered module usually has several catalog entries, one for each protocol it wraps. Those
  // with the same name and file are shown once, while the provider count in the row still covers
  // every entry.
  foreign = uniq(foreign);
  check("filter.winsock", "filter", "Каталог Winsock", foreign.empty(),
        fmt::format("поставщиков: {}; посторонние модули: {}", s.Winsock->Entries.size(), joinOr(foreign, "нет")));
  if (foreign.empty()) return;
  // Stays a warning with a careful wording, because a foreign module in the catalog does not prove
  // that it causes a fault. The offered reset takes effect only after a reboot, so the text says
  // so before the user agrees.
  add("winsock.lsp", "warn", "В сетевой стек встроен посторонний модуль (LSP)",
      "Через Winsock проходит модуль " + nameList(foreign) +
          " от старого прокси или антивируса. Если интернет работает странно — сбросьте Winsock (нужна перезагрузка).",
      41, "В сетевой стек встроен посторонний модуль — может помочь сброс Winsock.", "winsock.reset");
}

}  // namespace doctor::analyze
