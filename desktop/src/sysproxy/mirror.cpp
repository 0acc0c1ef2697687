// The registry's side of the proxy values: the Internet Settings mirror and the RunOnce value.
#include "desktop/src/sysproxy/mirror.hpp"

#include "desktop/src/shell/complain.hpp"
#include "os/files/files.hpp"
#include "os/registry/registry.hpp"

namespace sysproxy {

// The writes run in order and stop at the first failure, so the values already written stay and
// the later ones keep what they held.
void MirrorToRegistry(const Snapshot& values) {
  auto key = registry::Key::Open(registry::Root::kCurrentUser, kInternetSettings, true);
  auto failed = [](const base::Error& e) { shell::Complain("реестр Internet Settings: " + e.Message()); };
  if (!key) return failed(key.error());
  // Only the proxy bit counts here: flags of 3, direct plus proxy, give 1, and direct alone gives
  // 0.
  if (auto st = key->SetDword("ProxyEnable", (values.flags & kUseProxy) != 0 ? 1 : 0); !st) return failed(st.error());
  if (auto st = key->SetString("ProxyServer", values.server); !st) return failed(st.error());
  if (auto st = key->SetString("ProxyOverride", values.bypass); !st) return failed(st.error());
  // With no script address the value is removed, so one left from earlier settings does not stay
  // in force. It is often absent already, so the result is dropped.
  if (values.autoconfig.empty()) {
    (void)key->DeleteValue("AutoConfigURL");
  } else if (auto st = key->SetString("AutoConfigURL", values.autoconfig); !st) {
    return failed(st.error());
  }
}

Status SetRunOnce() {
  auto program = files::ModulePath();
  if (!program) return base::Fail(program.error());
  auto key = registry::Key::Create(registry::Root::kCurrentUser, kRunOnceKey);
  if (!key) return base::Fail(key.error());
  return key->SetString(kRunOnceValue, RestoreCommand(*program));
}

Status ClearRunOnce() {
  auto key = registry::Key::Open(registry::Root::kCurrentUser, kRunOnceKey, true);
  // A missing key means there is nothing to clear, so clearing twice succeeds; other errors reach
  // the caller.
  if (!key) return key.error().Is(base::errc::kNotFound) ? base::Ok() : base::Status(base::Fail(key.error()));
  auto st = key->DeleteValue(kRunOnceValue);
  if (!st && st.error().Is(base::errc::kNotFound)) return base::Ok();
  return st;
}

}  // namespace sysproxy
