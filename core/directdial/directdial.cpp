// Only the failures that lie on this computer (no usable adapter, a binding the system refused) are local faults;
// every other failure keeps its own kind, for the reasons users see.
#include "core/directdial/directdial.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/strings.hpp"
#include "core/internal/netx/netx.hpp"
#include "net/dns/client.hpp"

namespace directdial {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultTimeout = 5s;
constexpr base::Duration kCacheFor = 5s;
constexpr auto kQueryTimeout = 1500ms;
constexpr std::string_view kOwnAdapter = "Orvanta VPN";
constexpr std::string_view kVirtualWords[] = {"wintun", "tap-windows", "tap adapter", "wireguard", "openvpn",
                                              "vpn",    "tunnel",      "loopback",    "npcap"};

base::Error localFault(std::string text) { return base::Error(std::move(text), netx::kLocalFault); }
base::Error localFault(const base::Error& cause, std::string prefix) {
  return cause.Wrap(std::move(prefix), netx::kLocalFault);
}

bool usable(const adapters::Adapter& a) {
  using namespace adapters;
  if (a.operStatus != kStatusUp) return false;
  if (a.type != kTypeEthernet && a.type != kTypePpp && a.type != kTypeWifi && a.type != kTypeMobile &&
      a.type != kTypeMobileCdma) {
    return false;
  }
  const std::string description = text::AsciiLower(a.description);
  for (auto w : kVirtualWords) {
    if (description.find(w) != std::string::npos) return false;
  }
  if (text::EqualAsciiFold(a.name, kOwnAdapter)) return false;
  const bool address = std::any_of(a.unicast.begin(), a.unicast.end(), [](const Address& u) {
    auto ip = net::IpAddress::Parse(u.ip);
    return !u.v6 && ip && ip->IsV4() && !ip->IsLinkLocal();
  });
  if (!address) return false;
  const bool gateway = std::any_of(a.gateways.begin(), a.gateways.end(), [](const std::string& g) {
    auto ip = net::IpAddress::Parse(g);
    return ip && ip->IsV4() && !ip->IsUnspecified();
  });
  return gateway || a.type == kTypePpp;
}

Iface ifaceOf(const adapters::Adapter& a) {
  Iface i{.Index = a.index, .Name = a.name};
  for (const auto& d : a.dns) {
    if (auto ip = net::IpAddress::Parse(d); ip && ip->IsV4()) i.DNS.push_back(*ip);
  }
  return i;
}

net::SocketHooks bindTo(uint32_t index) {
  net::SocketHooks hooks;
  if (index == 0) return hooks;
  hooks.setup = [index](net::SocketSetup& socket) -> base::Status {
    if (auto bound = socket.BindToInterface(index); !bound)
      return base::Fail(localFault(bound.error(), "directdial: привязка к адаптеру"));
    return base::Ok();
  };
  return hooks;
}

// The system's configured DNS servers, for the plain resolver.
std::vector<std::string> systemServers() {
  std::vector<std::string> out;
  if (auto all = adapters::List()) {
    for (const auto& a : *all) {
      if (a.operStatus != adapters::kStatusUp) continue;
      for (const auto& d : a.dns) {
        if (auto ip = net::IpAddress::Parse(d); ip && ip->IsV4() && std::find(out.begin(), out.end(), d) == out.end()) {
          out.push_back(d);
        }
      }
    }
  }
  return out;
}

}  // namespace

base::Result<Iface> Choose(const std::vector<adapters::Adapter>& all, const std::vector<adapters::Route>& routes) {
  std::vector<const adapters::Adapter*> candidates;
  for (const auto& a : all) {
    if (usable(a)) candidates.push_back(&a);
  }
  if (candidates.empty()) return base::Fail(localFault("directdial: нет физического адаптера с выходом в сеть"));

  const adapters::Adapter* best = nullptr;
  uint64_t bestSum = 0;
  for (const auto& r : routes) {
    if (r.v6 || r.loopback || r.prefix != 0) continue;
    auto it = std::find_if(candidates.begin(), candidates.end(), [&](auto* a) { return a->index == r.index; });
    if (it == candidates.end()) continue;
    uint64_t sum = uint64_t{r.metric} + (*it)->ipv4Metric;
    if (!best || sum < bestSum || (sum == bestSum && (*it)->index < best->index)) {
      best = *it;
      bestSum = sum;
    }
  }
  if (!best) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](auto* a, auto* b) { return a->ipv4Metric < b->ipv4Metric; });
    best = candidates.front();
  }
  return ifaceOf(*best);
}

base::Result<Iface> Physical() {
  auto all = adapters::List();
  // The list still outgrew the buffer the system asked for after every attempt.
  constexpr uint32_t kBufferOverflow = 111;
  if (!all && all.error().SystemCode() == kBufferOverflow) {
    return base::Fail("directdial: список адаптеров не помещается в буфер");
  }
  if (!all) return base::Wrap("directdial: список адаптеров", all.error());
  auto routes = adapters::Routes();
  return Choose(*all, routes ? *routes : std::vector<adapters::Route>{});
}

