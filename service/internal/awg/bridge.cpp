// The games bridge: accepting, the SOCKS5 dialogue, refusals and their counts, and relaying streams over a path.
#include "service/internal/awg/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/crypto/bytes.hpp"
#include "base/log.hpp"
#include "base/text/strings.hpp"
#include "service/internal/awg/fallback.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kVersion = 5, kLoginVersion = 1, kPassword = 2;
constexpr uint8_t kConnect = 1, kAssociate = 3;
// Reply codes.
constexpr uint8_t kRepOK = 0, kRepFailure = 1, kRepNotAllowed = 2, kRepNetUnreachable = 3, kRepHostUnreachable = 4,
                  kRepRefused = 5, kRepCmd = 7, kRepAddr = 8;
constexpr auto kAcceptRetry = 20ms;
// After a refusal the client gets this long to read the reply before the connection closes.
constexpr auto kRefuseDrain = 250ms;
constexpr size_t kRefuseDrainMax = 4096;
constexpr size_t kRelayBuffer = 32 * 1024;

const auto kStart = std::chrono::steady_clock::now();

std::string_view chars(crypto::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool isText(const base::Error& e, const base::Error& like) { return e.Text() == like.Text(); }
bool saysRefused(const base::Error& e) { return text::AsciiLower(e.Message()).find("refused") != std::string::npos; }
bool timedOut(const base::Error& e) { return e.Is(base::errc::kDeadline) || e.Is(base::errc::kTimeout); }

// A refusal before anything was relayed: the reply, then a moment for the client to read it.
void refuseReply(base::Stream& c, uint8_t code) {
  auto ctx = base::Context::Background().WithTimeout(kRefuseDrain);
  if (!reply(ctx, c, code)) return;
  (void)c.CloseWrite();
  char sink[kRefuseDrainMax];
  (void)c.Read(ctx, sink);
}

// A stream that stamps the game activity of the bridge and of its tunnel whenever bytes move.
class touchConn final : public base::Stream {
 public:
  touchConn(std::shared_ptr<base::Stream> inner, gameActivity& a, gameActivity* b)
      : inner_(std::move(inner)), a_(a), b_(b) {}
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    auto n = inner_->Read(ctx, buffer);
    if (n && *n > 0) touch();
    return n;
  }
  base::Status Write(const base::Context& ctx, std::string_view data) override {
    auto s = inner_->Write(ctx, data);
    if (s && !data.empty()) touch();
    return s;
  }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  std::string LocalName() const override { return inner_->LocalName(); }
  std::string RemoteName() const override { return inner_->RemoteName(); }

 private:
  void touch() {
    a_.touch();
    if (b_) b_->touch();
  }
  std::shared_ptr<base::Stream> inner_;  // also held by the connection's closer
  gameActivity& a_;
  gameActivity* b_;
};

// Copies one direction until its end (then half-closes the destination) or a failure (then closes both).
void copyOne(const base::Context& ctx, base::Stream& from, base::Stream& to) {
  std::vector<char> buffer(kRelayBuffer);
  for (;;) {
    auto n = from.Read(ctx, buffer);
    if (!n) {
      if (n.error().Is(base::errc::kEof) && to.CloseWrite()) return;
      break;
    }
    if (!to.Write(ctx, {buffer.data(), *n})) break;
  }
  from.Close();
  to.Close();
}

void pipe(const base::Context& ctx, base::Stream& client, base::Stream& path) {
  std::thread up([&] { copyOne(ctx, client, path); });
  copyOne(ctx, path, client);
  up.join();
  client.Close();
  path.Close();
}

}  // namespace

void gameActivity::touch() {
  ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kStart).count() +
            1);
}

std::optional<base::Duration> gameActivity::ago() const {
  int64_t at = ns_.load();
  if (at == 0) return std::nullopt;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kStart).count();
  return std::chrono::nanoseconds(std::max<int64_t>(0, now + 1 - at));
}

uint8_t repFor(const base::Error& e) {
  if (auto* rep = e.Detail<socksReplyError>()) return rep->rep;
  if (isText(e, errIPv6Target())) return kRepAddr;
  if (isText(e, errBadTarget())) return kRepNotAllowed;
  if (isText(e, errNoName()) || timedOut(e)) return kRepHostUnreachable;
  if (saysRefused(e) || e.Is(base::errc::kRefused)) return kRepRefused;
  return kRepFailure;
}

