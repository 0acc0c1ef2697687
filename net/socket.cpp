// Streams, datagrams, listeners and the direct dialer over the system socket.
#include "net/socket.hpp"

#include <utility>

#include "base/syserr.hpp"
#include "net/socket_sys.hpp"
#include "net/stream_poll.hpp"

namespace net {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Wraps system sockets as TCP streams, UDP sockets and listeners, and builds the dialer on top of
// them. A dial parses the network, resolves the host to addresses of the wanted family, and then
// connects through a socket that the hooks may veto or adjust before it is used. The wrapper
// classes own their system socket and close it when destroyed. The functions at the end give an
// event loop single attempts on a stream, and work only on the TCP class defined here.
class SetupOf final : public SocketSetup {
 public:
  explicit SetupOf(sys::Socket& s) : s_(s) {}
  Family family() const override { return s_.family(); }
  bool datagram() const override { return s_.datagram(); }
  Status BindToInterface(uint32_t index) override { return s_.BindToInterface(index); }
  Status SetKeepAlive(std::chrono::seconds idle) override { return s_.SetKeepAlive(idle); }

 private:
  sys::Socket& s_;
};

// A fresh socket for `remote`, vetoed and prepared by the hooks.
Result<std::unique_ptr<sys::Socket>> prepare(const Endpoint& remote, bool datagram, const SocketHooks& hooks) {
  // The veto sees the final address, after any name lookup, and runs before a socket exists, so a
  // refused address costs nothing to undo.
  if (hooks.veto) {
    if (auto s = hooks.veto(remote); !s) return Fail(s.error().Wrap("адрес " + remote.ToString(), kVetoed));
  }
  auto socket = sys::Open(remote.ip.family(), datagram);
  if (!socket) return Fail(socket.error());
  // Setup runs before connecting, while options can still affect the handshake. The SetupOf object
  // lives only for this call, so a hook must not keep a reference to it.
  if (hooks.setup) {
    SetupOf setup(**socket);
    if (auto s = hooks.setup(setup); !s) return Fail(s.error());
  }
  return socket;
}

class Tcp final : public TcpStream {
 public:
  // Both endpoints are read once, so names and addresses can still be given after Close. If the
  // system cannot tell one, it stays at its default.
  explicit Tcp(std::unique_ptr<sys::Socket> s) : s_(std::move(s)) {
    if (auto ep = s_->LocalEndpoint()) local_ = *ep;
    if (auto ep = s_->RemoteEndpoint()) remote_ = *ep;
  }
  ~Tcp() override { s_->Close(); }

  Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    // Answered before asking the system, because a count of 0 from Recv is taken below as the end
    // of the stream.
    if (buffer.empty()) return size_t{0};
    auto n = s_->Recv(ctx, buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ended());
    return n;
  }

  Result<std::optional<size_t>> ReadNow(std::span<char> buffer) override {
    if (buffer.empty()) return std::optional<size_t>{0};
    auto n = s_->RecvNow(buffer);
    if (!n) return Fail(n.error());
    // An empty optional passes through unchanged; only a present count of 0 is the end, reported
    // as kEof just as Read does.
    if (*n && **n == 0) return Fail(ended());
    return n;
  }

  Status Write(const base::Context& ctx, std::string_view data) override {
    // One Send may take only part of the data: if 4 of 10 bytes go, the next round offers the
    // other 6. When a later round fails, the earlier parts have already been sent. Empty data
    // succeeds without a call.
    while (!data.empty()) {
      auto n = s_->Send(ctx, data);
      if (!n) return Fail(n.error());
      data.remove_prefix(*n);
    }
    return base::Ok();
  }

  // Unlike Read and ReadNow, this reports the end of the stream as a count of 0 and not as an
  // error; an empty optional means nothing has arrived yet.
  Result<std::optional<size_t>> TryRead(std::span<char> buffer) { return s_->TryRecv(buffer); }
  Result<size_t> TryWrite(std::string_view data) { return s_->TrySend(data); }
  PollHandle pollHandle() const { return s_->handle(); }

  Status CloseWrite() override { return s_->ShutdownWrite(); }
  void Close() override { s_->Close(); }
  std::string LocalName() const override { return local_.ToString(); }
  std::string RemoteName() const override { return remote_.ToString(); }
  Endpoint LocalEndpoint() const override { return local_; }
  Endpoint RemoteEndpoint() const override { return remote_; }

