// The order of the steps decides the verdict: bad data before any network use, then the name ("dns"), the TCP
// connect ("tcp", or "error" when the fault is this computer's), the handshake in the chosen protocol ("protocol",
// "auth") and the way beyond the proxy ("upstream"). Time-outs name the step that waited.
#include "core/health/ownproxy.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/syserr.hpp"
#include "base/text/encoding.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "core/health/public.hpp"
#include "core/internal/netx/netx.hpp"
#include "net/address.hpp"
#include "net/dns/client.hpp"
#include "net/tls/tls.hpp"
#include "net/url/url.hpp"

namespace health {
namespace {

using namespace std::chrono_literals;
namespace win = base::win;
namespace pv = proxyverdict;

constexpr base::Duration kDefaultTimeout = 6s;
// Tested before each read, so a head may grow to 16384 + 2048 = 18432 bytes before readHead gives
// up.
constexpr size_t kMaxHead = 16 * 1024;
// Counts the bytes as they arrive, before any chunked framing is taken out.
constexpr size_t kMaxBody = 16 * 1024;
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36";

// What one step of the check reports. The verdict is a view, so give it only the proxyverdict
// constants or other text that outlives the result.
struct Outcome {
  std::string_view verdict;  // empty: go on
  std::string detail;
  bool needAuth = false;
};
// Success is an empty verdict and not pv::kOk, because more steps may follow. checkProxy sets kOk
// itself once the last one is done.
Outcome ok() { return {}; }
Outcome fail(std::string_view v, std::string detail, bool needAuth = false) { return {v, std::move(detail), needAuth}; }

// The proxy connection with the bytes read ahead during the handshake, so that none are lost when the trace
// request goes on over it.
class BufConn : public base::Stream {
 public:
  explicit BufConn(base::StreamPtr inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    // The inner stream is read only when nothing is pending. If 12 bytes arrive while the caller
    // asks for 2, the other 10 wait here for the next call, so bytes keep their order.
    if (pending_.empty()) {
      std::array<char, 4096> chunk;
      auto n = inner_->Read(ctx, chunk);
      if (!n) return base::Fail(n.error());
      pending_.append(chunk.data(), *n);
    }
    size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.data(), n, buffer.data());
    pending_.erase(0, n);
    return n;
  }
  base::Status Write(const base::Context& ctx, std::string_view data) override { return inner_->Write(ctx, data); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  std::string LocalName() const override { return inner_->LocalName(); }
  std::string RemoteName() const override { return inner_->RemoteName(); }

 private:
  base::StreamPtr inner_;
  std::string pending_;
};

// A stream that the TLS layer may own while the check keeps using the connection beneath.
class Borrowed : public base::Stream {
 public:
  // Holds a plain reference, so the stream given here must outlive this object and the TLS session
  // that owns it.
  explicit Borrowed(base::Stream& s) : s_(s) {}
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> b) override { return s_.Read(ctx, b); }
  base::Status Write(const base::Context& ctx, std::string_view d) override { return s_.Write(ctx, d); }
  base::Status CloseWrite() override { return s_.CloseWrite(); }
  void Close() override { s_.Close(); }
  std::string LocalName() const override { return s_.LocalName(); }
  std::string RemoteName() const override { return s_.RemoteName(); }

 private:
  base::Stream& s_;
};

std::string reasonOf(const base::Error& e) { return netx::Reason(e); }

// Reads an HTTP response head (up to the empty line); gives its status and the bytes after it.
struct Head {
  int status = 0;
  std::string rawHead;
  std::string rest;
};
// Reads in chunks, so it usually takes some of the body along with the head. Those bytes come back
// in rest, and a caller that wants the body must start from them.
base::Result<Head> readHead(const base::Context& ctx, base::Stream& s) {
  std::string data;
  std::array<char, 2048> chunk;
  size_t end;
  // The search runs over all the data gathered so far, so an empty line split between two reads is
  // still found.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return base::Fail("заголовок ответа слишком длинный");
    auto n = s.Read(ctx, chunk);
    if (!n) return base::Fail(n.error());
    data.append(chunk.data(), *n);
  }
  Head h{.rawHead = data.substr(0, end), .rest = data.substr(end + 4)};
  auto line = h.rawHead.substr(0, h.rawHead.find("\r\n"));
  // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11. A line of at least 12
  // bytes makes both accesses valid, and the digit check below keeps std::stoi from throwing.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return base::Fail("ответ не HTTP");
  auto code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail("ответ не HTTP");
  }
  h.status = std::stoi(code);
  return h;
}

