// kvelo-svc: the service program. Its first argument chooses the role: the Windows service and its commands, the
// debug run, the client-update runner, the version, the usage.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/ssl/init.hpp"
#include "config/product.hpp"
#include "os/console/console.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "service/cmd/kvelo-svc/signals.hpp"
#include "service/cmd/kvelo-svc/winsvc.hpp"
#include "service/cmd/kvelo-svc/wiring.hpp"
#include "service/internal/clientup/jobs.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace svc {
namespace {

constexpr std::string_view kUsage =
    "kvelo-svc — служба Orvanta VPN\n"
    "\n"
    "  install            зарегистрировать службу Windows\n"
    "  uninstall [-purge] удалить службу (-purge — и каталог данных)\n"
    "  start | stop       запустить / остановить службу\n"
    "  run                точка входа службы (запускает Windows)\n"
    "  debug              на переднем плане (флаги: -data, -socket, -xray, -api, -v)\n"
    "  update-run         исполнитель обновления (запускает служба)\n"
    "  version            версия\n"
    "\n"
    "  КОМАНДА --help     флаги команды\n";

// The usage: asked for, on standard output with status 0; after a wrong command line, on the error stream with 2.
int usage(int code) {
  console::Write(code == 0 ? console::Stream::kOut : console::Stream::kErr, kUsage);
  return code;
}

bool asksHelp(std::string_view arg) {
  return arg == "help" || arg == "--help" || arg == "-help" || arg == "-h" || arg == "/?";
}

int failed(const base::Error& e) {
  console::WriteLine(console::Stream::kErr, "kvelo-svc: " + e.Message());
  return 1;
}

// The debug run's flags, with their help texts.
struct DebugFlag {
  std::string_view name;
  std::string_view help;
  std::string WireOptions::*value;  // none: the switch -v
};
constexpr DebugFlag kDebugFlags[] = {
    {"data", "каталог данных", &WireOptions::dataDir},
    {"socket", R"(unix-сокет (macOS/Linux) или имя канала \\.\pipe\… (Windows); пусто — как у службы)",
     &WireOptions::pipeName},
    {"xray", "путь к xray; пусто — рядом с kvelo-svc", &WireOptions::xrayPath},
    {"v", "подробный журнал", nullptr},
    {"api", "адрес API бота для клиента (тесты); пусто — KVELO_API_BASE или боевой", &WireOptions::apiBase},
};

// The flags and what each is for: after a parse error on the error stream, asked for on standard output.
void debugUsage(console::Stream to = console::Stream::kErr) {
  std::string text = "флаги debug:\n";
  for (const auto& f : kDebugFlags) text += "  -" + std::string(f.name) + "\t" + std::string(f.help) + "\n";
  console::Write(to, text);
}

// The flags: a name after one or two dashes, its value next or after "=", and the bare switch -v. The data folder is
// the service's own unless one is given.
base::Result<WireOptions> parseDebugFlags(const std::vector<std::string>& args) {
  WireOptions o;
  o.dataDir = datadir::defaultRoot();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with('-')) return base::Fail("лишний аргумент: " + std::string(a), base::errc::kInvalid);
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string name(a.substr(0, a.find('=')));
    std::optional<std::string> value;
    if (a.find('=') != std::string_view::npos) value = std::string(a.substr(a.find('=') + 1));
    const DebugFlag* flag = nullptr;
    for (const auto& f : kDebugFlags) {
      if (f.name == name) flag = &f;
    }
    if (flag == nullptr) return base::Fail("неизвестный флаг: -" + name, base::errc::kInvalid);
    if (flag->value == nullptr) {
      o.verbose = !value || *value == "true" || *value == "1";
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return base::Fail("флагу нужно значение: -" + name, base::errc::kInvalid);
      value = args[++i];
    }
    o.*(flag->value) = *value;
  }
  return o;
}

int runDebug(const std::vector<std::string>& args) {
  auto options = parseDebugFlags(args);
  if (!options) {
    int code = failed(options.error());
    debugUsage();
    return code;
  }
  if (options->dataDir.empty()) return failed(base::Error("укажите каталог данных: -data <папка>"));
  options->copyLog = true;
  options->asService = false;

  base::Signal stop = WatchConsoleSignals();
  auto instance = Start(*options);
  if (!instance) return failed(instance.error());
  auto serverEnd = base::Select(base::On(stop, [] { return std::optional<base::Error>(); }),
                                base::On((*instance)->Done(), [](std::optional<base::Error> e) { return e; }));
  if (!serverEnd) {
    (*instance)->Close();
    return 0;
  }
  (*instance)->CloseFailed();
  return failed(*serverEnd);
}

int result(const base::Status& s) { return s ? 0 : failed(s.error()); }

// The client-update runner: its arguments, its checks and its exit code are its own.
int runUpdate(const std::vector<std::string>& args) { return clientup::RunExecutor(args); }

// A command's own help, asked for with --help after it: its flags on standard output.
int commandHelp(const std::string& command) {
  if (command == "debug") {
    debugUsage(console::Stream::kOut);
  } else {
    printSwitches(command);
  }
  return 0;
}

int dispatch(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage(2);
  const std::string& command = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (command == "version" || command == "--version" || command == "-v") {
    console::WriteLine(console::Stream::kOut, product::Get().version);
    return 0;
  }
  if (asksHelp(command)) return usage(0);
  constexpr std::string_view kWithHelp[] = {"debug", "install", "uninstall", "start", "stop"};
  if (!rest.empty() && asksHelp(rest.front()) && std::ranges::find(kWithHelp, command) != std::end(kWithHelp)) {
    return commandHelp(command);
  }
  if (command == "ks-clear") {
    return failed(base::Error("ks-clear — только на Linux: на этой системе фильтры снимаются сами вместе со службой"));
  }
  if (command == "debug") return runDebug(rest);
  if (command == "run") return result(runService());
  if (command == "install") return result(install(rest));
  if (command == "uninstall") return result(uninstall(rest));
  if (command == "start") return result(startService(rest));
  if (command == "stop") return result(stopService(rest));
  if (command == "update-run") return runUpdate(rest);
  console::WriteLine(console::Stream::kErr, "kvelo-svc: неизвестная команда «" + command + "»");
  return usage(2);
}

}  // namespace
}  // namespace svc

int main(int argc, char** argv) {
  if (auto ok = ssl::Init(); !ok) {
    console::WriteLine(console::Stream::kErr, "kvelo-svc: " + ok.error().Message());
    return 1;
  }
  return svc::dispatch(proc::Arguments(argc, argv));
}
