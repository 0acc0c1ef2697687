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
  touchConn(base::StreamPtr inner, gameActivity& a, gameActivity* b) : inner_(std::move(inner)), a_(a), b_(b) {}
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
  base::StreamPtr inner_;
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
  // UDP ASSOCIATE is not carried by this bridge yet: it is refused as an unsupported command, as BIND is.
  refuse(kRefusedCmd);
  refuseReply(*c->c, kRepCmd);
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
  bool ok =
      crypto::ConstantTimeEqual(bytes(user), bytes(o_.user)) & crypto::ConstantTimeEqual(bytes(pass), bytes(o_.pass));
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

void server::connect(const std::shared_ptr<sconn>& c, const Target& to) {
  auto [path, kind] = o_.pick ? o_.pick() : std::pair<PathPtr, pathKind>{};
  if (kind == pathKind::kNone || !path) {
    refuse(kRefusedNoPath);
    (void)reply(ctx_, *c->c, kRepNetUnreachable);
    return;
  }
  if (++tcpN_ > o_.lim.maxTCP) {
    --tcpN_;
    refuse(kRefusedTCPLimit);
    (void)reply(ctx_, *c->c, kRepFailure);
    return;
  }
  struct Release {
    std::atomic<int>& n;
    ~Release() { --n; }
  } release{tcpN_};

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
  struct Shared final : base::Stream {  // the path connection, still closable by the connection's closers
    std::shared_ptr<base::Stream> s;
    base::Result<size_t> Read(const base::Context& x, std::span<char> b) override { return s->Read(x, b); }
    base::Status Write(const base::Context& x, std::string_view d) override { return s->Write(x, d); }
    base::Status CloseWrite() override { return s->CloseWrite(); }
    void Close() override { s->Close(); }
    std::string LocalName() const override { return s->LocalName(); }
    std::string RemoteName() const override { return s->RemoteName(); }
  };
  auto shared = std::make_unique<Shared>();
  shared->s = pathConn;
  touchConn relayed(std::move(shared), act_, own ? &own->gameAct() : nullptr);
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
