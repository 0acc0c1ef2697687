// The IPv6 probe through the own tunnel.
#include "doctor/probe/ipv6tun.hpp"

#include <chrono>

#include "base/clock.hpp"
#include "base/text/number.hpp"
#include "doctor/collect/tables.hpp"
#include "doctor/collect/vpnsig.hpp"
#include "doctor/probe/plan.hpp"
#include "net/socket.hpp"

namespace doctor::probe {
namespace {

constexpr auto kIPv6Timeout = std::chrono::seconds(3);

bool uniqueLocal(const net::IpAddress& ip) { return ip.IsV6() && (ip.bytes()[0] & 0xFE) == 0xFC; }

}  // namespace

std::optional<std::vector<net::Prefix>> ourTunIPv6(const collect::Snapshot& s) {
  for (const collect::Adapter& a : s.Adapters) {
    if (!a.Up || collect::adapterKind(a) != "ours" || !holdsDefault(s, a)) continue;
    // The adapter's addresses are written with their prefix length ("fd00::2/64"): the networks they lie in.
    std::vector<net::Prefix> out;
    for (const std::string& p : a.IPv6) {
      size_t slash = p.find('/');
      auto ip = net::IpAddress::Parse(std::string_view(p).substr(0, slash));
      if (!ip || !ip->IsV6()) continue;
      int bits = 128;
      if (slash != std::string::npos) {
        auto written = text::ParseInt<int>(std::string_view(p).substr(slash + 1));
        if (!written) continue;  // a length that is no number is no prefix
        bits = *written;
      }
      out.emplace_back(*ip, bits);
    }
    return out;
  }
  return std::nullopt;
}

std::optional<net::IpAddress> localAddr(const base::Stream& conn) {
  net::IpAddress ip;
  if (const auto* tcp = dynamic_cast<const net::TcpStream*>(&conn)) {
    ip = tcp->LocalEndpoint().ip;
  } else if (auto end = net::Endpoint::Parse(conn.LocalName())) {
    ip = end->ip;  // a dial of the caller's that wraps its socket still names its end
  } else {
    return std::nullopt;
  }
  if (ip.IsUnspecified()) return std::nullopt;
  return ip.IsV4Mapped() ? ip.Unmap() : ip;
}

bool inTun(const std::optional<net::IpAddress>& addr, const std::vector<net::Prefix>& prefixes) {
  if (!addr) return false;
  if (prefixes.empty()) return uniqueLocal(*addr) || collect::inRange(*addr, collect::Range::kPrivate);
  for (const net::Prefix& p : prefixes)
    if (p.Contains(*addr)) return true;
  return false;
}

std::string ipv6RefuseLabel(const base::Error& err) {
  if (isAccessDenied(err)) return "закрыто фильтром";
  if (isConnRefused(err)) return "соединение отклонено";
  if (isConnReset(err)) return "соединение сброшено";
  if (isNetUnreachable(err)) return "сеть недоступна";
  return "ошибка соединения";
}

std::optional<collect::IPv6Probe> probeIPv6Tun(const base::Context& ctx, const NetEnv& env,
                                               const std::vector<net::Prefix>& prefixes) {
  if (env.urls.IPv6.empty() || env.denyDest) return std::nullopt;
  net::DialFunc dial = env.dialIPv6;
  // No binding and no name look-up: the target is a literal, and the system's routes are what is being tested.
  net::Dialer plain({.attemptTimeout = kIPv6Timeout});
  if (!dial) dial = plain.AsDialFunc();

  base::Context limited = ctx.WithTimeout(kIPv6Timeout);
  auto start = base::Clock::System().Now();
  auto conn = dial(limited, "tcp6", env.urls.IPv6);
  collect::IPv6Probe p;
  p.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::System().Now() - start).count();
  if (!conn) {
    if (ctx.Ended()) return std::nullopt;
    if (isTimeout(conn.error()) || limited.Ended()) {
      p.Result = "timeout";
    } else {
      p.Result = "refused";
      p.Err = ipv6RefuseLabel(conn.error());
    }
    return p;
  }
  std::optional<net::IpAddress> local = localAddr(**conn);
  (*conn)->Close();
  p.Result = inTun(local, prefixes) ? "accepted" : "direct";
  return p;
}

}  // namespace doctor::probe
