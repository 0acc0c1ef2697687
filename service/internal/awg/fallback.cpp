// The games fallback's SOCKS5 client: CONNECT for streams, UDP ASSOCIATE for datagrams.
#include "service/internal/awg/fallback.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/crypto/bytes.hpp"
#include "service/internal/awg/bind.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultTimeout = 10s;
constexpr uint8_t kConnect = 1, kAssociate = 3;
constexpr uint8_t kNoAuth = 0, kPassword = 2;
// What the association's control connection may carry before the watch gives up on it.
constexpr size_t kControlMax = 1 << 20;
// The SOCKS5 UDP header at its longest: three bytes, a name of 255 bytes with its length and type, the port.
constexpr size_t kHeaderMax = 262;
constexpr auto kReadRetry = 10ms;

const char kPrefix[] = "awg: запасной путь";

base::Error notProtocol(std::string_view what = {}) {
  return errNotProtocol().Wrap(what.empty() ? std::string(kPrefix) : fmt::format("{}: {}", kPrefix, what));
}

std::string_view chars(crypto::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// One association through the inbound: the control connection, whose end ends the association, and a UDP socket
// connected to the relay address the inbound named.
class socksUDP final : public UDPSession {
 public:
  socksUDP(base::StreamPtr ctl, std::unique_ptr<net::UdpSocket> u) : ctl_(std::move(ctl)), u_(std::move(u)) {
    watch_ = std::thread([this] { watch(); });
  }
  ~socksUDP() override { (void)Close(); }

  base::Status Close() override {
    closeBoth();
    if (watch_.joinable() && watch_.get_id() != std::this_thread::get_id()) watch_.join();
    return base::Ok();
  }

  base::Status WriteTo(crypto::ByteView payload, const Target& to) override {
    wbuf_.assign({0, 0, 0});
    if (auto a = appendAddr(wbuf_, to); !a) return a;
    wbuf_.insert(wbuf_.end(), payload.begin(), payload.end());
    return u_->Send(base::Context::Background(), chars(wbuf_));
  }

  base::Result<Datagram> ReadFrom(std::span<uint8_t> buffer) override {
    rbuf_.resize(buffer.size() + kHeaderMax);
    auto ctx = base::Context::Background();
    for (;;) {
      auto got = u_->Receive(ctx, {reinterpret_cast<char*>(rbuf_.data()), rbuf_.size()});
      if (!got) {
        if (got.error().Is(base::errc::kClosed) || done_.load()) return base::Fail(closedConnection());
        (void)ctx.Sleep(kReadRetry);  // a reset after an ICMP error, a datagram too long: read on
        continue;
      }
      auto parsed = parseUDP({rbuf_.data(), *got});
      if (!parsed) continue;
      size_t n = std::min(parsed->payload.size(), buffer.size());
      std::copy_n(parsed->payload.begin(), n, buffer.begin());
      return Datagram{parsed->payload.size(), parsed->to};
    }
  }

 private:
  // Discards what the inbound sends on the control connection until it ends it.
  void watch() {
    auto ctx = base::Context::Background();
    char sink[4096];
    for (size_t total = 0; total < kControlMax;) {
      auto got = ctl_->Read(ctx, sink);
      if (!got) break;
      total += *got;
    }
    closeBoth();
    done_ = true;
  }

  void closeBoth() {
    std::call_once(closed_, [this] {
      ctl_->Close();
      u_->Close();
    });
  }

  base::StreamPtr ctl_;
  std::unique_ptr<net::UdpSocket> u_;
  std::once_flag closed_;
  std::atomic<bool> done_{false};
  std::vector<uint8_t> wbuf_, rbuf_;  // reused for every datagram
  std::thread watch_;
};

}  // namespace

base::Error socksReplyError::Error() const {
  return base::Error::WithDetail(fmt::format("awg: запасной путь отказал (SOCKS5 {})", rep), *this);
}

