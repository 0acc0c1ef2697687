// The client's stages: parse the URL, dial, TLS, send, headers, body; each under its own limit and named in errors.
#include "net/http/client.hpp"

#include <deque>
#include <functional>
#include <mutex>

#include "net/address.hpp"
#include "net/http/exchange.hpp"
#include "net/http/gzip.hpp"
#include "net/url/url.hpp"

namespace http {
namespace wire {

// A connection kept after its response, with what a response on it reports of it.
struct Kept {
  std::unique_ptr<Exchange> exchange;
  bool h2 = false;
  // A reused connection makes no new handshake, so the verdict and the chain of the first one
  // travel with it and are reported again with each response.
  base::Status certificate;
  std::vector<std::string> peerChain;
};

// The idle connections of one client, oldest first, each closed once it has waited its time; past the most that may
// wait, the oldest is closed. Connections are closed with the lock released.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  explicit IdlePool(Idle limits) : limits_(limits) {}
  // Timers hold only a weak pointer and could do nothing after this, but unscheduling them keeps
  // them from lingering in the clock.
  ~IdlePool() {
    for (const Entry& e : entries_) clock().Unschedule(e.timer);
  }

  // Which drop the connections taken or dialed now belong to: Put refuses them after the next Drop.
  uint64_t Generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }

  // The connection last kept for `key` whose time has not run out.
  std::optional<Kept> Take(const std::string& key) {
    // Declared before the lock and so destroyed after it: the connections moved here are closed
    // once mu_ is free. The same order matters in Put, Drop and expire.
    std::vector<Entry> gone;
    std::lock_guard lock(mu_);
    base::TimePoint now = clock().Now();
    while (!entries_.empty() && entries_.front().since + limits_.keep <= now) dropOldest(gone);
    // The search runs from the newest entry, the one that has waited least and is least likely to
    // have been closed by the server.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->key != key) continue;
      Kept kept = std::move(it->kept);
      // A timer that has already fired may be waiting for mu_; expire then finds no such id and
      // does nothing.
      clock().Unschedule(it->timer);
      // A reverse iterator's base is one element further on, so next(it).base() names the very
      // element that it refers to.
      entries_.erase(std::next(it).base());
      return kept;
    }
    return std::nullopt;
  }

  void Put(std::string key, Kept kept, uint64_t generation) {
    std::vector<Entry> gone;
    std::optional<Kept> late;
    std::lock_guard lock(mu_);
    // Drop was called after this connection was taken or dialed, so it is closed instead of kept.
    if (generation != generation_) {
      late = std::move(kept);
      return;
    }
    uint64_t id = ++lastId_;
    base::TimePoint since = clock().Now();
    // Scheduled with mu_ held, so expire cannot look for the id before the entry is in the list.
    // The weak pointer keeps a timer from prolonging the pool's life, and needs the pool to be
    // owned by a shared_ptr.
    base::Clock::TimerId timer = clock().Schedule(since + limits_.keep, [pool = weak_from_this(), id] {
      if (auto self = pool.lock()) self->expire(id);
    });
    // Appending under the lock keeps entries_ sorted by since, on which Take and dropOldest rely.
    // With max 2 and a, b waiting, adding c closes a.
    entries_.push_back({id, std::move(key), std::move(kept), since, timer});
    while (entries_.size() > limits_.max) dropOldest(gone);
  }

  // Closes every kept connection; those in use are not kept when their answer ends.
  void Drop() {
    std::deque<Entry> gone;
    std::lock_guard lock(mu_);
    // Raised under the same lock that empties the list, so a connection in use cannot slip back in
    // between.
    ++generation_;
    for (const Entry& e : entries_) clock().Unschedule(e.timer);
    gone.swap(entries_);
  }

 private:
  struct Entry {
    uint64_t id;
    std::string key;
    Kept kept;
    base::TimePoint since;
    base::Clock::TimerId timer;
  };

  static base::Clock& clock() { return base::Clock::System(); }

  // Needs mu_ held and entries_ not empty; gone must outlive the caller's lock.
  void dropOldest(std::vector<Entry>& gone) {
    clock().Unschedule(entries_.front().timer);
    gone.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }

  // Looks the entry up by id, since positions in the deque shift as others come and go.
  void expire(uint64_t id) {
    std::vector<Entry> gone;
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id != id) continue;
      gone.push_back(std::move(*it));
      entries_.erase(it);
      return;
    }
  }

  const Idle limits_;
  std::mutex mu_;
  std::deque<Entry> entries_;
  uint64_t lastId_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace wire