 private:
  static Error ended() { return Error("соединение закрыто другой стороной", base::errc::kEof); }

  std::unique_ptr<sys::Socket> s_;
  Endpoint local_, remote_;
};

class Udp final : public UdpSocket {
 public:
  Udp(std::unique_ptr<sys::Socket> s, std::optional<Endpoint> peer) : s_(std::move(s)), peer_(std::move(peer)) {
    if (auto ep = s_->LocalEndpoint()) local_ = *ep;
  }
  ~Udp() override { s_->Close(); }

  Status Send(const base::Context& ctx, std::string_view message) override {
    // SendTo with a null address relies on the peer fixed by connecting, so a socket made by
    // ListenUdp, which has no peer_, is refused here.
    if (!peer_) return Fail("сокет UDP не соединён", base::errc::kInvalid);
    return s_->SendTo(ctx, nullptr, message);
  }
  Result<size_t> Receive(const base::Context& ctx, std::span<char> buffer) override {
    auto m = ReceiveFrom(ctx, buffer);
    if (!m) return Fail(m.error());
    return m->size;
  }
  Status SendTo(const base::Context& ctx, const Endpoint& to, std::string_view message) override {
    return s_->SendTo(ctx, &to, message);
  }
  Result<Received> ReceiveFrom(const base::Context& ctx, std::span<char> buffer) override {
    auto m = s_->RecvFrom(ctx, buffer);
    if (!m) return Fail(m.error());
    // A cut message is reported as an error instead of being passed off as whole. The buffer may
    // already hold its first part, but the caller gets neither size nor sender.
    if (m->truncated) return Fail("датаграмма длиннее буфера", base::errc::kTooLarge);
    return Received{m->size, m->from};
  }
  void Close() override { s_->Close(); }
  std::string RemoteName() const override { return peer_ ? peer_->ToString() : std::string(); }
  Endpoint LocalEndpoint() const override { return local_; }

  Result<std::optional<Received>> TryReceiveFrom(std::span<char> buffer) override {
    auto m = s_->TryRecvFrom(buffer);
    if (!m) return Fail(m.error());
    // Nothing waiting is an empty optional, which keeps it distinct from a datagram of zero
    // length.
    if (!*m) return std::optional<Received>{};
    if ((*m)->truncated) return Fail("датаграмма длиннее буфера", base::errc::kTooLarge);
    return std::optional<Received>{Received{(*m)->size, (*m)->from}};
  }
  Result<bool> TrySendTo(const Endpoint& to, std::string_view message) override { return s_->TrySendTo(to, message); }
  PollHandle pollHandle() const override { return s_->handle(); }
  Status SetBuffers(int bytes) override { return s_->SetBuffers(bytes); }

 private:
  std::unique_ptr<sys::Socket> s_;
  std::optional<Endpoint> peer_;
  Endpoint local_;
};

class TcpListener final : public Listener {
 public:
  TcpListener(std::unique_ptr<sys::Socket> s, Endpoint local) : s_(std::move(s)), local_(std::move(local)) {}
  ~TcpListener() override { s_->Close(); }
  Result<std::unique_ptr<TcpStream>> Accept(const base::Context& ctx) override {
    auto s = s_->Accept(ctx);
    if (!s) return Fail(s.error());
    return std::make_unique<Tcp>(std::move(*s));
  }
  Endpoint LocalEndpoint() const override { return local_; }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<sys::Socket> s_;
  Endpoint local_;
};

// All attempts' errors in one, the last one's kind and code first.
Error joinAttempts(const std::vector<Error>& errors) {
  // Needs at least one error, as back() is called on the list. For A, B and C the text becomes "A;
  // B; " and is wrapped around C, whose kind therefore leads.
  std::string text;
  for (size_t i = 0; i + 1 < errors.size(); ++i) text += errors[i].Message() + "; ";
  return errors.back().Wrap(text.empty() ? "соединение" : "соединение: " + text);
}

}  // namespace

Result<std::unique_ptr<TcpStream>> ConnectTcp(const base::Context& ctx, const Endpoint& remote,
                                              const SocketHooks& hooks) {
  auto s = prepare(remote, false, hooks);
  if (!s) return Fail(s.error());
  // On failure the socket is dropped with its unique_ptr, so each attempt starts with a fresh one.
  if (auto c = (*s)->Connect(ctx, remote); !c) return base::Wrap("соединение с " + remote.ToString(), c.error());
  return std::make_unique<Tcp>(std::move(*s));
}

