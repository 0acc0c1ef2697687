// The games device's outer UDP socket, pinned to the physical adapter.
#include "service/internal/awg/bind.hpp"

namespace awg {
namespace {

// Datagrams that one readiness may pass over for their errors before the rest waits for the next.
constexpr int kSkipMax = 64;
// A tunnel's window of TCP segments arrives and leaves in bursts that the loop handles a moment later.
constexpr int kSocketBuffers = 4 << 20;

const char kOnlyV4[] = "awg: сервер — только IPv4";

}  // namespace

std::array<uint8_t, 6> endpoint4::DstToBytes() const {
  auto ip = ap.ip.bytes();
  return {ip[0], ip[1], ip[2], ip[3], static_cast<uint8_t>(ap.port), static_cast<uint8_t>(ap.port >> 8)};
}

const base::Error& closedConnection() {
  static const base::Error kClosed("use of closed network connection", base::errc::kClosed);
  return kClosed;
}

ListenFunc physicalListener(bool pin, std::function<base::Result<directdial::Iface>()> find) {
  if (!find) find = [] { return directdial::Physical(); };
  return [pin, find = std::move(find)](uint16_t port) -> base::Result<Listened> {
    if (pin) {
      if (auto iface = find(); iface && iface->Index != 0) {
        if (auto socket = directdial::ListenUDP4(iface->Index, port)) {
          return Listened{std::move(*socket), iface->Index, false};
        }
      }
    }
    auto socket = directdial::ListenUDP4(0, port);
    if (!socket) return base::Fail(socket.error());
    return Listened{std::move(*socket), 0, pin};
  };
}

base::Result<uint16_t> udpBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (c_) return base::Fail("awg: сокет уже открыт", base::errc::kExists);
  auto listened = listen_(port);
  if (!listened && port != 0) listened = listen_(0);  // keep the port when it can be kept
  if (!listened) return base::Fail(listened.error());
  c_ = std::move(listened->socket);
  (void)c_->SetBuffers(kSocketBuffers);  // best effort: the system's defaults still work, only slower in bursts
  hole_ = listened->hole;
  idx_ = listened->index;
  return c_->LocalEndpoint().port;
}

std::shared_ptr<net::UdpSocket> udpBind::socket() const {
  std::lock_guard lock(mu_);
  return c_;
}

base::Result<std::optional<size_t>> udpBind::Receive(std::span<uint8_t> buffer, endpoint4& from) {
  auto socket = this->socket();
  if (!socket) return base::Fail(closedConnection());
  std::span<char> chars(reinterpret_cast<char*>(buffer.data()), buffer.size());
  for (int i = 0; i < kSkipMax; ++i) {
    auto got = socket->TryReceiveFrom(chars);
    if (got) {
      if (!*got) return std::optional<size_t>{};
      from.ap = {(*got)->from.ip.Unmap(), (*got)->from.port};
      return std::optional<size_t>{(*got)->size};
    }
    if (got.error().Is(base::errc::kClosed)) return base::Fail(closedConnection());
  }
  return std::optional<size_t>{};  // the rest waits for the next readiness
}

std::optional<net::PollHandle> udpBind::pollHandle() const {
  auto socket = this->socket();
  if (!socket) return std::nullopt;
  return socket->pollHandle();
}

base::Status udpBind::Close() {
  std::shared_ptr<net::UdpSocket> socket;
  {
    std::lock_guard lock(mu_);
    socket = std::move(c_);
  }
  if (socket) socket->Close();
  return base::Ok();
}

base::Status udpBind::Send(std::span<const crypto::ByteView> datagrams, const endpoint4* to) {
  auto socket = this->socket();
  if (!socket) return base::Fail(closedConnection());
  if (hole_) return base::Ok();
  if (to == nullptr || !to->ap.ip.IsV4()) return base::Fail(kOnlyV4);
  for (const auto& d : datagrams) {
    std::string_view bytes(reinterpret_cast<const char*>(d.data()), d.size());
    if (auto sent = socket->TrySendTo(to->ap, bytes); !sent) {
      if (sent.error().Is(base::errc::kClosed)) return base::Fail(closedConnection());
      return base::Fail(sent.error());
    }
  }
  return base::Ok();
}

base::Result<endpoint4> udpBind::ParseEndpoint(std::string_view text) {
  auto ep = net::Endpoint::Parse(text);
  if (!ep) return base::Fail(kOnlyV4);
  net::IpAddress ip = ep->ip.Unmap();
  if (!ip.IsV4()) return base::Fail(kOnlyV4);
  return endpoint4{{ip, ep->port}};
}

}  // namespace awg
