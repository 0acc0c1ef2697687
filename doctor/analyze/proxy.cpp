// The proxy analysis: the system and WinHTTP rows, and the proxies that point at nothing.
#include <fmt/format.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/proxy.hpp"
#include "doctor/collect/proxyissues.hpp"

namespace doctor::analyze {
namespace {

using collect::ProxyIssue;

// The result opens an entry of the system row, ahead of whoLabel. An environment entry carries the
// variable's name, for example "переменная HTTPS_PROXY", since one account can have several of
// them. A kind not listed here gives an empty label.
std::string kindLabel(const ProxyIssue& i) {
  if (i.Kind == "wininet") return "прокси";
  if (i.Kind == "pac") return "сценарий PAC";
  if (i.Kind == "winhttp") return "WinHTTP";
  if (i.Kind == "env") return "переменная " + i.EnvName;
  return {};
}

// Listening has three states, and the test for an empty value must come first because the next
// line dereferences it. Empty means nobody checked, false means nobody listens, and true names the
// owner when one is known.
std::string stateLabel(const ProxyIssue& i) {
  if (!i.Listening) return "не проверили, слушает ли кто-то";
  if (!*i.Listening) return "никто не слушает";
  return i.Owner.empty() ? "отвечает" : "работает, держит " + i.Owner;
}

// The groups hold pointers into the vector given to sortIssues, so that vector must outlive them
// and must not grow or be reordered while they are used. Each group keeps the order of that
// vector, which makes front() the first issue found.
struct sorted {
  std::vector<const ProxyIssue*> deadWinINet, deadPAC, deadEnv, deadWinHTTP, otherWinHTTP;
};

// An issue lands in at most one group. Live or unchecked WinINet, PAC and environment proxies land
// in none and show up only in the text of the system row.
sorted sortIssues(const std::vector<ProxyIssue>& issues) {
  sorted out;
  for (const ProxyIssue& i : issues) {
    if (i.Kind == "wininet" && i.dead()) {
      out.deadWinINet.push_back(&i);
    } else if (i.Kind == "pac" && i.dead()) {
      out.deadPAC.push_back(&i);
    } else if (i.Kind == "env" && i.dead() && i.Loopback) {
      // WinHTTP issues are all kept: those not known to be dead, unchecked ones included, go to
      // otherWinHTTP.
      out.deadEnv.push_back(&i);
    } else if (i.Kind == "winhttp") {
      (i.dead() ? out.deadWinHTTP : out.otherWinHTTP).push_back(&i);
    }
  }
  return out;
}

}  // namespace

// The order of the tests decides the wording. The system hive is tested before Current, so a
// doctor running as the system account doesn't call that hive "yours". A user name is used only
// for an account that is neither, and an issue with no name falls through to "another account".
std::string whoLabel(const ProxyIssue& i) {
  if (i.SID == "machine") return "для всех пользователей";
  // Services and other VPNs' services keep their settings there, whoever runs the doctor.
  if (collect::systemHive(i.SID)) return "у системной учётной записи (SYSTEM)";
  if (i.Current) return "у вашей учётной записи";
  if (!i.User.empty()) return "у пользователя " + i.User;
  return "у другой учётной записи";
}

// Setting the lowest bit folds the pair 10808 and 10809 into one comparison: 10808 | 1 is 10809,
// and 10809 stays as it is. 10810 | 1 gives 10811 and fails.
bool happPort(uint16_t port) { return (port | 1) == 10809; }

namespace {

// The address our own proxy mode writes. Found dead on a machine with our program while the program is not running,
// it is ours, left behind when the program was killed. While our program runs, the port alone tells nothing: other
// clients use it too.
constexpr uint16_t kOwnProxyPort = 10809;

bool ownLeftover(const Snapshot& s, const ProxyIssue& i) {
  return i.Loopback && i.Target.Port == kOwnProxyPort && s.OwnInstalled && !s.OwnClient;
}

}  // namespace

// True as soon as one address falls inside one prefix. Text that doesn't parse as an address is
// skipped rather than treated as an error, and an empty list on either side gives false.
bool addrsIn(const std::vector<std::string>& addrs, const std::vector<net::Prefix>& prefixes) {
  for (const std::string& a : addrs) {
    auto ip = net::IpAddress::Parse(a);
    if (!ip) continue;
    for (const net::Prefix& p : prefixes)
      if (p.Contains(*ip)) return true;
  }
  return false;
}

void analysis::proxies() {
  // When the proxy section failed, this return also leaves out the WinHTTP row, because
  // winHTTPRows is called only at the end of this method.
  if (skipped("proxy.system", "proxy", "Системный прокси", "proxy")) return;
  // This vector owns the issues that the groups below point to, so it stays unchanged until the
  // method ends.
  std::vector<ProxyIssue> issues = collect::proxyIssues(s);
  std::vector<std::string> entries;
  entries.reserve(issues.size());
  for (const ProxyIssue& i : issues)
    entries.push_back(fmt::format("{} {}: {} — {}", kindLabel(i), whoLabel(i), i.Target.addr(), stateLabel(i)));
  sorted g = sortIssues(issues);

  // WinHTTP is left out on purpose of this verdict: its entries appear in the row's text, but its
  // state is judged by its own row.
  bool systemOK = g.deadWinINet.empty() && g.deadPAC.empty() && g.deadEnv.empty();
  check("proxy.system", "proxy", "Системный прокси", systemOK, joinOr(entries, "не включён"));

  // One finding covers the whole group, and its wording, address and priority come from the first
  // dead proxy. The branches run from the most specific to the least: our own leftover, another
  // loopback proxy, then a remote address.
  if (!g.deadWinINet.empty()) {
    const ProxyIssue& first = *g.deadWinINet.front();
    bool happ = std::any_of(g.deadWinINet.begin(), g.deadWinINet.end(),
                            [](const ProxyIssue* i) { return i->Loopback && happPort(i->Target.Port); });
    if (ownLeftover(s, first)) {
      add("proxy.dead", "critical", "Остался прокси Orvanta VPN",
          fmt::format("В Windows {} остался прокси {}, который Orvanta VPN ставит в режиме прокси, но программа его "
                      "не сняла, и там никто не отвечает — поэтому ничего не открывается.",
                      whoLabel(first), first.Target.addr()) +
              " Снимите его кнопкой — копия сохранится.",
          80, "Остался прокси Orvanta VPN — снимите его кнопкой.", "proxy.clear");
    } else if (first.Loopback) {
      add("proxy.dead", "critical", "Остался прокси от упавшего VPN-клиента",
          fmt::format("В Windows {} включён прокси {}{}, но там никто не отвечает — поэтому ничего не открывается.",
                      whoLabel(first), first.Target.addr(), happ ? " (порт Happ)" : "") +
              " Снимите его кнопкой — копия сохранится.",
          80, "Остался прокси от упавшего VPN-клиента — снимите его кнопкой.", "proxy.clear");
    } else {
      // A remote proxy may be a workplace setting, so the text asks the user to decide, and the
      // priority is one below the loopback cases, 79 against 80.
      add("proxy.dead", "critical", "Системный прокси не отвечает",
          fmt::format("В Windows {} включён прокси {}, и он не отвечает. Если это не прокси вашей работы — снимите его "
                      "кнопкой.",
                      whoLabel(first), first.Target.addr()),
          79, "Системный прокси не отвечает — снимите его кнопкой.", "proxy.clear");
    }
  }
  if (!g.deadPAC.empty()) {
    const ProxyIssue& first = *g.deadPAC.front();
    add("proxy.pac", "warn", "Сценарий настройки прокси (PAC) недоступен",
        fmt::format("В Windows {} задан сценарий прокси {}, а он недоступен — сайты открываются с задержкой. Если это "
                    "не настройка вашей работы — уберите его кнопкой.",
                    whoLabel(first), first.Target.addr()),
        47, "Задан недоступный сценарий прокси (PAC) — сайты открываются с задержкой, уберите его кнопкой.",
        "proxy.clear");
  }
  if (!g.deadEnv.empty()) {
    const ProxyIssue& first = *g.deadEnv.front();
    add("proxy.env", "warn", "Переменная окружения указывает на мёртвый прокси",
        fmt::format("Переменная {} указывает на {}, а там никто не слушает — git, curl и часть программ не выходят в "
                    "сеть. Уберите её кнопкой.",
                    first.EnvName, first.Target.addr()),
        45, "Остался прокси в переменных окружения — уберите его кнопкой.", "proxy.clear");
  }
  // Only the first live loopback WinINet proxy is reported, even if several accounts have one. The
  // empty optional is tested before it is dereferenced.
  for (const ProxyIssue& i : issues) {
    if (i.Kind != "wininet" || !i.Listening || !*i.Listening || !i.Loopback) continue;
    std::string program = i.Owner.empty() ? "неизвестная программа" : i.Owner;
    add("proxy.alive", "info", "Системный прокси включён: " + program,
        fmt::format("Браузеры идут через {} ({}) — это нормально, пока программа работает.", i.Target.addr(), program),
        6, "");
    break;
  }
  winHTTPRows(g.deadWinHTTP, g.otherWinHTTP);
}

void analysis::winHTTPRows(const std::vector<const ProxyIssue*>& dead, const std::vector<const ProxyIssue*>& other) {
  if (skipped("proxy.winhttp", "proxy", "Прокси WinHTTP", "winhttp")) return;
  std::vector<std::string> entries;
  // Dead proxies are listed first, so the row opens with the one the finding below talks about.
  // The view is part of each text, so one address set for both 64-bit and 32-bit programs stays as
  // two entries.
  for (const auto* list : {&dead, &other})
    for (const ProxyIssue* i : *list)
      entries.push_back(fmt::format("{} ({}-битные программы)", i->Target.addr(), i->View));
  check("proxy.winhttp", "proxy", "Прокси WinHTTP (службы Windows)", dead.empty(), joinOr(uniq(entries), "напрямую"));
  if (!dead.empty()) {
    // A dead proxy hides the milder note about a working or unchecked one, so at most one WinHTTP
    // finding is added.
    add("proxy.winhttp", "warn", "Прокси WinHTTP указывает в никуда",
        "Службы Windows ходят через прокси " + dead.front()->Target.addr() +
            ", а он не отвечает. Сбросьте его кнопкой.",
        50, "Прокси WinHTTP остался от VPN-программы — сбросьте его кнопкой.", "proxy.winhttp.reset");
  } else if (!other.empty()) {
    add("proxy.winhttp", "info", "Задан прокси WinHTTP",
        "Службы Windows ходят через " + other.front()->Target.addr() +
            " — обычно это настройка работы. Если не ваша — «netsh winhttp reset proxy» от имени администратора.",
        10, "");
  }
}

}  // namespace doctor::analyze
