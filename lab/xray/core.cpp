// Inbounds (SOCKS5, HTTP and both on one port), routing each connection, and relaying it through its outbound.
#include "lab/xray/core.hpp"

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "lab/xray/local.hpp"
#include "lab/xray/outbound.hpp"
#include "lab/xray/route.hpp"
#include "lab/xray/stats.hpp"
#include "lab/xray/tun.hpp"
#include "net/dns/client.hpp"
#include "net/socket.hpp"

namespace xray {
namespace {

using base::Context;
using base::Fail;
using base::Result;
using base::Stream;

constexpr size_t kHeadLimit = 64 << 10;
constexpr size_t kRelayBuffer = 32 << 10;
constexpr auto kDialTimeout = std::chrono::seconds(16);

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

uint32_t connectionId() {
  static std::mutex mu;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock(mu);
  return random() % 900000000 + 100000000;
}

Result<std::string> readExactly(const Context& ctx, Stream& s, size_t n) {
  std::string data(n, '\0');
  if (n == 0) return data;
  if (auto st = base::ReadFull(ctx, s, data); !st) return Fail(st.error());
  return data;
}

// A stream whose reads and writes add to two counters (either may be null).
class Counted final : public base::WatchedStream {
 public:
  Counted(base::StreamPtr inner, std::atomic<int64_t>* reads, std::atomic<int64_t>* writes)
      : WatchedStream(std::move(inner)), reads_(reads), writes_(writes) {}

 private:
  void Moved(bool read, size_t bytes) override {
    if (auto* counter = read ? reads_ : writes_) *counter += static_cast<int64_t>(bytes);
  }
  std::atomic<int64_t>* reads_;
  std::atomic<int64_t>* writes_;
};

std::string counterName(const char* side, const std::string& tag, const char* direction) {
  return std::string(side) + ">>>" + tag + ">>>traffic>>>" + direction;
}

}  // namespace

struct Core::State : std::enable_shared_from_this<Core::State> {
  std::mutex mu;  // guards the outbounds, rules and balancers of `config`, which the live commands change
  Config config;
  Output* output = nullptr;
  Faults faults;
  Context ctx = Context::Background().WithCancel();
  std::vector<std::unique_ptr<net::Listener>> listeners;
  std::vector<std::unique_ptr<TunAdapter>> adapters;
  std::unique_ptr<StreamListener> api;
  std::unique_ptr<Counters> counters;  // only with a stats section
  std::vector<std::thread> acceptors;

  std::atomic<int64_t>* counter(const char* side, const std::string& tag, const char* direction) {
    return counters && !tag.empty() ? counters->Find(counterName(side, tag, direction)) : nullptr;
  }

  void makeCounters() {
    if (!config.stats) return;
    counters = std::make_unique<Counters>();
    for (auto& in : config.inbounds) {
      if (in.tag.empty()) continue;
      if (config.statsInboundUplink) counters->Make(counterName("inbound", in.tag, "uplink"));
      if (config.statsInboundDownlink) counters->Make(counterName("inbound", in.tag, "downlink"));
    }
    for (auto& out : config.outbounds) {
      if (out.tag.empty()) continue;
      if (config.statsOutboundUplink) counters->Make(counterName("outbound", out.tag, "uplink"));
      if (config.statsOutboundDownlink) counters->Make(counterName("outbound", out.tag, "downlink"));
    }
  }

  // The services the configuration enables, by their methods' paths.
  ApiMethods apiMethods() {
    ApiMethods methods;
    auto enabled = [&](const char* service) {
      for (auto& s : config.api->services) {
        if (s == service) return true;
      }
      return false;
    };
    auto self = shared_from_this();
    if (enabled("StatsService")) {
      methods[std::string(kQueryStatsPath)] = [self](std::string_view m) {
        return QueryStats(self->counters.get(), m);
      };
    }
    if (enabled("HandlerService")) {
      methods["/xray.app.proxyman.command.HandlerService/AddOutbound"] = [self](std::string_view m) {
        return self->addOutbound(m);
      };
      methods["/xray.app.proxyman.command.HandlerService/RemoveOutbound"] = [self](std::string_view m) {
        return self->removeOutbound(std::string(m));
      };
    }
    if (enabled("RoutingService")) {
      methods["/xray.app.router.command.RoutingService/AddRule"] = [self](std::string_view m) {
        return self->addRules(m);
      };
    }
    return methods;
  }