base::Result<SOCKS::Connected> SOCKS::connect(const base::Context& ctx, uint8_t command, const Target& to) const {
  // The context bounds connecting and the handshake: its end wakes a blocked read or write at once.
  auto limited = ctx.WithTimeout(Timeout > base::Duration::zero() ? Timeout : kDefaultTimeout);
  base::Result<base::StreamPtr> conn = base::Fail("");
  if (Dial) {
    conn = Dial(limited, "tcp4", Addr);
  } else {
    auto ep = net::Endpoint::Parse(Addr);
    if (!ep) {
      conn = base::Fail(ep.error());
    } else if (auto tcp = net::ConnectTcp(limited, *ep)) {
      conn = base::StreamPtr(std::move(*tcp));
    } else {
      conn = base::Fail(tcp.error());
    }
  }
  if (!conn) return base::Fail(fmt::format("{}: нет соединения: {}", kPrefix, reason(conn.error())));
  auto bound = handshake(limited, **conn, command, to);
  if (!bound) {
    (*conn)->Close();
    return base::Fail(bound.error());
  }
  return Connected{std::move(*conn), *bound};
}

base::Result<std::optional<net::Endpoint>> SOCKS::handshake(const base::Context& ctx, base::Stream& conn,
                                                            uint8_t command, const Target& to) const {
  bool login = !User.empty() || !Pass.empty();
  if (User.size() > 255 || Pass.size() > 255) {
    return base::Fail(fmt::format("{}: логин или пароль длиннее 255", kPrefix));
  }
  uint8_t method = login ? kPassword : kNoAuth;
  const uint8_t greeting[] = {5, 1, method};
  if (!conn.Write(ctx, chars(greeting))) return base::Fail(notProtocol());
  char answer[3];
  if (!base::ReadFull(ctx, conn, {answer, 2}) || answer[0] != 5 || static_cast<uint8_t>(answer[1]) != method) {
    return base::Fail(notProtocol("способ входа не принят"));
  }

  if (login) {
    std::vector<uint8_t> auth = {1, static_cast<uint8_t>(User.size())};
    auth.insert(auth.end(), User.begin(), User.end());
    auth.push_back(static_cast<uint8_t>(Pass.size()));
    auth.insert(auth.end(), Pass.begin(), Pass.end());
    auto written = conn.Write(ctx, chars(auth));
    crypto::Wipe(auth.data(), auth.size());
    if (!written) return base::Fail(notProtocol());
    if (!base::ReadFull(ctx, conn, {answer, 2}) || answer[1] != 0) {
      return base::Fail(fmt::format("{}: логин и пароль не приняты", kPrefix));
    }
  }

  std::vector<uint8_t> request = {5, command, 0};
  if (auto a = appendAddr(request, to); !a) return base::Fail(a.error());
  if (!conn.Write(ctx, chars(request))) return base::Fail(notProtocol());
  if (!base::ReadFull(ctx, conn, {answer, 3}) || answer[0] != 5) return base::Fail(notProtocol());
  if (answer[1] != 0) return base::Fail(socksReplyError{static_cast<uint8_t>(answer[1])}.Error());
  auto bound = readAddr(ctx, conn);
  if (!bound) return base::Fail(notProtocol());
  if (!bound->Addr) return std::optional<net::Endpoint>{};  // a name: no address to use
  return std::optional<net::Endpoint>{net::Endpoint{*bound->Addr, bound->Port}};
}

base::Result<base::StreamPtr> SOCKS::DialTCP(const base::Context& ctx, const Target& to) {
  auto c = connect(ctx, kConnect, to);
  if (!c) return base::Fail(c.error());
  return std::move(c->conn);
}

base::Result<std::unique_ptr<UDPSession>> SOCKS::OpenUDP(const base::Context& ctx) {
  static const Target kAny{net::IpAddress::V4(0, 0, 0, 0), {}, 0};
  auto c = connect(ctx, kAssociate, kAny);
  if (!c) return base::Fail(c.error());
  auto noAddress = [&] {
    c->conn->Close();
    return base::Fail(notProtocol("нет адреса для UDP"));
  };
  if (!c->bound || c->bound->port == 0) return noAddress();
  net::Endpoint relay = *c->bound;
  if (relay.ip.IsUnspecified()) {
    // The inbound answers on the address it was reached at.
    auto host = net::Endpoint::Parse(Addr);
    if (!host || !host->ip.IsV4()) return noAddress();
    relay.ip = host->ip;
  }
  auto u = net::ConnectUdp(relay);
  if (!u) {
    c->conn->Close();
    return base::Fail(fmt::format("{}: UDP: {}", kPrefix, reason(u.error())));
  }
  return std::unique_ptr<UDPSession>(new socksUDP(std::move(c->conn), std::move(*u)));
}

}  // namespace awg
