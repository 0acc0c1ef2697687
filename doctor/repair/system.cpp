// The repairs that act through system tools: the clock, another VPN's services, ghost devices, and the Winsock and
// TCP/IP resets. A reset is undone from reg.exe's export of the key it rewrites, kept inside the journal entry; a
// removed device cannot be brought back, so that repair keeps no entry.
#include <algorithm>

#include "base/text/encoding.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/sys.hpp"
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

constexpr std::string_view kTimeService = "w32time";
constexpr std::string_view kTimeConfig = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Config";
constexpr std::string_view kWindowsTimeServer = "time.windows.com,0x9";
// What the time service's correction limits are by default on a computer outside a domain: 15 hours.
constexpr std::chrono::seconds kDefaultCorrectionLimit = std::chrono::hours(15);
// A clock this close to the sources counts as right, as the clock row judges it.
constexpr auto kSyncedLimit = 10s;
// How long the time service may take to start, and how long and how often a resync is asked for: a service just
// started or told of new settings answers "no time data was available" until its source has answered.
constexpr auto kTimeStartLimit = 30s;
constexpr auto kResyncWindow = 60s;
constexpr int kResyncTries = 5;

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

// sc.exe's word for a saved start type: the raw one when it is known, else the text.
std::string scStart(const SavedService& s) {
  static constexpr std::string_view kRaw[] = {"boot", "system", "auto", "demand", "disabled"};
  if (s.rawStart && *s.rawStart >= 0 && *s.rawStart <= 4) return std::string(kRaw[*s.rawStart]);
  if (s.startType == "auto") return "auto";
  if (s.startType == "disabled") return "disabled";
  return "demand";
}

// The time service's source: its "Type" (NTP, NT5DS, NoSync, ...) and its NTP servers.
struct TimeSource {
  std::string type;
  std::string ntpServer;
};

TimeSource timeSource() {
  auto where = regPlace("w32time", "");
  if (!where) return {};
  auto key = registry::Key::Open(where->root, where->path);
  if (!key) return {};
  return {collect::regString(*key, "Type"), collect::regString(*key, "NtpServer")};
}

// The source gives the service no time, so that it runs on the computer's own clock: told to take none (NoSync), told
// to ask NTP servers and naming none, or told to ask the domain's controllers on a computer outside a domain.
bool freeRunning(const TimeSource& src, bool inDomain) {
  bool noServer = text::TrimSpace(src.ntpServer).empty();
  if (text::EqualAsciiFold(src.type, "NoSync")) return true;
  if (text::EqualAsciiFold(src.type, "NT5DS")) return !inDomain;
  if (text::EqualAsciiFold(src.type, "AllSync")) return !inDomain && noServer;
  if (text::EqualAsciiFold(src.type, "NTP")) return noServer;
  return false;
}

// Waits until the service runs; a state that cannot be read is left for the next step to meet.
base::Status awaitRunning(const base::Context& ctx, const Env& env, std::string_view name) {
  const base::TimePoint until = ctx.clock().Now() + kTimeStartLimit;
  while (true) {
    std::string state = env.serviceState(name).state;
    if (state == "running" || state.empty()) return base::Ok();
    if (ctx.clock().Now() >= until) return base::Fail("служба не запустилась");
    if (auto st = ctx.Sleep(env.settle); !st) return st;
  }
}

// w32tm /resync, asked again while the service has no time data yet, within a bounded time; the last failure when
// none worked.
base::Status resync(const base::Context& ctx, const Env& env) {
  const base::TimePoint until = ctx.clock().Now() + kResyncWindow;
  base::Status last = base::Fail("время на синхронизацию вышло");
  for (int i = 0; i < kResyncTries; ++i) {
    if (i > 0) {
      if (auto st = ctx.Sleep(env.settle); !st) return st;
    }
    base::Duration left = until - ctx.clock().Now();
    if (left <= base::Duration::zero()) break;
    last =
        tool(ctx, env, std::chrono::duration_cast<std::chrono::milliseconds>(left), "w32tm.exe", {"/resync", "/force"})
            .status;
    if (last) return last;
  }
  return last;
}

// The service takes its time from the internet again, from the servers it names or Windows' own.
base::Status useInternetTime(const TimeSource& was) {
  auto where = regPlace("w32time", "");
  if (!where) return base::Fail(where.error());
  auto key = registry::Key::Open(where->root, where->path, true);
  if (!key) return base::Wrap("настройки службы времени", key.error());
  if (auto st = key->SetString("Type", "NTP"); !st) return base::Wrap("настройки службы времени", st.error());
  if (text::TrimSpace(was.ntpServer).empty()) {
    if (auto st = key->SetString("NtpServer", kWindowsTimeServer); !st)
      return base::Wrap("настройки службы времени", st.error());
  }
  return base::Ok();
}

