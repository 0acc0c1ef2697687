// The repairs that act through system tools: the clock, another VPN's services, ghost devices, and the Winsock and
// TCP/IP resets. A reset is undone from reg.exe's export of the key it rewrites, kept inside the journal entry; a
// removed device cannot be brought back, so that repair keeps no entry.
#include <algorithm>

#include "base/text/encoding.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/repair/actions.hpp"
#include "doctor/trust/trust.hpp"
#include "os/files/files.hpp"

namespace doctor::repair {
namespace {

using namespace std::chrono_literals;

constexpr auto kScLimit = 30s;
constexpr auto kResyncLimit = 60s;
constexpr auto kResetLimit = 120s;
constexpr auto kExportLimit = 60s;
constexpr auto kImportLimit = 120s;
constexpr auto kRemoveDeviceLimit = 60s;
constexpr int kRebootRequired = 3010;
// sc.exe's exit codes when the service already is in the state asked for.
constexpr int kAlreadyRunning = 1056;
constexpr int kNotActive = 1062;

constexpr std::string_view kWinsockKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters";
constexpr std::string_view kTcpipKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

collect::CmdResult tool(const base::Context& ctx, const Env& env, std::chrono::milliseconds limit,
                        std::string_view name, const std::vector<std::string>& args) {
  return env.run(ctx, limit, collect::sysExe(name), args);
}

// A tool's failure, unless it says the thing is already so.
base::Status toolOK(const collect::CmdResult& r, std::initializer_list<int> fine = {}) {
  if (r.status) return base::Ok();
  for (int code : fine)
    if (r.exitCode == code) return base::Ok();
  return r.status;
}

// A device instance id as the system writes them: "ROOT\NET\0001", "SWD\WINTUN\{…}".
bool validInstanceID(std::string_view id) {
  if (id.empty() || id.size() > 200 || id.find('\\') == std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("\\&_.-{}#").find(c) != std::string_view::npos;
  });
}

std::string scStart(std::string_view startType) {
  if (startType == "auto") return "auto";
  if (startType == "disabled") return "disabled";
  return "demand";
}

// The key's export by reg.exe, read into the entry and removed from the disk at once.
base::Status exportKey(PlanInput& in, std::string_view which, std::string_view key, Entry& e) {
  auto path = sidePath(in.env.backupDir, in.fixId, "reg");
  if (!path) return base::Fail(path.error());
  auto r = tool(in.ctx, in.env, kExportLimit, "reg.exe", {"export", std::string(key), *path, "/y", "/reg:64"});
  auto data = r.status ? files::ReadFile(*path, 64 << 20) : base::Result<std::string>(base::Fail(r.status.error()));
  (void)files::RemoveFile(*path);
  if (!data) return base::Wrap("копия раздела реестра", data.error());
  e.regExport = std::string(which);
  e.regData = text::Base64(*data);
  return base::Ok();
}

base::Result<std::optional<Plan>> planReset(PlanInput& in, std::string_view which, std::string_view key,
                                            const std::vector<std::string>& netshArgs) {
  Plan p;
  if (auto st = exportKey(in, which, key, p.entry); !st) return base::Fail(st.error());
  p.apply = [ctx = in.ctx, env = in.env, netshArgs]() -> base::Status {
    return tool(ctx, env, kResetLimit, "netsh.exe", netshArgs).status;
  };
  p.done = "Готово. Перезагрузите компьютер, чтобы сброс вступил в силу.";
  return std::optional<Plan>(std::move(p));
}

}  // namespace

base::Result<std::optional<Plan>> planTimeSync(PlanInput& in) {
  auto query = tool(in.ctx, in.env, kScLimit, "sc.exe", {"query", "w32time"});
  bool running = query.status && query.out.find("RUNNING") != std::string::npos;
  Plan p;
  p.entry.services.push_back({.name = "w32time", .state = running ? "running" : "stopped"});
  p.apply = [ctx = in.ctx, env = in.env]() -> base::Status {
    if (auto st = toolOK(tool(ctx, env, kScLimit, "sc.exe", {"start", "w32time"}), {kAlreadyRunning}); !st)
      return base::Wrap("служба времени", st.error());
    return tool(ctx, env, kResyncLimit, "w32tm.exe", {"/resync", "/force"}).status;
  };
  p.done = "Часы сверены со службой времени Windows.";
  return std::optional<Plan>(std::move(p));
}

