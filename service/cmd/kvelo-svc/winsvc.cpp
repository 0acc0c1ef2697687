// The service's registration and control: what install, uninstall, start, stop and the handler decide.
#include "service/cmd/kvelo-svc/winsvc.hpp"

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/syserr.hpp"
#include "os/console/console.hpp"
#include "os/files/acl.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/datadir/datadir.hpp"
#include "service/internal/xray/runner.hpp"

namespace svc {
namespace {

using namespace std::chrono_literals;

constexpr auto kCommandWait = 30s;
constexpr auto kPoll = 300ms;
constexpr auto kKillWait = 5s;
constexpr auto kExitWait = 10s;
constexpr uint32_t kWaitHint = 30000;

constexpr std::string_view kDisplayName = "Orvanta VPN";
constexpr std::string_view kDescription = "Служба Orvanta VPN: подключение, проверка соединения и диагностика сети.";

bool hasCode(const base::Error& e, uint32_t code) { return e.SystemCode() == code; }

// The options of a command: each known switch after one or two dashes, optionally "=true" or "=false".
// A command's switch: its name, what it is for, and where its value goes.
struct Switch {
  std::string_view name;
  std::string_view help;
  bool* value;
};

constexpr std::string_view kPurgeHelp = "удалить и каталог данных (вход, настройки, журналы)";

// The command's switches and what each is for: after a parse error on the error stream, asked for on standard output.
void switchUsage(std::string_view set, std::initializer_list<Switch> known,
                 console::Stream to = console::Stream::kErr) {
  if (known.size() == 0) {
    if (to == console::Stream::kOut) console::WriteLine(to, "у команды " + std::string(set) + " нет флагов");
    return;
  }
  std::string text = "флаги " + std::string(set) + ":\n";
  for (const Switch& s : known) text += "  -" + std::string(s.name) + "\t" + std::string(s.help) + "\n";
  console::Write(to, text);
}

base::Status parseSwitches(const char* set, const std::vector<std::string>& args, std::initializer_list<Switch> known) {
  auto refuse = [&](std::string message) {
    switchUsage(set, known);
    return base::Fail(std::move(message), base::errc::kInvalid);
  };
  for (const auto& arg : args) {
    std::string_view a = arg;
    if (!a.starts_with('-') || a == "-" || a == "--") return base::Ok();  // positional arguments end the options
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string_view name = a.substr(0, a.find('='));
    std::string_view value = a.find('=') == std::string_view::npos ? "true" : a.substr(a.find('=') + 1);
    bool matched = false;
    for (const Switch& s : known) {
      if (s.name != name) continue;
      if (value != "true" && value != "false" && value != "1" && value != "0") {
        return refuse(std::string(set) + ": неверное значение флага -" + std::string(name));
      }
      *s.value = value == "true" || value == "1";
      matched = true;
    }
    if (!matched) return refuse(std::string(set) + ": неизвестный флаг -" + std::string(name));
  }
  return base::Ok();
}

base::Result<std::unique_ptr<Scm>> connectMgr() {
  auto m = ConnectScm();
  if (!m && hasCode(m.error(), kErrAccessDenied)) return base::Fail("нужны права администратора");
  if (!m) return base::Wrap("диспетчер служб", m.error());
  return m;
}

base::Result<std::string> programPath() {
  auto p = files::ModulePath();
  if (!p) return base::Fail(p.error());
  return files::Absolute(*p);
}

ServiceConfig configFor(std::string commandLine) {
  return ServiceConfig{std::string(kDisplayName), std::string(kDescription), std::move(commandLine)};
}

// Waits for the process itself, ending it when it does not go.
void endProcess(const proc::Opened& process, base::Duration wait) {
  if (process.Wait(base::Context::Background().WithTimeout(wait))) return;
  static_cast<void>(process.Terminate(1));
  static_cast<void>(process.Wait(base::Context::Background().WithTimeout(kKillWait)));
}

// The data folder's preparation, told on the console and in the system's event log, as the service's start logs it:
// after a reinstall this is the line that says why the login or settings are gone.
void tellPrepared(const datadir::Dir& dir) {
  // The data folder itself is set aside beside it; a subfolder or state file inside it.
  const std::string beside = files::BaseName(dir.Root) + ".bad-";
  for (const auto& name : dir.Quarantined) {
    const std::string at = files::Join(name.starts_with(beside) ? files::DirName(dir.Root) : dir.Root, name);
    console::WriteLine(console::Stream::kOut,
                       "в каталоге данных была чужая папка, ссылка или файл — отложено как " + at + ", создано своё");
  }
  for (const auto& name : dir.Repaired) {
    console::WriteLine(console::Stream::kOut,
                       "у папки данных «" + name + "» был расширен список доступа — восстановлен на месте");
  }
}

}  // namespace

void printSwitches(std::string_view command) {
  bool unused = false;
  if (command == "uninstall") {
    switchUsage(command, {{"purge", kPurgeHelp, &unused}}, console::Stream::kOut);
  } else {
    switchUsage(command, {}, console::Stream::kOut);
  }
}

std::string serviceCommandLine(const std::string& program, bool alwaysQuote) {
  bool quote = alwaysQuote || program.find_first_of(" \t\"") != std::string::npos;
  return (quote ? "\"" + program + "\"" : program) + " run";
}

base::Status waitState(ScmService& service, uint32_t state, base::Duration timeout) {
  auto deadline = base::Clock::System().Now() + timeout;
  for (;;) {
    auto s = service.Query();
    if (!s) return base::Fail(s.error());
    if (s->state == state) return base::Ok();
    if (base::Clock::System().Now() > deadline) return base::Fail("служба не перешла в нужное состояние вовремя");
    static_cast<void>(base::Context::Background().Sleep(kPoll));
  }
}

base::Status stopAndWait(ScmService& service, base::Duration timeout, const proc::OpenCalls& opens) {
  auto s = service.Query();
  if (!s) return base::Fail(s.error());
  if (s->state == kStateStopped) return base::Ok();
  // The process is held by its handle from the moment its id is read: once it ends, its id may name another.
  std::optional<proc::Opened> process;
  std::optional<base::Error> unopened;
  if (s->pid != 0) {
    if (auto opened = proc::OpenToEnd(s->pid, opens)) {
      process = std::move(*opened);
    } else {
      unopened = opened.error();
    }
  }
  if (auto sent = service.SendStop(); !sent && !hasCode(sent.error(), kErrNotActive)) {
    return base::Wrap("остановка", sent.error());
  }
  auto stopped = waitState(service, kStateStopped, timeout);
  if (!stopped) {
    if (!process && unopened) return base::Wrap("процесс службы не завершить", *unopened);
    if (!process) return stopped;
    static_cast<void>(process->Terminate(1));
    static_cast<void>(process->Wait(base::Context::Background().WithTimeout(kKillWait)));
    return waitState(service, kStateStopped, kExitWait);
  }
  if (process) endProcess(*process, kExitWait);
  return base::Ok();
}

base::Status install(const std::vector<std::string>& args) {
  if (auto parsed = parseSwitches("install", args, {}); !parsed) return parsed;
  auto program = programPath();
  if (!program) return base::Fail(program.error());
  auto mgr = connectMgr();
  if (!mgr) return base::Fail(mgr.error());

  auto existing = (*mgr)->Open(kServiceName);
  std::unique_ptr<ScmService> service;
  if (!existing) {
    auto created = (*mgr)->Create(kServiceName, configFor(serviceCommandLine(*program, false)));
    if (!created) return base::Wrap("создание службы", created.error());
    service = std::move(*created);
  } else {
    service = std::move(*existing);
    if (auto updated = service->Update(configFor(serviceCommandLine(*program, true))); !updated) {
      return base::Wrap("обновление службы", updated.error());
    }
  }
  if (auto rec = service->SetRecovery(); !rec) return base::Wrap("восстановление при сбое", rec.error());
  static_cast<void>((*mgr)->AddEventSource(kServiceName));  // it may be there already

  auto dir = datadir::Prepare(datadir::defaultRoot());
  if (!dir) return base::Wrap("каталог данных", dir.error());
  tellPrepared(*dir);
  if (auto logged = LogPreparationOutsideTheService(*dir); !logged) {
    console::WriteLine(console::Stream::kErr, "kvelo-svc: журнал службы: " + logged.error().Message());
  }
  console::WriteLine(console::Stream::kOut, "служба установлена: " + std::string(kServiceName));
  return base::Ok();
}

base::Status uninstall(const std::vector<std::string>& args) {
  bool purge = false;
  if (auto parsed = parseSwitches("uninstall", args, {{"purge", kPurgeHelp, &purge}}); !parsed) return parsed;
  auto mgr = connectMgr();
  if (!mgr) return base::Fail(mgr.error());

  bool removed = false;
  if (auto service = (*mgr)->Open(kServiceName)) {
    if (auto stopped = stopAndWait(**service, kCommandWait); !stopped) {
      console::WriteLine(console::Stream::kErr, "kvelo-svc: служба не остановилась: " + stopped.error().Message());
    }
    if (auto deleted = (*service)->Delete(); !deleted) return base::Wrap("удаление службы", deleted.error());
    removed = true;
  } else if (!hasCode(service.error(), kErrDoesNotExist)) {
    return base::Wrap("служба " + std::string(kServiceName) + " не открылась", service.error());
  }
  static_cast<void>((*mgr)->RemoveEventSource(kServiceName));

  auto program = programPath();
  std::string xray = files::Join(files::DirName(program ? *program : std::string()), "xray.exe");
  const std::string root = datadir::defaultRoot();
  const bool hadData = files::Lstat(root).has_value();
  auto cleaned = cleanData(root, xray, purge, [](std::string_view line) {
    console::WriteLine(console::Stream::kErr, "kvelo-svc: " + std::string(line));
  });
  console::WriteLine(console::Stream::kOut, removed ? "служба удалена" : "служба не была установлена");
  if (!cleaned) return cleaned;
  if (purge && !hadData) console::WriteLine(console::Stream::kOut, "каталога данных нет: " + root);
  if (purge && hadData && !files::Lstat(root))
    console::WriteLine(console::Stream::kOut, "каталог данных удалён: " + root);
  return base::Ok();
}

namespace {

// Whether a folder's owner is the local system account or the Administrators group: what only the service or an
// administrator can have made. Anyone may create folders in ProgramData, so a name alone says nothing.
bool ownedByUs(const files::Descriptor& sd) { return datadir::ownedByUs(sd); }

// Removes a folder of ours by handle. A link in its place is removed as itself, never entered.
base::Status removeOurs(const std::string& path) {
  auto removed = files::RemoveTree(path, ownedByUs);
  if (removed || removed.error().Is(base::errc::kNotFound)) return base::Ok();
  if (!removed.error().Is(files::kNotAFolder)) return removed;
  auto info = files::Lstat(path);
  if (!info) return base::Ok();
  return info->isDir ? files::RemoveDir(path) : files::RemoveFile(path);
}

}  // namespace

base::Status cleanData(const std::string& root, const std::string& corePath, bool purge, const Tell& tell) {
  // The journal names programs to end with our rights: read it only from a folder that is ours, never from one that
  // someone else may have put in its place.
  datadir::Dir dir{root, {}};
  auto state = datadir::inspectDir(dir.Root);
  bool ours = state && *state == datadir::DirState::kOurs;
  if (ours) {
    app::Rollback(state::Journal{dir.Journal(), nullptr}, corePath,
                  [](const std::string& path) { return xray::KillStale(path); });
  } else if (state && *state == datadir::DirState::kForeign) {
    tell("каталог данных не принадлежит службе — журнал изменений не читаем");
  }
  if (!purge) {
    // A folder that is not ours is left as it is: what lies inside it is not ours to walk with our rights.
    if (ours) static_cast<void>(removeOurs(dir.Update()));
    return base::Ok();
  }
  // The data folder, then what its preparation set aside beside it (OrvantaVPN.bad-…), which holds the same data:
  // login, owner, subscription and logs of an earlier folder. Only folders ours by owner are removed, each by handle;
  // any other is named and left, and one that fails does not hold up the rest.
  int failed = 0;
  auto purgeOne = [&](const std::string& path, bool linkAsItself) {
    auto removed = linkAsItself ? removeOurs(path) : files::RemoveTree(path, ownedByUs);
    if (removed || removed.error().Is(base::errc::kNotFound)) return;
    const std::string name = files::BaseName(path);
    if (removed.error().Is(files::kNotAccepted)) {
      tell("«" + name + "» оставлена: её создала не служба");
    } else if (removed.error().Is(files::kNotAFolder)) {
      tell("«" + name + "» оставлена: это ссылка, а не папка службы");
    } else {
      ++failed;
      tell("«" + name + "» не удалена: " + removed.error().Message());
    }
  };
  purgeOne(dir.Root, true);
  const std::string parent = files::DirName(dir.Root);
  const std::string prefix = files::BaseName(dir.Root) + ".bad-";
  auto siblings = files::List(parent);
  if (!siblings) return base::Wrap("каталог данных", siblings.error());
  for (const files::Entry& e : *siblings) {
    if (e.name.starts_with(prefix)) purgeOne(files::Join(parent, e.name), false);
  }
  if (failed > 0) return base::Fail("каталог данных удалён не весь: " + std::to_string(failed) + " не удалось удалить");
  return base::Ok();
}

namespace {

// The service's registration, for start and stop: "not installed" only where the system says so.
base::Result<std::unique_ptr<ScmService>> openService(Scm& mgr) {
  auto service = mgr.Open(kServiceName);
  if (!service && hasCode(service.error(), kErrDoesNotExist)) {
    return base::Fail("служба не установлена — сначала kvelo-svc install", base::errc::kNotFound);
  }
  if (!service) return base::Wrap("служба " + std::string(kServiceName) + " не открылась", service.error());
  return service;
}

}  // namespace

base::Status startService(const std::vector<std::string>& args) {
  if (auto parsed = parseSwitches("start", args, {}); !parsed) return parsed;
  auto mgr = connectMgr();
  if (!mgr) return base::Fail(mgr.error());
  auto service = openService(**mgr);
  if (!service) return base::Fail(service.error());
  auto started = (*service)->Start();
  if (!started && !hasCode(started.error(), kErrAlreadyRunning)) return base::Wrap("запуск", started.error());
  if (auto running = waitState(**service, kStateRunning, kCommandWait); !running) return running;
  console::WriteLine(console::Stream::kOut, started ? "служба запущена" : "служба уже запущена");
  return base::Ok();
}

base::Status stopService(const std::vector<std::string>& args) {
  if (auto parsed = parseSwitches("stop", args, {}); !parsed) return parsed;
  auto mgr = connectMgr();
  if (!mgr) return base::Fail(mgr.error());
  auto service = openService(**mgr);
  if (!service && service.error().Is(base::errc::kNotFound)) {
    // Nothing runs that could be stopped: what a script asked for holds.
    console::WriteLine(console::Stream::kOut, "служба не установлена — останавливать нечего");
    return base::Ok();
  }
  if (!service) return base::Fail(service.error());
  auto state = (*service)->Query();
  if (state && state->state == kStateStopped) {
    console::WriteLine(console::Stream::kOut, "служба уже остановлена");
    return base::Ok();
  }
  if (auto stopped = stopAndWait(**service, kCommandWait); !stopped) return stopped;
  console::WriteLine(console::Stream::kOut, "служба остановлена");
  return base::Ok();
}

base::Status runService() {
  auto service = IsService();
  if (!service) return base::Fail(service.error());
  if (!*service) return base::Fail("эту команду запускает Windows; для отладки — kvelo-svc debug");
  return RunDispatcher(kServiceName, [](const base::Queue<ChangeRequest>& requests, const ReportState& report) {
    return Execute(WireOptions{.dataDir = datadir::defaultRoot(), .asService = true}, requests, report);
  });
}

ExitCode Execute(const WireOptions& options, const base::Queue<ChangeRequest>& requests, const ReportState& report) {
  report(kStateStartPending, 0, kWaitHint);
  auto events = OpenEvents(kServiceName);
  auto instance = Start(options);
  if (!instance) {
    events->Error(1, "Orvanta VPN: служба не запустилась: " + instance.error().Message());
    return {true, 1};
  }
  report(kStateRunning, kAcceptRunning, 0);

  enum class Next { Wait, Stop, ServerEnded };
  std::optional<base::Error> serverErr;
  for (;;) {
    Next next = base::Select(base::On((*instance)->Done(),
                                      [&](std::optional<base::Error> e) {
                                        serverErr = e ? std::move(*e) : base::Error("канал управления закрыт");
                                        return Next::ServerEnded;
                                      }),
                             base::On(requests, [&](std::optional<ChangeRequest> r) {
                               if (!r) return Next::Stop;
                               switch (r->control) {
                                 case kControlStop:
                                 case kControlShutdown: return Next::Stop;
                                 case kControlInterrogate: report(kStateRunning, kAcceptRunning, 0); return Next::Wait;
                                 case kControlPowerEvent:
                                   if (r->eventType == kPowerSuspend) (*instance)->Core()->OnSuspend();
                                   if (r->eventType == kPowerResumeAutomatic) (*instance)->Core()->OnResume();
                                   return Next::Wait;
                                 default: return Next::Wait;
                               }
                             }));
    if (next == Next::Wait) continue;
    if (next == Next::ServerEnded) {
      base::LogError("канал управления закрылся", {{"err", *serverErr}});
      report(kStateStopPending, 0, kWaitHint);
      (*instance)->CloseFailed();
      return {true, 2};
    }
    report(kStateStopPending, 0, kWaitHint);
    (*instance)->Close();
    return {false, 0};
  }
}

}  // namespace svc
