// The start-up decisions that both targets share.
#include "desktop/src/lib/entry.hpp"

#include "config/product.hpp"
#include "desktop/src/commands/autostart.hpp"
#include "desktop/src/lib/instance.hpp"
#include "desktop/src/shell/complain.hpp"
#include "desktop/src/sysproxy/proxy.hpp"
#include "desktop/src/transport/transport.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"

namespace desktop {

int AppMain(const std::vector<std::string>& args) {
  Flags flags = ParseFlags(args);
  if (flags.restoreProxy) return RestoreProxyStart();
  // The logon autostart is this user's and goes whether or not a copy runs, so the line that says so is this
  // command's own; the running copy, handed the cleanup, gives the proxy back and ends.
  if (flags.cleanup) CleanUpAutostart();
  return RunOnShell(args, flags);
}

int RestoreProxyStart() {
  // The running copy keeps its own proxy.
  if (InstanceRunning(product::Get().appId + "-sim")) return 0;
  // Read wide: a Russian user's folder (C:\Users\Иван\...) in the ANSI code page is no UTF-8 path.
  std::string local = proc::Getenv("LOCALAPPDATA");
  if (local.empty()) return 0;
  std::string marker = files::Join(files::Join(local, product::Get().appId), std::string(sysproxy::kMarkerName));
  if (auto st = sysproxy::Restore(sysproxy::UserSystem(), marker); !st) {
    shell::Complain("вернуть системный прокси: " + st.error().Message());
  }
  return 0;
}

void StartAfterExit(Program& program) {
  auto args = program.StartAfterExit();
  if (!args) return;
  auto self = files::ModulePath();
  if (!self) return shell::Complain("запуск после выхода: путь к программе: " + self.error().Message());
  if (auto started = proc::Process::Start({.program = *self, .args = *args, .hidden = false}); !started) {
    shell::Complain("запуск после выхода: " + started.error().Message());
  }
}

shell::Handlers BindProgram(const std::shared_ptr<Program>& program, Flags flags) {
  shell::Handlers handlers;
  handlers.onSecondInstance = [program](const std::vector<std::string>& args) { program->OnSecondInstance(args); };
  handlers.setup = [program, flags](shell::Shell&) { return program->Setup(flags.cleanup, flags.hidden); };
  handlers.dispatch = [program](shell::Shell& s, shell::Call& c) { return program->Dispatch(s, c); };
  handlers.onRunEvent = [program](shell::Shell&, shell::RunEvent e) { return program->OnRunEvent(e); };
  return handlers;
}

Options ProgramOptions() {
  const auto& p = product::Get();
  Options o;
  o.version = p.version;
  o.webHosts = p.webHosts;
  auto tg = [](const std::string& handle) { return "tg://resolve?domain=" + handle.substr(1); };
  o.links.siteUrl = p.web.app;
  o.links.botUrl = tg(p.botHandle);
  o.links.supportUrl = tg(p.supportHandle);
  o.links.supportHandle = p.supportHandle;
  o.links.androidUrl = p.web.site + (p.web.site.ends_with('/') ? "android" : "/android");
  o.links.portalUrl = "http://www.msftconnecttest.com/redirect";
  o.open = [](const base::Context& ctx) -> base::Result<base::StreamPtr> {
    auto conn = transport::Open(ctx);
    if (!conn) return base::Fail(conn.error());
    return base::StreamPtr(std::move(*conn));
  };
  o.proxySystem = &sysproxy::UserSystem();
  return o;
}

}  // namespace desktop
