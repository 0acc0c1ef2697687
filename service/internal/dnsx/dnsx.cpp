// The IPv4 resolver and dialer: stub look-ups over IPv4, a second try with IPv6 servers, the system's resolver last.
#include "service/internal/dnsx/dnsx.hpp"

#include <algorithm>
#include <chrono>

#include "base/text/number.hpp"
#include "base/text/quote.hpp"
#include "net/dns/client.hpp"
#include "os/adapters/adapters.hpp"

namespace dnsx {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Fail;
using base::Result;

// The limit is inclusive: a caller with exactly 2 s left gets the short exchanges.
constexpr auto kShortDeadline = 2s;      // a caller with this little time left gets the short exchanges
constexpr auto kShortExchange = 1500ms;  // each message to or from a DNS server then
constexpr auto kDefaultDial = 10s;
constexpr auto kKeepAlive = 30s;

// The server as an IPv4 endpoint; IPv6 servers are refused with the mark of the second try.
Result<net::Endpoint> ipv4Server(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto ip = net::IpAddress::Parse(hp->host);
  if (!ip || !ip->Unmap().IsV4()) return Fail(std::string(kIPv6Skipped));
  return net::Endpoint{ip->Unmap(), hp->port};
}

// A UDP exchange with a DNS server, each send and receive held to the short limit.
class ShortDatagram final : public net::Datagram {
 public:
  explicit ShortDatagram(net::DatagramPtr inner) : inner_(std::move(inner)) {}
  base::Status Send(const base::Context& ctx, std::string_view message) override {
    // The 1.5 s start anew with each call, so a send and the receive after it don't share one
    // allowance.
    return inner_->Send(ctx.WithTimeout(kShortExchange), message);
  }
  Result<size_t> Receive(const base::Context& ctx, std::span<char> buffer) override {
    return inner_->Receive(ctx.WithTimeout(kShortExchange), buffer);
  }
  void Close() override { inner_->Close(); }
  std::string RemoteName() const override { return inner_->RemoteName(); }

 private:
  net::DatagramPtr inner_;
};

Result<net::DatagramPtr> dialDnsUdp(std::string_view address, bool short_exchanges) {
  auto server = ipv4Server(address);
  if (!server) return Fail(server.error());
  auto udp = net::ConnectUdp(*server);
  if (!udp) return Fail(udp.error());
  net::DatagramPtr conn = std::move(*udp);
  // The wrapper takes ownership of the connection and is itself a Datagram, so the DNS client sees
  // no difference. TCP exchanges get no such wrapper.
  if (short_exchanges) conn = std::make_unique<ShortDatagram>(std::move(conn));
  return conn;
}

Result<base::StreamPtr> dialDnsTcp(const base::Context& ctx, std::string_view address) {
  auto server = ipv4Server(address);
  if (!server) return Fail(server.error());
  auto tcp = net::ConnectTcp(ctx, *server);
  if (!tcp) return Fail(tcp.error());
  return base::StreamPtr(std::move(*tcp));
}

// kNormal and kShort reach servers through the dial functions above, which refuse IPv6 ones, and
// kShort also limits each UDP message. kPlain leaves dialling to the DNS client, so IPv6 servers
// are asked as well.
enum class Stub { kNormal, kShort, kPlain };

// A stub resolver over the given servers, as a Lookuper. The DNS client lives inside the function.
Lookuper stub(std::vector<std::string> servers, Stub kind) {
  dns::ClientOptions o{.servers = std::move(servers)};
  if (kind != Stub::kPlain) {
    bool short_exchanges = kind == Stub::kShort;
    // The flag is captured by value because the function is kept in the client's options and runs
    // after this scope has ended.
    o.dialUdp = [short_exchanges](const base::Context&, std::string_view, std::string_view address) {
      return dialDnsUdp(address, short_exchanges);
    };
    o.dialTcp = [](const base::Context& ctx, std::string_view, std::string_view address) {
      return dialDnsTcp(ctx, address);
    };
  }
  // Shared ownership is needed because a Lookuper is a std::function, which must be copyable. Its
  // copies use the one client, which lives as long as the last of them.
  auto client = std::make_shared<dns::Client>(std::move(o));
  return [client](const base::Context& ctx, std::string_view host) { return client->LookupIp(ctx, host, true, false); };
}

Result<std::vector<net::IpAddress>> systemLookup(const base::Context& ctx, std::string_view host) {
  return dns::SystemLookup(ctx, host, true, false);
}

// The resolver's IPv4 answers, unmapped, in order, each once; none at all is a not-found error.
Result<std::vector<net::IpAddress>> lookup4(const base::Context& ctx, const Lookuper& resolver, std::string_view host) {
  auto answer = resolver(ctx, host);
  if (!answer) return Fail(answer.error());
  std::vector<net::IpAddress> out;
  for (const auto& ip : *answer) {
    auto v4 = ip.Unmap();
    if (v4.IsV4() && std::find(out.begin(), out.end(), v4) == out.end()) out.push_back(v4);
  }
  // Treating an empty result as a failure sends LookupIPv4 on to its next resolver, and it
  // guarantees that a successful look-up holds at least one address, which DialContext relies on.
  if (out.empty()) return Fail(Error("lookup " + std::string(host) + ": нет IPv4-адресов", base::errc::kNotFound));
  return out;
}

// The search looks for a part of the message, not the whole, since the DNS client may put its own
// words around the failure of a dial.
bool mentions(const Error& e, std::string_view text) { return e.Message().find(text) != std::string::npos; }

// Both failures in one, the earlier first; the kind of either stays matchable through the later one.
Error joined(const Error& first, const Error& second) {
  // Kinds are compared by address, as each is a single object. The later error's kind is used
  // unless it is kOther: a not-found followed by a kOther failure stays not-found.
  const auto& kind = &second.Kind() == &base::errc::kOther ? first.Kind() : second.Kind();
  return Error(first.Message() + "\n" + second.Message(), kind);
}

}  // namespace

