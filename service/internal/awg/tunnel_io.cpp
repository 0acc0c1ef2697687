// The stack's sockets for the bridge's threads: a TCP stream and a UDP socket, each a small shared state between the
// loop's handlers and the caller's waits.
#include "service/internal/awg/tunnel_io.hpp"

#include <algorithm>
#include <cstring>

#include "net/socket.hpp"
#include "net/stream_poll.hpp"
#include "service/internal/awg/path.hpp"

namespace awg {
namespace {

// Datagrams a UDP socket holds for its reader.
constexpr size_t kRing = 64;
// Reads of a relayed client's socket in one turn of the loop, so that one busy stream does not hold the others up.
constexpr int kReadTurns = 4;

base::Error closedError() { return base::Error("awg: соединение в туннеле закрыто", base::errc::kClosed); }

// Waits on the condition until `ready` holds or the context ends; the context's end wakes the wait at once.
template <typename Ready>
base::Status waitFor(const base::Context& ctx, std::mutex& mu, std::condition_variable& cv,
                     std::unique_lock<std::mutex>& lock, Ready ready) {
  auto woken = ctx.Done().OnFire([&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  cv.wait(lock, [&] { return ready() || ctx.Ended(); });
  if (ready()) return base::Ok();
  return ctx.Err();
}

// One TCP connection, shared by the stream and the loop's handler: the connection itself is touched on the loop
// only, everything else under mu. Relayed on the loop, the connection passes its bytes to the client's socket in its
// handlers, and the client's socket (a source of the loop) passes its bytes to the connection as it has room.
class StackStream final : public base::Stream, public stack::TcpConnection::Handler, public loopStream, public Source {
 public:
  StackStream(Loop& loop, std::string local, std::string remote)
      : loop_(loop), local_(std::move(local)), remote_(std::move(remote)) {}
  ~StackStream() override { Close(); }

  base::Status Open(const base::Context& ctx, const IfaceFunc& iface, const net::Endpoint& to) {
    auto opened = loop_.Call([&]() -> base::Status {
      stack::Interface* at = iface();
      if (!at) return base::Fail(closedError());
      auto c = stack::TcpConnection::Connect(*at, to, *this);
      if (!c) return base::Fail(c.error());
      conn_ = std::move(*c);
      return base::Ok();
    });
    if (!opened) return opened;
    std::unique_lock lock(mu_);
    auto waited = waitFor(ctx, mu_, cv_, lock, [&] { return connected_ || failed_; });
    if (waited && connected_) return base::Ok();
    lock.unlock();
    Close();
    if (!waited) return waited;
    return base::Fail(failed_ ? *failed_ : closedError());
  }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    std::unique_lock lock(mu_);
    auto waited = waitFor(ctx, mu_, cv_, lock, [&] { return !inbox_.empty() || ended_ || failed_ || closed_; });
    if (!waited) return base::Fail(waited.error());
    if (inbox_.empty()) {
      if (closed_) return base::Fail(closedError());
      if (ended_) return base::Fail("awg: конец потока в туннеле", base::errc::kEof);
      return base::Fail(*failed_);
    }
    size_t n = std::min(buffer.size(), inbox_.size());
    std::memcpy(buffer.data(), inbox_.data(), n);
    inbox_.erase(0, n);
    lock.unlock();
    // The window opens by what the reader took.
    loop_.Post([self = this, n, alive = alive_] {
      if (*alive && self->conn_) self->conn_->Consumed(n);
    });
    return n;
  }

  base::Status Write(const base::Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      uint64_t seen;
      {
        std::lock_guard lock(mu_);
        if (closed_) return base::Fail(closedError());
        if (failed_) return base::Fail(*failed_);
        seen = writable_;
      }
      auto n = loop_.Call([&]() -> base::Result<size_t> {
        if (!conn_ || !conn_->open()) return base::Fail(closedError());
        return conn_->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
      });
      if (!n) return base::Fail(n.error());
      data.remove_prefix(*n);
      if (*n > 0) continue;
      std::unique_lock lock(mu_);
      auto waited = waitFor(ctx, mu_, cv_, lock, [&] { return writable_ != seen || failed_ || closed_; });
      if (!waited) return waited;
    }
    return base::Ok();
  }

  base::Status CloseWrite() override {
    return loop_.Call([&]() -> base::Status {
      if (!conn_ || !conn_->open()) return base::Fail(closedError());
      return conn_->ShutdownWrite();
    });
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
    }
    loop_.Call([&] {
      *alive_ = false;
      endRelay();
      conn_.reset();
    });
  }

  std::string LocalName() const override { return local_; }
  std::string RemoteName() const override { return remote_; }

  void relayOnLoop(net::TcpStream& client, std::function<void()> moved, std::function<void()> done) override {
    loop_.Call([&] {
      r_ = std::make_unique<relay>(relay{&client, {}, std::move(moved), std::move(done)});
      auto handle = net::PollHandleOf(client);
      if (handle) r_->handle = *handle;
      {
        // What arrived before the hand-over goes first; it is not yet consumed.
        std::lock_guard lock(mu_);
        r_->toClient = std::move(inbox_);
        inbox_.clear();
        r_->serverEnded = ended_;
        if (failed_ || closed_ || !conn_ || !handle) r_->failed = true;
      }
      if (r_->failed) return endRelay();
      if (!flushToClient()) return endRelay();
      watchClient();
      finishIfDone();
    });
  }

