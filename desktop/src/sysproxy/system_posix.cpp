// Natively the proxy values live only in the registry's stand-in, under the same names as the mirror.
#include "desktop/src/sysproxy/mirror.hpp"
#include "os/registry/registry.hpp"

namespace sysproxy {

namespace {

class NativeSystem : public System {
 public:
  Result<Snapshot> ReadValues() override {
    auto key = registry::Key::Open(registry::Root::kCurrentUser, kInternetSettings);
    if (!key) {
      if (key.error().Is(base::errc::kNotFound)) return Snapshot{kDirect, "", "", ""};
      return base::Wrap("InternetQueryOptionW", key.error());
    }
    Snapshot s{kDirect, "", "", ""};
    if (auto on = key->GetDword("ProxyEnable"); on && *on != 0) s.flags |= kUseProxy;
    s.server = key->GetString("ProxyServer").value_or("");
    s.bypass = key->GetString("ProxyOverride").value_or("");
    s.autoconfig = key->GetString("AutoConfigURL").value_or("");
    return s;
  }
  Status WriteValues(const Snapshot& values) override {
    if (auto key = registry::Key::Create(registry::Root::kCurrentUser, kInternetSettings); !key) {
      return base::Wrap("InternetSetOptionW", key.error());
    }
    MirrorToRegistry(values);
    return base::Ok();
  }
  // No dial-up entries here.
  Result<std::vector<std::string>> ActiveConnections() override { return std::vector<std::string>(); }
  Result<Snapshot> ReadConnection(const std::string& name) override {
    return base::Fail("InternetQueryOptionW: нет подключения " + name);
  }
  Status WriteConnection(const std::string& name, const Snapshot&) override {
    return base::Fail("InternetSetOptionW: нет подключения " + name);
  }
  Status SetRestoreAtLogon() override { return SetRunOnce(); }
  Status ClearRestoreAtLogon() override { return ClearRunOnce(); }
};

}  // namespace

System& UserSystem() {
  static NativeSystem system;
  return system;
}

}  // namespace sysproxy
