// RFC 1928 CONNECT with the RFC 1929 login. Everything up to and including the login is the local inbound's part;
// the connect request and its reply are the way beyond it.
#include "core/health/socks.hpp"

#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "base/text/strings.hpp"
#include "net/address.hpp"
#include "net/dns/client.hpp"
#include "net/socket.hpp"

namespace health {
namespace {

using namespace std::chrono_literals;

// Opens a TCP stream to a target through a SOCKS5 server, and packs or unpacks the login carried
// in the server's address text. DialSocks checks both addresses and builds the connect request
// before it opens a socket, then gives the request to handshake, which sends it once the login is
// settled. The kSocksLocal mark put on by local separates failures of the server itself from those
// beyond it. Connecting and the handshake have separate 5 s limits, so a dial can take about 10 s
// in all.
constexpr base::Duration kConnectTimeout = 5s;
constexpr base::Duration kHandshakeTimeout = 5s;
// Target names, user names and passwords are each sent behind a one-byte length, so 255 is the
// longest that fits.
constexpr size_t kMaxField = 255;

// Wrapping keeps the cause in the chain, so a system code beneath the kSocksLocal mark can still
// be found by netx::Reason.
base::Error local(const base::Error& cause) { return cause.Wrap("socks", kSocksLocal); }
base::Error local(std::string text) { return local(base::Error(std::move(text))); }

// The parameter is unsigned because std::isalnum is undefined for negative values. The separators
// '@' and ':' and the percent sign are not in the list, so escape never leaves them bare.
bool unreserved(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding in which a plus sign stays a plus sign.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two digits must follow the percent sign: "%4" gives 0 + 2 >= 2 and is refused, while "%41"
    // has size 3 and passes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Go's %q for a short text: quoted, with backslashes and quotes escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Target {
  std::string host, port;
};

// Splits at the last colon, so "[2001:db8::1]:80" gives "2001:db8::1" and "80". A host with colons
// but no brackets is refused, since its end would be ambiguous. The port comes back as unchecked
// text for parsePort.
base::Result<Target> splitTarget(std::string_view target) {
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("в адресе нет порта");
  std::string_view host = target.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return base::Fail("незакрытая скобка");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Fail("слишком много двоеточий");
  }
  return Target{std::string(host), std::string(target.substr(colon + 1))};
}

std::optional<uint16_t> parsePort(std::string_view s) {
  // Five digits at most keep v at 99999 or below, so it cannot overflow before the range check.
  // Leading zeros pass: "00080" is 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

base::Result<std::string> connectRequest(const Target& target, uint16_t port) {
  std::string req = {5, 1, 0};
  auto ip = net::IpAddress::Parse(target.host);
  if (ip && (ip->IsV4() || ip->IsV4Mapped())) {
    auto v4 = ip->IsV4() ? *ip : ip->Unmap();
    req += '\x01';
    auto b = v4.bytes();
    req.append(reinterpret_cast<const char*>(b.data()), 4);
  } else if (ip) {
    req += '\x04';
    auto b = ip->bytes();
    req.append(reinterpret_cast<const char*>(b.data()), 16);
  } else {
    // What is not an IP literal is sent as a name for the server to resolve; the target is not
    // looked up here.
    if (target.host.empty() || target.host.size() > kMaxField) {
      return base::Fail(fmt::format("socks: имя цели длиной {}", target.host.size()));
    }
    req += '\x03';
    req += static_cast<char>(target.host.size());
    req += target.host;
  }
  // High byte first: 443 is 0x01BB, sent as 0x01 and then 0xBB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  return req;
}

base::Result<std::unique_ptr<net::TcpStream>> connectServer(const base::Context& ctx, const std::string& address) {
  net::Dialer dialer(
      {.lookup = [](const base::Context& c, std::string_view host) { return dns::SystemLookup(c, host); },
       .attemptTimeout = kConnectTimeout});
  return dialer.DialTcp(ctx.WithTimeout(kConnectTimeout), "tcp", address);
}

// The handshake on an open connection to the server; the caller turns a failure into the context's error when the
// context ended meanwhile.
base::Status handshake(const base::Context& hs, base::Stream& conn, const SocksAddr& socks, const std::string& req) {
  const bool login = !socks.user.empty();
  // The lengths are explicit because the text holds zero bytes, where a C string would end. With a
  // login, methods 0 (none) and 2 (password) are offered; without one, only 0.
  std::string greeting = login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto w = conn.Write(hs, greeting); !w) return base::Fail(local(w.error()));
  std::array<char, 2> answer{};
  if (auto r = base::ReadFull(hs, conn, answer); !r) return base::Fail(local(r.error().Wrap("приветствие")));
  if (answer[0] != 5) return base::Fail(local("ответ не SOCKS5"));
  const auto method = static_cast<uint8_t>(answer[1]);
  // Method 2 without a login falls to the next branch and fails. Method 0 passes both branches, so
  // a given login is not sent.
  if (method == 2 && login) {
    // Both lengths fit in one byte because ParseSocksAddr has limited them to 1 to 255.
    std::string auth = {1, static_cast<char>(socks.user.size())};
    auth += socks.user;
    auth += static_cast<char>(socks.pass.size());
    auth += socks.pass;
    if (auto w = conn.Write(hs, auth); !w) return base::Fail(local(w.error().Wrap("вход по паролю")));
    std::array<char, 2> status{};
    if (auto r = base::ReadFull(hs, conn, status); !r) return base::Fail(local(r.error().Wrap("вход по паролю")));
    if (status[1] != 0) return base::Fail(local("прокси не принял логин и пароль"));
  } else if (method != 0) {
    return base::Fail(local(
        login ? fmt::format("прокси не принял ни вход без пароля, ни пароль ({})", method)
              : fmt::format("прокси не принял вход без пароля ({} {})", static_cast<uint8_t>(answer[0]), method)));
  }

  // From here on, read and write errors go back without kSocksLocal; only a reply that breaks the
  // protocol still gets it.
  if (auto w = conn.Write(hs, req); !w) return base::Fail(w.error());
  std::array<char, 4> reply{};
  if (auto r = base::ReadFull(hs, conn, reply); !r) return base::Fail(r.error());
  if (reply[0] != 5) return base::Fail(local("ответ не SOCKS5"));
  // Tested before the address type, so a refusal is reported even if the server sends nothing
  // after these four bytes.
  if (reply[1] != 0) {
    return base::Fail(fmt::format("socks: отказ, код {}", static_cast<uint8_t>(reply[1])), kSocksRefused);
  }
  // What is left of the reply is the address and two port bytes: 4 + 2 = 6, 16 + 2 = 18, or a
  // name's length + 2.
  size_t skip = 0;
  switch (reply[3]) {
    case 1: skip = 6; break;
    case 4: skip = 18; break;
    case 3: {
      std::array<char, 1> len{};
      if (auto r = base::ReadFull(hs, conn, len); !r) return base::Fail(r.error());
      skip = static_cast<uint8_t>(len[0]) + 2;
      break;
    }
    default: return base::Fail(local(fmt::format("тип адреса {} в ответе", static_cast<uint8_t>(reply[3]))));
  }
  // The bound address is not used, but it must be read to its last byte, or the caller would
  // receive it as the start of the target's data.
  std::string bound(skip, '\0');
  if (auto r = base::ReadFull(hs, conn, bound); !r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace

// A user with an empty password gives "u:@host:1", which ParseSocksAddr refuses, so a login needs
// both parts.
std::string SocksAddrWithAuth(std::string_view address, std::string_view user, std::string_view pass) {
  if (user.empty()) return std::string(address);
  return escape(user) + ":" + escape(pass) + "@" + std::string(address);
}

base::Result<SocksAddr> ParseSocksAddr(std::string_view text) {
  const base::Error bad("неверный адрес socks");
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) {
    if (text.empty()) return base::Fail(bad);
    return SocksAddr{.address = std::string(text)};
  }
  std::string_view login = text.substr(0, at);
  auto cut = text::Cut(login, ":");
  auto user = unescape(cut ? cut->first : login);
  auto pass = unescape(cut ? cut->second : std::string_view());
  SocksAddr out{.address = std::string(text.substr(at + 1))};
  if (!user || !pass || out.address.empty() || user->empty() || pass->empty() || user->size() > kMaxField ||
      pass->size() > kMaxField) {
    return base::Fail(bad);
  }
  out.user = std::move(*user);
  out.pass = std::move(*pass);
  return out;
}

base::Result<base::StreamPtr> DialSocks(const base::Context& ctx, std::string_view socksAddr, std::string_view target) {
  auto socks = ParseSocksAddr(socksAddr);
  if (!socks) return base::Fail(local(socks.error()));
  auto split = splitTarget(target);
  if (!split) return base::Fail(split.error().Wrap("socks: адрес цели"));
  auto port = parsePort(split->port);
  if (!port) return base::Fail("socks: порт цели " + quoted(split->port));
  auto req = connectRequest(*split, *port);
  if (!req) return base::Fail(req.error());

  auto conn = connectServer(ctx, socks->address);
  // An ended context is reported as such, so a cancelled check is not blamed on the inbound.
  if (!conn) return base::Fail(ctx.Ended() ? ctx.Err().error() : local(conn.error()));
  const base::Context hs = ctx.WithTimeout(kHandshakeTimeout);
  if (auto done = handshake(hs, **conn, *socks, *req); !done) {
    (*conn)->Close();
    // Tests ctx, not hs: if only the 5 s handshake limit ran out, the handshake's own error is
    // returned, with its mark if it has one.
    if (ctx.Ended()) return base::Fail(ctx.Err().error());
    return base::Fail(done.error());
  }
  return base::StreamPtr(std::move(*conn));
}

}  // namespace health
