// A games tunnel on the event loop: its start, counters, probes, kick, rebind and close.
#include "service/internal/awg/tunnel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/crypto/bytes.hpp"
#include "base/text/encoding.hpp"
#include "net/dns/client.hpp"
#include "service/internal/awg/tunnel_config.hpp"
#include "service/internal/awg/tunnel_io.hpp"
#include "service/internal/logs/mask.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

// The buffer of the state text; a longer state is refused rather than read: the counters sit in a few hundred bytes.
constexpr size_t kStateMax = 8192;
// An outstanding probe older than this is forgotten rather than counted lost.
constexpr auto kProbeLostWithin = 10s;
// How long one query of a burst waits for its answer.
constexpr auto kBurstWait = 1s;
constexpr uint16_t kDNSPort = 53;
constexpr auto kLookupWait = 5s;
// Names a UDP session remembers, and for how long.
constexpr size_t kNamesMax = 32;
constexpr auto kNameFor = 60s;
// The padding datagrams' destination: a documentation address whose packets the device, still without a server,
// only frames and drops.
net::Endpoint paddingTo() { return {net::IpAddress::V4(192, 0, 2, 1), 9}; }

// Wipes a text that held the private key when it goes out of scope.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { crypto::Wipe(s.data(), s.size()); }
};

// Sends two one-byte datagrams from the tunnel's address before the server is configured; nothing is reported.
// They are handed to the device at once: left in the loop's queue, they would reach it only after the server is
// set, and would go through the tunnel.
void primePadding(Loop& loop, stack::Interface& iface) {
  struct Ignore final : stack::UdpSocket::Handler {
    void OnDatagram(const net::Endpoint&, crypto::ByteView) override {}
    void OnClosed(const base::Error&) override {}
  } ignore;
  auto socket = stack::UdpSocket::Open(iface, 0, ignore);
  if (!socket) return;
  if (!(*socket)->Connect(paddingTo())) return;
  const uint8_t zero = 0;
  (void)(*socket)->Send({&zero, 1});
  (void)(*socket)->Send({&zero, 1});
  loop.Flush();
}

}  // namespace

// The probe socket's handler: answers are matched on the loop's thread.
struct tunnel::ProbeReader final : stack::UdpSocket::Handler {
  explicit ProbeReader(tunnel& t) : t(t) {}
  void OnDatagram(const net::Endpoint&, crypto::ByteView datagram) override { t.probeAnswered(datagram); }
  void OnClosed(const base::Error&) override {}
  tunnel& t;
};

// One burst's socket: the answer to the query in flight wakes the measuring thread.
struct tunnel::BurstReader final : stack::UdpSocket::Handler {
  void OnDatagram(const net::Endpoint&, crypto::ByteView datagram) override {
    std::lock_guard lock(mu);
    if (!answeredAt && isProbeAnswer(datagram, id)) {
      answeredAt = clock->Now();
      cv.notify_all();
    }
  }
  void OnClosed(const base::Error&) override {
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
  }

  base::Clock* clock = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  uint16_t id = 0;
  std::optional<base::TimePoint> answeredAt;
  bool gone = false;
};

tunnel::tunnel(Loop& loop, const clientapi::AWGServer& entry)
    : loop_(loop),
      local_(entry.Address.address()),
      peerHex_(text::Hex(entry.ServerPublicKey.bytes)),
      keepalive_(entry.PersistentKeepalive),
      probeTo_(entry.DNS.empty() ? net::IpAddress::V4(1, 1, 1, 1) : entry.DNS.front()),
      dns_(entry.DNS) {}

Result<std::unique_ptr<tunnel>> tunnel::Start(Loop& loop, const clientapi::AWGServer& entry, const Key& key,
                                              ListenFunc listen) {
  auto texts = uapi(&entry, &key);
  if (!texts) return base::Fail(texts.error());
  WipeOnExit wipeDevice{texts->device}, wipePeer{texts->peer};
  std::unique_ptr<tunnel> t(new tunnel(loop, entry));

  auto started = loop.Call([&]() -> base::Status {
    auto wire = Wire::Open(loop, {t->local_, entry.MTU, std::move(listen), {}});
    if (!wire) return base::Fail(wire.error());
    auto& dev = (*wire)->device();
    if (auto set = dev.Set(texts->device); !set) return base::Fail(ipcError("настройка", set.error()));
    primePadding(loop, (*wire)->iface());
    if (auto set = dev.Set(texts->peer); !set) return base::Fail(ipcError("настройка сервера", set.error()));
    if (auto up = dev.Up(); !up) return base::Fail(fmt::format("awg: запуск: {}", logs::Mask(up.error().Message())));
    t->wire_ = std::move(*wire);
    t->noteBind();
    return base::Ok();
  });
  if (!started) return base::Fail(started.error());
  return t;
}

tunnel::~tunnel() { close(); }

void tunnel::noteBind() {
  bindIndex_ = wire_->bind().index();
  bindHole_ = wire_->bind().hole();
}