base::Result<Iface> Dialer::current() const {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!cached_ || now - chosenAt_ >= kCacheFor) {
    cached_ = options_.Find ? options_.Find() : Physical();
    chosenAt_ = now;
  }
  return *cached_;
}

base::Result<std::vector<net::IpAddress>> Dialer::lookup(const base::Context& ctx, std::string_view host,
                                                         const std::optional<Iface>& iface) const {
  if (auto ip = net::IpAddress::Parse(host)) {
    if (ip->IsV4() || ip->IsV4Mapped()) return std::vector<net::IpAddress>{ip->Unmap()};
    return base::Fail(fmt::format("directdial: {} — не IPv4", host));
  }
  if (!iface) {
    dns::Client client({.servers = systemServers(), .tryTimeout = kQueryTimeout, .attempts = 1});
    auto found = client.LookupIp(ctx, host, true, false);
    if (found || ctx.Ended()) return found;
    return dns::SystemLookup(ctx, host, true, false);
  }
  std::vector<std::string> servers;
  auto add = [&](const net::IpAddress& ip) {
    if (!ip.IsV4() || ip.IsUnspecified()) return;
    std::string text = ip.ToString();
    if (std::find(servers.begin(), servers.end(), text) == servers.end()) servers.push_back(text);
  };
  for (const auto& d : iface->DNS) add(d);
  for (auto r : kPublicResolvers) add(*net::IpAddress::Parse(r));
  if (servers.empty()) return base::Fail(base::Error("нет серверов DNS", dns::kDns));

  const net::Dialer bound({.hooks = bindTo(iface->Index), .attemptTimeout = kQueryTimeout});
  dns::Client client({.servers = servers,
                      .dialUdp = bound.AsDatagramDialFunc(),
                      .dialTcp = bound.AsDialFunc(),
                      .tryTimeout = kQueryTimeout,
                      .attempts = 1});
  auto found = client.LookupIp(ctx, host, true, false);
  if (!found) return base::Fail(found.error());
  std::vector<net::IpAddress> out;
  for (const auto& a : *found) {
    if (a.IsV4() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty())
    return base::Fail(base::Error("нет IPv4-адресов", base::errc::kNotFound).Wrap(std::string(host), dns::kDns));
  return out;
}

base::Result<std::vector<net::IpAddress>> Dialer::LookupIPv4(const base::Context& ctx, std::string_view host) const {
  std::optional<Iface> iface;
  if (options_.Bind) {
    auto chosen = current();
    if (!chosen) return base::Fail(chosen.error());
    iface = *chosen;
  }
  return lookup(ctx, host, iface);
}

base::Result<base::StreamPtr> Dialer::DialContext(const base::Context& ctx, std::string_view,
                                                  std::string_view address) const {
  size_t colon = address.rfind(':');
  std::string_view portText = colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
  uint32_t port = 0;
  bool digits = !portText.empty() && portText.size() <= 5;
  for (char c : portText) digits = digits && c >= '0' && c <= '9', port = port * 10 + static_cast<uint32_t>(c - '0');
  if (!digits || port < 1 || port > 65535) return base::Fail(fmt::format("directdial: неверный порт \"{}\"", portText));
  std::string host(address.substr(0, colon));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);

  std::optional<Iface> iface;
  if (options_.Bind) {
    auto chosen = current();
    if (!chosen) return base::Fail(chosen.error());
    iface = *chosen;
  }
  auto ips = lookup(ctx, host, iface);
  if (!ips) return base::Fail(ips.error());
  const base::Duration limit = options_.Timeout > base::Duration::zero() ? options_.Timeout : kDefaultTimeout;
  const net::SocketHooks hooks = bindTo(iface ? iface->Index : 0);
  std::vector<std::string> failures;
  std::optional<base::Error> last;
  for (const auto& ip : *ips) {
    auto conn = net::ConnectTcp(ctx.WithTimeout(limit), {ip, static_cast<uint16_t>(port)}, hooks);
    if (conn) return base::StreamPtr(std::move(*conn));
    failures.push_back(conn.error().Message());
    // The first failure keeps its kinds and codes, so that the reason shown stays right.
    if (!last) last = conn.error();
    if (ctx.Ended()) break;
  }
  if (failures.size() == 1) return base::Fail(*last);
  // The later failures go in front of the first, which keeps its kinds and codes for the reason shown.
  std::vector<std::string> later(failures.begin() + 1, failures.end());
  return base::Fail(last->Wrap(text::Join(later, "; ")));
}

net::DialFunc Dialer::AsDialFunc() const {
  return [this](const base::Context& ctx, std::string_view network, std::string_view address) {
    return DialContext(ctx, network, address);
  };
}

net::LookupFunc Dialer::AsLookup() const {
  return [this](const base::Context& ctx, std::string_view host) { return LookupIPv4(ctx, host); };
}

base::Result<std::unique_ptr<net::UdpSocket>> ListenUDP4(uint32_t index, uint16_t port) {
  return net::ListenUdp({net::IpAddress::Any(net::Family::kV4), port}, bindTo(index));
}

}  // namespace directdial