// The order matters: the caller's cancel comes first, then faults of the name and of this
// computer, and only then the proxy is blamed. ctx has to be the caller's own context, since the
// one with the step's time-out has ended after every time-out.
Outcome proxyDialFailed(const base::Context& ctx, const base::Error& e, base::Duration timeout) {
  if (ctx.Ended()) return fail(pv::kError, "проверка прервана");
  if (e.Is(dns::kDns)) return fail(pv::kDNS, "имя прокси не найдено (" + reasonOf(e) + ")");
  if (e.Is(netx::kLocalFault)) return fail(pv::kError, "не проверить: нет физического сетевого адаптера");
  if (netx::IsErrno(e, {win::kWsaNetUnreachable, win::kWsaNetDown, win::kWsaAddrNotAvail})) {
    return fail(pv::kError, "не проверить: нет сети у компьютера");
  }
  if (netx::IsErrno(e, {win::kWsaAccess, win::kAccessDenied})) return fail(pv::kError, "не проверить: " + reasonOf(e));
  if (netx::IsTimeout(e)) return fail(pv::kTCP, fmt::format("прокси не ответил за {} с", timeout / 1s));
  if (netx::IsErrno(e, {win::kWsaConnRefused})) {
    return fail(pv::kTCP, "прокси отклонил соединение: на этом порту никто не слушает");
  }
  return fail(pv::kTCP, "прокси не отвечает: " + reasonOf(e));
}

// Turns the reply code of a SOCKS5 connect request into advice for the user. Codes without a text
// of their own, such as 1, are shown as a number.
std::string socksReply(uint8_t code) {
  switch (code) {
    case 2: return "прокси не пускает это соединение (так настроен прокси)";
    case 3:
    case 4: return "прокси не достучался до сайта";
    case 5: return "сайт не принял соединение от прокси";
    case 6: return "прокси не дождался сайта";
    case 7:
    case 8: return "прокси не умеет такие соединения";
    default: return fmt::format("прокси отказал (код {})", code);
  }
}

// The limits that the handshakes share. It keeps a reference to the caller's context, and each
// step derives a fresh deadline from it, so a slow login takes no time from the connect request.
struct Phase {
  const base::Context& caller;
  base::Duration timeout, connectTimeout;
};

