// Adapters and routes from the system's tables, the hand-set DNS servers and the dial-up phonebooks.
#include "doctor/collect/adapters.hpp"

#include "base/text/unicode.hpp"
#include "doctor/collect/sys.hpp"
#include "doctor/collect/vpnsig.hpp"
#include "net/address.hpp"
#include "os/adapters/adapters.hpp"
#include "os/files/files.hpp"
#include "os/registry/registry.hpp"

namespace doctor::collect {
namespace {

// Turns the system's adapter and route tables into rows of the snapshot. collectAdapters converts
// each adapter, adds its hand-set DNS servers from the registry and, when a PPP adapter is
// present, looks its name up in the phonebooks before resolvePPP sees the whole list. The
// phonebooks go from candidate paths through decodeANSI and parseRasPhonebook into one merged map.
// collectRoutes works independently of all this. Only an unreadable system table is an error: an
// address that does not parse, a missing key or an unreadable phonebook is skipped.
constexpr uint32_t kTypePpp = 23;
constexpr size_t kPhonebookLimit = 4 * 1024 * 1024;

// The usual text of an address, IPv4-mapped ones as plain IPv4; empty when it does not parse.
std::string plain(std::string_view text) {
  auto ip = net::IpAddress::Parse(text);
  if (!ip) return {};
  return ip->Unmap().ToString();
}

Adapter fromSystem(const adapters::Adapter& a) {
  Adapter out;
  // The IPv4 index is 0 on an adapter without IPv4, so the IPv6 index stands in for it.
  out.Index = a.index != 0 ? a.index : a.ipv6Index;
  out.LUID = a.luid;
  out.GUID = a.guid;
  out.Name = a.name;
  out.Description = a.description;
  out.IfType = a.type;
  out.Up = a.operStatus == adapters::kStatusUp;
  out.Hardware = a.hardware;
  out.MediaConnected = a.mediaConnected;
  out.DHCP = a.dhcp;
  for (const adapters::Address& u : a.unicast) {
    auto ip = net::IpAddress::Parse(u.ip);
    if (!ip) continue;
    net::IpAddress bare = ip->Unmap();
    std::string prefix = bare.ToString() + "/" + std::to_string(u.prefix);
    if (bare.IsV4()) {
      out.IPv4.push_back(prefix);
    } else if (!bare.IsLinkLocal()) {
      out.IPv6.push_back(prefix);
    }
  }
  for (const std::string& g : a.gateways) {
    auto ip = net::IpAddress::Parse(g);
    if (ip && !ip->Unmap().IsUnspecified()) out.Gateways.push_back(ip->Unmap().ToString());
  }
  for (const std::string& d : a.dns)
    if (std::string p = plain(d); !p.empty()) out.DNS.push_back(p);
  out.Metric4 = a.ipv4Metric;
  out.Metric6 = a.ipv6Metric;
  out.MTU = a.mtu;
  // Whole megabits, rounded down: 866700000 bit/s gives 866, and anything under 1 Mbit/s gives 0.
  out.SpeedMbps = a.transmitSpeed / 1000000;
  return out;
}

std::string lowerText(std::string_view s) { return text::ToLower(s); }

}  // namespace

base::Status collectAdapters(Snapshot& s) {
  auto list = adapters::List();
  if (!list) return base::Wrap("список адаптеров", list.error());
  bool anyPpp = false;
  for (const adapters::Adapter& a : *list) {
    Adapter ad = fromSystem(a);
    ad.DNSManual = manualDNS(ad.GUID);
    anyPpp = anyPpp || ad.IfType == kTypePpp;
    s.Adapters.push_back(std::move(ad));
  }
  // Reading the phonebooks costs registry and disk access, so it waits until a PPP adapter is
  // seen. Keys are lower-case, hence the lowered adapter name; without a match RAS and RASLine
  // stay as they were.
  if (anyPpp) {
    Phonebook book = rasPhonebook();
    for (Adapter& ad : s.Adapters) {
      if (ad.IfType != kTypePpp) continue;
      if (auto it = book.find(lowerText(ad.Name)); it != book.end()) {
        ad.RAS = it->second.kind;
        ad.RASLine = it->second.line;
      }
    }
  }
  // Comes last, when the list is complete and the phonebook matches are filled in; it also runs
  // when there is no PPP adapter.
  resolvePPP(s);
  return base::Ok();
}

bool isDefaultish(std::string_view dest) {
  static const std::string_view kDefaultish[] = {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "::/0", "::/1", "8000::/1"};
  for (std::string_view d : kDefaultish)
    if (dest == d) return true;
  return false;
}

base::Status collectRoutes(Snapshot& s) {
  auto table = adapters::Routes();
  if (!table) return base::Wrap("таблица маршрутов", table.error());
  for (const adapters::Route& r : *table) {
    auto dest = net::IpAddress::Parse(r.destination);
    if (!dest) continue;
    // Reprinting the parsed address gives the spelling isDefaultish expects: 0:0:0:0:0:0:0:0 with
    // length 0 becomes ::/0.
    std::string prefix = dest->Unmap().ToString() + "/" + std::to_string(r.prefix);
    if (!isDefaultish(prefix)) continue;
    std::string hop = plain(r.nextHop);
    if (hop.empty()) hop = r.nextHop;
    // The scope is added just to IPv6 hops, told by their colon: fe80::1 with scope 12 becomes
    // fe80::1%12.
    if (r.scope != 0 && hop.find(':') != std::string::npos) hop += "%" + std::to_string(r.scope);
    s.Routes.push_back({.Dest = prefix,
                        .NextHop = hop,
                        .IfIndex = r.index,
                        .LUID = r.luid,
                        .Metric = r.metric,
                        .Protocol = r.protocol});
  }
  return base::Ok();
}

std::vector<std::string> manualDNS(const std::string& guid) {
  std::vector<std::string> out;
  for (std::string_view base : {"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\",
                                "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\"}) {
    auto key = registry::Key::Open(registry::Root::kLocalMachine, std::string(base) + guid);
    if (!key) continue;
    // NameServer holds the hand-set servers; those from DHCP are kept under another value. A
    // server listed twice is returned twice.
    for (const std::string& piece : splitServers(regString(*key, "NameServer")))
      if (net::IpAddress::Parse(piece)) out.push_back(piece);
  }
  return out;
}

namespace {

struct Section {
  std::string name, type, device, strategy;
  bool deviceSet = false;
};

// The tunnel of a VPN entry: by its device ("WAN Miniport (L2TP)"), else by its strategy (PPTP only or first, L2TP
// only or first, and so on).
std::string vpnLine(const Section& sec) {
  // The device outranks the strategy: "WAN Miniport (IKEv2)" with strategy 1 gives ikev2. A
  // strategy outside 1 to 8, or none, gives an empty line.
  std::string device = lowerText(sec.device);
  for (const char* line : {"pptp", "l2tp", "sstp", "ikev2"})
    if (device.find(line) != std::string::npos) return line;
  if (sec.strategy == "1" || sec.strategy == "2") return "pptp";
  if (sec.strategy == "3" || sec.strategy == "4") return "l2tp";
  if (sec.strategy == "5" || sec.strategy == "6") return "sstp";
  if (sec.strategy == "7" || sec.strategy == "8") return "ikev2";
  return {};
}

void closeSection(const Section& sec, Phonebook& out) {
  if (sec.name.empty()) return;
  std::string device = lowerText(sec.device);
  std::string kind;
  // The order decides mixed entries: type 2 is a VPN whatever its device, and type 1 on a PPPoE
  // device is broadband, not dialup.
  if (sec.type == "2" || device == "vpn") {
    kind = "vpn";
  } else if (sec.type == "5" || device.find("pppoe") != std::string::npos) {
    kind = "broadband";
  } else if (sec.type == "1" || sec.type == "3" || sec.type == "4") {
    kind = "dialup";
  }
  std::string key = lowerText(sec.name);
  if (kind.empty()) {
    out.erase(key);  // a later section of the name replaces the earlier one, even with no kind
  } else {
    out[key] = {.kind = kind, .line = kind == "vpn" ? vpnLine(sec) : std::string()};
  }
}

}  // namespace

Phonebook parseRasPhonebook(std::string_view text) {
  Phonebook out;
  Section sec;
  bool inSection = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // A section is stored when the next header or the end of the text closes it, since its keys
      // may come in any order.
      if (inSection) closeSection(sec, out);
      sec = Section{.name = std::string(line.substr(1, line.size() - 2))};
      inSection = true;
      continue;
    }
    auto eq = line.find('=');
    if (!inSection || eq == std::string_view::npos) continue;
    std::string key = lowerText(text::TrimSpace(line.substr(0, eq)));
    std::string value(text::TrimSpace(line.substr(eq + 1)));
    if (key == "type") sec.type = value;
    if (key == "vpnstrategy") sec.strategy = value;
    // The first Device line wins, even an empty one, which is why a flag is kept; for Type and
    // VpnStrategy the last line wins.
    if (key == "device" && !sec.deviceSet) {
      sec.device = value;
      sec.deviceSet = true;
    }
  }
  if (inSection) closeSection(sec, out);
  return out;
}

