// The stub resolver's exchanges, and the system look-up that a caller may walk away from.
#include "net/dns/client.hpp"

#include <mutex>
#include <random>

#include "base/sync.hpp"
#include "base/syserr.hpp"
#include "base/task.hpp"
#include "net/dns/system_sys.hpp"

namespace dns {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr size_t kMaxUdp = 4096;

// Drawing a number changes the generator's state, so the lock makes concurrent queries take turns.
// The cast keeps the low 16 bits, the width of a DNS id.
uint16_t newId() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint16_t>(rng());
}

std::string withPort(const std::string& server) {
  if (net::SplitHostPort(server)) return server;
  return net::JoinHostPort(server, 53);
}

// Used for UDP and TCP alike. The count is tested before questions[0] is read, since a decoded
// message may carry no question.
bool answers(const Message& m, uint16_t id, const Question& q) {
  return m.response && m.id == id && m.questions.size() == 1 && m.questions[0] == q;
}

// A try that ran out of its own time, while the caller still has time, is the server's silence.
Error tryFailure(const base::Context& caller, const Error& e, const std::string& server) {
  // Both the try's limit and the caller's surface as kDeadline; only the caller's context tells
  // them apart. A fresh Error is built, not a wrap, so that the kDeadline kind doesn't travel on
  // with kTimeout.
  if (e.Is(base::errc::kDeadline) && !caller.Ended())
    return Error("сервер " + server + " не ответил вовремя", base::errc::kTimeout);
  return e.Wrap("сервер " + server);
}

Result<Message> overTcp(const base::Context& ctx, base::Stream& conn, const std::string& query, uint16_t id,
                        const Question& q) {
  std::string framed;
  // DNS over TCP puts a two-byte length, high byte first, before each message: a 300-byte query is
  // preceded by 01 2c. Prefix and query go out in one write.
  framed += static_cast<char>(query.size() >> 8);
  framed += static_cast<char>(query.size() & 0xff);
  framed += query;
  if (auto w = conn.Write(ctx, framed); !w) return Fail(w.error());
  char len[2];
  if (auto r = base::ReadFull(ctx, conn, len); !r) return Fail(r.error());
  // char may be signed, so each byte passes through uint8_t first; otherwise 0x80 and above would
  // widen to a negative number and spoil the length. Bytes 01 and 2c give 256 | 44 = 300. The
  // buffer can't exceed 65535 bytes.
  std::string wire(static_cast<size_t>(static_cast<uint8_t>(len[0]) << 8 | static_cast<uint8_t>(len[1])), '\0');
  if (auto r = base::ReadFull(ctx, conn, wire); !r) return Fail(r.error());
  auto m = Decode(wire);
  if (!m) return Fail(m.error());
  // Unlike the UDP loop, which skips a stray message and reads on, a mismatch here ends the
  // exchange as a protocol error.
  if (!answers(*m, id, q)) return Fail("ответ DNS по TCP не на наш вопрос", base::errc::kProtocol);
  return m;
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)), direct_(net::Dialer::Options{}) {}