// Runs greeting, optional login and connect request in turn. An empty verdict means that the whole
// reply was read and the next byte belongs to the target site.
Outcome socksProxyConnect(const Phase& p, base::Stream& conn, const ProxyTarget& t, std::string_view target) {
  const base::Context hs = p.caller.WithTimeout(p.timeout);
  const bool login = !t.User.empty();
  // With a login, both "no login" (0) and "password" (2) are offered, and the proxy picks one. The
  // explicit lengths are needed because the messages contain zero bytes, where a plain literal
  // would end.
  if (auto w = conn.Write(hs, login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3)); !w) {
    return fail(pv::kTCP, "прокси оборвал соединение: " + reasonOf(w.error()));
  }
  std::array<char, 2> greet{};
  if (auto r = base::ReadFull(hs, conn, greet); !r) {
    if (netx::IsTimeout(r.error()))
      return fail(pv::kTimeout, SlowDetail("прокси не ответил на приветствие SOCKS5", p.timeout));
    return fail(pv::kProtocol, "прокси не отвечает как SOCKS5 (" + reasonOf(r.error()) + ") — проверьте тип и порт");
  }
  // An HTTP server answers with "HTTP/...", so a first byte of 'H' is enough to tell the user that
  // the type is wrong.
  if (greet[0] == 'H') return fail(pv::kProtocol, "прокси отвечает по HTTP, а не по SOCKS5 — проверьте тип");
  if (greet[0] != 5) return fail(pv::kProtocol, "прокси отвечает не как SOCKS5 — проверьте тип и порт");
  const auto method = static_cast<uint8_t>(greet[1]);
  // Without a login, both a request for one and a flat refusal mean that the user has to enter it,
  // so needAuth is set. With a login, 0xff means that the proxy won't take this way of logging in.
  if ((method == 2 || method == 0xff) && !login) return fail(pv::kAuth, "прокси просит логин и пароль", true);
  if (method == 0xff) return fail(pv::kAuth, "прокси не принял вход по логину и паролю");
  // Method 0 skips this block: the proxy let us in without a login, and the one given is not sent.
  if (method == 2) {
    // The message is version 1, then each text after its length. User "u" with password "p+w"
    // gives the bytes 01 01 75 03 70 2b 77.
    std::string auth = {1, static_cast<char>(t.User.size())};
    auth += t.User;
    auth += static_cast<char>(t.Pass.size());
    auth += t.Pass;
    if (!conn.Write(hs, auth)) return fail(pv::kAuth, "прокси оборвал соединение при входе");
    std::array<char, 2> status{};
    if (auto r = base::ReadFull(hs, conn, status); !r) {
      if (netx::IsTimeout(r.error()))
        return fail(pv::kTimeout, SlowDetail("прокси не ответил на логин и пароль", p.timeout));
      return fail(pv::kAuth, "прокси закрыл соединение при входе — логин или пароль не подошли");
    }
    if (status[1] != 0) return fail(pv::kAuth, "прокси не принял логин или пароль");
  } else if (method != 0) {
    return fail(pv::kProtocol, fmt::format("прокси просит неизвестный способ входа ({})", method));
  }

  auto hp = net::SplitHostPort(target);
  // The length of the name goes out as a single byte, which sets the limit of 255.
  if (!hp || hp->host.empty() || hp->host.size() > 255) return fail(pv::kError, "неверный адрес проверки");
  std::string req = {5, 1, 0};
  auto ip = net::IpAddress::Parse(hp->host);
  // An IPv4 literal goes out as 4 raw bytes (type 1). Anything else is sent as a name (type 3),
  // which leaves the look-up to the proxy.
  if (ip && ip->IsV4()) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(ip->bytes().data()), 4);
  } else {
    req += '\x03';
    req += static_cast<char>(hp->host.size());
    req += hp->host;
  }
  // The port goes high byte first: 443 is 0x01BB, so 01 and then BB.
  req += static_cast<char>(hp->port >> 8);
  req += static_cast<char>(hp->port & 0xff);

  const base::Context cc = p.caller.WithTimeout(p.connectTimeout);
  if (auto w = conn.Write(cc, req); !w) return fail(pv::kUpstream, "прокси оборвал соединение: " + reasonOf(w.error()));
  std::array<char, 4> reply{};
  if (auto r = base::ReadFull(cc, conn, reply); !r) {
    if (netx::IsTimeout(r.error()))
      return fail(pv::kTimeout, SlowDetail("прокси не соединился с сайтом", p.connectTimeout));
    return fail(pv::kUpstream, "прокси закрыл соединение вместо ответа (" + reasonOf(r.error()) + ")");
  }
  if (reply[0] != 5) return fail(pv::kProtocol, "прокси отвечает не как SOCKS5");
  if (reply[1] != 0) return fail(pv::kUpstream, socksReply(static_cast<uint8_t>(reply[1])));
  auto brokenReply = [&](const base::Error& e) {
    if (netx::IsTimeout(e)) return fail(pv::kTimeout, SlowDetail("прокси не договорил ответ", p.connectTimeout));
    return fail(pv::kUpstream, "прокси оборвал ответ");
  };
  // The reply ends with an address and a 2-byte port. They are of no use here but must be read
  // off, or they would be taken for the start of the site's answer.
  size_t skip = 0;
  switch (reply[3]) {
    // Address plus port: 4 + 2 for IPv4, 16 + 2 for IPv6, and for a name its length byte plus 2,
    // so a name of 9 bytes leaves 11 to skip.
    case 1: skip = 6; break;
    case 4: skip = 18; break;
    case 3: {
      std::array<char, 1> len{};
      if (auto r = base::ReadFull(cc, conn, len); !r) return brokenReply(r.error());
      // The cast keeps lengths above 127 from turning negative where char is signed.
      skip = static_cast<uint8_t>(len[0]) + 2u;
      break;
    }
    default: return fail(pv::kProtocol, fmt::format("тип адреса {} в ответе прокси", static_cast<uint8_t>(reply[3])));
  }
  std::string bound(skip, '\0');
  if (auto r = base::ReadFull(cc, conn, bound); !r) return brokenReply(r.error());
  return ok();
}