namespace {

using base::Error;
using base::Fail;
using base::Result;

// Written by DecodedBody::failure and searched for by BytesReadOf, which takes the digits right
// after it.
constexpr std::string_view kReadPrefix = "прочитано байт тела: ";
constexpr size_t kChunk = 16 * 1024;

Result<wire::Target> parseUrl(std::string_view url) {
  auto u = url::Parse(url);
  if (!u) return Fail("неверный адрес «" + std::string(url) + "»", base::errc::kInvalid);
  wire::Target t;
  t.scheme = u->scheme;
  if (t.scheme != "http" && t.scheme != "https")
    return Fail("схема «" + t.scheme + "» не поддерживается", base::errc::kUnsupported);
  std::string host = u->HostName();
  if (host.empty() || host.find('%') != std::string::npos)
    return Fail("неверный узел в адресе «" + std::string(url) + "»", base::errc::kInvalid);
  t.host = AsciiLower(host);
  t.port = t.scheme == "https" ? 443 : 80;
  if (u->port) {
    auto port = u->PortNumber();
    if (!port || *port == 0) return Fail("неверный порт в адресе «" + std::string(url) + "»", base::errc::kInvalid);
    t.port = *port;
  }
  // Only an IPv6 address has a colon in the host, and it needs brackets before a port can follow.
  bool v6 = t.host.find(':') != std::string::npos;
  std::string bracketed = v6 ? "[" + t.host + "]" : t.host;
  t.authority = u->port ? bracketed + ":" + std::to_string(t.port) : bracketed;
  t.path = u->path;
  if (t.path.empty()) t.path = "/";
  if (u->query) t.path += "?" + *u->query;
  return t;
}

// A stage's failure: its kind, and kTimeout when the stage's own limit ran out while the caller still had time.
Error staged(const Error& e, const base::Context& caller, std::string prefix, const base::ErrorKind& stage) {
  Error out = e;
  // The caller's own context is asked, not the one narrowed by a limit: if it still has time, one
  // of the client's limits, the total included, must have run out. When the caller's deadline
  // passed, kTimeout is not added.
  if (e.Is(base::errc::kDeadline) && !caller.Ended()) out = out.Wrap("время истекло", base::errc::kTimeout);
  if (!out.Is(stage)) out = out.Wrap(std::move(prefix), stage);
  return out;
}

// The body as the caller sees it: decoded, capped, counted, and under the request's total limit.
// At its proper end the connection goes to `keep`, when there is one and the connection may carry more.
class DecodedBody final : public Body {
 public:
  using Keep = std::function<void(wire::Kept)>;
  // The total limit comes as a point in time, not a context, because each Read is given a context
  // of its own.
  DecodedBody(wire::Kept conn, std::optional<base::TimePoint> deadline, bool gzip, uint64_t max, Keep keep)
      : conn_(std::move(conn)), deadline_(deadline), max_(max), keep_(std::move(keep)) {
    if (gzip) gunzip_.emplace();
  }

  Result<size_t> Read(const base::Context& caller, std::span<char> buffer) override {
    // Returning 0 here reads nothing from the connection and does not mean the end; the end is
    // reported as an error.
    if (buffer.empty()) return size_t{0};
    base::Context ctx = deadline_ ? caller.WithDeadline(*deadline_) : caller;
    // Compressed input may yield no output yet, so reading goes on until there is a byte to hand
    // over, the end or a failure.
    while (out_.empty()) {
      // This must come before ReadBody, as release may have given the exchange away. The error
      // carries no kBodyStage, by which BodyEnded knows a proper end, and further reads get it
      // again.
      if (ended_) return Fail("тело ответа кончилось", base::errc::kEof);
      char chunk[kChunk];
      auto n = conn_.exchange->ReadBody(ctx, chunk);
      if (!n) return Fail(failure(n.error(), caller));
      if (*n == 0) {
        // The connection ended its body but the gzip stream had not finished. failure adds
        // kBodyStage, so this kEof is not taken for a proper end.
        if (gunzip_ && !gunzip_->Done()) return Fail(failure(Error("сжатое тело оборвано", base::errc::kEof), caller));
        ended_ = true;
        release();
        continue;
      }
      // out_ is empty here, so count_ covers all decoded bytes so far. With max_ 100 and count_
      // 90, a plain chunk of 11 bytes fails.
      uint64_t room = max_ - count_;
      if (gunzip_) {
        auto s =
            gunzip_->Feed(std::string_view(chunk, *n), out_, static_cast<size_t>(std::min<uint64_t>(room, SIZE_MAX)));
        if (!s) return Fail(failure(s.error(), caller));
      } else {
        if (*n > room) return Fail(failure(Error("тело больше предела", base::errc::kTooLarge), caller));
        out_.append(chunk, *n);
      }
    }
    // What does not fit stays in out_ for the next Read: 16384 bytes read into a buffer of 1000
    // leave 15384, served without touching the connection.
    size_t n = std::min(buffer.size(), out_.size());
    std::copy_n(out_.data(), n, buffer.data());
    out_.erase(0, n);
    count_ += n;
    return n;
  }