std::string decodeANSI(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decodeRegText(bytes);
  // UTF-8 is tried before the ANSI code page because a single-byte code page can accept UTF-8
  // bytes too and would garble them; plain ASCII passes here unchanged.
  if (text::IsValidUtf8(bytes)) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return std::string(bytes);
  }
  return codepageToUTF8(bytes, getACP());
}

Phonebook rasPhonebook() {
  std::vector<std::string> candidates;
  if (auto data = files::ProgramDataDir(); data && !data->empty()) {
    std::string pbk = files::Join(*data, "Microsoft\\Network\\Connections\\Pbk");
    candidates.push_back(files::Join(pbk, "rasphone.pbk"));
    candidates.push_back(files::Join(files::Join(pbk, "_hiddenPbk"), "rasphone.pbk"));
  }
  constexpr std::string_view kProfiles = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  if (auto list = registry::Key::Open(registry::Root::kLocalMachine, kProfiles)) {
    for (const std::string& sid : list->SubkeyNames().value_or(std::vector<std::string>{})) {
      // Accounts of a computer or domain have this prefix; built-in ones such as S-1-5-18 are
      // passed over.
      if (sid.rfind("S-1-5-21-", 0) != 0) continue;
      auto profile = registry::Key::Open(registry::Root::kLocalMachine, std::string(kProfiles) + "\\" + sid);
      if (!profile) continue;
      std::string folder = regString(*profile, "ProfileImagePath");
      if (folder.empty()) continue;
      candidates.push_back(
          files::Join(expandEnv(folder), "AppData\\Roaming\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk"));
    }
  }
  Phonebook merged;
  for (const std::string& path : candidates) {
    auto data = files::ReadFile(path, kPhonebookLimit);
    if (!data) continue;
    // try_emplace keeps the entry already there, so the shared phonebooks beat a user's, unlike
    // within one file, where a later section replaces an earlier one.
    for (auto& [name, entry] : parseRasPhonebook(decodeANSI(*data))) merged.try_emplace(name, entry);
  }
  return merged;
}

}  // namespace doctor::collect