  void stopRelay() override {
    loop_.Call([&] {
      if (r_) endRelay();
    });
  }

 private:
  // The relay's state, on the loop's thread.
  struct relay {
    net::TcpStream* client;
    net::PollHandle handle;
    std::function<void()> moved, done;
    std::string toClient;  // received, not yet taken by the client: consumed as it is
    size_t toClientAt = 0;
    std::string toServer;  // read from the client, not yet taken by the connection
    bool clientEnded = false, serverEnded = false, failed = false, over = false;
    bool halfClosedClient = false;
  };

  // Handlers, on the loop's thread.
  void OnConnected() override {
    notify([&] { connected_ = true; });
  }
  void OnData(crypto::ByteView data) override {
    if (r_) return relayData(data);
    notify([&] { inbox_.append(reinterpret_cast<const char*>(data.data()), data.size()); });
  }
  void OnEnd() override {
    if (r_) {
      r_->serverEnded = true;
      if (!flushToClient()) return endRelay();
      return finishIfDone();
    }
    notify([&] { ended_ = true; });
  }
  void OnWritable() override {
    if (r_) {
      if (!flushToServer()) return endRelay();
      return watchClient();
    }
    notify([&] { ++writable_; });
  }
  void OnClosed(const base::Error& why) override {
    notify([&] { failed_ = why; });
    if (r_) endRelay();
  }

  // The client's socket, on the loop's thread.
  void OnReady(bool readable, bool writable) override {
    if (!r_ || r_->over) return;
    if (writable && !flushToClient()) return endRelay();
    if (readable && !fromClient()) return endRelay();
    watchClient();
    finishIfDone();
  }

  void relayData(crypto::ByteView data) {
    if (r_->over) return;
    if (r_->toClientAt == r_->toClient.size()) {
      auto n = net::TryWrite(*r_->client, {reinterpret_cast<const char*>(data.data()), data.size()});
      if (!n) return endRelay();
      if (*n > 0) {
        conn_->Consumed(*n);
        r_->moved();
      }
      data = data.subspan(*n);
      r_->toClient.clear();
      r_->toClientAt = 0;
    }
    if (data.empty()) return;
    r_->toClient.append(reinterpret_cast<const char*>(data.data()), data.size());
    watchClient();
  }

  // Hands the client what waits for it; the connection's window opens by what it took. False on a failure.
  bool flushToClient() {
    auto& r = *r_;
    while (r.toClientAt < r.toClient.size()) {
      auto n = net::TryWrite(*r.client, std::string_view(r.toClient).substr(r.toClientAt));
      if (!n) return false;
      if (*n == 0) return true;
      r.toClientAt += *n;
      if (conn_) conn_->Consumed(*n);
      r.moved();
    }
    r.toClient.clear();
    r.toClientAt = 0;
    if (r.serverEnded && !r.halfClosedClient) {
      r.halfClosedClient = true;
      if (!r.client->CloseWrite()) return false;
    }
    return true;
  }

  // Reads the client while the connection takes more. False on a failure.
  bool fromClient() {
    auto& r = *r_;
    if (!r.toServer.empty() || r.clientEnded || !conn_) return true;
    auto block = loop_.flowBuffer();
    for (int turn = 0; turn < kReadTurns; ++turn) {
      size_t room = std::min(conn_->Writable(), block.size());
      if (room == 0) return true;
      auto n = net::TryRead(*r.client, {reinterpret_cast<char*>(block.data()), room});
      if (!n) return false;
      if (!*n) return true;
      if (**n == 0) {
        r.clientEnded = true;
        return static_cast<bool>(conn_->ShutdownWrite());
      }
      auto took = conn_->Write(block.first(**n));
      if (!took) return false;
      r.moved();
      if (*took < **n) {
        // The connection's queue was full after all: the rest waits for its room.
        r.toServer.assign(reinterpret_cast<const char*>(block.data()) + *took, **n - *took);
        return true;
      }
    }
    return true;
  }

  // Hands the connection what the client sent before it had room. False on a failure.
  bool flushToServer() {
    auto& r = *r_;
    if (r.toServer.empty() || !conn_) return true;
    auto took = conn_->Write({reinterpret_cast<const uint8_t*>(r.toServer.data()), r.toServer.size()});
    if (!took) return false;
    r.toServer.erase(0, *took);
    return true;
  }

  // The client is read while the connection has room and written while bytes wait for it.
  void watchClient() {
    if (!r_ || r_->over) return;
    bool read = !r_->clientEnded && r_->toServer.empty() && conn_ && conn_->Writable() > 0;
    bool write = r_->toClientAt < r_->toClient.size();
    loop_.Watch(*this, r_->handle, read, write);
  }

  void finishIfDone() {
    if (!r_ || r_->over) return;
    if (r_->clientEnded && r_->halfClosedClient && r_->toServer.empty()) endRelay();
  }

