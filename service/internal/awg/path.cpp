// The SOCKS5 address, reply and UDP header codec of the games bridge and its fallback client.
#include "service/internal/awg/path.hpp"

#include "service/internal/logs/mask.hpp"

namespace awg {
namespace {

constexpr uint8_t kTypeV4 = 1, kTypeName = 3, kTypeV6 = 4;

uint16_t port16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void appendPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

Target nameTarget(std::string_view name, uint16_t port) {
  if (name.empty()) return Target{std::nullopt, {}, port};
  return targetFrom(name, port);
}

}  // namespace

const base::Error& errNotProtocol() {
  static const base::Error kE("awg: SOCKS5: не по протоколу", base::errc::kProtocol);
  return kE;
}

const base::Error& errAddrType() {
  static const base::Error kE("awg: SOCKS5: адрес не IPv4 и не имя", base::errc::kProtocol);
  return kE;
}

const base::Error& errFragmented() {
  static const base::Error kE("awg: SOCKS5: дробленые датаграммы не поддерживаем", base::errc::kProtocol);
  return kE;
}

const base::Error& errNoName() {
  static const base::Error kE("awg: имя не нашлось");
  return kE;
}

base::Result<Target> readAddr(const base::Context& ctx, base::Stream& stream) {
  char type;
  if (auto r = base::ReadFull(ctx, stream, {&type, 1}); !r) return base::Fail(r.error());
  char buf[256 + 2];
  switch (static_cast<uint8_t>(type)) {
    case kTypeV4: {
      if (auto r = base::ReadFull(ctx, stream, {buf, 6}); !r) return base::Fail(r.error());
      auto* b = reinterpret_cast<const uint8_t*>(buf);
      return Target{net::IpAddress::V4(b[0], b[1], b[2], b[3]), {}, port16(b + 4)};
    }
    case kTypeName: {
      char len;
      if (auto r = base::ReadFull(ctx, stream, {&len, 1}); !r) return base::Fail(r.error());
      size_t n = static_cast<uint8_t>(len);
      if (auto r = base::ReadFull(ctx, stream, {buf, n + 2}); !r) return base::Fail(r.error());
      return nameTarget({buf, n}, port16(reinterpret_cast<const uint8_t*>(buf) + n));
    }
    case kTypeV6:
      if (auto r = base::ReadFull(ctx, stream, {buf, 18}); !r) return base::Fail(r.error());
      return base::Fail(errIPv6Target());
    default: return base::Fail(errAddrType());
  }
}

base::Status appendAddr(std::vector<uint8_t>& out, const Target& to) {
  if (!to.Addr) {
    if (to.Host.empty() || to.Host.size() > 255) return base::Fail(errAddrType());
    out.push_back(kTypeName);
    out.push_back(static_cast<uint8_t>(to.Host.size()));
    out.insert(out.end(), to.Host.begin(), to.Host.end());
  } else {
    net::IpAddress ip = to.Addr->Unmap();
    if (!ip.IsV4()) return base::Fail(errIPv6Target());
    out.push_back(kTypeV4);
    auto b = ip.bytes();
    out.insert(out.end(), b.begin(), b.begin() + 4);
  }
  appendPort(out, to.Port);
  return base::Ok();
}

base::Status reply(const base::Context& ctx, base::Stream& stream, uint8_t code, const Target* bound) {
  static const Target kNone{net::IpAddress::V4(0, 0, 0, 0), {}, 0};
  std::vector<uint8_t> out = {5, code, 0};
  if (auto a = appendAddr(out, bound ? *bound : kNone); !a) return a;
  return stream.Write(ctx, {reinterpret_cast<const char*>(out.data()), out.size()});
}

base::Result<UDPRequest> parseUDP(crypto::ByteView d) {
  if (d.size() < 4) return base::Fail(errNotProtocol());
  if (d[2] != 0) return base::Fail(errFragmented());
  switch (d[3]) {
    case kTypeV4:
      if (d.size() < 10) return base::Fail(errNotProtocol());
      return UDPRequest{Target{net::IpAddress::V4(d[4], d[5], d[6], d[7]), {}, port16(&d[8])}, d.subspan(10)};
    case kTypeName: {
      if (d.size() < 5) return base::Fail(errNotProtocol());
      size_t n = d[4];
      if (d.size() < n + 7) return base::Fail(errNotProtocol());
      std::string_view name(reinterpret_cast<const char*>(&d[5]), n);
      return UDPRequest{nameTarget(name, port16(&d[5 + n])), d.subspan(n + 7)};
    }
    case kTypeV6: return base::Fail(errIPv6Target());
    default: return base::Fail(errAddrType());
  }
}

std::string reason(const base::Error& error) {
  // A system call's failure reads "step: cause"; the cause alone says what happened.
  const std::string& text = error.SystemCode() ? error.Text() : error.Message();
  return logs::Mask(text);
}

}  // namespace awg
