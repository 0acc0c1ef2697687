// The adapter analysers: the uplink and its address, a slow cable, other VPNs, IPv6 past a VPN, Wi-Fi.
#include <fmt/format.h>

#include "base/text/number.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/adapters.hpp"
#include "doctor/collect/vpnsig.hpp"
#include "net/address.hpp"

namespace doctor::analyze {
namespace {

using collect::Adapter;
using collect::Route;

constexpr uint32_t kTypeEthernet = 6;

}  // namespace

// "0.0.0.0/1" → the address and the length; nothing when it is no prefix.
std::optional<std::pair<net::IpAddress, int>> prefixOf(std::string_view text) {
  // The length is parsed as a plain integer and not compared with the family's maximum. The
  // callers in this file read only the address from the result.
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = net::IpAddress::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  auto len = text::ParseInt<int>(text.substr(slash + 1));
  if (!len) return std::nullopt;
  return std::make_pair(*ip, *len);
}

bool defaultish4(const Route& r) {
  auto p = prefixOf(r.Dest);
  return p && p->first.IsV4() && collect::isDefaultish(r.Dest);
}

bool defaultish6(const Route& r) {
  auto p = prefixOf(r.Dest);
  return p && p->first.IsV6() && collect::isDefaultish(r.Dest);
}

bool holdsDefault(const Snapshot& s, uint32_t ifIndex) {
  return std::any_of(s.Routes.begin(), s.Routes.end(),
                     [&](const Route& r) { return r.IfIndex == ifIndex && defaultish4(r); });
}

bool hasUsableIPv4(const Adapter& a) {
  for (const std::string& p : a.IPv4) {
    auto pre = prefixOf(p);
    if (pre && !pre->first.IsLinkLocal()) return true;
  }
  return false;
}

bool hasGlobal6(const Adapter& a) {
  for (const std::string& p : a.IPv6) {
    auto pre = prefixOf(p);
    if (!pre || !pre->first.IsV6() || pre->first.IsV4Mapped()) continue;
    // The top three bits decide: 2a02:: starts with 0x2A, and 0x2A & 0xE0 is 0x20, so it is
    // global; fe80:: and fd00:: both give 0xE0 and are not.
    uint8_t first = pre->first.bytes()[0];
    // Global unicast is 2000::/3; unique local addresses (fc00::/7) lie outside it.
    if ((first & 0xE0) == 0x20) return true;
  }
  return false;
}

// Joins names for a sentence, dropping blanks and repeats that differ only in case or outer
// spaces; the first spelling is kept. A limit of zero or less means 4.
std::string nameList(const std::vector<std::string>& names, int limit) {
  if (limit <= 0) limit = 4;
  std::vector<std::string> kept, folded;
  for (const std::string& n : names) {
    std::string t(text::TrimSpace(n));
    if (t.empty()) continue;
    std::string f = text::Fold(t);
    if (std::find(folded.begin(), folded.end(), f) != folded.end()) continue;
    folded.push_back(f);
    kept.push_back(t);
  }
  auto join = [](auto begin, auto end) {
    std::string out;
    // An empty out marks the first name. That works because blank names were dropped above.
    for (auto it = begin; it != end; ++it) out += (out.empty() ? "" : ", ") + *it;
    return out;
  };
  // One name over the limit is printed rather than counted, so "и ещё 1" never appears. With limit
  // 4, five names are listed whole and six become four names and "и ещё 2".
  if (kept.size() <= static_cast<size_t>(limit) + 1) return join(kept.begin(), kept.end());
  return join(kept.begin(), kept.begin() + limit) + " и ещё " + std::to_string(kept.size() - limit);
}

// Entry point of the adapter section. If the adapter list could not be collected, skipped leaves
// the one row and the return also drops every row made by the calls at the end, since they would
// judge an empty list.
void analysis::adapters() {
  if (skipped("adapter.physical", "adapter", "Сетевой адаптер подключён", "adapters")) return;
  std::vector<std::string> lines;
  std::string noAddress;
  for (const Adapter& a : s.Adapters) {
    if (!collect::isUplink(a)) continue;
    std::string state;
    if (!a.Up) {
      state = "отключён";
    } else if (hasUsableIPv4(a)) {
      state = "подключён";
    } else {
      state = "подключён, но без адреса";
      // Only a self-assigned address points to a router that did not answer. An adapter with no
      // address at all does not set noAddress, and if several adapters qualify the last one is
      // named.
      bool linkLocal = std::any_of(a.IPv4.begin(), a.IPv4.end(), [](const std::string& p) {
        auto pre = prefixOf(p);
        return pre && pre->first.IsLinkLocal();
      });
      if (linkLocal) noAddress = a.Name;
    }
    std::string line = fmt::format("{} ({}): {}, {}", a.Name, a.Description, state,
                                   a.DHCP ? "адрес от роутера" : "адрес вписан вручную");
    // A speed of 0 means that none was reported, so it is left out of the line, and the lower
    // bound of 1 below keeps it from counting as a slow cable.
    if (a.Up && a.SpeedMbps > 0) line += fmt::format(", {} Мбит/с", a.SpeedMbps);
    lines.push_back(std::move(line));
    // Tested per adapter and only for Ethernet, since the advice is about a cable. 10 Mbit/s is
    // still slow, 11 is not.
    if (a.Up && a.IfType == kTypeEthernet && a.SpeedMbps >= 1 && a.SpeedMbps <= 10) {
      add("adapter.slowlink", "warn", "Кабель подключён на 10 Мбит/с",
          fmt::format("Адаптер «{}» работает на {} Мбит/с — обычно виноват кабель или разъём. Попробуйте другой "
                      "кабель или порт роутера.",
                      a.Name, a.SpeedMbps),
          21, "Сеть по кабелю очень медленная (10 Мбит/с) — замените кабель или порт роутера.");
    }
  }
  // The verdict comes from f.physUp, not from the lines: a cable that is plugged in but has only a
  // link-local address is listed, yet the row fails.
  check("adapter.physical", "adapter", "Сетевой адаптер подключён", !f.physUp.empty(), joinOr(lines, ""));
  if (f.physUp.empty()) {
    if (!noAddress.empty()) {
      add("adapter.nodhcp", "critical", "Роутер не выдал компьютеру адрес",
          fmt::format("Адаптер «{}» не получил адрес от роутера. Перезагрузите роутер или переподключите "
                      "кабель/Wi-Fi.",
                      noAddress),
          97, "Роутер не выдал компьютеру адрес — перезагрузите роутер и переподключитесь к сети.");
    } else {
      add("adapter.none", "critical", "Компьютер не подключён к сети",
          "Кабель и Wi-Fi не подключены. Проверьте кабель или выберите сеть Wi-Fi.", 100,
          "Компьютер не подключён к сети — проверьте кабель или Wi-Fi.");
    }
  }
  // These run even when no uplink is up, so leftovers of VPN programs are still reported on an
  // offline computer.
  vpnRows();
  deviceRows();
  bindingRows();
  ipv6Leak();
  ipv6Tun();
  wifiRows();
}

namespace {

// A presence without a known signature has a null Sig and counts as an ordinary VPN.
bool corporate(const vpnPresence& p) { return p.Sig != nullptr && p.Sig->Corporate; }

std::string modeWord(const vpnPresence& p) { return p.Proxy ? "в режиме системного прокси" : "в режиме TUN"; }

}  // namespace

// The other VPNs: every one present is listed; those that carry traffic now collide with each other, or with the own
// VPN when the own client asked for the run. A company's VPN is only mentioned: it often has to stay on.
void analysis::vpnRows() {
  std::vector<std::string> lines;
  for (const vpnPresence& p : f.vpns) {
    // The order of the tests matters. A stale VPN may still hold the default route, so Stale is
    // asked before HasDefault; otherwise it would be shown as carrying all the traffic.
    std::string_view mode = p.Proxy   ? "системный прокси"
                            : p.Stale ? "маршруты остались, а программа не работает"
                            : p.HasDefault ? "режим TUN, весь трафик через него"
                                           : "адаптер включён";
    lines.push_back(fmt::format("{} ({}{})", p.Label, mode, p.Running ? ", программа запущена" : ""));
  }
  // The row lists f.vpns, but the verdict and the findings use only the active ones: a VPN whose
  // routes stayed behind after its program ended is listed and the row still passes.
  std::vector<vpnPresence> active = f.activeVPNs();
  std::vector<vpnPresence> plain;
  for (const vpnPresence& p : active)
    if (!corporate(p)) plain.push_back(p);
  // Without the own client one ordinary VPN is fine, with any number of company ones beside it.
  // With the own client any active VPN fails the row, a company's too, although that one gets only
  // the mild finding below.
  bool ok = active.empty() || (!s.OwnClient && plain.size() <= 1);
  check("adapter.foreign", "adapter", "Другие VPN", ok, joinOr(lines, "не включены"));
  if (!s.OwnClient && plain.size() >= 2) {
    std::vector<std::string> names;
    names.reserve(plain.size());
    for (const vpnPresence& p : plain) names.push_back(p.Label);
    // "A и B", "A, B и C": the last name joined by "и", and the count said as it is.
    std::string last = names.back();
    // The last name was copied out before this, so the list can be joined by commas without it: A,
    // B, C becomes "A, B и C".
    names.pop_back();
    const std::string labels = text::Join(names, ", ") + " и " + last;
    static constexpr std::string_view kCounts[] = {"два", "три", "четыре"};
    // This branch has at least two VPNs, so the subtraction cannot wrap: 2 takes index 0 (два), 4
    // takes index 2 (четыре), and 5 or more falls back to "несколько".
    std::string many = plain.size() - 2 < std::size(kCounts) ? std::string(kCounts[plain.size() - 2]) : "несколько";
    std::string detail = plain.size() == 2 ? "Два VPN мешают друг другу: трафик идёт то через один, то через другой."
                                           : "Эти VPN мешают друг другу: трафик идёт то через один, то через другой.";
    add("vpn.two", "critical", "Включены " + many + " VPN сразу: " + labels, detail + " Оставьте один.", 75,
        "Включены " + many + " VPN сразу (" + labels + ") — оставьте один.");
  } else if (!s.OwnClient && plain.size() == 1) {
    add("vpn.active", "info", "Включён VPN: " + plain[0].Label + " " + modeWord(plain[0]),
        "Проверки «без VPN» шли мимо него, напрямую через сетевой адаптер.", 5, "");
  } else if (s.OwnClient && !plain.empty()) {
    // Only the first ordinary VPN is named, even if several are active; the row above lists them
    // all.
    const vpnPresence& p = plain[0];
    add("vpn.conflict", "critical", "Мешает другой VPN: " + p.Label + " " + modeWord(p),
        fmt::format("{} забирает трафик себе, и два VPN мешают друг другу. Выключите {} и подключите Orvanta VPN "
                    "снова.",
                    p.Label, p.Label),
        75, "Мешает другой VPN: " + p.Label + " " + modeWord(p) + " — выключите его.");
  }
  for (const vpnPresence& p : active) {
    if (!corporate(p)) continue;
    add("vpn.corporate", "info", "Включён корпоративный VPN: " + p.Label,
        "Он может вести трафик через сеть работы. Если Orvanta VPN не подключается — отключите его на время.", 4, "");
    // One mention is enough, however many company VPNs are active.
    break;
  }
}

// A device that Windows still remembers but that is not present. Since brokenDevices asks for
// Present, no device lands in both lists.
std::vector<collect::PnPDevice> ghostDevices(const Snapshot& s) {
  std::vector<collect::PnPDevice> out;
  for (const collect::PnPDevice& d : s.Devices)
    if (collect::isVPNDevice(d) && !d.Present) out.push_back(d);
  return out;
}

std::vector<collect::PnPDevice> brokenDevices(const Snapshot& s) {
  std::vector<collect::PnPDevice> out;
  for (const collect::PnPDevice& d : s.Devices) {
    // The problem may come as a number or as a name; 22 is CM_PROB_DISABLED. A device switched off
    // by hand also reports the status "Error", but its driver is not at fault, so it must not be
    // called broken.
    bool off = d.Problem == "22" || text::ToLower(d.Problem) == "cm_prob_disabled";
    if (collect::isVPNDevice(d) && d.Present && text::ToLower(d.Status) == "error" && !off) out.push_back(d);
  }
  return out;
}

void analysis::deviceRows() {
  if (skipped("adapter.ghost", "adapter", "Скрытые адаптеры VPN", "devices")) return;
  std::vector<std::string> lines, ghosts, broken;
  for (const collect::PnPDevice& d : ghostDevices(s)) {
    lines.push_back(d.Name + " — скрытый");
    ghosts.push_back(d.Name);
  }
  for (const collect::PnPDevice& d : brokenDevices(s)) {
    lines.push_back(d.Name + " — ошибка драйвера");
    broken.push_back(d.Name);
  }
  check("adapter.ghost", "adapter", "Скрытые и сломанные адаптеры VPN", lines.empty(), joinOr(lines, "нет"));
  if (!ghosts.empty()) {
    // The title counts every ghost device, while nameList drops repeated names and shortens the
    // list, so the text can show fewer names than the number says. The last argument names the
    // repair offered with the finding.
    add("adapter.ghost", "warn", fmt::format("Остались скрытые адаптеры от VPN-программ: {}", ghosts.size()),
        "«Призраки» удалённых VPN-программ (" + nameList(ghosts) +
            ") мешают VPN создать свой адаптер. Удалить их можно кнопкой; нужная программа потом создаст адаптер сама.",
        25, "Остались скрытые адаптеры от VPN-программ — их можно удалить кнопкой.", "adapters.ghost.remove");
  }
  if (!broken.empty()) {
    add("adapter.broken", "warn", "Адаптер VPN с ошибкой драйвера: " + nameList(broken),
        "Windows сообщает об ошибке драйвера этого адаптера. Переустановите эту VPN-программу или удалите её в "
        "«Параметры → Приложения».",
        45, "Адаптер VPN с ошибкой драйвера — переустановите или удалите эту VPN-программу.");
  }
}

void analysis::bindingRows() {
  if (skipped("adapter.bindings", "adapter", "Фильтры на адаптерах", "bindings")) return;
  std::vector<std::string> lines, orphans;
  for (const collect::Binding& b : s.Bindings) {
    if (!b.Enabled) continue;
    lines.push_back(b.DisplayName + " (" + b.Adapter + ")");
    // Both texts are searched because either the shown name or the component id may carry the
    // program's name. A filter that matches no VPN signature, such as a packet capture driver, is
    // listed but never counts as a leftover.
    const collect::vpnSig* sig = collect::sigForText({b.DisplayName, b.ComponentID});
    // f.running is looked up by signature name, so a filter whose VPN program is running is normal
    // and stays out of the finding.
    if (sig != nullptr && !f.running.contains(sig->Name)) orphans.push_back(b.DisplayName);
  }
  check("adapter.bindings", "adapter", "Сторонние фильтры на адаптерах (NDIS)", orphans.empty(),
        joinOr(uniq(lines), "нет"));
  if (!orphans.empty()) {
    add("adapter.ndis", "warn", "На адаптере остался фильтр VPN-программы",
        "К адаптеру привязан компонент VPN-программы, которая не запущена: " + nameList(orphans) +
            ". Если интернет пропадает — удалите эту программу в «Параметры → Приложения».",
        30, "На адаптере остался фильтр от VPN-программы — удалите эту программу.");
  }
}

void analysis::wifiRows() {
  // A failed Wi-Fi section leaves no row at all, unlike the sections above that go through
  // skipped.
  if (s.failed("wifi")) return;
  for (const collect::WiFiInterface& w : s.WiFi) {
    if (!w.Connected) continue;
    std::string detail = fmt::format("сигнал {}%", w.Signal);
    if (!w.Band.empty()) detail += ", " + w.Band;
    if (w.Channel > 0) detail += fmt::format(", канал {}", w.Channel);
    if (!w.Radio.empty()) detail += ", " + w.Radio;
    if (w.RxMbps > 0) detail += fmt::format(", приём {:.0f} Мбит/с", w.RxMbps);
    // Signal 0 is not called weak, only 1 to 39 percent is. The optional parts above are likewise
    // left out when empty or zero.
    bool weak = w.Signal >= 1 && w.Signal <= 39;
    // Every connected interface gets its own row under the same id.
    check("adapter.wifi", "adapter", "Wi-Fi: " + w.Name, !weak, detail);
    if (weak) {
      add("wifi.weak", "warn", fmt::format("Слабый сигнал Wi-Fi ({}%)", w.Signal),
          "Страницы грузятся рывками, а VPN переподключается. Подойдите ближе к роутеру или подключите кабель.", 22,
          "Слабый сигнал Wi-Fi — подойдите ближе к роутеру или подключите кабель.");
    }
  }
}

// Looks for IPv6 traffic that goes around a tunnel holding the IPv4 default route. Without such a
// tunnel there is nothing to go around, so no row is written.
void analysis::ipv6Leak() {
  std::vector<uint32_t> tunnels;
  for (const Adapter& a : s.Adapters) {
    std::string_view kind = collect::adapterKind(a);
    // The own adapter is not a full tunnel when only games are routed, so IPv6 beside it is then
    // expected and not a leak.
    bool tunnelKind = kind == "vpn" || (kind == "ours" && !s.GamesOnly);
    if (a.Up && tunnelKind && holdsDefault(s, a.Index)) tunnels.push_back(a.Index);
  }
  if (tunnels.empty()) return;
  // The walk stops at the first uplink that can carry IPv6 past the tunnel: a tunnel route listed after it does not
  // count, so the table's order of the two routes decides.
  bool tunnelMark = false;
  std::string leaking;
  for (const Route& r : s.Routes) {
    if (!defaultish6(r)) continue;
    // Marked before the uplink test, so a tunnel route counts only if the walk reached it before
    // stopping.
    if (std::find(tunnels.begin(), tunnels.end(), r.IfIndex) != tunnels.end()) tunnelMark = true;
    auto it = f.byIndex.find(r.IfIndex);
    // An uplink that is down or has no global IPv6 address cannot carry this traffic; its route is
    // passed over and the walk goes on. So is a route whose interface is not in the snapshot.
    if (it != f.byIndex.end() && collect::isUplink(*it->second) && it->second->Up && hasGlobal6(*it->second)) {
      leaking = it->second->Name;
      break;
    }
  }
  // Three outcomes: no uplink can carry IPv6 outside; one can, but a tunnel route came before it;
  // one can and no tunnel route came first. Only the last one fails the row and adds the finding.
  if (leaking.empty()) {
    check("adapter.ipv6", "adapter", "IPv6 не идёт мимо VPN", true, "у сети нет IPv6 или он идёт в туннель");
  } else if (tunnelMark) {
    check("adapter.ipv6", "adapter", "IPv6 не идёт мимо VPN", true, "маршрут IPv6 тоже в туннеле");
  } else {
    check("adapter.ipv6", "adapter", "IPv6 не идёт мимо VPN", false,
          "у адаптера «" + leaking + "» есть IPv6, а туннель забирает только IPv4");
    add("ipv6.leak", "warn", "IPv6 идёт мимо VPN",
        "VPN забирает только IPv4, а Telegram и браузеры часть соединений шлют по IPv6 напрямую. В Orvanta VPN IPv6 "
        "закрыт; в другом VPN включите захват IPv6.",
        35, "IPv6 идёт мимо VPN — часть программ (Telegram) ходит напрямую.");
  }
}

}  // namespace doctor::analyze
