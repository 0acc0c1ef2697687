// A CONNECT through the games bridge: the stream dialled over the path of the moment and relayed both ways, each
// move stamping the game activity. A tunnel's stream is relayed by the games loop itself; the fallback's by two
// copying threads.
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "net/stream_poll.hpp"
#include "service/internal/awg/bridge.hpp"
#include "service/internal/awg/bridge_conn.hpp"

namespace awg {
namespace {

constexpr size_t kRelayBuffer = 32 * 1024;

// A stream that stamps the game activity of the bridge and of its tunnel whenever bytes move.
class touchConn final : public base::WatchedStream {
 public:
  touchConn(std::shared_ptr<base::Stream> inner, gameActivity& a, gameActivity* b)
      : WatchedStream(std::move(inner)), a_(a), b_(b) {}

 private:
  void Moved(bool, size_t bytes) override {
    if (bytes == 0) return;
    a_.touch();
    if (b_) b_->touch();
  }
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
  gameActivity* tunnelAct = own ? &own->gameAct() : nullptr;
  auto* onLoop = dynamic_cast<loopStream*>(pathConn.get());
  auto* client = dynamic_cast<net::TcpStream*>(c->c.get());
  if (onLoop && client && net::PollHandleOf(*client)) {
    base::Signal done;
    c->releaseFirst([onLoop] { onLoop->stopRelay(); });
    onLoop->relayOnLoop(
        *client,
        [this, tunnelAct] {
          act_.touch();
          if (tunnelAct) tunnelAct->touch();
        },
        [done] { done.Fire(); });
    done.Wait();
    return;
  }
  touchConn relayed(pathConn, act_, tunnelAct);
  pipe(ctx_, *c->c, relayed);
}
}  // namespace awg