// Login and target travel in one request, so a single connectTimeout covers sending it and waiting
// for the answer.
Outcome httpProxyConnect(const Phase& p, BufConn& conn, const ProxyTarget& t, std::string_view target) {
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: {1}\r\n", target, kUserAgent);
  if (!t.User.empty()) req += "Proxy-Authorization: Basic " + text::Base64(t.User + ":" + t.Pass) + "\r\n";
  req += "\r\n";
  const base::Context cc = p.caller.WithTimeout(p.connectTimeout);
  if (auto w = conn.Write(cc, req); !w) return fail(pv::kTCP, "прокси оборвал соединение: " + reasonOf(w.error()));
  auto head = readHead(cc, conn);
  if (!head) {
    if (netx::IsTimeout(head.error()))
      return fail(pv::kTimeout, SlowDetail("прокси не ответил на CONNECT", p.connectTimeout));
    return fail(pv::kProtocol,
                "прокси не отвечает как HTTP-прокси (" + reasonOf(head.error()) + ") — проверьте тип и порт");
  }
  const int s = head->status;
  if (s >= 200 && s <= 299) return ok();
  if (s == 407) {
    // The same 407 means two things: without a user name the login is missing, with one it was
    // wrong. Only the first sets needAuth.
    return t.User.empty() ? fail(pv::kAuth, "прокси просит логин и пароль", true)
                          : fail(pv::kAuth, "прокси не принял логин или пароль (HTTP 407)");
  }
  // These codes are what an ordinary web server tends to give to CONNECT, so the advice is to
  // check type and port.
  if (s == 400 || s == 404 || s == 405) {
    return fail(pv::kProtocol, fmt::format("это не HTTP-прокси (ответ HTTP {}) — проверьте тип и порт", s));
  }
  if (s == 403) return fail(pv::kUpstream, "прокси не пускает это соединение (HTTP 403)");
  if (s == 502 || s == 503 || s == 504)
    return fail(pv::kUpstream, fmt::format("прокси не достучался до сайта (HTTP {})", s));
  return fail(pv::kUpstream, fmt::format("прокси ответил HTTP {}", s));
}

// The body of a chunked answer, as far as it goes.
std::string unchunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    size_t size = 0;
    for (char c : body.substr(0, eol)) {
      int v = std::isxdigit(static_cast<unsigned char>(c))
                  ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10))
                  : -1;
      // Ends the number at the first character that isn't a hex digit, so an extension after the
      // size, as in "1a;x=y", is ignored and the size is 26.
      if (v < 0) break;
      size = size * 16 + static_cast<size_t>(v);
    }
    body.remove_prefix(eol + 2);
    if (size == 0) break;
    out += body.substr(0, size);
    // Steps over the data and its line break. The minimum matters for a cut last chunk, since
    // removing more than the view holds is undefined.
    body.remove_prefix(std::min(body.size(), size + 2));
  }
  return out;
}