Result<tunnelStats> tunnel::stats() {
  std::lock_guard lock(statsMu_);
  auto state = loop_.Call([&]() -> Result<std::string> {
    if (!wire_) return base::Fail(closedConnection());
    return wire_->device().Get(kStateMax);
  });
  if (!state) return base::Fail(ipcError("состояние", state.error()));
  WipeOnExit wipe{*state};
  return parseStats(*state);
}

void tunnel::probe() {
  loop_.Call([&] {
    std::lock_guard lock(probeMu_);
    if (probeClosed_ || !wire_) return;
    if (!probeConn_) {
      probeReader_ = std::make_unique<ProbeReader>(*this);
      auto socket = stack::UdpSocket::Open(wire_->iface(), 0, *probeReader_);
      if (!socket || !(*socket)->Connect({probeTo_, kDNSPort})) return;  // the next probe tries again
      probeConn_ = std::move(*socket);
    }
    auto now = loop_.clock().Now();
    if (probeSent_ != base::TimePoint{} && now - probeSent_ <= kProbeLostWithin) rtt_.lost();
    ++probeID_;
    auto query = probeQuery(probeID_);
    probeSent_ = now;
    if (!probeConn_->Send(query)) probeSent_ = {};
  });
}

// On the loop's thread.
void tunnel::probeAnswered(crypto::ByteView datagram) {
  std::lock_guard lock(probeMu_);
  if (probeSent_ == base::TimePoint{} || !isProbeAnswer(datagram, probeID_)) return;
  auto delay = loop_.clock().Now() - probeSent_;
  rtt_.add(delay > base::Duration::zero() ? delay : std::chrono::microseconds(1));
  rtt_.answered();
  probeSent_ = {};
}

rttStat tunnel::rttNow() const {
  std::lock_guard lock(probeMu_);
  return rtt_;
}

void tunnel::resetLoss() {
  std::lock_guard lock(probeMu_);
  rtt_.loss = 0;
}

BurstResult tunnel::burstRTT(const base::Context& ctx, int count, base::Duration gap) {
  {
    std::lock_guard lock(probeMu_);
    if (probeClosed_) return {};
  }
  BurstReader reader;
  reader.clock = &loop_.clock();
  auto socket = loop_.Call([&]() -> Result<std::unique_ptr<stack::UdpSocket>> {
    if (!wire_) return base::Fail(closedConnection());
    auto s = stack::UdpSocket::Open(wire_->iface(), 0, reader);
    if (!s) return base::Fail(s.error());
    if (auto c = (*s)->Connect({probeTo_, kDNSPort}); !c) return base::Fail(c.error());
    return s;
  });
  if (!socket) return {};
  // The context's end wakes a wait for an answer at once.
  auto woken = ctx.Done().OnFire([&] {
    std::lock_guard lock(reader.mu);
    reader.cv.notify_all();
  });

  std::vector<base::Duration> samples;
  for (int i = 0; i < count && !ctx.Ended(); ++i) {
    if (i > 0 && !ctx.Sleep(gap)) break;
    uint16_t id = burstID(i);
    {
      std::lock_guard lock(reader.mu);
      reader.id = id;
      reader.answeredAt.reset();
    }
    auto sentAt = loop_.clock().Now();
    auto sent = loop_.Call([&] { return (*socket)->Send(probeQuery(id)); });
    if (!sent) break;
    std::unique_lock lock(reader.mu);
    reader.cv.wait_until(lock, std::chrono::steady_clock::now() + kBurstWait,
                         [&] { return reader.answeredAt || reader.gone || ctx.Ended(); });
    if (reader.answeredAt) samples.push_back(*reader.answeredAt - sentAt);
    if (reader.gone) break;
  }
  loop_.Call([&] { socket->reset(); });
  return burstMedian(std::move(samples));
}

void tunnel::kick() {
  std::lock_guard lock(kickMu_);
  auto texts = kickTexts(peerHex_, keepalive_);
  loop_.Call([&] {
    if (!wire_) return;
    for (const auto& text : texts) (void)wire_->device().Set(text);
  });
}

base::Status tunnel::rebind() {
  auto rebound = loop_.Call([&]() -> base::Status {
    if (!wire_) return base::Fail(closedConnection());
    auto r = wire_->Rebind();
    noteBind();
    return r;
  });
  kick();
  if (!rebound) return base::Fail(fmt::format("awg: перепривязка: {}", logs::Mask(rebound.error().Message())));
  return base::Ok();
}

void tunnel::close() {
  loop_.Call([&] {
    {
      std::lock_guard lock(probeMu_);
      probeClosed_ = true;
      probeConn_.reset();
    }
    if (wire_) wire_->device().Down();
    wire_.reset();
  });
}

