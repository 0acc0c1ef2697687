// Windows sockets: overlapped I/O on every call. A waiting call watches its completion, its context's cancel event
// and the socket's close event; on either of the last two it cancels its own operation with CancelIoEx and waits for
// the completion, so a result that raced the cancel is never lost.
// Winsock first: the order of these headers matters.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <mswsock.h>
#include <windows.h>

#include <mstcpip.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/syserr.hpp"
#include "base/text/number.hpp"
#include "net/sockaddr_sys.hpp"
#include "net/socket_sys.hpp"

#ifndef IP_UNICAST_IF
// Both options bear the number 31; the level given to setsockopt, IPPROTO_IP or IPPROTO_IPV6,
// tells them apart.
#define IP_UNICAST_IF 31
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 31
#endif

namespace net::sys {
namespace {

// How long a receive after a readiness check may wait.
constexpr auto kRecvNowWait = std::chrono::milliseconds(500);

// Overlapped results arrive as Win32 codes; callers classify by the Winsock ones, as a blocking call gives them.
uint32_t winsockCode(DWORD code) {
  // A code not listed passes through unchanged, so a caller may hand in a code that is already a
  // Winsock one, as from WSAGetLastError.
  switch (code) {
    case ERROR_CONNECTION_REFUSED: return base::win::kWsaConnRefused;
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED: return base::win::kWsaConnReset;
    case ERROR_NETWORK_UNREACHABLE: return base::win::kWsaNetUnreachable;
    case ERROR_HOST_UNREACHABLE: return base::win::kWsaHostUnreachable;
    case ERROR_SEM_TIMEOUT: return base::win::kWsaTimedOut;
    // Winsock reports a UDP peer's closed port as a reset connection, so this code joins the
    // resets.
    case ERROR_PORT_UNREACHABLE: return base::win::kWsaConnReset;
    default: return code;
  }
}

base::Error socketError(const char* what, DWORD code) { return base::SystemError(what, winsockCode(code)); }

// The function-local static runs WSAStartup once, even when several threads open their first
// sockets together. A failed start is not reported here: WSASocketW in Open then fails and carries
// the error.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// A manual-reset event; shared with a context's cancel callback, which may run after the call has returned.
struct Event {
  // Manual reset means the event stays set once signalled: a wait that begins after SetEvent
  // returns at once, and one signal wakes several waiters.
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Event() {
    if (h) CloseHandle(h);
  }
  // The handle has one owner. A copy would close it twice, so copying is deleted and sharing goes
  // through a shared_ptr.
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

// Fills ss and returns the length that Winsock wants beside it. A zone is read as a number: "12"
// gives 12, while a name such as "eth0" does not parse and gives 0.
int toSockaddr(const Endpoint& ep, sockaddr_storage& ss) {
  return static_cast<int>(
      sys::ToSockaddr(ep, ss, [](const std::string& zone) { return text::ParseUint<ULONG>(zone).value_or(0); }));
}

// Asks the provider behind s for the function that the GUID names. Fn must be the type that
// belongs to the GUID, as nothing checks the pair. On failure the result is null and
// WSAGetLastError still holds the reason, which the callers report.
template <typename Fn>
Fn extension(SOCKET s, GUID guid) {
  Fn fn = nullptr;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn, &bytes, nullptr, nullptr);
  return fn;
}

// Owns one socket handle. The calls that move data hold a Lifetime::Use while they touch s_, so
// Close can come from another thread in the meantime. A socket is driven either by the overlapped
// calls or by the Try calls, whose first use makes it non-blocking for good; RecvNow belongs to
// the overlapped side.
class WinSocket final : public Socket {
 public:
  WinSocket(SOCKET s, Family family, bool datagram) : s_(s), family_(family), datagram_(datagram) {}
  ~WinSocket() override {
    // Closes a handle that release has not closed already; release leaves INVALID_SOCKET behind,
    // so the handle is not closed twice.
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }

  Family family() const override { return family_; }
  bool datagram() const override { return datagram_; }

  // Picks the interface by which unicast traffic leaves. Index 5 becomes 0x05000000 for IPv4 on a
  // little-endian machine and stays 5 for IPv6.
  base::Status BindToInterface(uint32_t index) override {
    // IPv4 wants the index in network order, IPv6 in host order.
    DWORD value = family_ == Family::kV4 ? htonl(index) : index;
    int level = family_ == Family::kV4 ? IPPROTO_IP : IPPROTO_IPV6;
    int option = family_ == Family::kV4 ? IP_UNICAST_IF : IPV6_UNICAST_IF;
    if (setsockopt(s_, level, option, reinterpret_cast<const char*>(&value), sizeof value) != 0)
      return base::Fail(socketError(family_ == Family::kV4 ? "IP_UNICAST_IF" : "IPV6_UNICAST_IF", WSAGetLastError()));
    return base::Ok();
  }

  base::Status SetKeepAlive(std::chrono::seconds idle) override {
    // Both times are in milliseconds: an idle time of 30 seconds gives 30000, and the same 30000
    // is then the gap between probes that go unanswered.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
    values.keepaliveinterval = values.keepalivetime;
    DWORD bytes = 0;
    if (WSAIoctl(s_, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &bytes, nullptr, nullptr) != 0)
      return base::Fail(socketError("SIO_KEEPALIVE_VALS", WSAGetLastError()));
    return base::Ok();
  }