  // The live commands. Open connections hold copies of their outbounds, so none of these disturbs them.
  Result<std::string> addOutbound(std::string_view text) {
    auto out = LoadOutbound(text);
    if (!out) return Fail(out.error());
    std::lock_guard lock(mu);
    if (find(out->tag)) return Fail("app/proxyman/outbound: existing tag found: " + out->tag);
    if (counters && !out->tag.empty()) {
      if (config.statsOutboundUplink) counters->Make(counterName("outbound", out->tag, "uplink"));
      if (config.statsOutboundDownlink) counters->Make(counterName("outbound", out->tag, "downlink"));
    }
    config.outbounds.push_back(std::move(*out));
    return std::string();
  }

  Result<std::string> removeOutbound(const std::string& tag) {
    if (tag.empty()) return Fail("app/proxyman/outbound: empty tag");
    std::lock_guard lock(mu);
    std::erase_if(config.outbounds, [&](const Outbound& o) { return o.tag == tag; });
    return std::string();
  }

  // The first byte says whether to append; the rest is the command's input. Replacing clears the old rules before
  // the new ones are checked, so a refusal leaves none.
  Result<std::string> addRules(std::string_view message) {
    if (message.empty()) return Fail("app/router: empty request");
    bool append = message.front() == '1';
    std::lock_guard lock(mu);
    if (!append) {
      config.rules.clear();
      config.balancers.clear();
    }
    auto routing = LoadLiveRouting(message.substr(1), AssetFolder());
    if (!routing) return Fail(routing.error());
    Routing next{config.rules, config.balancers};
    next.rules.insert(next.rules.end(), routing->rules.begin(), routing->rules.end());
    next.balancers.insert(next.balancers.end(), routing->balancers.begin(), routing->balancers.end());
    if (auto st = CheckLiveRouting(next); !st) return Fail(st.error());
    config.rules = std::move(next.rules);
    config.balancers = std::move(next.balancers);
    return std::string();
  }

  void apiLoop() {
    auto methods = std::make_shared<ApiMethods>(apiMethods());
    for (;;) {
      auto stream = api->Accept(ctx);
      if (!stream) {
        if (!ctx.Err() || stream.error().Is(base::errc::kClosed)) return;
        continue;
      }
      std::thread([self = shared_from_this(), s = std::shared_ptr<Stream>(std::move(*stream)), methods] {
        ServeApi(self->ctx, *s, *methods);
      }).detach();
    }
  }

  // A connection accepted by an inbound, with what it asked for.
  struct Conn {
    const Inbound* inbound = nullptr;
    base::StreamPtr client;
    std::string from;  // "127.0.0.1:58926"
    std::string host;
    uint16_t port = 0;
  };

  void acceptLoop(size_t index, const Inbound* inbound) {
    auto& listener = *listeners[index];
    for (;;) {
      auto stream = listener.Accept(ctx);
      if (!stream) {
        if (!ctx.Err() || stream.error().Is(base::errc::kClosed)) return;
        continue;
      }
      auto conn = std::make_shared<Conn>();
      conn->inbound = inbound;
      conn->from = (*stream)->RemoteEndpoint().ToString();
      auto local = (*stream)->LocalEndpoint();
      conn->client = std::make_unique<Counted>(std::move(*stream), counter("inbound", inbound->tag, "uplink"),
                                               counter("inbound", inbound->tag, "downlink"));
      std::thread([self = shared_from_this(), conn, local] { self->serve(*conn, local); }).detach();
    }
  }

  void serve(Conn& conn, const net::Endpoint& local) {
    auto& p = conn.inbound->protocol;
    if (p == "http") return serveHttp(conn);
    // A SOCKS port speaks HTTP too: its first byte tells which.
    char first = 0;
    auto n = conn.client->Read(ctx, {&first, 1});
    if (!n) return;
    if (first == 5) return serveSocks(conn, local);
    serveHttp(conn, std::string(1, first));
  }