dialClass classify(const base::Error& e) {
  if (auto* rep = e.Detail<socksReplyError>()) {
    if (rep->rep == 3 || rep->rep == 4) return kDialTimeout;
    return rep->rep == 5 ? kDialRefused : kDialOther;
  }
  if (isText(e, errNoName())) return kDialResolve;
  if (timedOut(e)) return kDialTimeout;
  if (saysRefused(e) || e.Is(base::errc::kRefused)) return kDialRefused;
  return kDialOther;
}

// One accepted client connection.
struct server::sconn {
  explicit sconn(base::StreamPtr c) : c(std::move(c)) {}

  // Records the path, unless the connection was closed meanwhile: then the closers run at once.
  bool attach(pathKind kind, bool isUDP, PathPtr source, std::vector<std::function<void()>> more) {
    std::unique_lock lock(mu);
    if (closed) {
      lock.unlock();
      for (auto& f : more) f();
      return false;
    }
    path = kind;
    udp = isUDP;
    src = std::move(source);
    for (auto& f : more) closers.push_back(std::move(f));
    return true;
  }

  void close() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      run.swap(closers);
    }
    c->Close();
    for (auto& f : run) f();
  }

  base::StreamPtr c;
  std::mutex mu;
  std::shared_ptr<udpRelay> relay;
  pathKind path = pathKind::kNone;
  PathPtr src;
  bool udp = false;
  std::vector<std::function<void()>> closers;
  bool closed = false;
};

server::server(Options options) : o_(std::move(options)) {}

server::~server() { close(); }

void server::start(const base::Context& ctx) {
  ctx_ = ctx.WithCancel();
  wg_.Go("awg-bridge", [this] { serve(); });
}

void server::close() {
  std::vector<std::shared_ptr<sconn>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.assign(conns_.begin(), conns_.end());
  }
  ctx_.Cancel();
  if (o_.ln) o_.ln->Close();
  for (auto& c : all) c->close();
  wg_.Wait();
}

void server::serve() {
  for (;;) {
    auto conn = o_.ln->Accept(ctx_);
    if (!conn) {
      if (ctx_.Ended() || conn.error().Is(base::errc::kClosed)) return;
      if (!ctx_.Sleep(kAcceptRetry)) return;
      continue;
    }
    auto c = std::make_shared<sconn>(std::move(*conn));
    std::unique_lock lock(mu_);
    size_t most = static_cast<size_t>(o_.lim.maxTCP + o_.lim.maxUDP + o_.lim.maxPending);
    if (closed_ || conns_.size() >= most) {
      lock.unlock();
      c->c->Close();
      refuse(kRefusedConns);
      continue;
    }
    conns_.insert(c);
    wg_.Go("awg-conn", [this, c] {
      handle(c);
      c->close();
      std::lock_guard lock(mu_);
      conns_.erase(c);
    });
  }
}

void server::handle(const std::shared_ptr<sconn>& c) {
  if (++pendingN_ > o_.lim.maxPending) {
    --pendingN_;
    refuse(kRefusedPending);
    return;
  }
  auto request = dialogue(ctx_.WithTimeout(o_.lim.handshake), *c->c);
  --pendingN_;
  if (!request) return;
  if (request->cmd == kConnect) {
    if (auto bad = checkTarget(request->to)) {
      bool v6 = isText(*bad, errIPv6Target());
      refuse(v6 ? kRefusedIPv6 : kRefusedAddr);
      refuseReply(*c->c, v6 ? kRepAddr : kRepNotAllowed);
      return;
    }
    connect(c, request->to);
    return;
  }
  associate(c);
}