// One try with one server. The ctx passed in carries the try's time limit, and UDP, the wait for a
// matching answer and any TCP repeat all draw on that one allowance.
Result<Message> Client::exchange(const base::Context& ctx, const std::string& server, const std::string& query,
                                 uint16_t id, const Question& q) const {
  Result<net::DatagramPtr> udp =
      options_.dialUdp ? options_.dialUdp(ctx, "udp", server) : direct_.AsDatagramDialFunc()(ctx, "udp", server);
  if (!udp) return Fail(udp.error());
  if (auto s = (*udp)->Send(ctx, query); !s) return Fail(s.error());
  std::string buf(kMaxUdp, '\0');
  // Skipped datagrams don't extend the wait: ctx keeps its deadline, so a stream of unrelated
  // messages ends in Receive's error.
  while (true) {
    auto n = (*udp)->Receive(ctx, buf);
    if (!n) {
      if (n.error().Is(base::errc::kTooLarge)) continue;  // not an answer to a query that asked for 1232 bytes
      return Fail(n.error());
    }
    auto m = Decode(std::string_view(buf).substr(0, *n));
    // Anything that is not the answer to this very question is dropped: a late answer, a forgery, noise.
    if (!m || !answers(*m, id, q)) continue;
    // A truncated answer is used only as the signal to go to TCP; its records are discarded. The
    // same query bytes and id are sent again there, so the same check applies to the reply.
    if (!m->truncated) return m;
    break;
  }
  Result<base::StreamPtr> tcp =
      options_.dialTcp ? options_.dialTcp(ctx, "tcp", server) : direct_.AsDialFunc()(ctx, "tcp", server);
  if (!tcp) return base::Wrap("TCP после обрезанного ответа", tcp.error());
  return overTcp(ctx, **tcp, query, id, q);
}

// Tries run one after another, round by round. With two servers, two attempts and 1500 ms per try,
// silence costs up to four tries, or six seconds, unless ctx ends sooner.
Result<Message> Client::Query(const base::Context& ctx, std::string_view name, Type type) const {
  auto normal = NormalizeName(name);
  if (!normal) return base::Wrap("DNS", normal.error(), kDns);
  std::string what = "DNS " + *normal;
  if (options_.servers.empty()) return Fail(Error("нет серверов DNS").Wrap(what, kDns));
  Question q{*normal, type, 1};
  std::optional<Error> last;
  // At least one round runs even if attempts is zero or negative. With a non-empty server list,
  // every try that doesn't return sets last, which is what allows *last to be read after the
  // loops.
  for (int round = 0; round < std::max(1, options_.attempts); ++round) {
    for (const auto& raw : options_.servers) {
      if (auto s = ctx.Err(); !s) return base::Wrap(what, last ? *last : s.error(), kDns);
      std::string server = withPort(raw);
      // Each try gets its own id, so the query has to be encoded anew inside the loop.
      uint16_t id = newId();
      auto query = EncodeQuery(id, q.name, type);
      if (!query) return base::Wrap(what, query.error(), kDns);
      // Derived from ctx, so the caller's cancel or earlier deadline still cuts the try short.
      auto tryCtx = ctx.WithTimeout(options_.tryTimeout);
      auto m = exchange(tryCtx, server, *query, id, q);
      if (!m) {
        last = tryFailure(ctx, m.error(), server);
        continue;
      }
      // A missing name is a final answer and stops the search; other error codes are remembered in
      // last and the next server is asked.
      if (m->rcode == Rcode::kNxDomain) return Fail(Error("имя не существует", base::errc::kNotFound).Wrap(what, kDns));
      // NOERROR with no records is a success here. LookupIp is where an empty answer turns into
      // kNotFound.
      if (m->rcode == Rcode::kNoError) return m;
      last = Error("сервер " + server + " ответил с кодом " + std::to_string(static_cast<int>(m->rcode)));
    }
  }
  // When the caller's time ran out during the final try, its own error is reported in place of the
  // server's.
  if (ctx.Ended()) return base::Wrap(what, ctx.Err().error(), kDns);
  return base::Wrap(what, *last, kDns);
}

Result<std::vector<net::IpAddress>> Client::LookupIp(const base::Context& ctx, std::string_view host, bool v4,
                                                     bool v6) const {
  if (auto literal = net::IpAddress::Parse(host)) return std::vector<net::IpAddress>{*literal};
  std::vector<net::IpAddress> found;
  std::optional<Error> first;
  // The families are asked in sequence, and a failure in one doesn't discard addresses from the
  // other: if A succeeds and AAAA times out, the A addresses are returned.
  for (Type type : {Type::kA, Type::kAaaa}) {
    if ((type == Type::kA && !v4) || (type == Type::kAaaa && !v6)) continue;
    auto m = Query(ctx, host, type);
    if (!m) {
      if (!first) first = m.error();
      if (ctx.Ended()) break;
      continue;
    }
    // An answer section may also hold other records, such as the CNAMEs that lead to the address,
    // so only records of the asked type are taken.
    for (const auto& rec : m->answers)
      if (rec.type == type) found.push_back(rec.address);
  }
  if (!found.empty()) return found;
  if (first) return Fail(*first);
  return Fail(Error("нет адресов", base::errc::kNotFound).Wrap("DNS " + std::string(host), kDns));
}