// Does the check itself and returns at the first failing step. CheckProxy wraps it, to correct the
// verdict when the caller's context has ended and to limit the detail.
ProxyResult checkProxy(const base::Context& ctx, const ProxyCheck& in, const ProxyTarget& t) {
  const base::Duration timeout = in.Timeout > base::Duration::zero() ? in.Timeout : kDefaultTimeout;
  // With neither limit set, a step gets 6 s or 12 s. A SOCKS5 check with a look-up may then last 6
  // + 6 + 6 + 12 + 12 = 42 s: look-up, connect, login, connect request and trace page.
  const base::Duration connectTimeout = in.ConnectTimeout > base::Duration::zero() ? in.ConnectTimeout : 2 * timeout;
  ProxyResult r;
  // Fills in the shared result and leaves the other fields alone, so a failure after the connect
  // still reports TCPms.
  auto end = [&](const Outcome& o) {
    r.Verdict = o.verdict;
    r.Detail = o.detail;
    r.NeedAuth = r.NeedAuth || o.needAuth;
    return r;
  };

  auto trace = url::Parse(in.TraceURL.empty() ? kTraceURL : in.TraceURL);
  if (!trace || (trace->scheme != "https" && trace->scheme != "http") || trace->HostName().empty()) {
    return end(fail(pv::kError, "неверный адрес проверки"));
  }
  const bool https = trace->scheme == "https";
  // The proxy needs an explicit port, so one the address leaves out follows from the scheme: 443
  // for https and 80 for http.
  const std::string target = net::JoinHostPort(trace->HostName(), trace->PortNumber().value_or(https ? 443 : 80));

  std::string host(text::TrimSpace(t.Host));
  while (host.starts_with('[')) host.erase(0, 1);
  while (host.ends_with(']')) host.pop_back();
  if (host.empty() || t.Port < 1 || t.Port > 65535 || (t.Type != "socks5" && t.Type != "http")) {
    return end(fail(pv::kError, "неверные данные прокси"));
  }
  if (auto ip = net::IpAddress::Parse(host)) {
    // The dial below is "tcp4", so an IPv6 address can't be used unless it is an IPv4 one in
    // mapped form, which is unwrapped first.
    if (!ip->IsV4() && !ip->IsV4Mapped()) return end(fail(pv::kError, "адрес прокси не IPv4"));
    host = ip->Unmap().ToString();
  } else if (in.Lookup) {
    auto found = in.Lookup(ctx.WithTimeout(timeout), host);
    if (!found) {
      // The look-up runs under a derived deadline, so ctx itself has ended only if the caller
      // stopped or ran out of time. That must not be shown as a DNS fault.
      if (ctx.Ended()) return end(fail(pv::kError, "проверка прервана"));
      return end(fail(pv::kDNS, "имя прокси не найдено (" + reasonOf(found.error()) + ")"));
    }
    // The first IPv4 address is the only one dialed; later ones are not tried if it fails.
    auto v4 =
        std::find_if(found->begin(), found->end(), [](const net::IpAddress& a) { return a.IsV4() || a.IsV4Mapped(); });
    if (v4 == found->end()) return end(fail(pv::kDNS, "у имени прокси нет IPv4-адреса"));
    host = v4->Unmap().ToString();
  }

  // Started after the look-up, so neither TCPms nor Ms includes DNS time.
  const auto start = std::chrono::steady_clock::now();
  auto dialed = (in.Dial ? in.Dial : PlainDialer())(ctx.WithTimeout(timeout), "tcp4",
                                                    net::JoinHostPort(host, static_cast<uint16_t>(t.Port)));
  if (!dialed) return end(proxyDialFailed(ctx, dialed.error(), timeout));
  r.TCPms = Millis(std::chrono::steady_clock::now() - start);
  BufConn conn(std::move(*dialed));
  // Closes the connection on every return below. The TLS session is declared later and is
  // therefore destroyed first, while the connection it borrows still exists.
  struct Closer {
    BufConn& c;
    ~Closer() { c.Close(); }
  } closer{conn};

  const Phase phase{ctx, timeout, connectTimeout};
  Outcome hs =
      t.Type == "socks5" ? socksProxyConnect(phase, conn, t, target) : httpProxyConnect(phase, conn, t, target);
  if (!hs.verdict.empty()) return end(hs);
  // A quick check ends before the trace page, so IP and Country stay empty and Ms covers the
  // connect and the handshake only.
  if (in.Quick) {
    r.Ms = Millis(std::chrono::steady_clock::now() - start);
    r.Verdict = pv::kOk;
    return r;
  }

  // One deadline for all that follows: the TLS handshake, the request and the whole answer share
  // connectTimeout.
  const base::Context cc = ctx.WithTimeout(connectTimeout);
  // Points at the proxy connection for http and at the TLS session for https, so the request code
  // below is the same for both.
  base::Stream* stream = &conn;
  tls::ConnPtr session;
  if (https) {
    tls::ClientConfig config{.serverName = trace->HostName(), .alpn = {"http/1.1"}};
    // The handshake is part of the trace request: a far side that stalls in it is the site's slowness, named with
    // the step's own limit rather than left to the caller's.
    auto made = tls::Client(cc, std::make_unique<Borrowed>(conn), config);
    if (!made) {
      if (netx::IsTimeout(made.error()))
        return end(fail(pv::kTimeout, SlowDetail("сайт через прокси не ответил", connectTimeout)));
      return end(fail(pv::kUpstream, "прокси соединился, но сайт через него не открылся: " + reasonOf(made.error())));
    }
    session = std::move(*made);
    stream = session.get();
  }
  std::string path = trace->path.empty() ? "/" : trace->path;
  if (trace->query) path += "?" + *trace->query;
  // The Host header carries a port only if the address spelled one out, unlike the CONNECT target,
  // which has one in any case.
  std::string hostHeader = trace->port ? trace->host + ":" + *trace->port : trace->host;
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept: */*\r\nConnection: close\r\n\r\n", path,
                  hostHeader, kUserAgent);
  if (auto w = stream->Write(cc, request); !w) {
    return end(fail(pv::kUpstream, "прокси соединился, но запрос через него не ушёл: " + reasonOf(w.error())));
  }
  auto head = readHead(cc, *stream);
  if (!head) {
    if (netx::IsTimeout(head.error()))
      return end(fail(pv::kTimeout, SlowDetail("сайт через прокси не ответил", connectTimeout)));
    return end(fail(pv::kUpstream, "прокси соединился, но сайт через него не ответил: " + reasonOf(head.error())));
  }
  std::string body = head->rest;
  std::array<char, 4096> chunk;
  // The request asks the server to close when done, and a failed read simply ends the body. A
  // time-out here is no failure either: whatever arrived is still parsed.
  while (body.size() < kMaxBody) {
    auto n = stream->Read(cc, chunk);
    if (!n) break;
    body.append(chunk.data(), *n);
  }
  if (body.size() > kMaxBody) body.resize(kMaxBody);
  // Done after the cap and before the parsing, since chunk sizes in between could split or prefix
  // the lines ParseTrace looks for.
  if (text::AsciiLower(head->rawHead).find("transfer-encoding: chunked") != std::string::npos) body = unchunk(body);
  // Only 200 passes. A redirect is not followed and counts as a failure beyond the proxy.
  if (head->status != 200)
    return end(fail(pv::kUpstream, fmt::format("сайт через прокси ответил HTTP {}", head->status)));
  r.Ms = Millis(std::chrono::steady_clock::now() - start);
  // The verdict doesn't depend on what is found: a page without these lines still gives kOk, with
  // IP and Country empty.
  std::tie(r.IP, r.Country) = ParseTrace(body);
  r.Verdict = pv::kOk;
  return r;
}

}  // namespace

std::string SlowDetail(std::string_view text, base::Duration d) {
  // 2.5 s is shown as 3, and 0.3 s rounds to 0 and is raised to 1, so the text never says "0 с".
  auto seconds = std::max<int64_t>(1, static_cast<int64_t>(std::llround(std::chrono::duration<double>(d).count())));
  return fmt::format("{} за {} с", text, seconds);
}

// Takes key=value lines in any order and skips the rest. A bad value is ignored rather than
// reported: "loc=DE" is taken and "loc=de" is not. If a key repeats, the last valid value wins.
std::pair<std::string, std::string> ParseTrace(std::string_view body) {
  std::string ip, country;
  for (auto line : text::Split(body, "\n")) {
    auto cut = text::Cut(text::TrimSpace(line), "=");
    if (!cut) continue;
    if (cut->first == "ip") {
      if (auto a = net::IpAddress::Parse(cut->second)) ip = a->ToString();
    } else if (cut->first == "loc" && cut->second.size() == 2 &&
               std::all_of(cut->second.begin(), cut->second.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      country = std::string(cut->second);
    }
  }
  return {ip, country};
}

ProxyResult CheckProxy(const base::Context& ctx, const ProxyCheck& check, const ProxyTarget& target) {
  ProxyResult r = checkProxy(ctx, check, target);
  // When the caller's context has ended, the failing step is just the one that happened to be
  // running, so its verdict would mislead. A result that is already kOk is kept.
  if (r.Verdict != pv::kOk && ctx.Ended()) {
    if (ctx.Err().error().Is(base::errc::kDeadline)) {
      // The caller's deadline is reported as a time-out and keeps TCPms, which shows whether the
      // connect had succeeded. A cancel drops everything that was measured.
      r = {.Verdict = std::string(pv::kTimeout), .TCPms = r.TCPms, .Detail = "прокси не ответил вовремя"};
    } else {
      r = {.Verdict = std::string(pv::kError), .Detail = "проверка прервана"};
    }
  }
  r.Detail = LimitDetail(std::move(r.Detail));
  return r;
}

}  // namespace health
