// A UDP ASSOCIATE through the games bridge: the client's datagrams carried over one path at a time, and the move
// to another path when the one in use breaks, is no longer kept, or sits on the fallback without answers.
#include <algorithm>
#include <condition_variable>
#include <deque>

#include "service/internal/awg/bridge.hpp"
#include "service/internal/awg/bridge_conn.hpp"
#include "service/internal/awg/loop.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

// A datagram's header toward the client is at most this long; the payload follows it in the same buffer.
constexpr size_t kHeaderRoom = 262;
constexpr size_t kPayloadMax = 16384;
constexpr size_t kControlMax = 4096;
// A path that breaks again this soon after a move away from a broken one ends the association.
constexpr auto kBrokenAgain = 1s;
// An association whose client sent nothing for this long is not worth a rescue from the fallback.
constexpr auto kClientQuiet = 5s;
// Datagrams read from the client's socket before the loop's other sources get their turn.
constexpr int kReadBatch = 64;
// Datagrams that may wait for the association's sender thread; beyond, they are dropped as a full socket drops them.
constexpr size_t kSendQueue = 64;

// The association whose task runs on this thread, if any: a thread runs one task and ends with it.
thread_local const void* tRelayTask = nullptr;

}  // namespace

// One association: the client's datagrams to a local socket, carried over one path at a time; when the path
// breaks or the manager no longer keeps it, a new session on the manager's pick takes over unseen by the client.
//
// The local socket is a source of the games loop. A datagram to a tunnel's session goes from it into the tunnel on
// the loop's thread, and the tunnel's answers come back to it there, so an echo passes no other thread; what the
// loop cannot send at once (the fallback's sessions, a name to look up) goes to the association's sender thread.
class server::udpRelay final : public std::enable_shared_from_this<udpRelay>, public Source {
 public:
  struct Path {
    std::unique_ptr<UDPSession> sess;
    PathPtr src;
    pathKind kind = pathKind::kNone;
    base::TimePoint since = std::chrono::steady_clock::now();
    loopSession* onLoop = nullptr;  // the session's loop side, when the bridge's loop carries it
    actor* own = nullptr;           // the tunnel's activity stamp
  };

  udpRelay(server& s, std::shared_ptr<sconn> e, std::unique_ptr<net::UdpSocket> lc, base::Context ctx)
      : s_(s), loop_(s.loop_), e_(std::move(e)), lc_(std::move(lc)), ctx_(std::move(ctx)) {}

  // The last owner may be one of the relay's own tasks, letting go of it as that task's thread ends, which cannot
  // join itself: the tasks are then joined on a thread of their own. Elsewhere they have ended already, but for
  // their threads' last steps, which the group's end waits for.
  ~udpRelay() override {
    if (tRelayTask == this) base::Detach("awg-udp-end", [wg = std::move(wg_)] { wg->Wait(); });
  }

  // The first path, before the relay runs.
  void begin(std::shared_ptr<Path> first) {
    prepare(*first);
    cur_ = std::move(first);
  }

  void run() {
    touch();
    serve(current());
    loop_.Call([&] {
      std::lock_guard lock(mu_);
      if (!closed_) loop_.Watch(*this, lc_->pollHandle(), true, false);
    });
    control();
    e_->close();
    wg_->Wait();
  }

  // How long the association has carried nothing either way.
  base::Duration Quiet(base::TimePoint now) const { return now - last_.load(); }

