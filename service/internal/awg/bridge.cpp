// The games bridge's server: accepting, the connections it holds and their dispatch to CONNECT or UDP ASSOCIATE,
// admission under the limits, refusals and their counts, and the operations over every open connection.
#include "service/internal/awg/bridge.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "service/internal/awg/bridge_conn.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kConnect = 1;
// The pause after a failed accept keeps a lasting failure from turning the accept loop into a busy
// spin.
constexpr auto kAcceptRetry = 20ms;

const auto kStart = std::chrono::steady_clock::now();

}  // namespace

void gameActivity::touch() {
  ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kStart).count() +
            1);
}

// A touch at 500 ns stores 501; asked at 800 ns, this gives 800 + 1 - 501 = 300 ns. The extra 1
// lets a touch at instant zero differ from never touched.
std::optional<base::Duration> gameActivity::ago() const {
  int64_t at = ns_.load();
  if (at == 0) return std::nullopt;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kStart).count();
  return std::chrono::nanoseconds(std::max<int64_t>(0, now + 1 - at));
}

server::server(Loop& loop, Options options) : loop_(loop), o_(std::move(options)) {}

server::~server() { close(); }

void server::start(const base::Context& ctx) {
  ctx_ = ctx.WithCancel();
  wg_.Go("awg-bridge", [this] { serve(); });
}

// closed_ is set and the connections are copied under one lock, so serve() has either inserted a
// connection before the copy or sees closed_ and drops it. Closing and waiting happen without mu_,
// because each connection's task needs that lock to erase itself before it can end.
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
    // The sum leaves room for each kind of connection at its own limit: 512 + 512 + 64 = 1088 by
    // default.
    const size_t most = static_cast<size_t>(o_.lim.maxTCP) + static_cast<size_t>(o_.lim.maxUDP) +
                        static_cast<size_t>(o_.lim.maxPending);
    if (closed_ || conns_.size() >= most) {
      lock.unlock();
      c->c->Close();
      refuse(kRefusedConns);
      continue;
    }
    conns_.insert(c);
    // The task is started while mu_ is still held, so close() cannot slip in between the insertion
    // and the start and miss it in its wait. The captured pointer keeps the connection alive until
    // the erase.
    wg_.Go("awg-conn", [this, c] {
      handle(c);
      // Whichever way handle() returns, the client is closed here; a connection closed earlier
      // ignores the second call.
      c->close();
      std::lock_guard lock(mu_);
      conns_.erase(c);
    });
  }
}

void server::handle(const std::shared_ptr<sconn>& c) {
  // Counting first and checking after means two tasks cannot both take the last place: with a
  // limit of 64 the 65th sees 65 and steps back.
  if (++pendingN_ > o_.lim.maxPending) {
    --pendingN_;
    refuse(kRefusedPending);
    return;
  }
  // One deadline covers the whole dialogue, so a slow client cannot renew it with each byte. The
  // pending place is given back before any dialling starts.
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
  // dialogue() lets through two commands, so what is not CONNECT here is UDP ASSOCIATE.
  associate(c);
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
    // Taken back before the eviction is tried: a successful eviction counts the new flow itself,
    // and keeping both would count it twice.
    --n;
    // A new game's UDP goes before an association that has been quiet for long; the eviction reserves the slot.
    if (atLimit != kRefusedUDPLimit || !evictForUDP()) {
      refuse(atLimit);
      (void)reply(ctx_, c, kRepFailure);
      return std::nullopt;
    }
  }
  // The slot takes over the count already made above and gives it back when it is destroyed.
  return Admitted{std::move(path), kind, std::make_unique<Slot>(&n)};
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
  // The exchange succeeds for one caller per reason, so a limit hit repeatedly is logged once for
  // this server.
  if (!st_.limitSeen[why].compare_exchange_strong(expected, true)) return;
  base::LogInfo("awg: предел моста достигнут (первый раз за запуск)",
                {{"предел", name}, {"значение", value}, {"сейчас TCP", tcpN_.load()}, {"сейчас UDP", udpN_.load()}});
}
// Locks go in the order mu_, then the connection's own. The predicate runs under both, so it must
// not call back into the server, and it may get kNone with a null path for a connection not yet
// attached.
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
  // Closed only after both locks are released: sconn::close() takes the connection's mutex, which
  // is not recursive.
  for (auto& c : hit) c->close();
  return static_cast<int>(hit.size());
}

}  // namespace awg