Result<std::unique_ptr<Listener>> ListenTcp(const Endpoint& local, int backlog) {
  auto s = sys::Open(local.ip.family(), false);
  if (!s) return Fail(s.error());
  if (auto b = (*s)->Bind(local); !b) return base::Wrap("порт " + local.ToString(), b.error());
  if (auto l = (*s)->Listen(backlog); !l) return Fail(l.error());
  // Read back after binding, so that a request for port 0 yields the port the system actually
  // chose.
  auto bound = (*s)->LocalEndpoint();
  if (!bound) return Fail(bound.error());
  return std::make_unique<TcpListener>(std::move(*s), *bound);
}

Result<std::unique_ptr<UdpSocket>> ConnectUdp(const Endpoint& remote, const SocketHooks& hooks) {
  auto s = prepare(remote, true, hooks);
  if (!s) return Fail(s.error());
  // Connecting a UDP socket only fixes its peer and sends no packet, so there is nothing to wait
  // for and no caller's context is needed.
  if (auto c = (*s)->Connect(base::Context::Background(), remote); !c)
    return base::Wrap("UDP к " + remote.ToString(), c.error());
  return std::make_unique<Udp>(std::move(*s), remote);
}

Result<std::unique_ptr<UdpSocket>> ListenUdp(const Endpoint& local, const SocketHooks& hooks) {
  auto s = sys::Open(local.ip.family(), true);
  if (!s) return Fail(s.error());
  // Only the setup hook applies, as there is no remote address for a veto to judge. It runs before
  // Bind, so options that affect binding take effect.
  if (hooks.setup) {
    SetupOf setup(**s);
    if (auto st = hooks.setup(setup); !st) return Fail(st.error());
  }
  if (auto b = (*s)->Bind(local); !b) return base::Wrap("порт UDP " + local.ToString(), b.error());
  return std::make_unique<Udp>(std::move(*s), std::nullopt);
}

Result<NetworkKind> ParseNetwork(std::string_view network) {
  NetworkKind kind;
  if (network.starts_with("udp")) {
    kind.datagram = true;
  } else if (!network.starts_with("tcp")) {
    return Fail("неизвестная сеть «" + std::string(network) + "»", base::errc::kInvalid);
  }
  // Both accepted prefixes are three characters long. "tcp4" leaves "4", which switches IPv6 off;
  // plain "udp" leaves nothing and keeps both families; "tcp5" is refused.
  std::string_view rest = network.substr(3);
  if (rest == "4") {
    kind.v6 = false;
  } else if (rest == "6") {
    kind.v4 = false;
  } else if (!rest.empty()) {
    return Fail("неизвестная сеть «" + std::string(network) + "»", base::errc::kInvalid);
  }
  return kind;
}

Result<std::vector<IpAddress>> Dialer::resolve(const base::Context& ctx, const NetworkKind& kind,
                                               std::string_view host) const {
  std::vector<IpAddress> found;
  // A literal address never reaches the lookup, so a dialer without one can still dial addresses,
  // zones included.
  if (auto literal = IpAddress::Parse(host, {.allowZone = true})) {
    found.push_back(*literal);
  } else {
    if (!options_.lookup) return Fail("имя «" + std::string(host) + "» не с чем разрешить", base::errc::kUnsupported);
    auto looked = options_.lookup(ctx, host);
    if (!looked) return Fail(looked.error());
    found = std::move(*looked);
  }
  std::vector<IpAddress> usable;
  for (const auto& ip : found) {
    // An IPv4 address mapped into IPv6 is treated as IPv4: "tcp4" keeps it in its short form and
    // "tcp6" drops it.
    IpAddress a = ip.IsV4Mapped() ? ip.Unmap() : ip;
    if ((a.IsV4() && kind.v4) || (a.IsV6() && kind.v6)) usable.push_back(a);
  }
  // Success therefore means at least one address, in the order found; DialUdp takes the front
  // without checking, and DialTcp's joined error needs at least one attempt.
  if (usable.empty()) return Fail("у «" + std::string(host) + "» нет адресов нужного семейства", base::errc::kNotFound);
  return usable;
}