// The largest step the time service makes for a clock that is ahead (skew > 0: the clock goes back) or behind.
// Beyond it Windows refuses the correction ("the required time change was too big").
std::chrono::milliseconds windowsCorrectionLimit(int64_t skewMs) {
  std::chrono::seconds limit = kDefaultCorrectionLimit;
  auto key = registry::Key::Open(registry::Root::kLocalMachine, std::string(kTimeConfig));
  if (key) {
    if (auto v = collect::regInt(*key, skewMs > 0 ? "MaxNegPhaseCorrection" : "MaxPosPhaseCorrection")) {
      if (*v == 0xFFFFFFFFu) return std::chrono::milliseconds::max();
      limit = std::chrono::seconds(*v);
    }
  }
  return limit;
}

// The key's export by reg.exe, read into the entry and removed from the disk at once.
base::Status exportKey(PlanInput& in, std::string_view which, std::string_view key, Entry& e) {
  auto path = sidePath(in.env.backupDir, in.fixId, "reg");
  if (!path) return base::Fail(path.error());
  // The export lands beside the journal, which the first repair on a machine has not made yet.
  if (auto st = prepareJournal(in.env.backupDir); !st) return st;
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
  collect::ServiceState svc = in.env.serviceState(kTimeService);
  if (svc.state == "absent") return base::Fail("служба времени Windows не установлена");
  auto [skew, agreed] = in.env.clockSkew(in.ctx);
  if (!agreed) return base::Fail("точное время узнать не удалось: источники времени не ответили или разошлись");
  TimeSource source = timeSource();

  Plan p;
  SavedService saved{.name = std::string(kTimeService), .state = svc.state == "running" ? "running" : "stopped"};
  if (!svc.startType.empty()) {
    saved.startType = svc.startType;
    saved.rawStart = svc.rawStart;
  }
  p.entry.services.push_back(saved);
  bool enable = svc.startType == "disabled";
  bool ntp = freeRunning(source, in.env.inDomain());
  if (ntp) p.entry.registry.push_back(saveKey("w32time", "", {"Type", "NtpServer"}));
  // Windows makes no correction larger than its limit: the clock is set here first, and the service keeps it.
  bool step = std::chrono::milliseconds(skew < 0 ? -skew : skew) > windowsCorrectionLimit(skew);

  p.apply = [&in, enable, ntp, step, skew, source, kept = p.kept]() -> base::Status {
    const base::Context& ctx = in.ctx;
    const Env& env = in.env;
    if (enable) {
      if (auto st =
              tool(ctx, env, kScLimit, "sc.exe", {"config", std::string(kTimeService), "start=", "demand"}).status;
          !st)
        return base::Wrap("служба времени", st.error());
    }
    if (ntp) {
      if (auto st = useInternetTime(source); !st) return st;
    }
    if (auto st = toolOK(tool(ctx, env, kScLimit, "sc.exe", {"start", std::string(kTimeService)}), {kAlreadyRunning});
        !st)
      return base::Wrap("служба времени", st.error());
    // sc.exe returns while the service is still starting, which takes no new settings and gives no time yet.
    if (auto st = awaitRunning(ctx, env, kTimeService); !st) return base::Wrap("служба времени", st.error());
    if (ntp) {
      if (auto st = tool(ctx, env, kResyncLimit, "w32tm.exe", {"/config", "/update"}).status; !st)
        return base::Wrap("служба времени", st.error());
    }
    if (step) {
      if (auto st = env.setClock(env.now() - std::chrono::milliseconds(skew)); !st)
        return base::Wrap("часы", st.error());
      // An undo gives the service and its settings back, never the wrong time.
      *kept = "часы уже переведены на точное время";
    }
    // The service must have synchronised: a clock that is right by itself says nothing of a source that gives no time.
    if (auto st = resync(ctx, env); !st) return base::Wrap("синхронизация", st.error());
    // The clock itself is the proof: the sources are asked again.
    auto [after, ok] = env.clockSkew(ctx);
    if (!ok) return base::Fail("часы не удалось сверить после синхронизации");
    if (std::chrono::milliseconds(after < 0 ? -after : after) > kSyncedLimit)
      return base::Fail("часы всё ещё " + analyze::skewText(after / 1000));
    return base::Ok();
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
  // The message says what was done: a service that only started with Windows was not stopped, and one that was
  // started by hand did not start with Windows.
  bool stopped =
      std::any_of(targets.begin(), targets.end(), [](const collect::Service& s) { return s.State == "running"; });
  bool demoted =
      std::any_of(targets.begin(), targets.end(), [](const collect::Service& s) { return s.StartType == "auto"; });
  if (targets.size() == 1) {
    const std::string& name = targets.front().Name;
    p.done = stopped && demoted ? "Служба " + name + " остановлена и не запускается с Windows."
             : stopped          ? "Служба " + name + " остановлена."
                                : "Служба " + name + " больше не запускается с Windows.";
  } else {
    std::string n = std::to_string(targets.size());
    p.done = stopped && demoted ? "Службы остановлены и не запускаются с Windows: " + n + "."
             : stopped          ? "Службы остановлены: " + n + "."
                                : "Службы больше не запускаются с Windows: " + n + ".";
  }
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
      if (auto st = tool(ctx, env, kScLimit, "sc.exe", {"config", s.name, "start=", scStart(s)}).status; !st)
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