  // Lets go of the client's socket and tells the owner, once; the connection stays until the stream closes.
  void endRelay() {
    if (!r_ || r_->over) return;
    r_->over = true;
    loop_.Forget(*this);
    if (r_->done) r_->done();
  }
  template <typename F>
  void notify(F change) {
    std::lock_guard lock(mu_);
    change();
    cv_.notify_all();
  }

  Loop& loop_;
  std::string local_, remote_;
  std::unique_ptr<stack::TcpConnection> conn_;                  // loop thread only
  std::unique_ptr<relay> r_;                                    // loop thread only: set once relayed
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // loop thread only: work posted after Close is void

  std::mutex mu_;
  std::condition_variable cv_;
  std::string inbox_;  // bounded by the connection's window
  bool connected_ = false, ended_ = false, closed_ = false;
  std::optional<base::Error> failed_;
  uint64_t writable_ = 0;
};

class Datagram final : public net::Datagram {
 public:
  Datagram(std::unique_ptr<StackUdp> s, std::string remote) : s_(std::move(s)), remote_(std::move(remote)) {}
  base::Status Send(const base::Context&, std::string_view message) override {
    return s_->SendTo({}, {reinterpret_cast<const uint8_t*>(message.data()), message.size()});
  }
  base::Result<size_t> Receive(const base::Context& ctx, std::span<char> buffer) override {
    auto got = s_->ReceiveFrom(ctx, {reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()});
    if (!got) return base::Fail(got.error());
    if (got->size > buffer.size()) return base::Fail("датаграмма длиннее буфера", base::errc::kTooLarge);
    return got->size;
  }
  void Close() override { s_->Close(); }
  std::string RemoteName() const override { return remote_; }

 private:
  std::unique_ptr<StackUdp> s_;
  std::string remote_;
};

}  // namespace

base::Result<base::StreamPtr> DialStack(Loop& loop, const IfaceFunc& iface, const base::Context& ctx,
                                        const net::Endpoint& to) {
  auto s = std::make_unique<StackStream>(loop, "туннель", to.ToString());
  if (auto opened = s->Open(ctx, iface, to); !opened) return base::Fail(opened.error());
  return base::StreamPtr(std::move(s));
}

base::Result<std::unique_ptr<StackUdp>> StackUdp::Open(Loop& loop, const IfaceFunc& iface,
                                                       std::optional<net::Endpoint> peer) {
  std::unique_ptr<StackUdp> u(new StackUdp(loop));
  u->ring_.resize(kRing);
  u->peer_ = peer;
  auto opened = loop.Call([&]() -> base::Status {
    stack::Interface* at = iface();
    if (!at) return base::Fail(closedError());
    auto s = stack::UdpSocket::Open(*at, 0, *u);
    if (!s) return base::Fail(s.error());
    if (peer) {
      if (auto c = (*s)->Connect(*peer); !c) return c;
    }
    u->socket_ = std::move(*s);
    return base::Ok();
  });
  if (!opened) return base::Fail(opened.error());
  return u;
}

StackUdp::~StackUdp() { Close(); }

base::Status StackUdp::SendTo(const net::Endpoint& to, crypto::ByteView payload) {
  return loop_.Call([&]() -> base::Status {
    if (!socket_) return base::Fail(closedError());
    return peer_ ? socket_->Send(payload) : socket_->SendTo(to, payload);
  });
}

base::Result<StackUdp::Received> StackUdp::ReceiveFrom(const base::Context& ctx, std::span<uint8_t> buffer) {
  std::unique_lock lock(mu_);
  auto waited = waitFor(ctx, mu_, cv_, lock, [&] { return count_ > 0 || closed_; });
  if (!waited) return base::Fail(waited.error());
  if (count_ == 0) return base::Fail(closedError());
  Slot& slot = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --count_;
  size_t n = std::min(buffer.size(), slot.bytes.size());
  std::memcpy(buffer.data(), slot.bytes.data(), n);
  return Received{slot.bytes.size(), slot.from};
}

void StackUdp::Close() {
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = closed_ = true;
    cv_.notify_all();
  }
  loop_.Call([&] { socket_.reset(); });
}

void StackUdp::ServeOnLoop(Serve serve, std::function<void()> gone) {
  serve_ = std::move(serve);
  gone_ = std::move(gone);
}

void StackUdp::OnDatagram(const net::Endpoint& from, crypto::ByteView payload) {
  if (serve_) {
    serve_(from, payload);
    return;
  }
  std::lock_guard lock(mu_);
  if (count_ == ring_.size()) {
    ++dropped_;
    return;
  }
  Slot& slot = ring_[(head_ + count_) % ring_.size()];
  slot.from = from;
  slot.bytes.assign(payload.begin(), payload.end());
  ++count_;
  cv_.notify_all();
}

void StackUdp::OnClosed(const base::Error&) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  if (gone_) gone_();
}

net::DatagramPtr StackDatagram(std::unique_ptr<StackUdp> socket, std::string remoteName) {
  return std::make_unique<Datagram>(std::move(socket), std::move(remoteName));
}

}  // namespace awg