  void Close() {
    std::shared_ptr<Path> p;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      p = cur_;
      sendCv_.notify_all();
    }
    ctx_.Cancel();
    // The loop lets go of the socket before it closes.
    loop_.Call([&] { loop_.Forget(*this); });
    lc_->Close();
    if (p) (void)p->sess->Close();
  }

  // Asks for a new path: `broken` names one that failed, none asks whether the current one may stay.
  void retarget(const std::shared_ptr<Path>& broken) {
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
  // The client's datagrams, on the loop's thread.
  void OnReady(bool readable, bool) override {
    if (!readable) return;
    auto buf = loop_.flowBuffer().first(kHeaderRoom + kPayloadMax);
    for (int n = 0; n < kReadBatch; ++n) {
      auto got = lc_->TryReceiveFrom({reinterpret_cast<char*>(buf.data()), buf.size()});
      if (!got) {
        if (got.error().Is(base::errc::kClosed)) return;
        if (got.error().Is(base::errc::kTooLarge)) ++s_.st_.dropped;  // longer than any game datagram: never cut
        continue;
      }
      if (!*got) return;
      fromClient(buf.first((*got)->size), (*got)->from);
      loop_.Flush();  // the tunnel's packet leaves before the next read, which mostly finds nothing
    }
  }

  void fromClient(crypto::ByteView datagram, const net::Endpoint& sender) {
    net::Endpoint from{sender.ip.Unmap(), sender.port};
    if (!from.ip.IsLoopback() || !lockClient(from)) {
      ++s_.st_.dropped;
      return;
    }
    auto req = parseUDP(datagram);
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
      return;
    }
    if (req->payload.size() > kPayloadMax) {
      ++s_.st_.dropped;
      return;
    }
    stampSent();
    auto p = current();
    // Datagrams waiting for the sender thread go first, so that one destination's datagrams keep their order.
    if (p->onLoop && !sendQueued_.load()) {
      if (auto sent = p->onLoop->sendOnLoop(req->payload, req->to)) {
        if (*sent) {
          touch();
        } else if (!ctx_.Ended()) {
          ++s_.st_.dropped;
        }
        return;
      }
    }
    handOff(req->payload, req->to);
  }

  // The tunnel's answer, on the loop's thread: the header goes in front of the payload and both leave in one send.
  void answered(crypto::ByteView payload, const Target& from) {
    lastRx_.store(ticks(std::chrono::steady_clock::now()));
    auto to = client();
    header_.assign({0, 0, 0});
    if (!to || payload.size() > kPayloadMax || !appendAddr(header_, from)) {
      ++s_.st_.dropped;
      return;
    }
    auto buf = loop_.flowBuffer();
    std::copy(header_.begin(), header_.end(), buf.begin());
    std::copy(payload.begin(), payload.end(), buf.begin() + static_cast<std::ptrdiff_t>(header_.size()));
    auto sent = lc_->TrySendTo(*to, {reinterpret_cast<const char*>(buf.data()), header_.size() + payload.size()});
    if (!sent || !*sent) {
      if (!ctx_.Ended()) ++s_.st_.dropped;
      return;
    }
    touch();
  }

  // A session carried by this relay's loop gets its loop side; others are read by a thread of their own.
  void prepare(Path& p) {
    auto* onLoop = dynamic_cast<loopSession*>(p.sess.get());
    if (onLoop && &onLoop->loop() == &loop_) p.onLoop = onLoop;
    if (p.kind == pathKind::kTunnel) p.own = dynamic_cast<actor*>(p.src.get());
  }

  // Starts the path's answers toward the client: on the loop, or through a reading thread.
  void serve(const std::shared_ptr<Path>& p) {
    if (!p->onLoop) {
      go([self = shared_from_this(), p] { self->down(p); });
      return;
    }
    std::weak_ptr<udpRelay> weak = weak_from_this();
    Path* raw = p.get();  // the answers stop with the session, which the path owns
    loop_.Call([&] {
      p->onLoop->answerOnLoop(
          [weak](const Target& from, crypto::ByteView payload) {
            if (auto self = weak.lock()) self->answered(payload, from);
          },
          [weak, raw] {
            auto self = weak.lock();
            if (!self || self->ctx_.Ended()) return;
            if (auto cur = self->current(); cur.get() == raw) self->retarget(cur);
          });
    });
  }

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

  std::optional<net::Endpoint> client() {
    std::lock_guard lock(mu_);
    return client_;
  }

  bool go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    spawnLocked(std::move(fn));
    return true;
  }

  // Every task of the relay starts here, under mu_, and marks its thread as the relay's.
  void spawnLocked(std::function<void()> fn) {
    wg_->Go("awg-udp", [me = static_cast<const void*>(this), fn = std::move(fn)] {
      tRelayTask = me;
      fn();
    });
  }

  void touch() {
    s_.act_.touch();
    auto p = current();
    if (p && p->own) p->own->gameAct().touch();
    last_ = std::chrono::steady_clock::now();
  }

  bool lockClient(const net::Endpoint& from) {
    std::lock_guard lock(mu_);
    if (!client_) client_ = from;
    return *client_ == from;
  }

  // A datagram that the loop cannot send at once waits for the sender thread, which starts with the first one.
  void handOff(crypto::ByteView payload, const Target& to) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (sendQueue_.size() >= kSendQueue) {
      ++s_.st_.dropped;
      return;
    }
    sendQueue_.push_back({{payload.begin(), payload.end()}, to});
    sendQueued_ = true;
    sendCv_.notify_one();
    if (!sending_) {
      sending_ = true;
      spawnLocked([self = shared_from_this()] { self->sender(); });
    }
  }

  void sender() {
    for (;;) {
      Outgoing next;
      {
        std::unique_lock lock(mu_);
        sendCv_.wait(lock, [&] { return !sendQueue_.empty() || closed_; });
        if (closed_) return;
        next = std::move(sendQueue_.front());
        sendQueue_.pop_front();
      }
      auto sent = current()->sess->WriteTo(next.payload, next.to);
      {
        std::lock_guard lock(mu_);
        sendQueued_ = !sendQueue_.empty();
      }
      if (!sent) {
        if (ctx_.Ended()) return;
        ++s_.st_.dropped;
        continue;
      }
      touch();
    }
  }

  // Answers of a path that the loop does not carry: read by a thread of their own.
  void down(const std::shared_ptr<Path>& p) {
    std::vector<uint8_t> buf(kHeaderRoom + kPayloadMax);
    std::vector<uint8_t> header;
    for (;;) {
      auto got = p->sess->ReadFrom(std::span(buf).subspan(kHeaderRoom, kPayloadMax));
      if (!got) break;
      lastRx_.store(ticks(std::chrono::steady_clock::now()));
      auto to = client();
      header.assign({0, 0, 0});
      if (!to || got->size > kPayloadMax || !appendAddr(header, got->from)) {
        ++s_.st_.dropped;
        continue;
      }
      size_t at = kHeaderRoom - header.size();
      std::copy(header.begin(), header.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
      std::string_view datagram(reinterpret_cast<const char*>(buf.data() + at), header.size() + got->size);
      auto sent = lc_->TrySendTo(*to, datagram);
      if (!sent || !*sent) {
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
    prepare(*next);
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        (void)next->sess->Close();
        return;
      }
      cur_ = next;
    }
    serve(next);
    if (isBroken) forcedAt_ = now;
    {
      std::lock_guard lock(e_->mu);
      e_->path = kind;
      e_->src = src;
    }
    ++s_.st_.udpSwitched;
    (void)cur->sess->Close();
  }

  struct Outgoing {
    std::vector<uint8_t> payload;
    Target to;
  };

  server& s_;
  Loop& loop_;
  std::shared_ptr<sconn> e_;
  std::unique_ptr<net::UdpSocket> lc_;
  base::Context ctx_;
  std::mutex mu_;  // guards the fields below and the starting of tasks
  std::shared_ptr<Path> cur_, broken_;
  std::optional<net::Endpoint> client_;
  bool closed_ = false, switching_ = false;
  std::deque<Outgoing> sendQueue_;
  bool sending_ = false;  // the sender thread runs
  std::condition_variable sendCv_;
  std::atomic<bool> sendQueued_{false};      // the loop's view of whether datagrams wait for the sender
  std::optional<base::TimePoint> forcedAt_;  // the switch task's own
  std::atomic<base::TimePoint> last_{};
  // When the client last sent, when the path last answered, and the first datagram sent since (`ticks`; 0: never).
  std::atomic<int64_t> lastTx_{0}, lastRx_{0}, unacked_{0};
  std::vector<uint8_t> header_;  // the loop's, reused for every answer
  std::shared_ptr<base::TaskGroup> wg_ = std::make_shared<base::TaskGroup>();
};