  // SOCKS5 (RFC 1928): method choice, the optional login (RFC 1929), then the request, answered with success before
  // the outbound is dialled.
  void serveSocks(Conn& conn, const net::Endpoint& local) {
    auto& s = *conn.client;
    auto count = readExactly(ctx, s, 1);
    if (!count) return;
    auto methods = readExactly(ctx, s, static_cast<uint8_t>((*count)[0]));
    if (!methods) return;
    char wanted = conn.inbound->passwordAuth ? '\x02' : '\x00';
    if (methods->find(wanted) == std::string::npos) {
      (void)s.Write(ctx, std::string("\x05\xff", 2));
      return;
    }
    if (!s.Write(ctx, std::string("\x05", 1) + wanted)) return;
    if (conn.inbound->passwordAuth && !socksLogin(conn)) return;

    auto head = readExactly(ctx, s, 4);
    if (!head) return;
    auto target = readSocksAddress(s, static_cast<uint8_t>((*head)[3]));
    if (!target) return;
    uint8_t command = static_cast<uint8_t>((*head)[1]);
    if (command == 3 && conn.inbound->udp) return associate(conn, local);
    if (command != 1) {
      // BIND is not offered, nor UDP where the inbound does not allow it.
      (void)s.Write(ctx, std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    std::string reply("\x05\x00\x00", 3);
    reply += EncodeAddress(local.ip.Unmap().ToString(), local.port, 3, 4);
    if (!s.Write(ctx, reply)) return;
    conn.host = target->first;
    conn.port = target->second;
    forward(conn, "tcp:" + conn.from, "tcp:" + net::JoinHostPort(conn.host, conn.port), {});
  }

  // UDP ASSOCIATE: a fresh port for each association, locked to its first sender; the first destination routes the
  // whole association; fragments are dropped; replies carry the remote's address. The association ends with its
  // TCP connection.
  void associate(Conn& conn, const net::Endpoint& local) {
    auto udp = net::ListenUdp({local.ip, 0});
    if (!udp) return;
    auto assoc = ctx.WithCancel();
    std::shared_ptr<net::UdpSocket> client(std::move(*udp));
    std::string reply("\x05\x00\x00", 3);
    reply += EncodeAddress(local.ip.Unmap().ToString(), client->LocalEndpoint().port, 3, 4);
    if (!conn.client->Write(ctx, reply)) return;
    std::thread relay([this, assoc, client, inbound = conn.inbound] { relayDatagrams(assoc, *client, *inbound); });
    char byte;
    while (conn.client->Read(assoc, {&byte, 1})) {
    }
    assoc.Cancel();
    client->Close();
    relay.join();
  }

  void relayDatagrams(const Context& assoc, net::UdpSocket& client, const Inbound& inbound) {
    std::optional<net::Endpoint> sender;
    std::shared_ptr<net::UdpSocket> remote;
    std::thread replies;
    std::vector<char> buffer(65536);
    for (;;) {
      auto got = client.ReceiveFrom(assoc, buffer);
      if (!got) break;
      if (sender && !(got->from == *sender)) continue;
      std::string_view packet(buffer.data(), got->size);
      if (packet.size() < 4 || packet[2] != 0) continue;  // fragments are not reassembled
      auto target = parseDatagram(packet);
      if (!target) continue;
      if (!sender) {
        sender = got->from;
        remote = openRemote(inbound, got->from, target->host, target->port);
        if (remote) {
          replies = std::thread([assoc, remote, &client, to = *sender] {
            std::vector<char> in(65536);
            for (;;) {
              auto r = remote->ReceiveFrom(assoc, in);
              if (!r) return;
              std::string out("\0\0\0", 3);
              out += EncodeAddress(r->from.ip.Unmap().ToString(), r->from.port, 3, 4);
              out.append(in.data(), r->size);
              (void)client.SendTo(assoc, to, out);
            }
          });
        }
      }
      if (!remote) continue;
      auto to = resolveOne(target->host, target->port);
      if (to) (void)remote->SendTo(assoc, *to, target->payload);
    }
    if (remote) remote->Close();
    if (replies.joinable()) replies.join();
  }

  struct Datagram {
    std::string host;
    uint16_t port = 0;
    std::string payload;
  };

  static std::optional<Datagram> parseDatagram(std::string_view p) {
    uint8_t type = static_cast<uint8_t>(p[3]);
    p.remove_prefix(4);
    Datagram d;
    auto raw = reinterpret_cast<const uint8_t*>(p.data());
    if (type == 1 && p.size() >= 6) {
      d.host = net::IpAddress::V4(std::span<const uint8_t, 4>(raw, 4)).ToString();
      p.remove_prefix(4);
    } else if (type == 4 && p.size() >= 18) {
      d.host = net::IpAddress::V6(std::span<const uint8_t, 16>(raw, 16)).ToString();
      p.remove_prefix(16);
    } else if (type == 3 && !p.empty() && p.size() >= 1u + static_cast<uint8_t>(p[0]) + 2) {
      d.host = std::string(p.substr(1, static_cast<uint8_t>(p[0])));
      p.remove_prefix(1 + d.host.size());
    } else {
      return std::nullopt;
    }
    d.port = static_cast<uint16_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1]));
    d.payload = std::string(p.substr(2));
    return d;
  }