Result<std::unique_ptr<TcpStream>> Dialer::DialTcp(const base::Context& ctx, std::string_view network,
                                                   std::string_view address) const {
  auto kind = ParseNetwork(network);
  if (!kind) return Fail(kind.error());
  if (kind->datagram) return Fail("DialTcp для сети " + std::string(network), base::errc::kInvalid);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto ips = resolve(ctx, *kind, hp->host);
  if (!ips) return base::Wrap("поиск " + hp->host, ips.error());
  SocketHooks hooks = options_.hooks;
  if (options_.keepAlive.count() > 0) {
    // Keep-alive is set first and the caller's own hook runs after it, so the hook can still
    // change the setting. The hook is captured from options_, not from the local copy being
    // overwritten.
    hooks.setup = [idle = options_.keepAlive, setup = options_.hooks.setup](SocketSetup& s) -> Status {
      if (auto k = s.SetKeepAlive(idle); !k) return k;
      return setup ? setup(s) : base::Ok();
    };
  }
  std::vector<Error> errors;
  for (const auto& ip : *ips) {
    // The limit applies to each address separately: at 5s, three silent addresses can take about
    // 15s in all, unless the caller's context ends sooner.
    auto attempt = ctx.WithTimeout(options_.attemptTimeout);
    auto conn = ConnectTcp(attempt, Endpoint{ip, hp->port}, hooks);
    if (conn) return conn;
    // An attempt that ran out of its own time is a time-out, not the caller's deadline.
    Error e = conn.error();
    if (e.Is(base::errc::kDeadline) && !ctx.Ended()) e = e.Wrap("время соединения истекло", base::errc::kTimeout);
    errors.push_back(e);
    // Once the caller's own context has ended, the remaining addresses would fail the same way, so
    // they are not tried.
    if (ctx.Ended()) break;
  }
  return Fail(joinAttempts(errors));
}

Result<std::unique_ptr<UdpSocket>> Dialer::DialUdp(const base::Context& ctx, std::string_view network,
                                                   std::string_view address) const {
  auto kind = ParseNetwork(network);
  if (!kind) return Fail(kind.error());
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto ips = resolve(ctx, *kind, hp->host);
  if (!ips) return base::Wrap("поиск " + hp->host, ips.error());
  // Only the first address is used: connecting a UDP socket does not show whether the peer
  // answers, so it gives no reason to move on to another.
  return ConnectUdp(Endpoint{ips->front(), hp->port}, options_.hooks);
}

DialFunc Dialer::AsDialFunc() const {
  // Holds a bare pointer to this dialer, which must stay alive and in place for as long as the
  // function may be called.
  return
      [this](const base::Context& ctx, std::string_view network, std::string_view address) -> Result<base::StreamPtr> {
        auto conn = DialTcp(ctx, network, address);
        if (!conn) return Fail(conn.error());
        return base::StreamPtr(std::move(*conn));
      };
}

DatagramDialFunc Dialer::AsDatagramDialFunc() const {
  // Bound to this dialer by pointer too, with the same demand on its lifetime.
  return [this](const base::Context& ctx, std::string_view network, std::string_view address) -> Result<DatagramPtr> {
    auto conn = DialUdp(ctx, network, address);
    if (!conn) return Fail(conn.error());
    return DatagramPtr(std::move(*conn));
  };
}

// ---- A stream served by an event loop

namespace {
Error notOurs() { return Error("поток не из сокета системы", base::errc::kClosed); }
}  // namespace

Result<std::optional<size_t>> TryRead(TcpStream& stream, std::span<char> buffer) {
  // The single attempts are not part of TcpStream, so the concrete class is needed. Any other
  // implementation, such as a wrapper around a socket stream, gets the notOurs error.
  auto* tcp = dynamic_cast<Tcp*>(&stream);
  if (!tcp) return Fail(notOurs());
  return tcp->TryRead(buffer);
}

Result<size_t> TryWrite(TcpStream& stream, std::string_view data) {
  auto* tcp = dynamic_cast<Tcp*>(&stream);
  if (!tcp) return Fail(notOurs());
  // A count of 0 means the socket can take no more for now. A partial count is possible, and the
  // caller keeps the rest for a later attempt.
  return tcp->TryWrite(data);
}

std::optional<PollHandle> PollHandleOf(const TcpStream& stream) {
  const auto* tcp = dynamic_cast<const Tcp*>(&stream);
  // A stream of another class has no handle to give, so a caller must check the result before
  // putting it in a PollItem.
  if (!tcp) return std::nullopt;
  return tcp->pollHandle();
}

}  // namespace net