net::LookupFunc Client::AsLookup() const {
  return [this](const base::Context& ctx, std::string_view host) { return LookupIp(ctx, host); };
}

Result<std::vector<net::IpAddress>> SystemLookup(const base::Context& ctx, std::string_view host, bool v4, bool v6) {
  if (auto literal = net::IpAddress::Parse(host)) return std::vector<net::IpAddress>{*literal};
  std::string what = "поиск " + std::string(host);
  if (auto s = ctx.Err(); !s) return base::Wrap(what, s.error(), kDns);
  // mu guards result, and done says that result has been filled in.
  struct Shared {
    std::mutex mu;
    std::optional<Result<std::vector<net::IpAddress>>> result;
    base::Signal done;
  };
  auto shared = std::make_shared<Shared>();
  // The thread owns its share of the state, so it may finish long after the caller has gone.
  base::Detach("lookup", [shared, name = std::string(host), v4, v6] {
    auto r = sys::Lookup(name, v4, v6);
    {
      // The result is stored before done fires, so a woken caller finds it set. The block drops
      // the lock first, so the caller doesn't wake only to wait for it.
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
    }
    shared->done.Fire();
  });
  // True means the look-up finished, false that the context ended. On false the result must not be
  // touched, as it may still be unset.
  bool finished = base::Select(base::On(shared->done, [] { return true; }), base::On(ctx.Done(), [] { return false; }));
  if (!finished) return base::Wrap(what, ctx.Err().error(), kDns);
  std::lock_guard lock(shared->mu);
  auto& r = *shared->result;
  if (!r) {
    auto code = r.error().SystemCode();
    // NOLINTNEXTLINE(misc-redundant-expression): two codes, which the check takes for one
    if (code == base::win::kWsaHostNotFound || code == base::win::kWsaNoData)
      return Fail(r.error().Wrap("имя не найдено", base::errc::kNotFound).Wrap(what, kDns));
    return base::Wrap(what, r.error(), kDns);
  }
  std::vector<net::IpAddress> out;
  // The requested families are enforced on the result as well; if nothing is left, the outcome is
  // kNotFound and not an empty list.
  for (const auto& ip : *r)
    if ((ip.IsV4() && v4) || (ip.IsV6() && v6)) out.push_back(ip);
  if (out.empty()) return Fail(Error("нет адресов", base::errc::kNotFound).Wrap(what, kDns));
  return out;
}

}  // namespace dns

namespace dns {

net::DialFunc SystemIPv4Dial(base::Duration attempt, std::chrono::seconds keepAlive) {
  // The returned function holds the dialer through a shared_ptr, so the dialer lives as long as
  // any copy of that function.
  auto dialer = std::make_shared<net::Dialer>(net::Dialer::Options{
      .lookup = [](const base::Context& ctx, std::string_view host) { return SystemLookup(ctx, host, true, false); },
      .attemptTimeout = attempt,
      .keepAlive = keepAlive,
  });
  // The network name passed by the caller is ignored: "tcp4" is used whatever was asked.
  return [dialer](const base::Context& ctx, std::string_view, std::string_view address) -> Result<base::StreamPtr> {
    auto c = dialer->DialTcp(ctx, "tcp4", address);
    if (!c) return base::Fail(c.error());
    return base::StreamPtr(std::move(*c));
  };
}

}  // namespace dns
