// Normalisation of the build options: defaults, ranges, accounts, program lists and server hosts.
#include "core/xcfg/normalize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/text/quote.hpp"
#include "base/text/unicode.hpp"
#include "core/xcfg/read.hpp"

namespace xcfg {
namespace {

// Marks each failure as kInvalid. It returns a Status, so the functions here that return a Result
// call base::Fail themselves.
base::Status fail(std::string text) { return base::Fail(std::move(text), base::errc::kInvalid); }

uint32_t toU32(const net::IpAddress& a) {
  auto b = a.bytes();
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

net::IpAddress fromU32(uint32_t v) { return net::IpAddress::V4(v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff); }

// Takes 0 to 32 bits. A /0 is handled apart because shifting a 32-bit value by 32 is undefined in
// C++. For /30 the shift is 2, giving 0xFFFFFFFC.
uint32_t maskOf(int bits) { return bits == 0 ? 0 : ~uint32_t(0) << (32 - bits); }

// The limit is in bytes, not characters: SOCKS5 password authentication sends each length in a
// single byte.
bool validAccountPart(std::string_view s) {
  return !s.empty() && s.size() <= 255 && text::IsValidUtf8(s) && !hasControl(s);
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The ports in the order they are checked, each under its display name.
struct PortEntry {
  std::string_view name;
  int port;
};

// The socks and http ports count only in proxy mode, so in TUN mode their values can't clash with
// others. For the health, statistics and probe ports 0 means off, but a bridge that is present is
// always listed, so port 0 there fails the range check.
base::Status checkPorts(const Options& o) {
  std::vector<PortEntry> ports;
  bool proxy = o.Mode == kModeProxy;
  if (proxy) ports.push_back({"socks", o.SocksPort});
  if (proxy) ports.push_back({"http", o.HTTPPort});
  if (o.HealthSocksPort != 0) ports.push_back({"сторожа", o.HealthSocksPort});
  if (o.StatsAPIPort != 0) ports.push_back({"статистики", o.StatsAPIPort});
  if (o.ProbeSocksPort != 0) ports.push_back({"проверки", o.ProbeSocksPort});
  if (o.GameBridge) ports.push_back({"моста AmneziaWG", o.GameBridge->Port});
  if (o.GameFallback) ports.push_back({"запасного пути моста", o.GameFallback->Port});
  for (size_t i = 0; i < ports.size(); ++i) {
    const PortEntry& p = ports[i];
    if (p.port < 1 || p.port > 65535) return fail(fmt::format("xcfg: порт {} {} вне 1–65535", p.name, p.port));
    // Looks only at earlier entries, so each pair is compared once and the message names them in
    // list order. If socks and http are both 10808, it reports port 10808 with socks first.
    for (size_t j = 0; j < i; ++j) {
      if (ports[j].port == p.port) {
        return fail(fmt::format("xcfg: порт {} занят дважды ({} и {})", p.port, ports[j].name, p.name));
      }
    }
  }
  return base::Ok();
}

base::Status normalizeTunDNS(Options& o, const AddrPrefix& gateway) {
  std::vector<std::string> dns;
  for (const std::string& entry : o.TunDNS) {
    auto ip = net::IpAddress::Parse(text::TrimSpace(entry));
    if (!ip || !ip->IsV4()) return fail(fmt::format("xcfg: DNS адаптера {} — нужен IPv4-адрес", text::Quote(entry)));
    dns.push_back(ip->ToString());
  }
  if (dns.empty() && !o.GamesOnly) {
    if (o.DNSHijack) {
      auto peer = peerAddr(gateway);
      if (!peer) return fail(fmt::format("xcfg: в подсети {} нет второго адреса для DNS", gateway.String()));
      dns.push_back(peer->ToString());
    } else {
      dns = {"1.1.1.1", "8.8.8.8"};
    }
  }
  o.TunDNS = std::move(dns);
  return base::Ok();
}

base::Status checkGamesOnly(Options& o, bool routeWasVpn) {
  if (!o.GamesOnly) return base::Ok();
  if (o.Mode != kModeTun) return fail("xcfg: «только игры» — только TUN, не Android");
  if (!o.GameBridge || !o.GameFallback || !routeWasVpn || o.DNSHijack) {
    return fail("xcfg: «только игры» — нужны мост AmneziaWG, запасной путь и «Игры через VPN», без перехвата DNS");
  }
  // The list is cleared before normalizeFor cleans it, so in this mode a bad program name in it
  // causes no error.
  o.BypassProcesses.clear();
  return base::Ok();
}

base::Status checkAccounts(const Options& o) {
  if (auto s = checkSocksAccount(o.HealthSocksUser, o.HealthSocksPass); !s) return s;
  if (o.ProbeSocksPort != 0) {
    // checkSocksAccount accepts an account with both parts empty. Requiring the password first
    // rules that out, and the call below then also requires a user name.
    if (o.ProbeSocksPass.empty()) return fail("xcfg: socks проверки — только с логином и паролем");
    if (auto s = checkSocksAccount(o.ProbeSocksUser, o.ProbeSocksPass); !s) return s;
  }
  for (const auto* bridge : {&o.GameBridge, &o.GameFallback}) {
    if (!*bridge) continue;
    // The separate test of User is needed because two empty parts would pass checkSocksAccount,
    // and a bridge must have an account.
    if ((*bridge)->User.empty() || !checkSocksAccount((*bridge)->User, (*bridge)->Pass)) {
      return fail("xcfg: логин и пароль моста AmneziaWG — оба по 1–255 байт, без управляющих символов");
    }
  }
  return base::Ok();
}

}  // namespace

bool hasControl(std::string_view s) {
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    // An invalid byte decodes as one replacement character, which is no control.
    if (text::IsControl(r.code)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

std::string AddrPrefix::String() const { return fmt::format("{}/{}", addr.ToString(), bits); }

std::optional<AddrPrefix> parseAddrPrefix(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = net::IpAddress::Parse(s.substr(0, slash));
  std::string_view digits = s.substr(slash + 1);
  // Leading zeros are refused, so "/024" fails while "/0" passes.
  if (!addr || digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int bits = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (bits < 0 || bits > (addr->IsV4() ? 32 : 128)) return std::nullopt;
  return AddrPrefix{*addr, bits};
}

net::IpAddress lastAddr(const AddrPrefix& p) {
  uint32_t mask = maskOf(p.bits);
  return fromU32((toU32(p.addr) & mask) | ~mask);
}

std::optional<net::IpAddress> peerAddr(const AddrPrefix& gateway) {
  uint32_t gw = toU32(gateway.addr);
  uint32_t mask = maskOf(gateway.bits);
  uint32_t network = gw & mask;
  uint32_t broadcast = toU32(lastAddr(gateway));
  // Wrapping past 0 or 255.255.255.255 leaves the subnet unless it is /0, where those are its ends anyway.
  for (uint32_t candidate : {gw + 1, gw - 1}) {
    if ((candidate & mask) == network && candidate != network && candidate != broadcast) return fromU32(candidate);
  }
  return std::nullopt;
}

base::Status checkSocksAccount(std::string_view user, std::string_view pass) {
  if (user.empty() && pass.empty()) return base::Ok();
  if (!validAccountPart(user) || !validAccountPart(pass)) {
    return fail("xcfg: логин и пароль socks сторожа — оба по 1–255 байт, без управляющих символов");
  }
  return base::Ok();
}

// Keeps the first of equal names and their order. The comparison is case-sensitive, and blank
// entries are dropped silently.
base::Result<std::vector<std::string>> cleanProcs(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& raw : names) {
    std::string name = trimmed(raw);
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    if (hasControl(name)) return base::Fail("xcfg: в имени программы управляющие символы", base::errc::kInvalid);
    out.push_back(std::move(name));
  }
  return out;
}

base::Result<HostMap> normalizeHosts(const HostMap& hosts) {
  HostMap out;
  for (const auto& [rawName, addrs] : hosts) {
    std::string name = text::ToLower(text::TrimSpace(rawName));
    if (name.ends_with('.')) name.pop_back();
    // The trailing dot is already gone, so the longest accepted name has 253 characters.
    if (name.size() >= 254 || !IsHostName(name)) {
      return base::Fail("xcfg: ServerHosts: неверное имя сервера", base::errc::kInvalid);
    }
    // A host name made only of digits and dots can still be an IPv4 literal; such a name needs no lookup.
    if (IsIPLiteral(name)) continue;
    std::vector<std::string> kept;
    for (const std::string& rawAddr : addrs) {
      auto ip = net::IpAddress::Parse(text::TrimSpace(rawAddr), {.allowZone = true});
      if (!ip) return base::Fail(fmt::format("xcfg: ServerHosts: у {} неверный адрес", name), base::errc::kInvalid);
      net::IpAddress v4 = ip->Unmap();
      if (!v4.IsV4()) continue;
      std::string canonical = v4.ToString();
      if (std::find(kept.begin(), kept.end(), canonical) == kept.end()) kept.push_back(std::move(canonical));
    }
    // A name left without an IPv4 address is dropped, so no entry in the result has an empty list.
    if (kept.empty()) continue;
    // Two spellings of one name share one entry.
    auto& merged = out[name];
    for (std::string& a : kept) {
      if (std::find(merged.begin(), merged.end(), a) == merged.end()) merged.push_back(std::move(a));
    }
  }
  return out;
}

// Changes the options in place and stops at the first error, so after a failure some fields are
// already normalised and others are not.
base::Status normalizeFor(Options& o) {
  if (o.Mode.empty()) o.Mode = kModeTun;
  if (o.Mode != kModeTun && o.Mode != kModeProxy) {
    return fail(fmt::format("xcfg: неизвестный режим {}", text::Quote(o.Mode)));
  }

  o.TunName = trimmed(o.TunName);
  if (o.TunName.empty()) o.TunName = "Orvanta VPN";
  if (o.Mode == kModeTun && hasControl(o.TunName)) return fail("xcfg: в имени адаптера управляющие символы");

  if (o.MTU == 0) o.MTU = 1500;
  if (o.MTU < 576 || o.MTU > 9000) return fail(fmt::format("xcfg: MTU {} вне 576–9000", o.MTU));

  if (o.TunGateway.empty()) o.TunGateway = "10.183.236.1/30";
  auto gateway = parseAddrPrefix(o.TunGateway);
  // A mask of at most 30 bits leaves at least two usable addresses, so peerAddr can find a
  // neighbour for the DNS default.
  if (!gateway || !gateway->addr.IsV4() || gateway->bits > 30) {
    return fail(fmt::format("xcfg: TunGateway {} — нужен IPv4 с маской не уже /30", text::Quote(o.TunGateway)));
  }

  if (o.TunGateway6.empty()) o.TunGateway6 = "fd3c:5e9b:41d7::1/126";
  auto gateway6 = parseAddrPrefix(o.TunGateway6);
  if (!gateway6 || !gateway6->addr.IsV6() || gateway6->addr.IsV4Mapped()) {
    return fail(fmt::format("xcfg: TunGateway6 {} — нужен IPv6 с маской", text::Quote(o.TunGateway6)));
  }

  if (auto s = normalizeTunDNS(o, *gateway); !s) return s;
  // The route is compared before its default is filled in below. That default is direct, so an
  // empty route doesn't satisfy games only.
  if (auto s = checkGamesOnly(o, o.GameRoute == kGameRouteVpn); !s) return s;

  // These defaults must come before checkPorts, which would reject a 0 in proxy mode.
  if (o.SocksPort == 0) o.SocksPort = 10808;
  if (o.HTTPPort == 0) o.HTTPPort = 10809;
  if (auto s = checkPorts(o); !s) return s;
  if (auto s = checkAccounts(o); !s) return s;

  o.LogLevel = text::ToLower(text::TrimSpace(o.LogLevel));
  if (o.LogLevel.empty()) o.LogLevel = "warning";
  if (std::find(kLogLevels.begin(), kLogLevels.end(), o.LogLevel) == kLogLevels.end()) {
    return fail(fmt::format("xcfg: уровень журнала {}", text::Quote(o.LogLevel)));
  }

  for (auto* list : {&o.BypassProcesses, &o.GameProcesses}) {
    auto cleaned = cleanProcs(*list);
    if (!cleaned) return base::Fail(cleaned.error());
    *list = std::move(*cleaned);
  }

  if (o.GameRoute.empty()) o.GameRoute = kGameRouteDirect;
  if (o.GameRoute != kGameRouteVpn && o.GameRoute != kGameRouteDirect) {
    return fail(fmt::format("xcfg: неизвестный путь игр {}", text::Quote(o.GameRoute)));
  }

  auto hosts = normalizeHosts(o.ServerHosts);
  if (!hosts) return base::Fail(hosts.error());
  o.ServerHosts = std::move(*hosts);
  return base::Ok();
}

}  // namespace xcfg
