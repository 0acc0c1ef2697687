// The tunnels' TCP/IP stack on lwIP: interfaces, their bound sockets, and lwIP's platform functions.
#include "service/internal/awg/stack/stack.hpp"

#include <cstring>
#include <string>

#include "base/crypto/hash.hpp"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"

namespace awg::stack {
namespace {

// lwIP's time: milliseconds that run on across stacks, so that the timers lwIP keeps between them stay in order.
base::Clock* gClock = nullptr;
base::TimePoint::duration gBase{};  // the clock's reading when lwIP's time was at gOffset
uint32_t gOffset = 0;
bool gInitialised = false;

// A write the stack had no memory for is tried again after this many of lwIP's slow ticks (twice TCP_TMR_INTERVAL).
constexpr u8_t kStarvedRetryTicks = 2;

uint32_t nowMs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(gClock->Now().time_since_epoch() - gBase).count();
  return gOffset + static_cast<uint32_t>(ms);
}

ip4_addr_t toLwip(const net::IpAddress& ip) {
  ip4_addr_t out;
  std::memcpy(&out.addr, ip.bytes().data(), 4);  // both in network order
  return out;
}

ip_addr_t toLwipAny(const net::IpAddress& ip) {
  ip_addr_t out;
  ip_addr_copy_from_ip4(out, toLwip(ip));
  return out;
}

net::Endpoint fromLwip(const ip_addr_t& ip, uint16_t port) {
  const ip4_addr_t* v4 = ip_2_ip4(&ip);
  std::array<uint8_t, 4> bytes;
  std::memcpy(bytes.data(), &v4->addr, 4);
  return {net::IpAddress::V4(bytes), port};
}

}  // namespace

// The callbacks lwIP calls, with the private access they need.
struct Glue {
  static err_t init(struct netif* nif) {
    auto* self = static_cast<Interface*>(nif->state);
    nif->name[0] = 'a';
    nif->name[1] = 'w';
    nif->mtu = static_cast<uint16_t>(self->mtu_);
    nif->output = &Glue::output;
    nif->flags = 0;  // a point-to-point tunnel: no broadcast, no link layer
    return ERR_OK;
  }

  static err_t output(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
    auto* self = static_cast<Interface*>(nif->state);
    if (p->len == p->tot_len) {
      self->sink_.SendPacket({static_cast<const uint8_t*>(p->payload), p->len});
      return ERR_OK;
    }
    if (p->tot_len > self->mtu_) return ERR_BUF;
    uint16_t n = pbuf_copy_partial(p, self->scratch_.get(), p->tot_len, 0);
    self->sink_.SendPacket({self->scratch_.get(), n});
    return ERR_OK;
  }

  static void udpReceived(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* self = static_cast<UdpSocket*>(arg);
    net::Endpoint from = fromLwip(*addr, port);
    if (p->len == p->tot_len) {
      self->handler_.OnDatagram(from, {static_cast<const uint8_t*>(p->payload), p->len});
    } else {
      // A reassembled datagram spans pool buffers; one copy makes it whole. Such datagrams are rare, so the copy
      // has a buffer of its own rather than one every thread of the process would carry.
      auto whole = std::make_unique_for_overwrite<uint8_t[]>(p->tot_len);
      uint16_t n = pbuf_copy_partial(p, whole.get(), p->tot_len, 0);
      self->handler_.OnDatagram(from, {whole.get(), n});
    }
    pbuf_free(p);
  }

  static err_t tcpConnected(void* arg, struct tcp_pcb*, err_t err) {
    auto* self = static_cast<TcpConnection*>(arg);
    if (err != ERR_OK) return err;  // lwIP reports failures through tcpErrored
    self->handler_.OnConnected();
    return ERR_OK;
  }

  static err_t tcpReceived(void* arg, struct tcp_pcb*, struct pbuf* p, err_t err) {
    auto* self = static_cast<TcpConnection*>(arg);
    if (p == nullptr) {
      self->handler_.OnEnd();
      return ERR_OK;
    }
    if (err == ERR_OK) {
      for (struct pbuf* q = p; q != nullptr; q = q->next) {
        self->handler_.OnData({static_cast<const uint8_t*>(q->payload), q->len});
      }
    }
    pbuf_free(p);
    return ERR_OK;
  }

  static err_t tcpSent(void* arg, struct tcp_pcb*, u16_t) {
    auto* self = static_cast<TcpConnection*>(arg);
    self->starved_ = false;
    self->handler_.OnWritable();
    return ERR_OK;
  }

