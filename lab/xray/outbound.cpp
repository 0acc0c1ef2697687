// The outbound protocols, each a handshake on a fresh TCP connection before the payload flows.
#include "lab/xray/outbound.hpp"

#include <openssl/evp.h>

#include <thread>

#include "base/text/encoding.hpp"
#include "net/address.hpp"
#include "net/dns/client.hpp"
#include "net/socket.hpp"

namespace xray {
namespace {

using base::Fail;
using base::Result;
using namespace std::chrono_literals;

// A refused direct dial is tried again, as the core does, for about a second in all.
constexpr int kDirectTries = 5;
constexpr auto kRetryPause = 200ms;
constexpr size_t kReplyLimit = 16 << 10;

Result<base::StreamPtr> dialTcp(const base::Context& ctx, const std::string& host, uint16_t port) {
  net::Dialer dialer(
      {.lookup = [](const base::Context& c, std::string_view name) { return dns::SystemLookup(c, name); }});
  auto stream = dialer.DialTcp(ctx, "tcp", net::JoinHostPort(host, port));
  if (!stream) return Fail(stream.error());
  return base::StreamPtr(std::move(*stream));
}

Result<base::StreamPtr> dialDirect(const base::Context& ctx, const Outbound& out, const std::string& host,
                                   uint16_t port) {
  std::string toHost = host;
  uint16_t toPort = port;
  if (!out.redirect.empty()) {
    auto hp = net::SplitHostPort(out.redirect);
    if (!hp) return Fail(hp.error());
    if (!hp->host.empty()) toHost = hp->host;
    if (hp->port) toPort = hp->port;
  }
  for (int attempt = 1;; ++attempt) {
    auto stream = dialTcp(ctx, toHost, toPort);
    if (stream || attempt == kDirectTries || !stream.error().Is(base::errc::kRefused)) return stream;
    if (auto slept = ctx.Sleep(kRetryPause); !slept) return Fail(slept.error());
  }
}

Result<std::string> readExactly(const base::Context& ctx, base::Stream& s, size_t n) {
  std::string data(n, '\0');
  if (auto st = base::ReadFull(ctx, s, data); !st) return Fail(st.error());
  return data;
}

// SOCKS5 CONNECT, with a login when the outbound has one.
Result<base::StreamPtr> dialSocks(const base::Context& ctx, const Outbound& out, const std::string& host,
                                  uint16_t port) {
  auto s = dialTcp(ctx, out.address, out.port);
  if (!s) return s;
  auto& stream = **s;
  bool login = !out.user.empty();
  if (auto st = stream.Write(ctx, login ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3)); !st) {
    return Fail(st.error());
  }
  auto method = readExactly(ctx, stream, 2);
  if (!method) return Fail(method.error());
  if ((*method)[0] != 5 || (*method)[1] != (login ? 2 : 0)) {
    return Fail("proxy/socks: server refused the method", base::errc::kProtocol);
  }
  if (login) {
    std::string auth = "\x01";
    auth += static_cast<char>(out.user.size());
    auth += out.user;
    auth += static_cast<char>(out.pass.size());
    auth += out.pass;
    if (auto st = stream.Write(ctx, auth); !st) return Fail(st.error());
    auto answer = readExactly(ctx, stream, 2);
    if (!answer) return Fail(answer.error());
    if ((*answer)[1] != 0) return Fail("proxy/socks: server rejected the login", base::errc::kAccessDenied);
  }
  if (auto st = stream.Write(ctx, std::string("\x05\x01\x00", 3) + EncodeAddress(host, port, 3, 4)); !st) {
    return Fail(st.error());
  }
  auto head = readExactly(ctx, stream, 4);
  if (!head) return Fail(head.error());
  if ((*head)[1] != 0) return Fail("proxy/socks: server refused the connection", base::errc::kRefused);
  size_t rest = (*head)[3] == 1 ? 4 + 2 : (*head)[3] == 4 ? 16 + 2 : 0;
  if ((*head)[3] == 3) {
    auto len = readExactly(ctx, stream, 1);
    if (!len) return Fail(len.error());
    rest = static_cast<uint8_t>((*len)[0]) + 2;
  }
  if (auto bound = readExactly(ctx, stream, rest); !bound) return Fail(bound.error());
  return s;
}

// HTTP CONNECT, with Basic authorisation when the outbound has a login.
Result<base::StreamPtr> dialHttp(const base::Context& ctx, const Outbound& out, const std::string& host,
                                 uint16_t port) {
  auto s = dialTcp(ctx, out.address, out.port);
  if (!s) return s;
  auto target = net::JoinHostPort(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!out.user.empty()) {
    request += "Proxy-Authorization: Basic " + text::Base64(out.user + ":" + out.pass) + "\r\n";
  }
  request += "\r\n";
  if (auto st = (*s)->Write(ctx, request); !st) return Fail(st.error());
  // Byte by byte, so that nothing after the answer's head is taken from the tunnel.
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > kReplyLimit) return Fail("proxy/http: answer too long", base::errc::kProtocol);
    auto n = (*s)->Read(ctx, {&c, 1});
    if (!n) return Fail(n.error());
    head += c;
  }
  if (head.size() < 12 || head.compare(9, 3, "200") != 0) {
    return Fail("proxy/http: " + head.substr(0, head.find('\r')), base::errc::kRefused);
  }
  return s;
}

