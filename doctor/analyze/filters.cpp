// The filter analysis: the persistent filtering-platform filters that other VPN programs left, by program.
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

bool outboundLayer(std::string_view layer) {
  return std::find(std::begin(kOutboundLayers), std::end(kOutboundLayers), layer) != std::end(kOutboundLayers);
}

bool foreignText(std::string_view t) { return !collect::isMicrosoftText(t) && !collect::isAVText(t); }

std::string wfpState(const wfpGroup& g) {
  if (g.Sig != nullptr && g.Sig->Corporate) return "корпоративный VPN";
  if (g.Running) return "программа запущена";
  if (g.RunningUnknown) return "не удалось узнать, запущена ли программа";
  if (g.Provider != nullptr && g.Provider->ServiceMissing) return "программа удалена";
  return "программа не запущена";
}

}  // namespace

std::vector<wfpGroup> foreignWFP(const Snapshot& s, const Facts& f) {
  std::vector<wfpGroup> groups;
  if (!s.WFP) return groups;
  std::map<std::string, const collect::WFPProvider*, std::less<>> providers;
  for (const collect::WFPProvider& p : s.WFP->Providers) providers[text::AsciiLower(p.Key)] = &p;
  for (const collect::WFPFilter& x : s.WFP->Filters) {
    if (!(x.Persistent || x.BootTime) || x.Action != "block" || !outboundLayer(x.Layer)) continue;
    const collect::WFPProvider* provider = nullptr;
    if (auto it = providers.find(text::AsciiLower(x.ProviderKey)); !x.ProviderKey.empty() && it != providers.end())
      provider = it->second;
    const collect::vpnSig* sig = nullptr;
    std::string label;
    if (provider != nullptr) {
      std::string t = provider->Name + " " + provider->Description + " " + provider->ServiceName;
      if (!foreignText(t)) continue;
      sig = collect::sigForText({t});
      if (sig == nullptr && !provider->ServiceMissing) continue;
      label = sig != nullptr ? std::string(sig->Name) : provider->Name;
    } else {
      std::string t = x.Name + " " + x.Description;
      if (!foreignText(t)) continue;
      sig = collect::sigForText({t});
      if (sig == nullptr) continue;
      label = std::string(sig->Name);
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const wfpGroup& g) { return g.Label == label; });
    if (it == groups.end()) {
      groups.push_back({.Label = label,
                        .Provider = provider,
                        .Sig = sig,
                        .Running = sig != nullptr && f.running.contains(sig->Name),
                        .RunningUnknown = sig != nullptr && !f.running.contains(sig->Name) && !runningKnown(s)});
      it = groups.end() - 1;
    }
    it->Filters.push_back(x);
    if (x.Conditions == 0) it->BlockAll = true;
  }
  return groups;
}

std::string baseName(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  size_t cut = p.rfind('\\');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

void analysis::filters() {
  wfpRows();
  // The firewall row joins here once its section is collected.
  winsockRows();
  // The security-product row joins here once its section is collected.
}

void analysis::wfpRows() {
  if (skipped("filter.wfp", "filter", "Постоянные фильтры WFP", "wfp") || !s.WFP) return;
  std::vector<wfpGroup> groups = foreignWFP(s, f);
  bool bad = false;
  std::vector<std::string> lines;
  for (const wfpGroup& g : groups) {
    bad = bad || g.removable() || (g.Running && !f.netWorks());
    int64_t n = static_cast<int64_t>(g.Filters.size());
    lines.push_back(fmt::format("{}: {} {} ({})", g.Label, n, plural(n, "запрет", "запрета", "запретов"), wfpState(g)));
  }
  check("filter.wfp", "filter", "Постоянные фильтры WFP от VPN", !bad,
        fmt::format("всего фильтров: {}; от VPN: {}", s.WFP->Total, joinOr(lines, "нет")));
  for (const wfpGroup& g : groups) {
    const std::string& l = g.Label;
    if (g.Sig != nullptr && g.Sig->Corporate) {
      add("wfp.corporate", "info", "Фильтры корпоративного VPN " + l,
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
          "Пока " + l + " не подключён, его фильтры не пускают трафик. Выключите kill switch в настройках " + l +
              " или закройте программу.",
          50, "Kill switch программы " + l + " не пускает трафик — отключите его в настройках " + l + ".");
    } else if (g.RunningUnknown) {
      // Whether the program still runs is unknown, so its filters are not offered for deletion.
      continue;
    } else {
      bool critical = g.BlockAll && f.noNet();
      add("wfp.stale", critical ? "critical" : "warn", "Остались фильтры kill switch от " + l,
          l +
              " уже не работает, а его постоянные фильтры не пускают трафик и после перезагрузки. Удалите их кнопкой; "
              "если " +
              l + " ещё нужен — потом переустановите его.",
          critical ? 93 : 48,
          "Остались фильтры kill switch от " + l + " — из-за них нет интернета, удалите их кнопкой.",
          "wfp.foreign.remove");
    }
  }
}

void analysis::winsockRows() {
  if (skipped("filter.winsock", "filter", "Каталог Winsock", "winsock") || !s.Winsock) return;
  std::vector<std::string> foreign;
  for (const collect::WinsockEntry& e : s.Winsock->Entries)
    if (e.ChainLen != 1 && !collect::isSystemWinsockPath(e.Path))
      foreign.push_back(e.Name + " (" + baseName(e.Path) + ")");
  foreign = uniq(foreign);
  check("filter.winsock", "filter", "Каталог Winsock", foreign.empty(),
        fmt::format("поставщиков: {}; посторонние модули: {}", s.Winsock->Entries.size(), joinOr(foreign, "нет")));
  if (foreign.empty()) return;
  add("winsock.lsp", "warn", "В сетевой стек встроен посторонний модуль (LSP)",
      "Через Winsock проходит модуль " + nameList(foreign) +
          " от старого прокси или антивируса. Если интернет работает странно — сбросьте Winsock (нужна перезагрузка).",
      41, "В сетевой стек встроен посторонний модуль — может помочь сброс Winsock.", "winsock.reset");
}

}  // namespace doctor::analyze
