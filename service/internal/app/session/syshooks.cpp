// The system-DNS and IPv6 hooks, and the reaction to a core that refused system DNS.
#include "service/internal/app/session/syshooks.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/log.hpp"

namespace app {
namespace {

constexpr size_t kTailLines = 20;

}  // namespace

SystemHooks::SystemHooks(std::function<bool()> systemDNS, std::function<bool()> ipv6Off)
    : systemDNSHook_(std::move(systemDNS)), ipv6OffHook_(std::move(ipv6Off)) {}

bool SystemHooks::systemDNS() {
  if (!systemDNSHook_) return false;
  const bool yes = !sysDNSOff.load() && systemDNSHook_();
  const int32_t now = yes ? kYes : kNo;
  if (sysDNSWas.exchange(now) != now) {
    base::LogInfo(yes ? "DNS системы — через туннель (systemd-resolved)"
                      : "DNS системы — как был: systemd-resolved не работает или ядро с ним не запустилось");
  }
  return yes;
}

bool SystemHooks::ipv6Off() {
  if (!ipv6OffHook_) return false;
  const bool off = ipv6OffHook_();
  const int32_t now = off ? kYes : kNo;
  const int32_t was = ipv6Was.exchange(now);
  if (was != now) {
    if (off) {
      base::LogInfo("IPv6 в системе выключен — адаптер туннеля только с IPv4");
    } else if (was != kNever) {
      base::LogInfo("IPv6 в системе включён — адаптер туннеля снова с IPv6");
    }
  }
  return off;
}

std::optional<ipc::ErrorInfo> SystemHooks::systemDNSFailed(const XrayProc& proc) {
  std::string tail;
  for (const auto& line : proc.Tail(kTailLines)) tail += line + "\n";
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  if (tail.find("autosystemdnstogateway") == std::string::npos) return std::nullopt;
  sysDNSOff = true;
  auto exit = proc.ExitErr();
  base::LogWarn("ядро не включило DNS системы через туннель — дальше без него",
                {{"err", exit ? exit->Message() : std::string()}});
  return ipc::ErrorInfo{.code = "xray_failed",
                        .message = "Ядро VPN неожиданно остановилось. Пробуем снова.",
                        .title = "Ядро VPN неожиданно остановилось"};
}

}  // namespace app
