// The checks of a games server entry and the device's configuration texts.
#include "service/internal/awg/tunnel_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text/encoding.hpp"
#include "service/internal/awg/device/device.hpp"

namespace awg {
namespace {

bool isZero(const clientapi::AWGKey& key) { return key.IsZero(); }

base::Status checkSizes(const clientapi::AWGServer& e) {
  const std::array<int, 4> sizes{e.S1, e.S2, e.S3, e.S4};
  const int least = isZero(e.HeaderProtectionKey) ? 0 : 12;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] < least || sizes[i] > 65535) {
      return base::Fail(fmt::format("awg: S{}: с защитой заголовков нужно не меньше {}", i + 1, 12));
    }
  }
  return base::Ok();
}

// One pass: each range is first checked on its own, then against those before it. Ranges that share an end overlap.
base::Status checkHeaders(const clientapi::AWGServer& e) {
  const std::array<const clientapi::AWGRange*, 4> ranges{&e.H1, &e.H2, &e.H3, &e.H4};
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = *ranges[i];
    if (r.Min == 0 || r.Min > r.Max) return base::Fail(fmt::format("awg: H{} не задан", i + 1));
    for (size_t j = 0; j < i; ++j) {
      const auto& earlier = *ranges[j];
      bool apart = r.Max < earlier.Min || earlier.Max < r.Min;
      if (!apart) return base::Fail(fmt::format("awg: H{} пересекается с другим", i + 1));
    }
  }
  return base::Ok();
}

std::string rangeText(const clientapi::AWGRange& r) {
  return r.Min == r.Max ? fmt::format("{}", r.Min) : fmt::format("{}-{}", r.Min, r.Max);
}

}  // namespace

base::Status checkConfig(const clientapi::AWGServer* entry) {
  if (entry == nullptr) return base::Fail("awg: нет настроек");
  const auto& e = *entry;
  if (!e.Address.address().IsV4() || e.Address.address().IsUnspecified() || e.Address.bits() != 32) {
    return base::Fail("awg: адрес в туннеле — не IPv4 /32");
  }
  if (!e.Endpoint.ip.IsV4() || e.Endpoint.ip.IsUnspecified() || e.Endpoint.port == 0) {
    return base::Fail("awg: сервер — не IPv4:порт");
  }
  if (e.MTU < 576 || e.MTU > 1500) return base::Fail("awg: MTU вне 576–1500");
  if (isZero(e.ServerPublicKey)) return base::Fail("awg: нет ключа сервера");
  if (e.AllowedIPs.empty()) return base::Fail("awg: нет маршрутов");
  if (e.Jmin > e.Jmax || e.Jc < 0 || e.Jmin < 0) return base::Fail("awg: мусорные пакеты: Jmin больше Jmax");
  if (e.PersistentKeepalive < 0) return base::Fail("awg: keepalive меньше нуля");
  if (!std::all_of(e.DNS.begin(), e.DNS.end(), [](const net::IpAddress& a) { return a.IsV4(); })) {
    return base::Fail("awg: DNS — не IPv4");
  }
  if (!std::all_of(e.AllowedIPs.begin(), e.AllowedIPs.end(), [](const net::Prefix& p) { return p.address().IsV4(); })) {
    return base::Fail("awg: маршрут — не IPv4");
  }
  if (auto sizes = checkSizes(e); !sizes) return sizes;
  return checkHeaders(e);
}

Result<DeviceTexts> uapi(const clientapi::AWGServer* entry, const Key* key) {
  if (key == nullptr) return base::Fail("awg: нет ключа устройства");
  if (auto ok = checkConfig(entry); !ok) return base::Fail(ok.error());
  const auto& e = *entry;

  DeviceTexts out;
  out.device.reserve(1024);  // reserved once: growing would leave copies of the private key in freed memory
  auto line = [](std::string& text, std::string_view key, std::string_view value) {
    text.append(key).append("=").append(value).append("\n");
  };
  out.device.append("private_key=");
  key->appendPrivateHex(out.device);
  out.device.append("\n");
  line(out.device, "jc", std::to_string(e.Jc));
  line(out.device, "jmin", std::to_string(e.Jmin));
  line(out.device, "jmax", std::to_string(e.Jmax));
  line(out.device, "s1", std::to_string(e.S1));
  line(out.device, "s2", std::to_string(e.S2));
  line(out.device, "s3", std::to_string(e.S3));
  line(out.device, "s4", std::to_string(e.S4));
  line(out.device, "h1", rangeText(e.H1));
  line(out.device, "h2", rangeText(e.H2));
  line(out.device, "h3", rangeText(e.H3));
  line(out.device, "h4", rangeText(e.H4));
  if (!isZero(e.HeaderProtectionKey)) {
    // A key, too: its digits go straight into the reserved text.
    out.device.append("header_protection_key=");
    text::AppendHex(out.device, e.HeaderProtectionKey.bytes);
    out.device.append("\n");
  }

  line(out.peer, "replace_peers", "true");
  line(out.peer, "public_key", text::Hex(e.ServerPublicKey.bytes));
  line(out.peer, "endpoint", e.Endpoint.ToString());
  line(out.peer, "persistent_keepalive_interval", std::to_string(e.PersistentKeepalive));
  line(out.peer, "replace_allowed_ips", "true");
  for (const auto& prefix : e.AllowedIPs) {
    line(out.peer, "allowed_ip", net::Prefix(prefix.address(), prefix.bits()).ToString());
  }
  return out;
}

std::vector<std::string> kickTexts(std::string_view peerHex, int keepalive) {
  auto text = [&](int interval) {
    return fmt::format("public_key={}\nupdate_only=true\npersistent_keepalive_interval={}\n", peerHex, interval);
  };
  if (keepalive > 0) return {text(0), text(keepalive)};
  return {text(0), text(25), text(0)};
}

base::Error ipcError(std::string_view step, const base::Error& deviceError) {
  // The device numbers its refusals of a configuration text; other failures carry no code.
  if (deviceError.Is(base::errc::kInvalid) || deviceError.Is(base::errc::kUnsupported)) {
    return base::Error(
        fmt::format("awg: {}: ядро не приняло настройки (код {})", step, device::Device::ErrorCode(deviceError)));
  }
  return base::Error(fmt::format("awg: {}: ядро не приняло настройки", step));
}

}  // namespace awg