base::Result<net::Endpoint> tunnel::resolve(const base::Context& ctx, const Target& to) {
  if (to.Addr) return net::Endpoint{to.Addr->Unmap(), to.Port};
  if (dns_.empty()) return base::Fail(errNoName());
  IfaceFunc iface = [this] { return ifaceOnLoop(); };
  dns::ClientOptions options;
  for (const auto& ip : dns_) options.servers.push_back(net::Endpoint{ip, kDNSPort}.ToString());
  options.dialUdp = [&](const base::Context&, std::string_view,
                        std::string_view address) -> base::Result<net::DatagramPtr> {
    auto at = net::Endpoint::Parse(address);
    if (!at) return base::Fail(at.error());
    auto u = StackUdp::Open(loop_, iface, *at);
    if (!u) return base::Fail(u.error());
    return StackDatagram(std::move(*u), std::string(address));
  };
  options.dialTcp = [&](const base::Context& c, std::string_view,
                        std::string_view address) -> base::Result<base::StreamPtr> {
    auto at = net::Endpoint::Parse(address);
    if (!at) return base::Fail(at.error());
    return DialStack(loop_, iface, c, *at);
  };
  dns::Client client(std::move(options));
  auto found = client.LookupIp(ctx.WithTimeout(kLookupWait), to.Host, true, false);
  if (!found) return base::Fail(errNoName());
  for (const auto& ip : *found) {
    Target t{ip.Unmap(), {}, to.Port};
    if (!checkTarget(t)) return net::Endpoint{*t.Addr, to.Port};
  }
  return base::Fail(errNoName());
}

base::Result<base::StreamPtr> tunnel::DialTCP(const base::Context& ctx, const Target& to) {
  auto at = resolve(ctx, to);
  if (!at) return base::Fail(at.error());
  return DialStack(
      loop_, [this] { return ifaceOnLoop(); }, ctx, *at);
}

// One UDP association through the tunnel: an unbound socket of its stack and a small cache of names. The bridge's
// relay serves it on the loop; a destination name not yet looked up is sent from the relay's own thread, since the
// look-up waits for the loop.
class tunnel::udpSession final : public UDPSession, public loopSession {
 public:
  udpSession(tunnel& t, base::Context ctx, std::unique_ptr<StackUdp> socket)
      : t_(t), ctx_(std::move(ctx)), socket_(std::move(socket)) {}

  base::Status Close() override {
    socket_->Close();
    return base::Ok();
  }

  base::Result<Datagram> ReadFrom(std::span<uint8_t> buffer) override {
    for (;;) {
      auto got = socket_->ReceiveFrom(base::Context::Background(), buffer);
      if (!got) return base::Fail(got.error());
      auto from = source(got->from);
      if (!from) continue;
      return Datagram{got->size, *from};
    }
  }

  base::Status WriteTo(crypto::ByteView payload, const Target& to) override {
    auto at = lookup(to);
    if (!at) return base::Fail(at.error());
    return socket_->SendTo(*at, payload);
  }

  Loop& loop() override { return t_.loop_; }

  std::optional<base::Status> sendOnLoop(crypto::ByteView payload, const Target& to) override {
    auto at = known(to);
    if (!at) return std::nullopt;
    return socket_->SendTo(*at, payload);
  }

  void answerOnLoop(Answer answer, std::function<void()> gone) override {
    socket_->ServeOnLoop(
        [answer = std::move(answer)](const net::Endpoint& from, crypto::ByteView payload) {
          if (auto src = source(from)) answer(*src, payload);
        },
        std::move(gone));
  }

 private:
  // Answers come only from IPv4 sources; others are passed over.
  static std::optional<Target> source(const net::Endpoint& from) {
    net::IpAddress ip = from.ip.Unmap();
    if (!ip.IsV4()) return std::nullopt;
    return Target{ip, {}, from.port};
  }

  // An address, or a name looked up less than a minute ago; none when the name needs a look-up.
  std::optional<net::Endpoint> known(const Target& to) {
    if (to.Addr) return net::Endpoint{to.Addr->Unmap(), to.Port};
    std::lock_guard lock(namesMu_);
    auto it = names_.find(to.hostPort());
    if (it != names_.end() && it->second.exp > t_.loop_.clock().Now()) return it->second.ap;
    return std::nullopt;
  }

  base::Result<net::Endpoint> lookup(const Target& to) {
    if (auto at = known(to)) return *at;
    auto at = t_.resolve(ctx_, to);
    if (!at) return base::Fail(at.error());
    std::lock_guard lock(namesMu_);
    if (names_.size() >= kNamesMax) names_.clear();
    names_[to.hostPort()] = {*at, t_.loop_.clock().Now() + kNameFor};
    return *at;
  }

  struct cachedName {
    net::Endpoint ap;
    base::TimePoint exp;
  };
  tunnel& t_;
  base::Context ctx_;
  std::unique_ptr<StackUdp> socket_;
  std::mutex namesMu_;  // the loop reads the names that the relay's thread looked up
  std::unordered_map<std::string, cachedName> names_;
};

base::Result<std::unique_ptr<UDPSession>> tunnel::OpenUDP(const base::Context& ctx) {
  auto socket = StackUdp::Open(loop_, [this] { return ifaceOnLoop(); });
  if (!socket) return base::Fail(fmt::format("awg: UDP в туннеле: {}", logs::Mask(socket.error().Message())));
  return std::unique_ptr<UDPSession>(new udpSession(*this, ctx, std::move(*socket)));
}

}  // namespace awg