  // A write refused for the stack's memory may have nothing of its own in flight, so no acknowledgement would
  // ever wake it: the poll does.
  static err_t tcpPolled(void* arg, struct tcp_pcb*) {
    auto* self = static_cast<TcpConnection*>(arg);
    if (self->starved_) {
      self->starved_ = false;
      self->handler_.OnWritable();
    }
    return ERR_OK;
  }

  // lwIP has already freed the connection.
  static void tcpErrored(void* arg, err_t err) {
    auto* self = static_cast<TcpConnection*>(arg);
    self->pcb_ = nullptr;
    self->lost(StackError("TCP", err));
  }
};

base::Error StackError(const char* step, signed char err) {
  struct Meaning {
    err_t code;
    const char* text;
    const base::ErrorKind& kind;
  };
  static const Meaning kMeanings[] = {
      {ERR_MEM, "стеку не хватило памяти", base::errc::kBusy},
      {ERR_BUF, "стеку не хватило буферов", base::errc::kBusy},
      {ERR_TIMEOUT, "время ожидания вышло", base::errc::kTimeout},
      {ERR_RTE, "нет пути к адресу", base::errc::kUnreachable},
      {ERR_VAL, "недопустимое значение", base::errc::kInvalid},
      {ERR_USE, "адрес уже занят", base::errc::kExists},
      {ERR_ISCONN, "уже соединено", base::errc::kInvalid},
      {ERR_CONN, "нет соединения", base::errc::kClosed},
      {ERR_ABRT, "соединение не отвечает", base::errc::kTimeout},  // retransmissions ran out
      {ERR_RST, "соединение сброшено", base::errc::kReset},
      {ERR_CLSD, "соединение закрыто", base::errc::kClosed},
  };
  for (const auto& m : kMeanings) {
    if (m.code == err) return base::Error(std::string(step) + ": " + m.text, m.kind);
  }
  return base::Error(std::string(step) + ": ошибка стека " + std::to_string(err));
}

// ---- Stack

Stack::Stack(base::Clock& clock) : clock_(clock) {
  uint32_t last = gClock ? nowMs() : gOffset;
  gClock = &clock;
  gBase = clock.Now().time_since_epoch();
  gOffset = last;
  if (!gInitialised) {
    // The heap's blocks need one header more at its end and room to align its start. Like lwIP's other state, it
    // stays for the life of the process once made.
    orv_lwip_heap = new unsigned char[MEM_SIZE + 64];
    lwip_init();
    gInitialised = true;
  } else {
    sys_restart_timeouts();
  }
}

Stack::~Stack() {
  gOffset = nowMs();
  gClock = nullptr;
}

base::Result<std::unique_ptr<Interface>> Stack::AddInterface(const net::IpAddress& address, int mtu, PacketSink& sink) {
  if (!address.IsV4() || address.IsUnspecified()) return base::Fail("стек: адрес интерфейса — не IPv4");
  if (mtu < 576 || mtu > 1500) return base::Fail("стек: MTU вне 576–1500");
  std::unique_ptr<Interface> iface(new Interface(address, mtu, sink));
  ip4_addr_t ip = toLwip(address);
  ip4_addr_t mask;
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_t gw;
  ip4_addr_set_zero(&gw);
  if (netif_add(iface->netif_.get(), &ip, &mask, &gw, iface.get(), &Glue::init, ip_input) == nullptr) {
    return base::Fail("стек: интерфейс не добавился", base::errc::kBusy);
  }
  netif_set_link_up(iface->netif_.get());
  netif_set_up(iface->netif_.get());
  return iface;
}

void Stack::Tick() { sys_check_timeouts(); }

base::TimePoint Stack::NextDeadline() const {
  uint32_t ms = sys_timeouts_sleeptime();
  if (ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) ms = 1000;
  return clock_.Now() + std::chrono::milliseconds(ms);
}

// ---- Interface

Interface::Interface(const net::IpAddress& address, int mtu, PacketSink& sink)
    : address_(address),
      mtu_(mtu),
      sink_(sink),
      netif_(std::make_unique<struct netif>()),
      scratch_(std::make_unique<uint8_t[]>(static_cast<size_t>(mtu))) {}

Interface::~Interface() {
  // Tell the owners first, while packets (a reset) can still leave.
  while (!sockets_.empty()) (*sockets_.begin())->interfaceGone();
  closeLeftovers();
  // lwIP would end every connection of this address on removal, those of other tunnels with the same address
  // included: the address goes first, without that sweep, since this interface's own are gone already.
  ip4_addr_set_zero(ip_2_ip4(&netif_->ip_addr));
  netif_set_down(netif_.get());
  netif_remove(netif_.get());
}