  base::Status Bind(const Endpoint& local) override {
    BOOL one = TRUE;
    // Must come before bind to count. It keeps another socket from taking the same address and
    // port, even one that sets SO_REUSEADDR.
    setsockopt(s_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_storage ss;
    int len = toSockaddr(local, ss);
    if (bind(s_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return base::Fail(socketError("bind", WSAGetLastError()));
    // Tells Connect that the local address is chosen, so it does not bind a second time.
    bound_ = true;
    if (datagram_) {
      // A bound UDP socket serves many peers: one peer's ICMP port-unreachable must not fail the next receive, as
      // Windows does by default and Linux never does on an unconnected socket.
      BOOL off = FALSE;
      DWORD bytes = 0;
      WSAIoctl(s_, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
    }
    return base::Ok();
  }

  base::Status Listen(int backlog) override {
    if (listen(s_, backlog) != 0) return base::Fail(socketError("listen", WSAGetLastError()));
    return base::Ok();
  }

  base::Status Connect(const base::Context& ctx, const Endpoint& remote) override {
    sockaddr_storage ss;
    int len = toSockaddr(remote, ss);
    // Connecting a UDP socket only records the peer and sends nothing, so there is nothing to wait
    // for and the context is not consulted.
    if (datagram_) {
      if (connect(s_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return base::Fail(socketError("connect", WSAGetLastError()));
      return base::Ok();
    }
    // ConnectEx refuses a socket that is not bound. The any address with port 0 leaves the choice
    // of both to the system.
    if (!bound_) {
      if (auto b = Bind({IpAddress::Any(family_), 0}); !b) return b;
    }
    auto connectEx = extension<LPFN_CONNECTEX>(s_, WSAID_CONNECTEX);
    if (!connectEx) return base::Fail(socketError("ConnectEx", WSAGetLastError()));
    // ConnectEx returns TRUE for success, while overlapped expects 0 or SOCKET_ERROR as from
    // WSARecv, so the lambda translates. It refers to ss on this stack frame, which works because
    // overlapped returns only when the operation is over.
    auto done = overlapped(ctx, "connect", [&](OVERLAPPED* ov) {
      DWORD sent = 0;
      return connectEx(s_, reinterpret_cast<sockaddr*>(&ss), len, nullptr, 0, &sent, ov) ? 0 : SOCKET_ERROR;
    });
    if (!done) return base::Fail(done.error());
    // Until this is set, a socket connected by ConnectEx does not count as connected for shutdown
    // and getpeername, which ShutdownWrite and RemoteEndpoint use.
    setsockopt(s_, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
    // Small writes leave at once instead of waiting to be joined with later ones.
    BOOL one = TRUE;
    setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return base::Ok();
  }

  base::Result<std::unique_ptr<Socket>> Accept(const base::Context& ctx) override {
    auto acceptEx = extension<LPFN_ACCEPTEX>(s_, WSAID_ACCEPTEX);
    if (!acceptEx) return base::Fail(socketError("AcceptEx", WSAGetLastError()));
    // AcceptEx takes a ready-made socket for the new connection, so it is opened before the wait.
    // If the wait fails or is cancelled, the unique_ptr closes it.
    auto fresh = Open(family_, false);
    if (!fresh) return base::Fail(fresh.error());
    auto* peer = static_cast<WinSocket*>(fresh->get());
    // AcceptEx demands 16 bytes beyond the largest address for each of the two addresses. With a
    // sockaddr_storage of 128 bytes that makes 144 each, 288 together.
    constexpr DWORD kAddr = sizeof(sockaddr_storage) + 16;
    char addresses[2 * kAddr];
    auto done = overlapped(ctx, "accept", [&](OVERLAPPED* ov) {
      DWORD got = 0;
      // The 0 is the room for first data: the call completes as soon as a connection arrives,
      // without waiting for the peer to send. The addresses are written because AcceptEx insists,
      // and are not read here.
      return acceptEx(s_, peer->s_, addresses, 0, kAddr, kAddr, &got, ov) ? 0 : SOCKET_ERROR;
    });
    if (!done) return base::Fail(done.error());
    // Ties the new socket to the listening one. Without it getsockname, getpeername and shutdown
    // do not work on the accepted socket.
    setsockopt(peer->s_, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&s_), sizeof s_);
    BOOL one = TRUE;
    setsockopt(peer->s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return std::move(*fresh);
  }

  base::Result<size_t> Recv(const base::Context& ctx, std::span<char> buffer) override {
    WSABUF buf{static_cast<ULONG>(buffer.size()), buffer.data()};
    DWORD flags = 0;
    auto n = overlapped(ctx, "recv", [&](OVERLAPPED* ov) {
      // The byte count pointer is null because the count comes from the completion, which
      // overlapped reads. On a stream, 0 bytes into a non-empty buffer is the peer's end.
      return WSARecv(s_, &buf, 1, nullptr, &flags, reinterpret_cast<WSAOVERLAPPED*>(ov), nullptr);
    });
    if (!n) return base::Fail(n.error());
    return size_t{*n};
  }

  base::Result<size_t> Send(const base::Context& ctx, std::string_view data) override {
    // WSABUF serves both directions and so has no const pointer; WSASend only reads from it.
    WSABUF buf{static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
    auto n = overlapped(ctx, "send", [&](OVERLAPPED* ov) {
      return WSASend(s_, &buf, 1, nullptr, 0, reinterpret_cast<WSAOVERLAPPED*>(ov), nullptr);
    });
    if (!n) return base::Fail(n.error());
    return size_t{*n};
  }

  base::Result<Message> RecvFrom(const base::Context& ctx, std::span<char> buffer) override {
    WSABUF buf{static_cast<ULONG>(buffer.size()), buffer.data()};
    DWORD flags = 0;
    sockaddr_storage ss{};
    // Winsock writes the sender and its length when the datagram arrives, so both variables must
    // live until the completion, as overlapped ensures by not returning earlier.
    INT ssLen = sizeof ss;
    auto n = overlapped(ctx, "recvfrom", [&](OVERLAPPED* ov) {
      return WSARecvFrom(s_, &buf, 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&ss), &ssLen,
                         reinterpret_cast<WSAOVERLAPPED*>(ov), nullptr);
    });
    if (!n) {
      // A datagram longer than the buffer is not an error to the caller: the buffer is full, the
      // flag is true and the rest is lost. With room for 1000 bytes, a datagram of 1500 gives a
      // size of 1000 and true.
      if (n.error().SystemCode() == base::win::kWsaMessageSize)
        return Message{buffer.size(), true, sys::FromSockaddr(ss)};
      return base::Fail(n.error());
    }
    return Message{*n, false, sys::FromSockaddr(ss)};
  }

  base::Status SendTo(const base::Context& ctx, const Endpoint* to, std::string_view message) override {
    WSABUF buf{static_cast<ULONG>(message.size()), const_cast<char*>(message.data())};
    sockaddr_storage ss;
    // A null destination means the peer set by Connect; the address then goes to WSASendTo as null
    // with length 0.
    int len = to ? toSockaddr(*to, ss) : 0;
    auto n = overlapped(ctx, "sendto", [&](OVERLAPPED* ov) {
      return WSASendTo(s_, &buf, 1, nullptr, 0, to ? reinterpret_cast<sockaddr*>(&ss) : nullptr, len,
                       reinterpret_cast<WSAOVERLAPPED*>(ov), nullptr);
    });
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }

  // Plain calls on a socket switched to non-blocking mode; the overlapped calls above are not used on it then.
  base::Result<std::optional<Message>> TryRecvFrom(std::span<char> buffer) override {
    // Held to the end of the call, so that a Close on another thread does not release s_ under
    // recvfrom.
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    if (auto s = nonBlocking(); !s) return base::Fail(s.error());
    sockaddr_storage ss{};
    int ssLen = sizeof ss;
    int n = recvfrom(s_, buffer.data(), static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&ss), &ssLen);
    if (n >= 0) return Message{static_cast<size_t>(n), false, sys::FromSockaddr(ss)};
    int code = WSAGetLastError();
    // No datagram waits: success with an empty optional, distinct from a datagram of 0 bytes,
    // which comes back as a Message.
    if (code == WSAEWOULDBLOCK) return std::optional<Message>{};
    if (code == WSAEMSGSIZE) return Message{buffer.size(), true, sys::FromSockaddr(ss)};
    return base::Fail(socketError("recvfrom", code));
  }

  base::Result<bool> TrySendTo(const Endpoint& to, std::string_view message) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    if (auto s = nonBlocking(); !s) return base::Fail(s.error());
    sockaddr_storage ss;
    int len = toSockaddr(to, ss);
    if (sendto(s_, message.data(), static_cast<int>(message.size()), 0, reinterpret_cast<sockaddr*>(&ss), len) >= 0)
      return true;
    int code = WSAGetLastError();
    // Full system buffers count like a socket with no room: false asks the caller to try the same
    // message again later.
    if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) return false;
    return base::Fail(socketError("sendto", code));
  }

  base::Result<std::optional<size_t>> TryRecv(std::span<char> buffer) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    if (auto s = nonBlocking(); !s) return base::Fail(s.error());
    int n = recv(s_, buffer.data(), static_cast<int>(buffer.size()), 0);
    // 0 is a value here and means the end of the stream; an empty optional below means that no
    // byte waits yet.
    if (n >= 0) return std::optional<size_t>{static_cast<size_t>(n)};
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return std::optional<size_t>{};
    return base::Fail(socketError("recv", code));
  }

  // A look that does not wait, then a receive that completes at once: the socket stays in the overlapped mode.
  base::Result<std::optional<size_t>> RecvNow(std::span<char> buffer) override {
    WSAPOLLFD fd{s_, POLLRDNORM, 0};
    {
      // Held for the poll alone, as Recv takes its own. If Close comes between the two, Recv
      // reports the closed socket.
      Lifetime::Use use(life_);
      if (!use) return base::Fail(ClosedError());
      if (WSAPoll(&fd, 1, 0) == SOCKET_ERROR) return base::Fail(socketError("WSAPoll", WSAGetLastError()));
    }
    // Hang-ups and errors show in revents even though only POLLRDNORM was asked for. They go on to
    // Recv, which turns them into the end or the error.
    if (fd.revents == 0) return std::optional<size_t>{};
    // Ready for data or the end, the receive completes at once; a readiness for an error that leaves the socket
    // open would have it wait, so it waits only briefly.
    auto n = Recv(base::Context::Background().WithTimeout(kRecvNowWait), buffer);
    // When the short wait runs out, the caller gets the context's error, not the empty answer.
    if (!n) return base::Fail(n.error());
    return std::optional<size_t>{*n};
  }

  base::Result<size_t> TrySend(std::string_view data) override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    if (auto s = nonBlocking(); !s) return base::Fail(s.error());
    // The system may take only part of the data. The count tells how much, and the caller sends
    // the rest later; 0 below means no room at all.
    int n = send(s_, data.data(), static_cast<int>(data.size()), 0);
    if (n >= 0) return static_cast<size_t>(n);
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) return size_t{0};
    return base::Fail(socketError("send", code));
  }

  // Lent for polling; the socket keeps ownership. After release this is INVALID_SOCKET.
  uintptr_t handle() const override { return static_cast<uintptr_t>(s_); }

  base::Status SetBuffers(int bytes) override {
    const char* v = reinterpret_cast<const char*>(&bytes);
    // The receive side is set first and keeps its new size if the send side then fails.
    if (setsockopt(s_, SOL_SOCKET, SO_RCVBUF, v, sizeof bytes) != 0 ||
        setsockopt(s_, SOL_SOCKET, SO_SNDBUF, v, sizeof bytes) != 0)
      return base::Fail(socketError("SO_RCVBUF", WSAGetLastError()));
    return base::Ok();
  }

  base::Status ShutdownWrite() override {
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    // Ends only the sending direction; the peer sees the end of the stream and can still be read
    // from.
    if (shutdown(s_, SD_SEND) != 0) return base::Fail(socketError("shutdown", WSAGetLastError()));
    return base::Ok();
  }

  // The lifetime is marked closed before the event is set, so a woken overlapped call that finds
  // its operation aborted sees life_.closed() and reports ClosedError.
  void Close() override {
    // Woken calls find the socket closed; the last of them releases it.
    if (life_.Close()) SetEvent(closing_.h);
  }

  base::Result<Endpoint> LocalEndpoint() const override { return name(getsockname, "getsockname"); }
  base::Result<Endpoint> RemoteEndpoint() const override { return name(getpeername, "getpeername"); }

 private:
  // Run through life_. Clearing s_ is what keeps the destructor from closing the handle again.
  void release() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }

  // Starts one overlapped operation and waits for it; the bytes it moved.
  template <typename Start>
  base::Result<DWORD> overlapped(const base::Context& ctx, const char* what, Start start) {
    // Held until the return, so the handle outlives the operation started on it.
    Lifetime::Use use(life_);
    if (!use) return base::Fail(ClosedError());
    // A context that is already over starts nothing, so no data moves on its behalf.
    if (auto s = ctx.Err(); !s) return base::Fail(s.error());
    Event done;
    auto cancel = std::make_shared<Event>();
    if (!done.h || !cancel->h) return base::Fail(base::LastSystemError("CreateEventW"));
    OVERLAPPED ov{};
    ov.hEvent = done.h;
    // Success means that the operation finished at once; the wait is skipped and the result is
    // fetched below, as for a pending one. Any error but WSA_IO_PENDING means that nothing was
    // started, so there is no completion to wait for.
    if (start(&ov) == SOCKET_ERROR) {
      int err = WSAGetLastError();
      if (err != WSA_IO_PENDING) return base::Fail(socketError(what, err));
      auto sub = ctx.OnCancel([cancel] { SetEvent(cancel->h); });
      HANDLE waits[3] = {done.h, cancel->h, closing_.h};
      // When several events are set, the lowest index wins. With done first, an operation that
      // completed just as the context was cancelled still counts as done.
      DWORD which = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
      // Any other answer, a failed wait included, ends the operation before going on.
      if (which != WAIT_OBJECT_0) {
        // Naming &ov limits the cancel to this operation; a send running on another thread over
        // the same socket goes on.
        CancelIoEx(reinterpret_cast<HANDLE>(s_), &ov);
        // The system may still write to ov and the caller's buffer until the completion arrives.
        // Returning before it would leave those writes aimed at memory already given up.
        WaitForSingleObject(done.h, INFINITE);
      }
    }
    DWORD bytes = 0, flags = 0;
    // No wait is asked for, as the operation is over by now. If the cancel came too late, this
    // succeeds and the bytes are returned as usual.
    if (WSAGetOverlappedResult(s_, &ov, &bytes, FALSE, &flags)) return bytes;
    DWORD err = WSAGetLastError();
    // An aborted operation is reported by its cause. A closed socket goes before a cancelled
    // context when both hold; with neither, the system's own error is returned.
    if (err == WSA_OPERATION_ABORTED || err == ERROR_OPERATION_ABORTED) {
      if (life_.closed()) return base::Fail(ClosedError());
      if (auto s = ctx.Err(); !s) return base::Fail(s.error());
    }
    return base::Fail(socketError(what, err));
  }

