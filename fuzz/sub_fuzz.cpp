// Fuzzing what panels and the backend send: subscription bodies and games-channel answers may not crash the
// parsers, whatever they accept must hold the bounds the callers rely on, and every server's configuration, or the
// input itself as one, goes through the builder of the proxy core's configuration, which gives JSON or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/parse.hpp"
#include "core/clientapi/awg.hpp"
#include "core/sub/sub.hpp"
#include "core/xcfg/build.hpp"

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

// Built in both modes, with the games bridge and the options a session sets.
void build(std::string_view host) {
  xcfg::Options tun;
  tun.DNSHijack = true;
  tun.GameProcesses = {"game.exe"};
  tun.GameRoute = "vpn";
  tun.GameBridge = xcfg::SocksAccount{20001, "u", "p"};
  tun.GameFallback = xcfg::SocksAccount{20002, "v", "q"};
  tun.HealthSocksPort = 20003;
  tun.StatsAPIPort = 20004;
  xcfg::Options proxy;
  proxy.Mode = "proxy";
  for (const auto* o : {&tun, &proxy}) {
    if (auto cfg = xcfg::Build(host, *o)) check(json::Parse(*cfg).has_value());
  }
  (void)xcfg::ServerDomains(host);
  (void)xcfg::TravelHost(host);
}

void subscription(std::string_view body) {
  auto parsed = sub::detail::Parse(body);
  if (!parsed) {
    check(parsed.error().Is(sub::ErrNotXrayJSON));
    return;
  }
  for (const auto& p : parsed->profiles) {
    check(p.ID.size() == 12);
    check(!p.Name.empty() && !p.Config.empty());
    check(p.Kind == "ws" || p.Kind == "grpc" || p.Kind == "xhttp" || p.Kind == "reality" || p.Kind == "tcp" ||
          p.Kind == "auto");
    check(json::Parse(p.Config).has_value());
    build(p.Config);
  }
  (void)sub::detail::ClassifyStubs(parsed->stubs);
}

void games(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return;
  auto cfg = clientapi::detail::ParseAWG(*v);
  if (!cfg || !*cfg) return;
  check(!(*cfg)->Servers.empty() && (*cfg)->Servers.size() <= 8);
  for (const auto& s : (*cfg)->Servers) {
    check(s.MTU >= 576 && s.MTU <= 1500 && s.Jmin <= s.Jmax && s.Address.bits() == 32);
    check(!s.DNS.empty() && s.DNS.size() <= 4 && !s.AllowedIPs.empty() && s.AllowedIPs.size() <= 16);
    check(!s.ServerPublicKey.IsZero() && !s.HeaderProtectionKey.IsZero() && s.Endpoint.port != 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  subscription(text);
  games(text);
  build(text);
  return 0;
}