// Connections closed by their owner that lwIP still finishes (FIN-WAIT, TIME-WAIT) must not outlive the interface:
// its index may soon name another tunnel's.
void Interface::closeLeftovers() {
  uint8_t idx = index();
  for (struct tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs, &tcp_bound_pcbs}) {
    struct tcp_pcb* pcb = *list;
    while (pcb != nullptr) {
      struct tcp_pcb* next = pcb->next;
      if (pcb->netif_idx == idx) tcp_abort(pcb);
      pcb = next;
    }
  }
}

void Interface::Input(ByteView packet) {
  if (packet.empty() || packet.size() > 0xFFFF) return;
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_POOL);
  if (p == nullptr) return;  // out of buffers: the packet is lost, as on a congested link
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  if (netif_->input(p, netif_.get()) != ERR_OK) pbuf_free(p);
}

uint8_t Interface::index() const { return netif_get_index(netif_.get()); }

// ---- Socket

Socket::Socket(Interface& iface) : iface_(&iface) { iface.sockets_.insert(this); }

Socket::~Socket() { detach(); }

void Socket::detach() {
  if (iface_ != nullptr) iface_->sockets_.erase(this);
  iface_ = nullptr;
}

// ---- UdpSocket

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(Interface& iface, uint16_t port, Handler& handler) {
  struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return base::Fail("стек: UDP: нет свободных сокетов", base::errc::kBusy);
  udp_bind_netif(pcb, iface.netif_.get());
  ip_addr_t local = toLwipAny(iface.address());
  if (err_t err = udp_bind(pcb, &local, port); err != ERR_OK) {
    udp_remove(pcb);
    return base::Fail(StackError("стек: UDP", err));
  }
  std::unique_ptr<UdpSocket> socket(new UdpSocket(iface, pcb, handler));
  udp_recv(pcb, &Glue::udpReceived, socket.get());
  return socket;
}

UdpSocket::UdpSocket(Interface& iface, udp_pcb* pcb, Handler& handler) : Socket(iface), pcb_(pcb), handler_(handler) {}

UdpSocket::~UdpSocket() {
  if (pcb_ != nullptr) udp_remove(pcb_);
}

void UdpSocket::interfaceGone() {
  udp_remove(pcb_);
  pcb_ = nullptr;
  detach();
  handler_.OnClosed(base::Error("стек: интерфейс закрыт", base::errc::kClosed));
}

base::Status UdpSocket::Connect(const net::Endpoint& to) {
  if (pcb_ == nullptr) return base::Fail("стек: UDP: сокет закрыт", base::errc::kClosed);
  ip_addr_t remote = toLwipAny(to.ip);
  if (err_t err = udp_connect(pcb_, &remote, to.port); err != ERR_OK) return base::Fail(StackError("стек: UDP", err));
  return base::Ok();
}

namespace {

base::Status sendUdp(udp_pcb* pcb, const ip_addr_t* to, uint16_t port, ByteView payload) {
  if (pcb == nullptr) return base::Fail("стек: UDP: сокет закрыт", base::errc::kClosed);
  if (payload.size() > 65507) return base::Fail("стек: UDP: датаграмма длиннее 65507 байт", base::errc::kTooLarge);
  // The payload is sent by reference: lwIP copies it out (or into fragments) before udp_sendto returns.
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_REF);
  if (p == nullptr) return base::Fail(StackError("стек: UDP", ERR_MEM));
  p->payload = const_cast<uint8_t*>(payload.data());
  err_t err = to != nullptr ? udp_sendto(pcb, p, to, port) : udp_send(pcb, p);
  pbuf_free(p);
  if (err != ERR_OK) return base::Fail(StackError("стек: UDP", err));
  return base::Ok();
}

}  // namespace

base::Status UdpSocket::SendTo(const net::Endpoint& to, ByteView payload) {
  if (!to.ip.IsV4()) return base::Fail("стек: UDP: адрес — не IPv4", base::errc::kInvalid);
  ip_addr_t remote = toLwipAny(to.ip);
  return sendUdp(pcb_, &remote, to.port, payload);
}

base::Status UdpSocket::Send(ByteView payload) { return sendUdp(pcb_, nullptr, 0, payload); }

uint16_t UdpSocket::localPort() const { return pcb_ != nullptr ? pcb_->local_port : 0; }

// ---- TcpConnection