  // Once the connection is kept its exchange is gone from here, so the copy made by release
  // answers.
  const Headers& Trailers() const override { return conn_.exchange ? conn_.exchange->Trailers() : trailers_; }
  void Close() override {
    if (conn_.exchange) conn_.exchange->Close();
  }

 private:
  void release() {
    if (!keep_ || !conn_.exchange->Reusable()) return;
    // Copied before the move, since the next request on this connection uses the same exchange.
    // Moving conn_ out also makes a later Close do nothing to a connection that the pool now owns.
    trailers_ = conn_.exchange->Trailers();
    keep_(std::exchange(conn_, {}));
  }

  Error failure(const Error& e, const base::Context& caller) const {
    // Bytes decoded but not yet handed over count as read too.
    return staged(e, caller, std::string(kReadPrefix) + std::to_string(count_ + out_.size()), kBodyStage);
  }

  wire::Kept conn_;  // its exchange is gone once kept
  std::optional<base::TimePoint> deadline_;
  uint64_t max_;
  Keep keep_;
  Headers trailers_;
  uint64_t count_ = 0;
  std::optional<wire::Gunzip> gunzip_;
  std::string out_;
  bool ended_ = false;
};

// Methods whose request may be sent again when a kept connection lost it unanswered.
bool repeatable(std::string_view method) {
  // The comparison is exact, so "get" does not match; POST and PATCH are not repeatable.
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

// The list is in order of preference.
std::vector<std::string> alpnFor(Protocol p) {
  switch (p) {
    case Protocol::kHttp1: return {"http/1.1"};
    case Protocol::kHttp2: return {"h2"};
    default: return {"h2", "http/1.1"};
  }
}

}  // namespace

// The count is recovered from the error's text: a message with the prefix followed by 1500 gives
// 1500, and one without the prefix gives nothing.
std::optional<uint64_t> BytesReadOf(const Error& error) {
  std::string message = error.Message();
  size_t at = message.find(kReadPrefix);
  if (at == std::string::npos) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = at + kReadPrefix.size(); i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i)
    n = n * 10 + static_cast<uint64_t>(message[i] - '0');
  return n;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  // A null idle_ means that nothing is kept. Copies of the client copy this pointer and so share
  // one pool.
  if (options_.idle.keep.count() > 0 && options_.idle.max > 0) idle_ = std::make_shared<wire::IdlePool>(options_.idle);
}