Result<std::string> parseUuid(const std::string& id) {
  std::string hex;
  for (char c : id) {
    if (c != '-') hex += c;
  }
  auto bytes = text::ParseHex(hex);
  if (!bytes || bytes->size() != 16) return Fail("proxy/vless: invalid user id", base::errc::kInvalid);
  return std::string(bytes->begin(), bytes->end());
}

// A VLESS connection: the server's answer opens with a version byte and its add-ons, dropped before the payload.
class VlessStream : public base::Stream {
 public:
  explicit VlessStream(base::StreamPtr inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    if (!answered_) {
      auto head = readExactly(ctx, *inner_, 2);
      if (!head) return Fail(head.error());
      if (auto addons = readExactly(ctx, *inner_, static_cast<uint8_t>((*head)[1])); !addons) {
        return Fail(addons.error());
      }
      answered_ = true;
    }
    return inner_->Read(ctx, buffer);
  }
  base::Status Write(const base::Context& ctx, std::string_view data) override { return inner_->Write(ctx, data); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  std::string LocalName() const override { return inner_->LocalName(); }
  std::string RemoteName() const override { return inner_->RemoteName(); }

 private:
  base::StreamPtr inner_;
  bool answered_ = false;
};

Result<base::StreamPtr> dialVless(const base::Context& ctx, const Outbound& out, const std::string& host,
                                  uint16_t port) {
  auto id = parseUuid(out.pass);
  if (!id) return Fail(id.error());
  auto s = dialTcp(ctx, out.address, out.port);
  if (!s) return s;
  // Version 0, the user, no add-ons, command 1 (TCP), then port before address, with types 1 IPv4, 2 name, 3 IPv6.
  auto address = EncodeAddress(host, port, 2, 3);
  std::string request = std::string(1, '\0') + *id + std::string(1, '\0') + "\x01";
  request += address.substr(address.size() - 2);
  request += address.substr(0, address.size() - 2);
  if (auto st = (*s)->Write(ctx, request); !st) return Fail(st.error());
  return base::StreamPtr(std::make_unique<VlessStream>(std::move(*s)));
}

std::string sha224Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha224(), nullptr);
  return text::Hex({digest, size});
}

Result<base::StreamPtr> dialTrojan(const base::Context& ctx, const Outbound& out, const std::string& host,
                                   uint16_t port) {
  auto s = dialTcp(ctx, out.address, out.port);
  if (!s) return s;
  // The password's SHA-224 in hex, then command 1 (CONNECT) and a SOCKS5-style address, each line ended by CR LF.
  std::string request = sha224Hex(out.pass) + "\r\n\x01" + EncodeAddress(host, port, 3, 4) + "\r\n";
  if (auto st = (*s)->Write(ctx, request); !st) return Fail(st.error());
  return s;
}

}  // namespace

std::string EncodeAddress(const std::string& host, uint16_t port, uint8_t nameType, uint8_t v6Type) {
  std::string out;
  auto ip = net::IpAddress::Parse(host);
  if (ip && ip->IsV4()) {
    out += '\x01';
  } else if (ip) {
    out += static_cast<char>(v6Type);
  } else {
    out += static_cast<char>(nameType);
    out += static_cast<char>(host.size());
    out += host;
  }
  if (ip) out.append(reinterpret_cast<const char*>(ip->bytes().data()), ip->bytes().size());
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

base::Result<base::StreamPtr> Dial(const base::Context& ctx, const Outbound& outbound, const std::string& host,
                                   uint16_t port) {
  const auto& p = outbound.protocol;
  if (p == "freedom") return dialDirect(ctx, outbound, host, port);
  if (p == "socks") return dialSocks(ctx, outbound, host, port);
  if (p == "http") return dialHttp(ctx, outbound, host, port);
  if (p == "vless") return dialVless(ctx, outbound, host, port);
  if (p == "trojan") return dialTrojan(ctx, outbound, host, port);
  return Fail("proxy/" + p + ": connection ends", base::errc::kClosed);
}

}  // namespace xray