  // The association's one outbound socket, when its first destination routes to a direct outbound; other
  // outbounds carry no UDP here, and their datagrams are dropped.
  std::shared_ptr<net::UdpSocket> openRemote(const Inbound& inbound, const net::Endpoint& from, const std::string& host,
                                             uint16_t port) {
    Target target{.inboundTag = inbound.tag, .network = "udp", .host = host, .port = port};
    if (auto ip = net::IpAddress::Parse(host)) target.ips.push_back(*ip);
    std::optional<Outbound> outbound;
    {
      std::lock_guard lock(mu);
      auto decision = Route(config.rules, config.balancers, outboundTags(), target);
      if (auto chosen = find(decision.outboundTag)) outbound = *chosen;
      if (outbound) {
        output->Access("from udp:" + from.ToString() + " accepted udp:" + net::JoinHostPort(host, port) + " [" +
                       inbound.tag + (decision.byRule ? " -> " : " >> ") + outbound->tag + "]");
      }
    }
    if (!outbound || outbound->protocol != "freedom") return nullptr;
    auto family = net::IpAddress::Parse(host) ? net::IpAddress::Parse(host)->family() : net::Family::kV4;
    auto socket = net::ListenUdp({net::IpAddress::Any(family), 0});
    if (!socket) return nullptr;
    return std::shared_ptr<net::UdpSocket>(std::move(*socket));
  }

  std::optional<net::Endpoint> resolveOne(const std::string& host, uint16_t port) {
    if (auto ip = net::IpAddress::Parse(host)) return net::Endpoint{*ip, port};
    auto ips = dns::SystemLookup(ctx, host, true, false);
    if (!ips || ips->empty()) return std::nullopt;
    return net::Endpoint{ips->front(), port};
  }

  bool socksLogin(Conn& conn) {
    auto& s = *conn.client;
    auto version = readExactly(ctx, s, 2);
    if (!version) return false;
    auto user = readExactly(ctx, s, static_cast<uint8_t>((*version)[1]));
    if (!user) return false;
    auto passSize = readExactly(ctx, s, 1);
    if (!passSize) return false;
    auto pass = readExactly(ctx, s, static_cast<uint8_t>((*passSize)[0]));
    if (!pass) return false;
    for (auto& a : conn.inbound->accounts) {
      if (a.user == *user && a.pass == *pass) return s.Write(ctx, std::string("\x01\x00", 2)).has_value();
    }
    (void)s.Write(ctx, std::string("\x01\xff", 2));
    output->Access("from tcp:" + conn.from + " rejected  proxy/socks: invalid username or password");
    return false;
  }

  std::optional<std::pair<std::string, uint16_t>> readSocksAddress(Stream& s, uint8_t type) {
    std::string host;
    if (type == 1 || type == 4) {
      auto bytes = readExactly(ctx, s, type == 1 ? 4 : 16);
      if (!bytes) return std::nullopt;
      auto raw = reinterpret_cast<const uint8_t*>(bytes->data());
      host = type == 1 ? net::IpAddress::V4(std::span<const uint8_t, 4>(raw, 4)).ToString()
                       : net::IpAddress::V6(std::span<const uint8_t, 16>(raw, 16)).ToString();
    } else if (type == 3) {
      auto size = readExactly(ctx, s, 1);
      if (!size) return std::nullopt;
      auto name = readExactly(ctx, s, static_cast<uint8_t>((*size)[0]));
      if (!name) return std::nullopt;
      host = *name;
    } else {
      return std::nullopt;
    }
    auto port = readExactly(ctx, s, 2);
    if (!port) return std::nullopt;
    return std::make_pair(
        host, static_cast<uint16_t>(static_cast<uint8_t>((*port)[0]) << 8 | static_cast<uint8_t>((*port)[1])));
  }

