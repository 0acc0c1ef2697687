// Fuzzing what panels and the backend send: subscription bodies and games-channel answers may not crash the
// parsers, and whatever they accept must hold the bounds the callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/parse.hpp"
#include "core/clientapi/awg.hpp"
#include "core/sub/sub.hpp"

namespace {

void check(bool cond) {
  if (!cond) std::abort();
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
  return 0;
}
