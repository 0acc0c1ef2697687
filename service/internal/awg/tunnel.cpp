// A games tunnel on the event loop: its start, counters, probes, kick, rebind and close.
#include "service/internal/awg/tunnel.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto/bytes.hpp"
#include "base/text/encoding.hpp"
#include "service/internal/awg/tunnel_config.hpp"
#include "service/internal/logs/mask.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

// A state text longer than this is refused rather than read: the counters sit in a few hundred bytes.
constexpr size_t kStateMax = 8192;
// An outstanding probe older than this is forgotten rather than counted lost.
constexpr auto kProbeLostWithin = 10s;
// How long one query of a burst waits for its answer.
constexpr auto kBurstWait = 1s;
constexpr uint16_t kDNSPort = 53;
// The padding datagrams' destination: a documentation address whose packets the device, still without a server,
// only frames and drops.
const net::Endpoint kPaddingTo{net::IpAddress::V4(192, 0, 2, 1), 9};

// Wipes a text that held the private key when it goes out of scope.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { crypto::Wipe(s.data(), s.size()); }
};

// Sends two one-byte datagrams from the tunnel's address before the server is configured; nothing is reported.
void primePadding(stack::Interface& iface) {
  struct Ignore final : stack::UdpSocket::Handler {
    void OnDatagram(const net::Endpoint&, crypto::ByteView) override {}
    void OnClosed(const base::Error&) override {}
  } ignore;
  auto socket = stack::UdpSocket::Open(iface, 0, ignore);
  if (!socket) return;
  if (!(*socket)->Connect(kPaddingTo)) return;
  const uint8_t zero = 0;
  (void)(*socket)->Send({&zero, 1});
  (void)(*socket)->Send({&zero, 1});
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
      probeTo_(entry.DNS.empty() ? net::IpAddress::V4(1, 1, 1, 1) : entry.DNS.front()) {}

Result<std::unique_ptr<tunnel>> tunnel::Start(Loop& loop, const clientapi::AWGServer& entry, const Key& key,
                                              ListenFunc listen) {
  auto texts = uapi(&entry, &key);
  if (!texts) return base::Fail(texts.error());
  WipeOnExit wipeDevice{texts->device}, wipePeer{texts->peer};
  std::unique_ptr<tunnel> t(new tunnel(loop, entry));

  auto started = loop.Call([&]() -> Status {
    auto wire = Wire::Open(loop, {t->local_, entry.MTU, std::move(listen), {}});
    if (!wire) return base::Fail(wire.error());
    auto& dev = (*wire)->device();
    if (auto set = dev.Set(texts->device); !set) return base::Fail(ipcError("настройка", set.error()));
    primePadding((*wire)->iface());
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
    return wire_->device().Get();
  });
  if (!state) return base::Fail(ipcError("состояние", state.error()));
  WipeOnExit wipe{*state};
  if (state->size() > kStateMax) {
    return base::Fail(ipcError("состояние", base::Error("awg: состояние ядра длиннее буфера")));
  }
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

Status tunnel::rebind() {
  auto rebound = loop_.Call([&]() -> Status {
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

}  // namespace awg
