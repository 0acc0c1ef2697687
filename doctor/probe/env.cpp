// The probe environment: its defaults, its binding to an adapter, and the words and guards every probe shares.
#include "doctor/probe/env.hpp"

#include <algorithm>

#include "base/syserr.hpp"
#include "base/text/strings.hpp"
#include "core/directdial/directdial.hpp"
#include "core/internal/netx/netx.hpp"
#include "doctor/collect/sys.hpp"
#include "doctor/collect/tables.hpp"
#include "doctor/probe/icmp.hpp"
#include "net/dns/client.hpp"

namespace doctor::probe {
namespace {

namespace win = base::win;

// Builds the environment that probes work in and puts their errors into short words. newNetEnv
// gives the defaults; platformNet then adds ping and, for a given adapter, replaces the dialer
// with one bound to its interface that resolves names through BoundResolver over the same
// interface. ProbeDialer is a plain set of values from which makeDialer builds a network dialer at
// each call. Dial functions and HTTP clients hold a copy of it, so platformNet has to run before
// they are made.
constexpr auto kBoundExchange = std::chrono::seconds(2);
constexpr size_t kErrCut = 120;  // bytes, cut at a whole character

bool usableOwnServer(std::string_view text) {
  auto ip = net::IpAddress::Parse(text);
  return ip && ip->IsV4() && !ip->IsLoopback() && !ip->IsUnspecified() &&
         !collect::inRange(*ip, collect::Range::kFakeIP);
}

// Keeps the first place of a repeated value, so the lists stay in order of preference.
void addOnce(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

const ProbeURLs& defaultURLs() {
  // Built once on the first call and never destroyed, so the reference stays valid for the whole
  // run, even during exit. newNetEnv copies it, which lets a caller change its own URLs.
  static const ProbeURLs* urls = new ProbeURLs{
      .Internet = {"1.1.1.1:443", "8.8.8.8:443", "77.88.8.8:53"},
      .HTTP = "https://ya.ru/",
      .Captive = "http://www.msftconnecttest.com/connecttest.txt",
      .CaptiveBody = "Microsoft Connect Test",
      .Clock = {"https://www.cloudflare.com/cdn-cgi/trace", "https://ya.ru/", "https://www.gstatic.com/generate_204",
                "http://www.msftconnecttest.com/connecttest.txt"},
      .DoH = {"https://1.1.1.1/dns-query?name=%s&type=A", "https://8.8.8.8/resolve?name=%s&type=A"},
      .ControlDomain = "ya.ru",
      .NeutralSNI = "www.microsoft.com",
      .Freeze = "https://speed.cloudflare.com/__down?bytes=262144",
      .CanaryRU = {"https://ya.ru/", "https://www.gosuslugi.ru/", "https://vk.com/"},
      .CanaryForeign = {"https://www.gstatic.com/generate_204", "https://www.cloudflare.com/cdn-cgi/trace",
                        "https://www.wikipedia.org/"},
      .DeepProbe = "",
      .DeepSites = {},
      .LightSites = {"https://www.cloudflare.com/cdn-cgi/trace"},
      .IPv6 = "[2606:4700:4700::1111]:443",
  };
  return *urls;
}

BoundResolver::BoundResolver(net::DialFunc tcp, net::DatagramDialFunc udp, const std::vector<std::string>& adapterDNS,
                             const std::vector<std::string>& fallbacks, int port)
    : tcp_(std::move(tcp)), udp_(std::move(udp)), port_(port) {
  // Own servers are stored in the parser's text form, and route later compares by text. They come
  // before the fallbacks in servers_, so they are also the first to be chosen as substitutes.
  for (const std::string& s : adapterDNS) {
    if (usableOwnServer(s)) addOnce(own_, net::IpAddress::Parse(s)->ToString());
  }
  servers_ = own_;
  for (const std::string& s : fallbacks) addOnce(servers_, s);
}

// Maps a server the system would ask to one the bound adapter may ask. An own server stays as it
// is; any other gets a substitute from servers_ in rotation, and keeps it on later calls. With
// servers_ holding A, B and C, the first three foreign servers get A, B and C, and the fourth gets
// A again.
base::Result<std::string> BoundResolver::route(std::string_view server) {
  if (std::find(own_.begin(), own_.end(), server) != own_.end()) return std::string(server);
  // Must come before the modulo below, which would otherwise divide by zero.
  if (servers_.empty()) return base::Fail(std::string(kNoBoundDNS), dns::kDns);
  // The search and the insertion share one lock, so two look-ups that meet the same new server at
  // once cannot give it two substitutes. own_ and servers_ are not changed after construction and
  // are read without it.
  std::lock_guard lock(mu_);
  for (const auto& [seen, to] : substitutes_) {
    if (seen == server) return to;
  }
  std::string to = servers_[substitutes_.size() % servers_.size()];
  substitutes_.emplace_back(server, to);
  return to;
}

base::Result<std::vector<net::IpAddress>> BoundResolver::lookup(const base::Context& ctx, std::string_view host,
                                                                const std::vector<std::string>& systemServers) {
  // An address in text form needs no query and is returned even when there are no servers.
  if (auto ip = net::IpAddress::Parse(host)) return std::vector<net::IpAddress>{*ip};
  std::vector<std::string> asked;
  for (const std::string& system : systemServers.empty() ? servers_ : systemServers) {
    auto to = route(system);
    if (!to) return base::Fail(to.error());
    // Duplicates are removed after routing, since different system servers can lead to one target:
    // with own server A, a foreign X routed to A and A itself are asked once.
    addOnce(asked, net::JoinHostPort(*to, static_cast<uint16_t>(port_)));
  }
  // Reached when both systemServers and servers_ are empty: the loop did not run, so route had no
  // chance to report it.
  if (asked.empty()) return base::Fail(std::string(kNoBoundDNS), dns::kDns);
  // Queries go out through the two dial functions given at construction, which is what keeps them
  // on the bound adapter. Each server gets one try of at most two seconds.
  dns::Client client({.servers = asked,
                      .dialUdp = udp_,
                      .dialTcp = tcp_,
                      .tryTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kBoundExchange),
                      .attempts = 1});
  return client.LookupIp(ctx, host, true, false);
}

namespace {

// Turns the dialer's values into socket hooks and a look-up. The hooks capture copies, not d, so
// they stay valid after the ProbeDialer is gone.
net::Dialer makeDialer(const ProbeDialer& d) {
  net::SocketHooks hooks;
  if (d.bindIndex != 0) {
    hooks.setup = [index = d.bindIndex](net::SocketSetup& socket) { return socket.BindToInterface(index); };
  }
  if (d.deny) {
    // The rule sees the remote IP and port, not the host name, so a name that resolves to a denied
    // address is stopped as well. The kDenied code is what shortErr recognises.
    hooks.veto = [deny = d.deny](const net::Endpoint& remote) -> base::Status {
      if (deny(remote.ip.ToString(), remote.port)) return base::Fail(std::string(kDestDenied), kDenied);
      return base::Ok();
    };
  }
  net::LookupFunc lookup =
      d.resolve ? net::LookupFunc(d.resolve) : net::LookupFunc([](const base::Context& ctx, std::string_view host) {
        return dns::SystemLookup(ctx, host);
      });
  return net::Dialer({.lookup = std::move(lookup), .hooks = std::move(hooks), .attemptTimeout = d.timeout});
}

}  // namespace

// ctx is shortened by the dialer's timeout, so a probe cannot spend longer on the dial, look-up
// included, even when its own limit is larger.
base::Result<base::StreamPtr> ProbeDialer::dial(const base::Context& ctx, std::string_view network,
                                                std::string_view address) const {
  auto conn = makeDialer(*this).DialTcp(ctx.WithTimeout(timeout), network, address);
  if (!conn) return base::Fail(conn.error());
  return base::StreamPtr(std::move(*conn));
}

base::Result<std::unique_ptr<net::TcpStream>> ProbeDialer::dialTcp(const base::Context& ctx,
                                                                   std::string_view address) const {
  return makeDialer(*this).DialTcp(ctx.WithTimeout(timeout), "tcp", address);
}

// Unlike the TCP dials, this adds no deadline to ctx; the caller has to bring one, as queryDNS
// does.
base::Result<std::unique_ptr<net::UdpSocket>> ProbeDialer::dialUdp(const base::Context& ctx,
                                                                   std::string_view address) const {
  return makeDialer(*this).DialUdp(ctx, "udp", address);
}

net::DialFunc ProbeDialer::asDialFunc() const {
  // Captures the whole dialer by value, so the function may outlive it, and a later change to its
  // binding or rules has no effect on the function.
  return [self = *this](const base::Context& ctx, std::string_view network, std::string_view address) {
    return self.dial(ctx, network, address);
  };
}

http::Client NetEnv::httpClient(const tls::ClientConfig& tls, std::chrono::milliseconds timeout) const {
  http::ClientOptions o;
  o.dial = dialer.asDialFunc();
  o.tls = tls;
  o.protocol = http::Protocol::kHttp1;
  o.gzip = false;
  o.limits.connect = std::chrono::duration_cast<std::chrono::milliseconds>(dialer.timeout);
  // A shorter deadline in the request's context still wins: doh gives 5 s, so this limit is not
  // reached there.
  o.limits.tls = std::chrono::seconds(6);
  o.limits.headers = timeout;
  o.limits.total = timeout;
  o.limits.maxHeaderBytes = 64 * 1024;
  return http::Client(std::move(o));
}

// Leaves ping and the binding to platformNet. The health checks are stored as functions, so a
// caller can replace each one on its own.
NetEnv newNetEnv(net::LookupFunc lookup) {
  NetEnv env;
  env.urls = defaultURLs();
  env.lookup = std::move(lookup);
  env.endpoint = [](const base::Context& ctx, std::string_view host, int port, std::string_view sni, bool speaksTLS) {
    return health::Endpoint(ctx, host, port, sni, speaksTLS);
  };
  env.viaSocks = [](const base::Context& ctx, std::string_view socks, const health::Tests& tests) {
    return health::ViaSocks(ctx, socks, tests);
  };
  env.freeze = [](const base::Context& ctx, std::string_view socks, std::string_view url) {
    return health::Freeze16K(ctx, socks, url);
  };
  env.now = [] { return std::chrono::system_clock::now(); };
  return env;
}

namespace {

// The first IPv4 address of the adapter that is not link-local.
std::optional<net::IpAddress> sourceOf(const collect::Adapter& a) {
  for (const std::string& cidr : a.IPv4) {
    auto ip = net::IpAddress::Parse(std::string_view(cidr).substr(0, cidr.find('/')));
    if (ip && ip->IsV4() && !ip->IsLinkLocal()) return *ip;
  }
  return std::nullopt;
}

void installPing(NetEnv& env, const std::optional<net::IpAddress>& source) {
  // A ping that is already set stays. After a second platformNet call the dialer is therefore new,
  // but the ping keeps its first source address.
  if (env.ping) return;
  env.ping = [source](const base::Context& ctx, std::string_view target, int count, int size, bool df,
                      std::chrono::milliseconds timeout) {
    return icmpPing(ctx, source, target, count, size, df, timeout);
  };
}

}  // namespace

// Without an adapter it installs just a ping with no fixed source and leaves the dialer as it was.
// With one, the needed values are copied out, so neither the snapshot nor the adapter has to
// outlive the call.
void platformNet(const collect::Snapshot& s, NetEnv& env, const collect::Adapter* adapter) {
  if (adapter == nullptr) {
    installPing(env, std::nullopt);
    return;
  }
  installPing(env, sourceOf(*adapter));
  // The servers the system would ask: every up adapter's, in adapter order. A bound look-up routes each of them
  // to the bound adapter's own servers or to the fallbacks.
  std::vector<std::string> system;
  for (const collect::Adapter& a : s.Adapters) {
    if (!a.Up) continue;
    for (const std::string& d : a.DNS) {
      if (net::IpAddress::Parse(d)) addOnce(system, d);
    }
  }
  // Starts from the current dialer, so its timeout and deny rule also apply to the resolver's own
  // traffic.
  ProbeDialer bare = env.dialer;
  bare.bindIndex = adapter->Index;
  // The resolver dials its servers through bare. If bare resolved names through that resolver, a
  // look-up could call itself without end.
  bare.resolve = nullptr;
  auto resolver = std::make_shared<BoundResolver>(
      bare.asDialFunc(),
      [bare](const base::Context& ctx, std::string_view, std::string_view address) -> base::Result<net::DatagramPtr> {
        auto sock = bare.dialUdp(ctx, address);
        if (!sock) return base::Fail(sock.error());
        return net::DatagramPtr(std::move(*sock));
      },
      adapter->DNS, std::vector<std::string>{std::string(kRussianResolver), std::string(kGlobalResolver)}, 53);
  ProbeDialer bound = bare;
  bound.resolve = [resolver, system](const base::Context& ctx, std::string_view host) {
    return resolver->lookup(ctx, host, system);
  };
  // Only env.dialer is replaced. env.local keeps its own settings, and queryDNS uses it for
  // loopback servers.
  env.dialer = bound;
  env.resolver = resolver;
  env.bound = true;
}

std::string shortErr(const base::Status& st) { return st ? std::string() : shortErr(st.error()); }

// The first match wins, so the order of the checks matters: a denied destination and a timeout are
// named before any text is searched, and a message with both "reset" and "eof" is reported as a
// reset.
std::string shortErr(const base::Error& err) {
  if (err.Is(kDenied)) return std::string(kDestDenied);
  if (isTimeout(err)) return "нет ответа";
  // The kind or the code decides first, which holds on a system of any language; the English words of an error's
  // text still name what a library without either reported.
  std::string lower = text::AsciiLower(err.Message());
  // The message is already in lower case, so the words passed here must be too, or they never
  // match.
  auto says = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  if (isConnRefused(err) || says({"refused"})) return "соединение отклонено";
  if (isConnReset(err) || says({"reset", "forcibly closed"})) return "соединение сброшено";
  if (err.Is(base::errc::kEof) || errnoIn(err, {win::kHandleEof}) || says({"eof"})) return "соединение закрыто";
  // The not-found kind counts only together with the DNS kind, because other operations can report
  // it as well; the word search below makes no such distinction.
  if ((err.Is(dns::kDns) && err.Is(base::errc::kNotFound)) ||
      errnoIn(err, {11001 /* WSAHOST_NOT_FOUND */, 9003 /* DNS_ERROR_RCODE_NAME_ERROR */}) ||
      says({"no such host", "not found"}))
    return "имя не найдено";
  if (err.Is(base::errc::kUnreachable) || isNetUnreachable(err) || says({"unreachable"})) return "сеть недоступна";
  if (netx::IsCertError(err) || says({"certificate", "x509"})) return "неверный сертификат";
  return collect::cutText(err.Message(), kErrCut);
}

bool isTimeout(const base::Error& err) {
  return netx::IsTimeout(err) || netx::IsErrno(err, {win::kWsaTimedOut, 121 /* ERROR_SEM_TIMEOUT */});
}

bool errnoIn(const base::Error& err, std::initializer_list<uint32_t> codes) { return netx::IsErrno(err, codes); }

bool isConnRefused(const base::Error& err) {
  return err.Is(base::errc::kRefused) || errnoIn(err, {win::kWsaConnRefused, 1225 /* ERROR_CONNECTION_REFUSED */});
}

// An aborted connection is counted as a reset, so both get the same words in shortErr.
bool isConnReset(const base::Error& err) {
  return err.Is(base::errc::kReset) ||
         errnoIn(err, {win::kWsaConnReset, win::kWsaConnAborted, 64 /* ERROR_NETNAME_DELETED */,
                       1236 /* ERROR_CONNECTION_ABORTED */});
}

// Looks at system codes; a refusal by the dialer's deny rule carries kDenied, which shortErr
// checks itself.
bool isAccessDenied(const base::Error& err) { return errnoIn(err, {win::kWsaAccess, win::kAccessDenied, 65}); }

// Covers the numeric codes alone, so shortErr tests kUnreachable beside it, while isConnRefused
// and isConnReset include their kinds themselves.
bool isNetUnreachable(const base::Error& err) { return errnoIn(err, {10051, 10065, 1231, 1232}); }

}  // namespace doctor::probe