std::optional<server::Request> server::dialogue(const base::Context& ctx, base::Stream& c) {
  char head[3];
  if (!base::ReadFull(ctx, c, {head, 2}) || head[0] != kVersion || head[1] == 0) return std::nullopt;
  std::string methods(static_cast<uint8_t>(head[1]), '\0');
  if (!base::ReadFull(ctx, c, methods)) return std::nullopt;
  if (methods.find(static_cast<char>(kPassword)) == std::string::npos) {
    ++st_.authFailed;
    const uint8_t none[] = {kVersion, 0xFF};
    (void)c.Write(ctx, chars(none));
    return std::nullopt;
  }
  const uint8_t chosen[] = {kVersion, kPassword};
  if (!c.Write(ctx, chars(chosen))) return std::nullopt;

  if (!base::ReadFull(ctx, c, {head, 2}) || head[0] != kLoginVersion) return std::nullopt;
  std::string user(static_cast<uint8_t>(head[1]), '\0');
  if (!base::ReadFull(ctx, c, user) || !base::ReadFull(ctx, c, {head, 1})) return std::nullopt;
  std::string pass(static_cast<uint8_t>(head[0]), '\0');
  if (!base::ReadFull(ctx, c, pass)) return std::nullopt;
  auto bytes = [](const std::string& s) {
    return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // Both compared, whatever the first gives, so that the time tells nothing.
  const bool userOk = crypto::ConstantTimeEqual(bytes(user), bytes(o_.user));
  const bool passOk = crypto::ConstantTimeEqual(bytes(pass), bytes(o_.pass));
  bool ok = userOk && passOk;
  crypto::Wipe(pass.data(), pass.size());
  const uint8_t verdict[] = {kLoginVersion, static_cast<uint8_t>(ok ? 0 : 1)};
  if (!ok) {
    ++st_.authFailed;
    (void)c.Write(ctx, chars(verdict));
    return std::nullopt;
  }
  if (!c.Write(ctx, chars(verdict))) return std::nullopt;

  if (!base::ReadFull(ctx, c, {head, 3}) || head[0] != kVersion) return std::nullopt;
  uint8_t cmd = static_cast<uint8_t>(head[1]);
  auto to = readAddr(ctx, c);
  if (!to) {
    if (isText(to.error(), errIPv6Target()) || isText(to.error(), errAddrType())) {
      bool v6 = isText(to.error(), errIPv6Target());
      refuse(v6 ? kRefusedIPv6 : kRefusedAddr);
      refuseReply(c, kRepAddr);
    }
    return std::nullopt;
  }
  if (cmd != kConnect && cmd != kAssociate) {
    refuse(kRefusedCmd);
    refuseReply(c, kRepCmd);
    return std::nullopt;
  }
  return Request{cmd, *to};
}

server::Slot::~Slot() {
  if (n) --*n;
}

std::optional<server::Admitted> server::admit(base::Stream& c, std::atomic<int>& n, int max, refusal atLimit) {
  auto [path, kind] = o_.pick ? o_.pick() : std::pair<PathPtr, pathKind>{};
  if (kind == pathKind::kNone || !path) {
    refuse(kRefusedNoPath);
    (void)reply(ctx_, c, kRepNetUnreachable);
    return std::nullopt;
  }
  if (++n > max) {
    --n;
    refuse(atLimit);
    (void)reply(ctx_, c, kRepFailure);
    return std::nullopt;
  }
  return Admitted{std::move(path), kind, std::make_unique<Slot>(&n)};
}

void server::connect(const std::shared_ptr<sconn>& c, const Target& to) {
  auto admitted = admit(*c->c, tcpN_, o_.lim.maxTCP, kRefusedTCPLimit);
  if (!admitted) return;
  auto& [path, kind, slot] = *admitted;

  auto conn = path->DialTCP(ctx_.WithTimeout(o_.lim.dial), to);
  if (!conn) {
    ++st_.dialFailed;
    ++st_.dialBy[classify(conn.error())];
    (void)reply(ctx_, *c->c, repFor(conn.error()));
    return;
  }
  std::shared_ptr<base::Stream> pathConn(std::move(*conn));
  if (!c->attach(kind, false, path, {[pathConn] { pathConn->Close(); }})) return;
  ++(kind == pathKind::kTunnel ? st_.tcpTunnel : st_.tcpFallback);
  if (!reply(ctx_, *c->c, kRepOK)) return;

  auto* own = dynamic_cast<actor*>(path.get());
  touchConn relayed(pathConn, act_, own ? &own->gameAct() : nullptr);
  pipe(ctx_, *c->c, relayed);
}

void server::refuse(refusal why) {
  ++st_.refused;
  ++st_.refusedBy[why];
  limitLog(why);
}

void server::limitLog(refusal why) {
  const char* name = nullptr;
  int value = 0;
  switch (why) {
    case kRefusedTCPLimit: name = "TCP", value = o_.lim.maxTCP; break;
    case kRefusedUDPLimit: name = "UDP-сеансов", value = o_.lim.maxUDP; break;
    case kRefusedPending: name = "соединений до рукопожатия", value = o_.lim.maxPending; break;
    case kRefusedConns: name = "всего соединений", value = o_.lim.maxTCP + o_.lim.maxUDP + o_.lim.maxPending; break;
    default: return;
  }
  bool expected = false;
  if (!st_.limitSeen[why].compare_exchange_strong(expected, true)) return;
  base::LogInfo("awg: предел моста достигнут (первый раз за запуск)",
                {{"предел", name}, {"значение", value}, {"сейчас TCP", tcpN_.load()}, {"сейчас UDP", udpN_.load()}});
}

// ---- UDP associations

namespace {

// A datagram's header toward the client is at most this long; the payload follows it in the same buffer.
constexpr size_t kHeaderRoom = 262;
constexpr size_t kPayloadMax = 16384;
constexpr size_t kControlMax = 4096;
// A path that breaks again this soon after a move away from a broken one ends the association.
constexpr auto kBrokenAgain = 1s;
// An association whose client sent nothing for this long is not worth a rescue from the fallback.
constexpr auto kClientQuiet = 5s;

}  // namespace

// One association: the client's datagrams to a local socket, carried over one path at a time; when the path
// breaks or the manager no longer keeps it, a new session on the manager's pick takes over unseen by the client.
class server::udpRelay final : public std::enable_shared_from_this<udpRelay> {
 public:
  struct Path {
    std::unique_ptr<UDPSession> sess;
    PathPtr src;
    pathKind kind = pathKind::kNone;
    base::TimePoint since = std::chrono::steady_clock::now();
  };

  udpRelay(server& s, std::shared_ptr<sconn> e, std::unique_ptr<net::UdpSocket> lc, base::Context ctx,
           std::shared_ptr<Path> first)
      : s_(s), e_(std::move(e)), lc_(std::move(lc)), ctx_(std::move(ctx)), cur_(std::move(first)) {}

  void run() {
    touch();
    go([self = shared_from_this()] {
      self->up();
      self->e_->close();
    });
    go([self = shared_from_this(), p = current()] { self->down(p); });
    control();
    e_->close();
    wg_.Wait();
  }

  void Close() {
    std::shared_ptr<Path> p;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      p = cur_;
    }
    ctx_.Cancel();
    lc_->Close();
    if (p) (void)p->sess->Close();
  }

  // Asks for a new path: `broken` names one that failed, none asks whether the current one may stay.
  void retarget(std::shared_ptr<Path> broken) {
    {
      std::lock_guard lock(mu_);
      if (broken) broken_ = broken;
      if (switching_ || closed_) return;
      switching_ = true;
    }
    startSwitch(false);
  }

  // Moves an association that has sat on the fallback without answers onto a tunnel, once it has done so for
  // `after` and the client still sends.
  void maybeRescue(base::Duration after) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      if (closed_ || switching_ || cur_->kind != pathKind::kFallback || now - cur_->since < after) return;
      const int64_t at = ticks(now), tx = lastTx_.load(), rx = lastRx_.load(), unacked = unacked_.load();
      if (tx == 0 || at - tx > ticks(kClientQuiet)) return;
      if (unacked == 0 || rx >= unacked || at - unacked < ticks(after)) return;
      switching_ = true;
    }
    startSwitch(true);
  }

 private:
  // The switch task: one switch (forced: only onto a tunnel), then again while a broken path waits, since a
  // retarget that came meanwhile left its mark to this task. The caller has set `switching_`.
  void startSwitch(bool forced) {
    bool started = go([self = shared_from_this(), forced] {
      for (bool force = forced;; force = false) {
        self->switchOnce(force);
        std::lock_guard lock(self->mu_);
        if (!self->broken_ || self->closed_) {
          self->switching_ = false;
          return;
        }
      }
    });
    if (!started) {
      std::lock_guard lock(mu_);
      switching_ = false;
    }
  }

  std::shared_ptr<Path> current() {
    std::lock_guard lock(mu_);
    return cur_;
  }

  bool go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    wg_.Go("awg-udp", std::move(fn));
    return true;
  }

  void touch() {
    s_.act_.touch();
    auto p = current();
    if (p && p->kind == pathKind::kTunnel) {
      if (auto* own = dynamic_cast<actor*>(p->src.get())) own->gameAct().touch();
    }
    last_ = std::chrono::steady_clock::now();
  }

  bool lockClient(const net::Endpoint& from) {
    std::lock_guard lock(mu_);
    if (!client_) client_ = from;
    return *client_ == from;
  }

  void up() {
    std::vector<char> buf(kHeaderRoom + kPayloadMax);
    for (;;) {
      auto got = lc_->ReceiveFrom(ctx_, buf);
      if (!got) {
        if (ctx_.Ended() || got.error().Is(base::errc::kClosed)) return;
        if (got.error().Is(base::errc::kTooLarge)) ++s_.st_.dropped;  // longer than any game datagram: never cut
        continue;
      }
      net::Endpoint from{got->from.ip.Unmap(), got->from.port};
      if (!from.ip.IsLoopback() || !lockClient(from)) {
        ++s_.st_.dropped;
        continue;
      }
      auto req = parseUDP({reinterpret_cast<const uint8_t*>(buf.data()), got->size});
      if (req) {
        if (auto bad = checkTarget(req->to)) req = base::Fail(*bad);
      }
      if (!req) {
        const auto& e = req.error();
        if (isText(e, errIPv6Target())) {
          s_.refuse(kRefusedIPv6);
        } else if (isText(e, errBadTarget())) {
          s_.refuse(kRefusedAddr);
        } else {
          if (isText(e, errFragmented())) ++s_.st_.droppedFrag;
          ++s_.st_.dropped;
        }
        continue;
      }
      if (req->payload.size() > kPayloadMax) {
        ++s_.st_.dropped;
        continue;
      }
      stampSent();
      if (auto sent = current()->sess->WriteTo(req->payload, req->to); !sent) {
        if (ctx_.Ended()) return;
        ++s_.st_.dropped;
        continue;
      }
      touch();
    }
  }

  void down(std::shared_ptr<Path> p) {
    std::vector<uint8_t> buf(kHeaderRoom + kPayloadMax);
    std::vector<uint8_t> header;
    for (;;) {
      auto got = p->sess->ReadFrom(std::span(buf).subspan(kHeaderRoom, kPayloadMax));
      if (!got) break;
      lastRx_.store(ticks(std::chrono::steady_clock::now()));
      std::optional<net::Endpoint> to;
      {
        std::lock_guard lock(mu_);
        to = client_;
      }
      header.assign({0, 0, 0});
      if (!to || got->size > kPayloadMax || !appendAddr(header, got->from)) {
        ++s_.st_.dropped;
        continue;
      }
      size_t at = kHeaderRoom - header.size();
      std::copy(header.begin(), header.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
      std::string_view datagram(reinterpret_cast<const char*>(buf.data() + at), header.size() + got->size);
      if (!lc_->SendTo(ctx_, *to, datagram)) {
        if (ctx_.Ended()) return;
        ++s_.st_.dropped;
        continue;
      }
      touch();
    }
    if (!ctx_.Ended() && current() == p) retarget(p);
  }

  // The association lives while its control connection is open and a datagram moved within udpIdle.
  void control() {
    auto tick = std::clamp<base::Duration>(s_.o_.lim.udpIdle / 4, std::chrono::milliseconds(20), 5s);
    char sink[256];
    size_t total = 0;
    for (;;) {
      auto n = e_->c->Read(ctx_.WithTimeout(tick), sink);
      if (n) {
        total += *n;
        if (total > kControlMax) return;
        continue;
      }
      if (!n.error().Is(base::errc::kDeadline) || ctx_.Ended()) return;
      if (std::chrono::steady_clock::now() - last_.load() > s_.o_.lim.udpIdle) return;
    }
  }

  // The client sent a datagram: `unacked_` keeps the first one sent since the path last answered.
  void stampSent() {
    const int64_t now = ticks(std::chrono::steady_clock::now());
    lastTx_.store(now);
    if (const int64_t unacked = unacked_.load(); unacked == 0 || lastRx_.load() >= unacked) unacked_.store(now);
  }
  // A time as the stamps below hold it: never zero for a real time.
  static int64_t ticks(base::TimePoint t) { return t.time_since_epoch().count() + 1; }
  static int64_t ticks(base::Duration d) { return std::chrono::duration_cast<base::TimePoint::duration>(d).count(); }

  void switchOnce(bool forced) {
    std::shared_ptr<Path> cur, broken;
    {
      std::lock_guard lock(mu_);
      cur = cur_;
      broken = std::move(broken_);
      broken_.reset();
    }
    bool isBroken = broken && broken == cur;
    if (!isBroken && !forced && s_.o_.keep && s_.o_.keep(cur->src, cur->kind)) return;
    auto [src, kind] = s_.o_.pick ? s_.o_.pick() : std::pair<PathPtr, pathKind>{};
    if (kind == pathKind::kNone || !src) {
      if (isBroken) e_->close();
      return;
    }
    if (src == cur->src && !isBroken) return;
    if (forced && kind != pathKind::kTunnel) return;
    auto now = std::chrono::steady_clock::now();
    if (isBroken && forcedAt_ && now - *forcedAt_ < kBrokenAgain) {
      e_->close();
      return;
    }
    auto sess = src->OpenUDP(ctx_);
    if (!sess) {
      ++s_.st_.dialFailed;
      ++s_.st_.dialBy[classify(sess.error())];
      if (isBroken) e_->close();
      return;
    }
    auto next = std::make_shared<Path>(Path{std::move(*sess), src, kind});
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        (void)next->sess->Close();
        return;
      }
      cur_ = next;
      wg_.Go("awg-udp", [self = shared_from_this(), next] { self->down(next); });
    }
    if (isBroken) forcedAt_ = now;
    {
      std::lock_guard lock(e_->mu);
      e_->path = kind;
      e_->src = src;
    }
    ++s_.st_.udpSwitched;
    (void)cur->sess->Close();
  }

  server& s_;
  std::shared_ptr<sconn> e_;
  std::unique_ptr<net::UdpSocket> lc_;
  base::Context ctx_;
  std::mutex mu_;  // guards the fields below and the starting of tasks
  std::shared_ptr<Path> cur_, broken_;
  std::optional<net::Endpoint> client_;
  bool closed_ = false, switching_ = false;
  std::optional<base::TimePoint> forcedAt_;  // the switch task's own
  std::atomic<base::TimePoint> last_{};
  // When the client last sent, when the path last answered, and the first datagram sent since (`ticks`; 0: never).
  std::atomic<int64_t> lastTx_{0}, lastRx_{0}, unacked_{0};
  base::TaskGroup wg_;
};