base::Result<std::optional<Plan>> planServiceStop(PlanInput& in) {
  std::vector<collect::Service> targets = analyze::vpnServiceTargets(in.s.Services);
  std::erase_if(targets, [](const collect::Service& s) { return !validService(s.Name); });
  if (targets.empty()) return std::optional<Plan>();
  Plan p;
  for (const collect::Service& s : targets)
    p.entry.services.push_back({.name = s.Name, .state = s.State, .startType = s.StartType});
  p.apply = [ctx = in.ctx, env = in.env, targets]() -> base::Status {
    for (const collect::Service& s : targets) {
      if (s.StartType == "auto") {
        if (auto st = tool(ctx, env, kScLimit, "sc.exe", {"config", s.Name, "start=", "demand"}).status; !st)
          return base::Wrap("служба " + s.Name, st.error());
      }
      if (s.State == "running") {
        if (auto st = toolOK(tool(ctx, env, kScLimit, "sc.exe", {"stop", s.Name}), {kNotActive}); !st)
          return base::Wrap("служба " + s.Name, st.error());
      }
    }
    return base::Ok();
  };
  p.done = targets.size() == 1
               ? "Служба " + targets.front().Name + " остановлена и не запускается с Windows."
               : "Службы остановлены и не запускаются с Windows: " + std::to_string(targets.size()) + ".";
  return std::optional<Plan>(std::move(p));
}

base::Result<std::optional<Plan>> planWinsockReset(PlanInput& in) {
  return planReset(in, "winsock", kWinsockKey, {"winsock", "reset"});
}

base::Result<std::optional<Plan>> planTCPIPReset(PlanInput& in) {
  return planReset(in, "tcpip", kTcpipKey, {"int", "ip", "reset"});
}

base::Result<std::optional<Plan>> planGhostRemove(PlanInput& in) {
  std::vector<collect::PnPDevice> ghosts = analyze::ghostDevices(in.s);
  std::erase_if(ghosts, [](const collect::PnPDevice& d) { return !validInstanceID(d.InstanceID); });
  if (ghosts.empty()) return std::optional<Plan>();
  Plan p;
  p.undoable = false;
  p.apply = [ctx = &in.ctx, env = &in.env, ghosts]() -> base::Status {
    for (const collect::PnPDevice& d : ghosts) {
      auto r = tool(*ctx, *env, kRemoveDeviceLimit, "pnputil.exe", {"/remove-device", d.InstanceID});
      if (auto st = toolOK(r, {kRebootRequired}); !st) return base::Wrap("адаптер " + d.Name, st.error());
    }
    return base::Ok();
  };
  p.done = ghosts.size() == 1 ? "Скрытый адаптер удалён."
                              : "Удалено скрытых адаптеров: " + std::to_string(ghosts.size()) + ".";
  return std::optional<Plan>(std::move(p));
}

base::Status undoServices(const base::Context& ctx, const Env& env, const std::vector<SavedService>& services) {
  for (const SavedService& s : services) {
    if (!s.startType.empty()) {
      if (auto st = tool(ctx, env, kScLimit, "sc.exe", {"config", s.name, "start=", scStart(s.startType)}).status; !st)
        return base::Wrap("служба " + s.name, st.error());
    }
    auto st = s.state == "running" ? toolOK(tool(ctx, env, kScLimit, "sc.exe", {"start", s.name}), {kAlreadyRunning})
                                   : toolOK(tool(ctx, env, kScLimit, "sc.exe", {"stop", s.name}), {kNotActive});
    if (!st) return base::Wrap("служба " + s.name, st.error());
  }
  return base::Ok();
}

base::Status undoRegExport(const base::Context& ctx, const Env& env, const Entry& e) {
  auto bytes = text::ParseBase64(e.regData);
  if (!bytes) return base::Fail("запись починки испорчена: выгрузка реестра", base::errc::kInvalid);
  auto path = sidePath(env.backupDir, e.fixId, "reg");
  if (!path) return base::Fail(path.error());
  (void)files::RemoveFile(*path);  // a leftover of an earlier attempt
  auto file = trust::createPrivate(*path);
  if (!file) return base::Wrap("копия раздела реестра", file.error());
  auto st = file->Write(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (auto closed = file->Close(); st && !closed) st = closed;
  if (st) st = tool(ctx, env, kImportLimit, "reg.exe", {"import", *path, "/reg:64"}).status;
  (void)files::RemoveFile(*path);
  if (!st) return base::Wrap("возврат раздела реестра", st.error());
  return base::Ok();
}

}  // namespace doctor::repair