  // The first non-blocking call switches the socket for good.
  base::Status nonBlocking() {
    // Concurrent first callers wait here until the switch is made. The code is written only
    // inside, so reading it afterwards needs no lock, and a failed switch is reported again to
    // later callers.
    std::call_once(nonBlocking_, [this] {
      u_long one = 1;
      if (ioctlsocket(s_, FIONBIO, &one) != 0) nonBlockingCode_ = WSAGetLastError();
    });
    if (nonBlockingCode_ != 0) return base::Fail(socketError("FIONBIO", nonBlockingCode_));
    return base::Ok();
  }

  using NameFn = int(WSAAPI*)(SOCKET, sockaddr*, int*);
  // Shared by both endpoint getters, since getsockname and getpeername have the same signature.
  base::Result<Endpoint> name(NameFn fn, const char* what) const {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (fn(s_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return base::Fail(socketError(what, WSAGetLastError()));
    return sys::FromSockaddr(ss);
  }

  SOCKET s_;
  Family family_;
  bool datagram_;
  bool bound_ = false;
  std::once_flag nonBlocking_;
  int nonBlockingCode_ = 0;
  // Set by Close and not reset, so it wakes the overlapped waits in progress, however many there
  // are.
  Event closing_;
  // Declared last and therefore destroyed first, while the members that its callback uses still
  // exist.
  Lifetime life_{[this] { release(); }};
};

}  // namespace

base::Result<std::unique_ptr<Socket>> Open(Family family, bool datagram) {
  startWinsock();
  int af = family == Family::kV4 ? AF_INET : AF_INET6;
  // The overlapped flag is what the waiting calls depend on. The other flag keeps child processes
  // from inheriting the handle and holding the connection open after it is closed here.
  SOCKET s = WSASocketW(af, datagram ? SOCK_DGRAM : SOCK_STREAM, datagram ? IPPROTO_UDP : IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Fail(socketError("WSASocketW", WSAGetLastError()));
  if (family == Family::kV6) {
    DWORD one = 1;
    // An IPv6 socket takes IPv6 traffic only, so an IPv4 socket can be bound to the same port
    // beside it.
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  return std::make_unique<WinSocket>(s, family, datagram);
}

// Callers recognise this by its code, kClosed, and not by the text.
base::Error ClosedError() { return base::Error("сокет закрыт", base::errc::kClosed); }

}  // namespace net::sys
