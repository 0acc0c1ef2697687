// The signature table and the adapter classification.
#include "doctor/collect/vpnsig.hpp"

#include <algorithm>

#include "base/text/unicode.hpp"

namespace doctor::collect {
namespace {

// Recognises other VPN and proxy programs by process, service, adapter or device text, and sorts
// adapters into kinds. Process, service and text lookups walk one table from the top and return
// the first match, so the order of its entries decides ties. adapterKind combines the text lookup
// with the adapter's type, hardware flag and RAS value, and isUplink builds on it. For dial-up
// adapters without a RAS value, resolvePPP has to run first. Returned pointers refer into the
// table, which is never freed.
constexpr uint32_t kTypeOther = 1, kTypeEthernet = 6, kTypeProprietaryVirtual = 53, kTypeWifi = 71, kTypeGigabit = 117,
                   kTypeTunnel = 131, kTypeMobile = 243, kTypeMobileCdma = 244, kTypePpp = 23, kTypeLoopback = 24;

// Process, service and adapter words must be written in lower case, because the text they are
// compared with is lowered first. The trailing flags are positional (Corporate, Mesh, AlwaysLive),
// so "false, true" marks a mesh network. The "VPN Windows" entry has no words and can be reached
// by name alone, as adapterSig does.
const std::vector<vpnSig>& table() {
  static const std::vector<vpnSig>* t = new std::vector<vpnSig>{
      {"Happ", {"happ.exe", "happ-service.exe", "happcore.exe", "happ-core.exe"}, {"happ"}, {"happ"}, {10808, 10809}},
      {"v2rayN", {"v2rayn.exe"}, {}, {"v2rayn"}, {10808, 10809}},
      {"Hiddify",
       {"hiddify.exe", "hiddifycli.exe", "hiddify-cli.exe", "hiddifyservice.exe"},
       {"hiddify"},
       {"hiddify"},
       {12334, 2334}},
      {"NekoBox",
       {"nekobox.exe", "nekoray.exe", "nekobox_core.exe", "nekoray_core.exe"},
       {},
       {"nekoray", "nekobox"},
       {2080}},
      {"Clash",
       {"clash.exe", "clash-win64.exe", "clash-verge.exe", "clash verge.exe", "clash for windows.exe", "mihomo.exe",
        "verge-mihomo.exe", "clash-meta.exe", "flclash.exe", "flclashcore.exe", "clash-nyanpasu.exe"},
       {"clash", "mihomo"},
       {"clash", "mihomo", "meta tunnel"},
       {7890, 7897}},
      {"sing-box", {"sing-box.exe", "singbox.exe"}, {}, {"sing-box", "singbox", "sing_box"}, {}},
      {"Xray / V2Ray", {"xray.exe", "v2ray.exe", "wxray.exe"}, {}, {"xray"}, {}},
      {"tun2socks", {"tun2socks.exe"}, {}, {"tun2socks"}, {}},
      {"WireGuard", {"wireguard.exe"}, {"wireguardmanager", "wireguardtunnel$"}, {"wireguard"}, {}},
      {"AmneziaVPN",
       {"amneziavpn.exe", "amneziavpn-service.exe", "amneziawg.exe"},
       {"amneziavpn", "amneziawg"},
       {"amnezia"},
       {}},
      {"OpenVPN",
       {"openvpn.exe", "openvpn-gui.exe", "openvpnconnect.exe", "ovpnconnector.exe"},
       {"openvpnservice", "ovpnconnector", "agent_ovpnconnect", "openvpnas"},
       {"tap-windows", "tap0901", "openvpn", "ovpn-dco"},
       {}},
      {"Outline", {"outline.exe", "outline client.exe"}, {"outlineservice"}, {"outline"}, {}},
      {"Psiphon", {"psiphon3.exe", "psiphon-tunnel-core.exe", "psiphon.exe"}, {}, {"psiphon"}, {}},
      {"Cloudflare WARP",
       {"warp-svc.exe", "cloudflare warp.exe"},
       {"cloudflarewarp"},
       {"cloudflare warp", "cloudflarewarp"},
       {}},
      {"Windscribe", {"windscribe.exe", "windscribeservice.exe"}, {"windscribeservice"}, {"windscribe"}, {}},
      {"Proton VPN",
       {"protonvpn.exe", "protonvpnservice.exe", "protonvpn.client.exe", "protonvpn.wireguardservice.exe"},
       {"protonvpn"},
       {"protonvpn", "proton vpn"},
       {}},
      {"NordVPN", {"nordvpn.exe", "nordvpn-service.exe"}, {"nordvpn"}, {"nordlynx", "nordvpn"}, {}},
      {"ExpressVPN",
       {"expressvpn.exe", "expressvpnd.exe", "expressvpn.systemservice.exe"},
       {"expressvpn"},
       {"expressvpn"},
       {}},
      {"Mullvad VPN", {"mullvad vpn.exe", "mullvad-daemon.exe"}, {"mullvadvpn"}, {"mullvad"}, {}},
      {"Kaspersky VPN",
       {"ksde.exe", "ksdeui.exe"},
       {"ksdeservice"},
       {"kaspersky vpn", "kaspersky secure connection"},
       {}},
      {"AdGuard VPN",
       {"adguardvpn.exe", "adguardvpn.tools.exe", "adguardvpnsvc.exe"},
       {"adguard vpn", "adguardvpn"},
       {"adguard"},
       {}},
      {"Hotspot Shield",
       {"hsscp.exe", "hotspotshield.exe", "hydra.exe"},
       {"hotspotshield", "hshld"},
       {"hotspot shield"},
       {}},
      {"Planet VPN", {"planetvpn.exe"}, {}, {"planet vpn"}, {}},
      {"Lantern", {"lantern.exe"}, {}, {"lantern"}, {}},
      {"Tailscale", {"tailscale-ipn.exe", "tailscaled.exe"}, {"tailscale"}, {"tailscale"}, {}, false, true},
      {"ZeroTier",
       {"zerotier_desktop_ui.exe", "zerotier-one_x64.exe", "zerotier-one.exe"},
       {"zerotieronesvc"},
       {"zerotier"},
       {},
       false,
       true},
      {"Radmin VPN", {"radminvpn.exe", "rvpnnetmp.exe"}, {"rvpnsrv"}, {"radmin vpn", "famatech"}, {}, false, true},
      {"Hamachi", {"hamachi-2.exe", "hamachi-2-ui.exe"}, {"hamachi"}, {"hamachi"}, {}, false, true},
      {"SoftEther", {"vpnclient.exe", "vpncmgr.exe"}, {"sevpnclient"}, {"softether", "vpn client adapter"}, {}},
      {"VPN Windows", {}, {}, {}, {}, false, false, true},
      {"Cisco AnyConnect",
       {"vpnui.exe", "csc_ui.exe", "vpnagent.exe"},
       {"vpnagent", "csc_vpnagent"},
       {"anyconnect", "cisco secure client"},
       {},
       true},
      {"FortiClient",
       {"forticlient.exe", "fortitray.exe"},
       {"fortishield", "fa_scheduler"},
       {"fortinet", "forticlient"},
       {},
       true},
      {"GlobalProtect", {"pangpa.exe", "pangps.exe"}, {"pangps"}, {"pangp"}, {}, true},
      {"Check Point VPN", {"trgui.exe"}, {"tracsrvwrapper"}, {"check point virtual"}, {}, true},
  };
  return *t;
}

// The generic proxy cores, and the programs that ship one, in the order they are tried.
constexpr std::string_view kGenericCores[] = {"Xray / V2Ray", "sing-box", "tun2socks"};
// Each name must equal a Name in the table exactly: sigByPath reads the entry found under it
// straight away.
constexpr std::string_view kCoreShippers[] = {"Happ",  "v2rayN",     "Hiddify", "NekoBox",
                                              "Clash", "AmneziaVPN", "Outline", "Psiphon"};
// Shared by adapterKind and isVPNDevice, so a new word changes both. "microsoft" is broad, which
// is why both test stronger signs before this list.
constexpr std::string_view kVirtualWords[] = {"hyper-v",   "vethernet",    "vmware",       "virtualbox",   "wsl",
                                              "bluetooth", "loopback",     "teredo",       "isatap",       "6to4",
                                              "ip-https",  "wi-fi direct", "kernel debug", "wan miniport", "microsoft",
                                              "docker",    "npcap",        "parallels"};
// The spaces in " tun " make it match a whole word; callers pad the text with a space at each end
// so that it also matches there.
constexpr std::string_view kVpnWords[] = {
    "wintun", "userspace tunnel", "tap-windows", "tap adapter", "tun adapter", " tun ", "vpn", "tunnel"};

constexpr std::string_view kVpnDeviceWords[] = {"wintun", "tap0901",          "tap-windows", "root\\tap",
                                                "tapoas", "userspace tunnel", " tun ",       "vpn"};
constexpr std::string_view kDialUpDeviceWords[] = {"wan miniport", "swd\\msrras", "ms_ndiswan"};

std::string lower(std::string_view s) { return text::ToLower(s); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <size_t N>
bool containsAny(std::string_view hay, const std::string_view (&words)[N]) {
  return std::any_of(std::begin(words), std::end(words), [&](std::string_view w) { return contains(hay, w); });
}

}  // namespace

std::span<const vpnSig> vpnSigs() { return table(); }

const vpnSig* sigByName(std::string_view name) {
  for (const vpnSig& s : table())
    if (s.Name == name) return &s;
  return nullptr;
}

const vpnSig* sigByPath(std::string_view path) {
  if (path.empty()) return nullptr;
  std::string p = lower(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  for (std::string_view program : kCoreShippers) {
    const vpnSig* s = sigByName(program);
    // The leading slash ties the word to the start of a folder or file name: "/happ" is found in
    // c:/program files/happ/core/xray.exe, and no word in c:/tools/core/xray.exe.
    for (std::string_view word : s->Adapters)
      if (contains(p, "/" + std::string(word))) return s;
  }
  return nullptr;
}

// The image name must equal a listed one after lowering. The path matters only for the generic
// cores, which several programs ship: xray.exe goes to the program whose folder holds it, and
// stays with its own entry when no such folder is found.
const vpnSig* sigForProcess(std::string_view name, std::string_view path) {
  std::string n = lower(name);
  const vpnSig* found = nullptr;
  for (const vpnSig& s : table()) {
    if (std::find(s.Procs.begin(), s.Procs.end(), n) != s.Procs.end()) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return nullptr;
  if (std::find(std::begin(kGenericCores), std::end(kGenericCores), found->Name) != std::end(kGenericCores)) {
    if (const vpnSig* shipper = sigByPath(path)) return shipper;
  }
  return found;
}

// Each entry's words are tried against both names before the next entry, so a display-name match
// high in the table wins over a service-name match lower down.
const vpnSig* sigForService(std::string_view name, std::string_view display) {
  std::string n = lower(name), d = lower(display);
  for (const vpnSig& s : table()) {
    for (std::string_view word : s.Services) {
      if (n.rfind(word, 0) == 0) return &s;
      // Short words turn up too easily inside other text: "happ", with four letters, is tried only
      // as a prefix of the service name, while "clash", with five, is also sought here.
      if (text::RuneCount(word) > 4 && contains(d, word)) return &s;
    }
  }
  return nullptr;
}

const vpnSig* sigForText(const std::vector<std::string_view>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The separator keeps a word from matching across two texts: "proton" and "vpn" side by side
    // must not read as "proton vpn".
    if (i > 0) joined += " | ";
    joined += texts[i];
  }
  std::string t = lower(joined);
  for (const vpnSig& s : table())
    for (std::string_view word : s.Adapters)
      if (contains(t, word)) return &s;
  return nullptr;
}

bool isOurAdapter(const Adapter& a) {
  return text::EqualFold(a.Name, "Orvanta VPN") || contains(lower(a.Description), "orvanta vpn");
}

const vpnSig* adapterSig(const Adapter& a) {
  if (const vpnSig* s = sigForText({a.Name, a.Description})) return s;
  if (a.RAS == "vpn") return sigByName("VPN Windows");
  return nullptr;
}

std::string vpnLabel(std::string_view name, std::string_view description) {
  if (const vpnSig* s = sigForText({name, description})) return std::string(s->Name);
  std::string d = lower(description);
  if (contains(d, "wintun")) return "неизвестный VPN (Wintun)";
  if (contains(d, "tap")) return "неизвестный VPN (TAP)";
  return "неизвестный VPN";
}

std::string adapterLabel(const Adapter& a) {
  if (const vpnSig* s = adapterSig(a)) return std::string(s->Name);
  return vpnLabel(a.Name, a.Description);
}

// The first test that holds decides, so the order carries the rules: RAS values and known programs
// come before general words, and those before the bare interface type.
std::string_view adapterKind(const Adapter& a) {
  if (a.IfType == kTypeLoopback) return "loopback";
  // Comes before the signatures, because the own adapter's description may hold another program's
  // word and would otherwise make it "vpn".
  if (isOurAdapter(a)) return "ours";
  if (a.RAS == "vpn") return "vpn";
  if (a.RAS == "dialup" || a.RAS == "broadband") return "physical";
  std::string t = lower(a.Name) + " | " + lower(a.Description);
  // PPPoE carries the internet connection itself, and its "wan miniport" text would otherwise make
  // it virtual.
  if (contains(t, "pppoe")) return "physical";
  if (sigForText({a.Name, a.Description})) return "vpn";
  bool physicalType = a.IfType == kTypeEthernet || a.IfType == kTypeWifi || a.IfType == kTypeGigabit ||
                      a.IfType == kTypeMobile || a.IfType == kTypeMobileCdma;
  // Both are needed, since a TAP adapter can report the Ethernet type 6 too. Placed before the
  // virtual words because "Microsoft Wi-Fi" on real hardware would match "microsoft".
  if (a.Hardware && physicalType) return "physical";
  // Must precede the VPN words: "Teredo Tunneling Pseudo-Interface" contains "tunnel" but is
  // virtual.
  if (containsAny(t, kVirtualWords)) return "virtual";
  if (containsAny(" " + t + " ", kVpnWords)) return "vpn";
  // Types 1, 53 and 131 count as VPN even when no word is known.
  if (a.IfType == kTypeOther || a.IfType == kTypeProprietaryVirtual || a.IfType == kTypeTunnel) return "vpn";
  return a.Hardware ? "physical" : "virtual";
}

bool isVPNDevice(const PnPDevice& d) {
  if (contains(lower(d.Name), "orvanta vpn")) return false;
  std::vector<std::string_view> texts = {d.Name, d.InstanceID};
  texts.insert(texts.end(), d.HardwareIDs.begin(), d.HardwareIDs.end());
  std::string joined;
  for (std::string_view t : texts) joined += (joined.empty() ? "" : " ") + std::string(t);
  std::string all = " " + lower(joined) + " ";
  // Tested before the programs and the VPN words, because an identifier such as
  // ms_agilevpnminiport contains "vpn".
  if (containsAny(all, kDialUpDeviceWords)) return false;
  if (sigForText(texts)) return true;
  // A virtual word rules the device out unless "wintun" or "tap" appears too; "microsoft" beside a
  // mere "vpn" is refused.
  if (containsAny(all, kVirtualWords) && !contains(all, "wintun") && !contains(all, "tap")) return false;
  return containsAny(all, kVpnDeviceWords);
}

bool isUplink(const Adapter& a) {
  std::string_view kind = adapterKind(a);
  // A Hyper-V switch can take over the machine's address, so a virtual adapter with a gateway may
  // be the real way out.
  return kind == "physical" || (kind == "virtual" && !a.Gateways.empty());
}

void resolvePPP(Snapshot& s) {
  // Decided once, from adapters other than PPP, so the values written below cannot change it.
  bool otherUplink = std::any_of(s.Adapters.begin(), s.Adapters.end(), [](const Adapter& a) {
    std::string_view kind = adapterKind(a);
    return a.IfType != kTypePpp && a.Up && !a.Gateways.empty() && kind != "vpn" && kind != "ours";
  });
  for (Adapter& a : s.Adapters) {
    // A kind already known is kept, so a second run changes nothing.
    if (a.IfType != kTypePpp || !a.RAS.empty()) continue;
    bool pppoe = contains(lower(a.Name) + " " + lower(a.Description), "pppoe");
    // With no other way out, the dial-up link is taken for the internet connection itself, and
    // adapterKind then answers "physical"; beside a live uplink it is taken for a VPN. PPPoE is
    // broadband in either case.
    a.RAS = pppoe || !otherUplink ? "broadband" : "vpn";
  }
}

}  // namespace doctor::collect