base::Result<std::unique_ptr<TcpConnection>> TcpConnection::Connect(Interface& iface, const net::Endpoint& to,
                                                                    Handler& handler) {
  if (!to.ip.IsV4()) return base::Fail("стек: TCP: адрес — не IPv4", base::errc::kInvalid);
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return base::Fail("стек: TCP: нет свободных соединений", base::errc::kBusy);
  tcp_bind_netif(pcb, iface.netif_.get());
  ip_addr_t local = toLwipAny(iface.address());
  if (err_t err = tcp_bind(pcb, &local, 0); err != ERR_OK) {
    tcp_abort(pcb);
    return base::Fail(StackError("стек: TCP", err));
  }
  std::unique_ptr<TcpConnection> conn(new TcpConnection(iface, pcb, handler));
  tcp_arg(pcb, conn.get());
  tcp_err(pcb, &Glue::tcpErrored);
  tcp_recv(pcb, &Glue::tcpReceived);
  tcp_sent(pcb, &Glue::tcpSent);
  tcp_poll(pcb, &Glue::tcpPolled, kStarvedRetryTicks);
  tcp_nagle_disable(pcb);  // game traffic: small writes leave at once
  ip_addr_t remote = toLwipAny(to.ip);
  if (err_t err = tcp_connect(pcb, &remote, to.port, &Glue::tcpConnected); err != ERR_OK) {
    conn->Abort();
    return base::Fail(StackError("стек: TCP", err));
  }
  return conn;
}

TcpConnection::TcpConnection(Interface& iface, tcp_pcb* pcb, Handler& handler)
    : Socket(iface), pcb_(pcb), handler_(handler) {}

TcpConnection::~TcpConnection() {
  if (pcb_ == nullptr) return;
  struct tcp_pcb* pcb = pcb_;
  release();
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

// Unhooks the connection from lwIP, which may go on closing it on its own.
void TcpConnection::release() {
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_poll(pcb_, nullptr, 0);
  tcp_err(pcb_, nullptr);
  pcb_ = nullptr;
}

void TcpConnection::Abort() {
  if (pcb_ == nullptr) return;
  struct tcp_pcb* pcb = pcb_;
  release();
  tcp_abort(pcb);
  detach();
}

void TcpConnection::lost(const base::Error& why) {
  detach();
  handler_.OnClosed(why);  // may destroy this
}

void TcpConnection::interfaceGone() {
  Abort();
  lost(base::Error("стек: интерфейс закрыт", base::errc::kClosed));
}

size_t TcpConnection::Writable() const { return pcb_ != nullptr ? tcp_sndbuf(pcb_) : 0; }

base::Result<size_t> TcpConnection::Write(ByteView data, bool more) {
  if (pcb_ == nullptr) return base::Fail("стек: TCP: соединение закрыто", base::errc::kClosed);
  size_t n = std::min({data.size(), Writable(), size_t{0xFFFF}});
  if (n > 0) {
    u8_t flags = TCP_WRITE_FLAG_COPY | (more || n < data.size() ? TCP_WRITE_FLAG_MORE : 0);
    if (err_t err = tcp_write(pcb_, data.data(), static_cast<u16_t>(n), flags); err != ERR_OK) {
      if (err == ERR_MEM) {  // the queue is full for now; OnWritable tells when it is not
        starved_ = true;
        return size_t{0};
      }
      return base::Fail(StackError("стек: TCP", err));
    }
  }
  if (!more) tcp_output(pcb_);
  return n;
}

base::Status TcpConnection::ShutdownWrite() {
  if (pcb_ == nullptr) return base::Fail("стек: TCP: соединение закрыто", base::errc::kClosed);
  if (err_t err = tcp_shutdown(pcb_, 0, 1); err != ERR_OK) return base::Fail(StackError("стек: TCP", err));
  return base::Ok();
}

void TcpConnection::Consumed(size_t bytes) {
  while (pcb_ != nullptr && bytes > 0) {
    auto step = static_cast<u16_t>(std::min(bytes, size_t{0xFFFF}));
    tcp_recved(pcb_, step);
    bytes -= step;
  }
}

}  // namespace awg::stack

// ---- lwIP's platform functions

extern "C" {

unsigned char* orv_lwip_heap = nullptr;

u32_t sys_now(void) { return awg::stack::nowMs(); }

uint32_t orv_lwip_random(void) {
  uint32_t value = 0;
  (void)crypto::RandomBytes({reinterpret_cast<uint8_t*>(&value), sizeof value});
  return value;
}

void orv_lwip_assert(const char* message, const char* file, int line) {
  std::fprintf(stderr, "lwIP: %s (%s:%d)\n", message, file, line);
  std::abort();
}

// Whatever lwIP sends on its own while handling a packet leaves by the interface that packet came in on; bound
// sockets never ask.
struct netif* orv_lwip_route(const ip4_addr_t*, const ip4_addr_t*) {
  return ip_current_input_netif();
}
}