// Without configured servers the adapters are read on each call, so a change of network takes
// effect at the next look-up. If the adapters can't be listed, the result is an empty list, not an
// error.
std::vector<std::string> Resolver::servers() const {
  if (!options_.servers.empty()) return options_.servers;
  std::vector<std::string> out;
  auto list = adapters::List();
  if (!list) return out;
  for (const auto& a : *list) {
    if (a.operStatus != adapters::kStatusUp || a.type == adapters::kTypeLoopback) continue;
    for (const auto& s : a.dns) {
      // Adapters often share a server, so each is kept once, in the order of the adapters.
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

Lookuper Resolver::primary(const base::Context& ctx) const {
  if (options_.primary) return options_.primary;
  auto left = ctx.Remaining();
  // A context without a deadline has no remaining time to compare and gets the normal stub.
  return stub(servers(), left && *left <= kShortDeadline ? Stub::kShort : Stub::kNormal);
}

Result<std::vector<net::IpAddress>> Resolver::LookupIPv4(const base::Context& ctx, std::string_view host) const {
  // Literals are answered before any resolver is chosen, so they cost no DNS traffic. A mapped
  // literal is returned in its plain IPv4 form.
  if (auto literal = net::IpAddress::Parse(host)) {
    if (!literal->Unmap().IsV4()) return Fail("dnsx: " + std::string(host) + " — не IPv4", base::errc::kInvalid);
    return std::vector<net::IpAddress>{literal->Unmap()};
  }
  auto found = lookup4(ctx, primary(ctx), host);
  // The second try is made only for the skipped-server mark. Another failure, such as a name that
  // doesn't exist, goes straight to the fallback.
  if (!found && !ctx.Ended() && mentions(found.error(), kIPv6Skipped)) {
    found = lookup4(ctx, stub(servers(), Stub::kPlain), host);
  }
  // Once the caller's context has ended, the fallback is not started and the failure found so far
  // is returned.
  if (found || ctx.Ended()) return found;
  auto last = lookup4(ctx, options_.fallback ? options_.fallback : Lookuper(systemLookup), host);
  if (last) return last;
  return Fail(joined(found.error(), last.error()));
}

Result<base::StreamPtr> Resolver::DialContext(const base::Context& ctx, std::string_view,
                                              std::string_view address) const {
  // The last colon separates the port, because an IPv6 literal has colons of its own: "[::1]:80"
  // splits into "[::1]" and 80, and the brackets are removed below.
  auto colon = address.rfind(':');
  auto port = colon == std::string_view::npos ? Result<uint32_t>(Fail("нет порта"))
                                              : text::ParseUint<uint32_t>(address.substr(colon + 1));
  // Parsing into 32 bits lets 65536 reach this range check, and it makes the later cast to 16 bits
  // lossless. Refusing here also keeps a malformed address from causing a look-up.
  if (!port || *port < 1 || *port > 65535) return Fail("dnsx: неверный порт в " + text::Quote(address));
  auto host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto ips = LookupIPv4(ctx, host);
  if (!ips) return Fail(ips.error());
  // The limit applies to each address separately: with two silent hosts and the default, dialling
  // may take about 20 s unless the caller's context ends sooner.
  auto attempt = options_.dialTimeout > base::Duration::zero() ? options_.dialTimeout : base::Duration(kDefaultDial);
  net::SocketHooks hooks{.setup = [](net::SocketSetup& s) { return s.SetKeepAlive(kKeepAlive); }};
  std::optional<Error> last;
  for (const auto& ip : *ips) {
    auto conn = net::ConnectTcp(ctx.WithTimeout(attempt), {ip, static_cast<uint16_t>(*port)}, hooks);
    if (conn) return base::StreamPtr(std::move(*conn));
    last = conn.error();
    // After the caller's deadline or cancellation, further addresses would only fail the same way.
    if (ctx.Ended()) break;
  }
  // The error is set by now: the look-up gave at least one address, and each failed attempt stored
  // its own. The caller sees that of the last address tried.
  return Fail(*last);
}

net::DialFunc Resolver::AsDialFunc() const {
  // The function holds a bare pointer to this resolver, so moving or destroying the resolver while
  // the function is in use leaves it dangling.
  return [this](const base::Context& ctx, std::string_view network, std::string_view address) {
    return DialContext(ctx, network, address);
  };
}

net::LookupFunc Resolver::AsLookup() const {
  return [this](const base::Context& ctx, std::string_view host) { return LookupIPv4(ctx, host); };
}

}  // namespace dnsx