  // HTTP proxying: CONNECT is answered before dialling; a plain request in absolute form is sent on in origin form,
  // and answered 503 when its outbound fails.
  void serveHttp(Conn& conn, std::string head = {}) {
    auto& s = *conn.client;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kHeadLimit) return;
      auto n = s.Read(ctx, buffer);
      if (!n) return;
      head.append(buffer, *n);
    }
    auto end = head.find("\r\n\r\n") + 4;
    auto rest = head.substr(end);
    head.resize(end);
    auto lineEnd = head.find("\r\n");
    auto line = head.substr(0, lineEnd);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return badRequest(s);
    auto method = line.substr(0, sp1);
    auto uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto version = line.substr(sp2 + 1);

    if (method == "CONNECT") {
      auto hp = net::SplitHostPort(uri);
      if (!hp) return badRequest(s);
      if (!s.Write(ctx, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
      conn.host = hp->host;
      conn.port = hp->port;
      forward(conn, conn.from, "tcp:" + uri, rest);
      return;
    }
    if (!lower(uri).starts_with("http://")) return badRequest(s);
    auto authorityEnd = uri.find('/', 7);
    auto authority = uri.substr(7, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 7);
    auto path = authorityEnd == std::string::npos ? std::string("/") : uri.substr(authorityEnd);
    auto hp = net::SplitHostPort(authority);
    conn.host = hp ? hp->host : authority;
    conn.port = hp ? hp->port : 80;
    // The request goes on without the proxy's own headers.
    std::string request = method + " " + path + " " + version + "\r\n";
    for (size_t at = lineEnd + 2; at + 2 < head.size();) {
      auto next = head.find("\r\n", at);
      auto field = head.substr(at, next - at);
      if (!lower(field).starts_with("proxy-")) request += field + "\r\n";
      at = next + 2;
    }
    request += "\r\n";
    forward(conn, conn.from, "//" + authority, request + rest, /*plainHttp=*/true);
  }

  void badRequest(Stream& s) { (void)s.Write(ctx, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"); }

  // Routes the connection, dials its outbound and relays; a failure closes the client (a plain HTTP request gets
  // 503 first).
  void forward(Conn& conn, const std::string& from, const std::string& to, const std::string& pending,
               bool plainHttp = false) {
    Target target;
    target.inboundTag = conn.inbound->tag;
    target.host = conn.host;
    target.port = conn.port;
    if (auto ip = net::IpAddress::Parse(conn.host)) {
      target.ips.push_back(*ip);
    } else if (ResolvesNames(config.domainStrategy)) {
      if (auto ips = dns::SystemLookup(ctx, conn.host)) target.ips = *ips;
    }
    Decision decision;
    std::optional<Outbound> outbound;
    {
      std::lock_guard lock(mu);
      decision = Route(config.rules, config.balancers, outboundTags(), target);
      if (auto chosen = find(decision.outboundTag)) outbound = *chosen;
    }
    if (!outbound) {
      output->Logf(Level::kWarning, "[" + std::to_string(connectionId()) +
                                        "] app/dispatcher: non existing outTag: " + decision.outboundTag);
      return;
    }
    // A connection that it carries for a program: on an inbound without a login (the service's own all have one), to
    // an outbound other than a black hole.
    const std::string accepted = "from " + from + " accepted " + to + " [" + conn.inbound->tag +
                                 (decision.byRule ? " -> " : " >> ") + outbound->tag + "]";
    if (conn.inbound->accounts.empty() && outbound->protocol != "blackhole") {
      output->ProgramAccess(accepted);
    } else {
      output->Access(accepted);
    }
    auto remote = Dial(ctx.WithTimeout(kDialTimeout), *outbound, conn.host, conn.port);
    if (!remote) {
      output->Logf(Level::kInfo, "[" + std::to_string(connectionId()) +
                                     "] app/proxyman/outbound: failed to process "
                                     "outbound traffic > " +
                                     remote.error().Message());
      if (plainHttp) (void)conn.client->Write(ctx, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n");
      return;
    }
    Counted counted(std::move(*remote), counter("outbound", outbound->tag, "downlink"),
                    counter("outbound", outbound->tag, "uplink"));
    if (!pending.empty() && !counted.Write(ctx, pending)) return;
    relay(*conn.client, counted);
  }

  // These two are called with `mu` held.
  std::vector<std::string> outboundTags() const {
    std::vector<std::string> tags;
    for (auto& o : config.outbounds) tags.push_back(o.tag);
    return tags;
  }

  const Outbound* find(const std::string& tag) const {
    for (auto& o : config.outbounds) {
      if (o.tag == tag) return &o;
    }
    return nullptr;
  }

  // Copies both ways until both ends have finished, passing each end's close on as a half-close.
  void relay(Stream& a, Stream& b) {
    auto conn = ctx.WithCancel();
    std::thread upstream([&] { copy(conn, a, b); });
    copy(conn, b, a);
    upstream.join();
    a.Close();
    b.Close();
  }

  void copy(const Context& conn, Stream& from, Stream& to) {
    std::vector<char> buffer(kRelayBuffer);
    size_t moved = 0;
    for (;;) {
      size_t room = buffer.size();
      if (faults.stallAfter) {
        if (moved >= faults.stallAfter) {
          // Stalled: nothing more moves, and the connection stays open until the core ends.
          (void)conn.Sleep(std::chrono::hours(24 * 365));
          return;
        }
        room = std::min(room, faults.stallAfter - moved);
      }
      auto n = from.Read(conn, {buffer.data(), room});
      if (!n) {
        if (n.error().Is(base::errc::kEof)) {
          (void)to.CloseWrite();
        } else {
          from.Close();
          to.Close();
        }
        return;
      }
      moved += *n;
      if (!to.Write(conn, {buffer.data(), *n})) {
        from.Close();
        return;
      }
    }
  }
};

base::Result<std::unique_ptr<Core>> Core::Start(const Config& config, Output& output, Faults faults) {
  auto state = std::make_shared<State>();
  state->config = config;
  state->output = &output;
  state->faults = faults;
  state->makeCounters();
  for (auto& in : config.inbounds) {
    if (in.protocol == "tun") {
      auto adapter = TunAdapter::Open(in.tunName, in.tunMtu);
      if (!adapter) return Fail("app/proxyman/inbound: failed to start proxy > " + adapter.error().Message());
      state->adapters.push_back(std::move(*adapter));
      continue;
    }
    if (in.protocol != "socks" && in.protocol != "http" && in.protocol != "mixed") continue;
    auto ip = net::IpAddress::Parse(in.listen);
    auto where = net::JoinHostPort(in.listen, in.port);
    if (!ip)
      return Fail("app/proxyman/inbound: failed to listen TCP on " + std::to_string(in.port) +
                  " > invalid listen address " + in.listen);
    auto listener = net::ListenTcp({*ip, in.port});
    if (!listener) {
      return Fail(fmt::format("app/proxyman/inbound: failed to listen TCP on {} > transport/internet/tcp: failed to "
                              "listen on address: {} > listen tcp {}: bind: {}",
                              in.port, where, where, listener.error().Message()),
                  listener.error().Kind());
    }
    state->listeners.push_back(std::move(*listener));
  }
  // The API opens after the inbounds.
  if (config.api && !config.api->listen.empty()) {
    auto api = ListenApi(config.api->listen);
    if (!api) return Fail(api.error());
    state->api = std::move(*api);
  }
  // Only TCP inbounds have listeners; their indexes follow the inbounds that have one.
  std::vector<const Inbound*> served;
  for (auto& in : state->config.inbounds) {
    if (in.protocol == "socks" || in.protocol == "http" || in.protocol == "mixed") served.push_back(&in);
  }
  for (size_t i = 0; i < served.size(); ++i) {
    state->acceptors.emplace_back([state, i, in = served[i]] { state->acceptLoop(i, in); });
  }
  if (state->api) state->acceptors.emplace_back([state] { state->apiLoop(); });
  return std::unique_ptr<Core>(new Core(std::move(state)));
}

Core::~Core() {
  state_->ctx.Cancel();
  for (auto& l : state_->listeners) l->Close();
  if (state_->api) state_->api->Close();
  for (auto& t : state_->acceptors) t.join();
}

}  // namespace xray