void server::associate(const std::shared_ptr<sconn>& c) {
  auto admitted = admit(*c->c, udpN_, o_.lim.maxUDP, kRefusedUDPLimit);
  if (!admitted) return;
  auto& [path, kind, slot] = *admitted;

  auto lc = net::ListenUdp({net::IpAddress::Loopback(net::Family::kV4), 0});
  if (!lc) {
    (void)reply(ctx_, *c->c, kRepFailure);
    return;
  }
  auto local = (*lc)->LocalEndpoint();
  auto actx = ctx_.WithCancel();
  auto sess = path->OpenUDP(actx);
  if (!sess) {
    actx.Cancel();
    ++st_.dialFailed;
    ++st_.dialBy[classify(sess.error())];
    (void)reply(ctx_, *c->c, repFor(sess.error()));
    return;
  }
  auto first = std::make_shared<udpRelay::Path>(udpRelay::Path{std::move(*sess), path, kind});
  auto relay = std::make_shared<udpRelay>(*this, c, std::move(*lc), actx, first);
  if (!c->attach(kind, true, path, {[relay] { relay->Close(); }})) return;
  {
    std::lock_guard lock(c->mu);
    c->relay = relay;
  }
  ++(kind == pathKind::kTunnel ? st_.udpTunnel : st_.udpFallback);
  Target bound{local.ip, {}, local.port};
  if (!reply(ctx_, *c->c, kRepOK, &bound)) return;
  relay->run();
  std::lock_guard lock(c->mu);
  c->relay.reset();  // the relay holds the connection: the cycle ends here
}

std::vector<std::shared_ptr<server::udpRelay>> server::relays() {
  std::vector<std::shared_ptr<udpRelay>> out;
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    std::lock_guard cl(c->mu);
    if (c->relay && !c->closed) out.push_back(c->relay);
  }
  return out;
}

void server::retargetUDP() {
  for (auto& r : relays()) r->retarget(nullptr);
}

void server::rescueFallback(base::Duration after) {
  for (auto& r : relays()) r->maybeRescue(after);
}

int server::count(const Pred& pred) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& c : conns_) {
    std::lock_guard cl(c->mu);
    if (!c->closed && pred(c->path, c->udp, c->src)) ++n;
  }
  return n;
}

int server::closeWhere(const Pred& pred) {
  std::vector<std::shared_ptr<sconn>> hit;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      std::lock_guard cl(c->mu);
      if (pred(c->path, c->udp, c->src)) hit.push_back(c);
    }
  }
  for (auto& c : hit) c->close();
  return static_cast<int>(hit.size());
}

}  // namespace awg
