// The firewall hold of an installation: the block with permits for the install folder's core and service, and what
// it leaves out when the system cannot identify one of them.
#include <vector>

#include "os/files/files.hpp"
#include "service/internal/clientup/system.hpp"
#include "service/internal/killswitch/killswitch.hpp"

namespace clientup {

base::Result<Hold> HoldWith(const std::shared_ptr<killswitch::Engine>& engine, const std::string& installDir) {
  killswitch::Policy whole;
  whole.Block = true;
  whole.XrayPath = files::Join(installDir, kCoreProgram);
  whole.ServicePath = files::Join(installDir, kServiceProgram);
  auto lift = [engine] { static_cast<void>(engine->Close()); };
  auto applied = engine->Apply(whole);
  if (applied) return Hold{.release = lift};
  if (!applied.error().Is(killswitch::ErrAppID)) {
    static_cast<void>(engine->Close());
    return base::Fail(applied.error());
  }
  struct Fewer {
    bool core, service;
    const char* dropped;
  };
  static constexpr Fewer kFewer[] = {{true, false, "xray"}, {false, true, "служба"}, {true, true, "xray, служба"}};
  for (const Fewer& f : kFewer) {
    killswitch::Policy p = whole;
    if (f.core) p.XrayPath.clear();
    if (f.service) p.ServicePath.clear();
    if (engine->Apply(p)) return Hold{.release = lift, .dropped = f.dropped, .why = applied.error()};
  }
  static_cast<void>(engine->Close());
  return base::Fail(applied.error());
}

}  // namespace clientup