bool server::evictForUDP() {
  if (o_.lim.evictQuiet <= base::Duration::zero()) return false;
  std::shared_ptr<sconn> quietest;
  base::Duration longest = o_.lim.evictQuiet;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& c : conns_) {
      std::lock_guard cl(c->mu);
      if (!c->relay) continue;
      if (auto quiet = c->relay->Quiet(now); quiet > longest) longest = quiet, quietest = c;
    }
  }
  if (!quietest) return false;
  limitLog(kRefusedUDPLimit);
  quietest->close();
  ++st_.udpEvicted;
  // The evicted association gives its slot back as it ends; the new one takes the first free one.
  for (int i = 0; i < kEvictTries; ++i) {
    if (++udpN_ <= o_.lim.maxUDP) return true;
    --udpN_;
    if (!ctx_.Sleep(kEvictWait)) return false;
  }
  return false;
}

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
  auto relay = std::make_shared<udpRelay>(*this, c, std::move(*lc), actx);
  relay->begin(std::move(first));
  if (!c->attach(kind, true, path, {[relay] { relay->Close(); }})) return;
  {
    std::lock_guard lock(c->mu);
    c->relay = relay;
  }
  ++(kind == pathKind::kTunnel ? st_.udpTunnel : st_.udpFallback);
  Target bound{local.ip, {}, local.port};
  // A client gone before the reply gets no relay; either way the connection lets go of the relay, which holds it.
  if (reply(ctx_, *c->c, kRepOK, &bound)) relay->run();
  std::lock_guard lock(c->mu);
  c->relay.reset();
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

}  // namespace awg