Result<Response> Client::Start(const base::Context& ctx, const Request& request) const {
  const Limits& limits = options_.limits;
  auto target = parseUrl(request.url);
  if (!target) return Fail(target.error());
  if (!options_.dial) return Fail("HTTP: нет функции соединения", base::errc::kInvalid);
  base::Context total = limits.total.count() > 0 ? ctx.WithTimeout(limits.total) : ctx;
  std::optional<base::TimePoint> deadline;
  if (limits.total.count() > 0) deadline = total.Deadline();

  Request sent = request;
  // A header the caller has set is left as it is.
  if (!options_.userAgent.empty() && !sent.headers.Has("User-Agent"))
    sent.headers.Add("User-Agent", options_.userAgent);
  if (options_.gzip && !sent.headers.Has("Accept-Encoding")) sent.headers.Add("Accept-Encoding", "gzip");

  std::string address = net::JoinHostPort(target->host, target->port);
  // The scheme is part of the key, so a cleartext connection never serves an https request to the
  // same host and port.
  std::string key = target->scheme + "://" + address;
  // Read before a connection is taken or dialed, so a DropIdle at any later moment stops this one
  // from being kept.
  uint64_t generation = idle_ ? idle_->Generation() : 0;
  auto respond = [&](wire::Kept conn) {
    Response response;
    response.status = conn.exchange->status;
    response.headers = conn.exchange->headers;
    response.protocol = conn.h2 ? "h2" : "http/1.1";
    response.certificate = conn.certificate;
    response.peerChain = conn.peerChain;
    auto encoding = response.headers.Get("Content-Encoding");
    bool gzip = options_.gzip && encoding && AsciiLower(*encoding) == "gzip";
    DecodedBody::Keep keep;
    if (idle_) {
      // The body may outlive the client, so it holds the pool weakly; with the pool gone the
      // connection is simply closed.
      keep = [pool = std::weak_ptr<wire::IdlePool>(idle_), key, generation](wire::Kept kept) {
        if (auto p = pool.lock()) p->Put(key, std::move(kept), generation);
      };
    }
    response.stream = std::make_unique<DecodedBody>(std::move(conn), deadline, gzip, limits.maxBody, std::move(keep));
    return response;
  };

  if (idle_) {
    // Connections that the server has closed meanwhile are discarded one by one until an open one
    // is found or none is left.
    while (auto kept = idle_->Take(key)) {
      if (!kept->exchange->StillOpen()) continue;
      auto headersCtx = total.WithTimeout(limits.headers);
      auto sentOn = kept->exchange->Next(total, headersCtx, *target, sent);
      if (sentOn) return respond(std::move(*kept));
      const Error& e = sentOn.error();
      const wire::Exchange& lost = *kept->exchange;
      // Sent again only if time remains and no answer had begun: a lost GET is repeated, a lost
      // POST only when the server refused it.
      bool again = !total.Ended() && !e.Is(base::errc::kDeadline) && !e.Is(base::errc::kCanceled) &&
                   lost.Unanswered() && (lost.Refused() || repeatable(sent.method));
      if (!again) return Fail(staged(e, ctx, "запрос", kHeadersStage));
      break;  // once more, on a new connection
    }
  }

  auto dialCtx = total.WithTimeout(limits.connect);
  auto conn = options_.dial(dialCtx, options_.network, address);
  if (!conn) return Fail(staged(conn.error(), ctx, "соединение с " + target->authority, kDialStage));

  wire::Kept fresh;
  // For http this is final: HTTP/2 is spoken only when asked for. For https the ALPN result
  // replaces it below.
  fresh.h2 = options_.protocol == Protocol::kHttp2;
  if (target->scheme == "https") {
    tls::ClientConfig config = options_.tls;
    if (config.serverName.empty()) config.serverName = target->host;
    config.alpn = alpnFor(options_.protocol);
    auto tlsCtx = total.WithTimeout(limits.tls);
    auto secured = tls::Client(tlsCtx, std::move(*conn), config);
    if (!secured) return Fail(staged(secured.error(), ctx, "TLS с " + target->authority, kTlsStage));
    std::string alpn = (*secured)->Alpn();
    if (fresh.h2 && alpn != "h2")
      return Fail(Error("сервер не согласился на HTTP/2", base::errc::kUnsupported).Wrap("TLS", kTlsStage));
    // A server that chose no protocol leaves alpn empty, which means HTTP/1.1.
    fresh.h2 = alpn == "h2";
    fresh.certificate = (*secured)->Verification();
    // Taken before the TLS connection is moved into *conn, after which secured is empty.
    fresh.peerChain = (*secured)->PeerChain();
    *conn = std::move(*secured);
  }

  // The headers limit starts here, so time spent on dialing and TLS does not count against it.
  auto headersCtx = total.WithTimeout(limits.headers);
  auto exchange = fresh.h2 ? wire::Http2(total, headersCtx, std::move(*conn), *target, sent, limits)
                           : wire::Http1(total, headersCtx, std::move(*conn), *target, sent, limits, idle_ != nullptr);
  if (!exchange) return Fail(staged(exchange.error(), ctx, "запрос", kHeadersStage));
  fresh.exchange = std::move(*exchange);
  return respond(std::move(fresh));
}

void Client::DropIdle() const {
  if (idle_) idle_->Drop();
}

Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  auto response = Start(ctx, request);  // the body stream keeps the total limit itself
  if (!response) return response;
  char chunk[kChunk];
  while (true) {
    auto n = response->stream->Read(ctx, chunk);
    if (!n) {
      if (BodyEnded(n.error())) break;
      // The partial body is dropped with the response; only the count in the error remains.
      return Fail(n.error());
    }
    response->body.append(chunk, *n);
  }
  // The trailers belong to the stream and must be copied before it is reset.
  response->trailers = response->stream->Trailers();
  response->stream.reset();
  return response;
}

bool BodyEnded(const Error& error) { return error.Is(base::errc::kEof) && !error.Is(kBodyStage); }

Result<std::string> ReadCapped(const base::Context& ctx, Body& body, size_t cap) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() <= cap) {
    // Asks for at most one byte past the cap: with cap 10, a result of 11 bytes tells the caller
    // that the body was longer. The loop condition keeps the size above zero.
    auto n = body.Read(ctx, std::span<char>(buf, std::min(sizeof(buf), cap + 1 - out.size())));
    if (!n) {
      if (BodyEnded(n.error())) break;
      if (!n.error().Is(base::errc::kTooLarge)) {
        body.Close();
        return Fail(n.error());
      }
      // Bytes added here are zeros; only the length carries meaning.
      out.resize(cap + 1);  // the client's own limit ended it: over the caller's as well
      break;
    }
    out.append(buf, *n);
  }
  // After a proper end a kept connection has already gone to the pool and is not touched; a body
  // left early closes its connection.
  body.Close();
  return out;
}

}  // namespace http
