// Commands, flags and the start sequence with its refusals.
#include "lab/xray/cli.hpp"
#include "base/text/number.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lab/xray/command.hpp"
#include "lab/xray/config.hpp"
#include "lab/xray/core.hpp"
#include "lab/xray/output.hpp"
#include "lab/xray/stop.hpp"
#include "os/files/files.hpp"

namespace xray {
namespace {

constexpr size_t kConfigLimit = 64 << 20;

struct RunFlags {
  std::vector<std::string> configs;
  bool test = false;
};

// Go's flag rules: "-c FILE", "--c FILE", "-c=FILE"; "-test" alone.
int parseRunFlags(const std::vector<std::string>& args, RunFlags& flags) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("-")) continue;
    auto name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "test") {
      flags.test = true;
    } else if (name == "c" || name == "config") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
          return kExitUsage;
        }
        value = args[++i];
      }
      flags.configs.push_back(value);
    } else if (name == "format" || name == "confdir" || name == "dump") {
      if (!hasValue && name != "dump") ++i;
    } else {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      return kExitUsage;
    }
  }
  return kExitOk;
}

base::Result<std::string> readConfig(const std::string& name) {
  if (name == "stdin:") {
    // The core starts only once its input has ended.
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) text.append(buffer, n);
    return text;
  }
  if (name.ends_with(".tmp")) return base::Fail("infra/conf/serial: unknown format of " + name);
  auto text = files::ReadFile(name, kConfigLimit);
  if (!text) return base::Fail("infra/conf/serial: failed to read config: " + name + " > " + text.error().Message());
  return text;
}

// Settings of the lab's own that the service never writes: they make the core misbehave for tests.
struct LabSettings {
  bool hang = false;     // LAB_XRAY_HANG: never start, never answer
  bool flood = false;    // LAB_XRAY_FLOOD: write log lines without end once started
  int exitCode = 0;      // LAB_XRAY_EXIT=CODE: exit with it once started...
  int exitAfterMs = -1;  // ...after LAB_XRAY_EXIT_AFTER_MS (0 when only the code is given)
  size_t stallKib = 0;   // LAB_XRAY_STALL_KIB: every connection stops moving after this much each way
  size_t crowd = 0;      // LAB_XRAY_ACCESS_CROWD: every access line comes with this many more like it
};

LabSettings labSettings() {
  LabSettings lab;
  auto env = [](const char* name) -> const char* {
    auto v = std::getenv(name);
    return v && *v ? v : nullptr;
  };
  lab.hang = env("LAB_XRAY_HANG") != nullptr;
  lab.flood = env("LAB_XRAY_FLOOD") != nullptr;
  if (auto v = env("LAB_XRAY_EXIT")) {
    lab.exitCode = text::ParseInt<int>(v).value_or(0);
    lab.exitAfterMs = 0;
  }
  if (auto v = env("LAB_XRAY_EXIT_AFTER_MS")) lab.exitAfterMs = text::ParseInt<int>(v).value_or(0);
  if (auto v = env("LAB_XRAY_STALL_KIB")) lab.stallKib = text::ParseUint<size_t>(v).value_or(0);
  if (auto v = env("LAB_XRAY_ACCESS_CROWD")) lab.crowd = text::ParseUint<size_t>(v).value_or(0);
  return lab;
}

void startLabFaults(const LabSettings& lab, Output& output) {
  if (lab.exitAfterMs >= 0) {
    std::thread([lab] {
      std::this_thread::sleep_for(std::chrono::milliseconds(lab.exitAfterMs));
      std::fflush(stdout);
      std::_Exit(lab.exitCode);
    }).detach();
  }
  if (lab.flood) {
    std::thread([&output] {
      for (uint64_t i = 0;; ++i) output.Always(Level::kWarning, "app/lab: flood line " + std::to_string(i));
    }).detach();
  }
}

int run(const std::vector<std::string>& args) {
  RunFlags flags;
  if (int code = parseRunFlags(args, flags); code != kExitOk) return code;
  if (flags.configs.empty()) flags.configs.push_back("config.json");
  static Output output;  // outlives the detached connection threads
  std::fwrite(Banner().data(), 1, Banner().size(), stdout);
  std::fflush(stdout);
  auto lab = labSettings();
  if (lab.hang) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  auto& name = flags.configs.front();
  output.Always(Level::kInfo, "infra/conf/serial: Reading config: &{Name:" + name + " Format:json}");
  auto refuse = [&](const std::string& stage, const base::Error& cause) {
    output.Plain("Failed to start: main: " + stage + " > " + cause.Message());
    return kExitConfig;
  };
  auto text = readConfig(name);
  if (!text) return refuse("failed to load config files: [" + name + "]", text.error());
  auto config = Load(*text, AssetFolder());
  if (!config) return refuse("failed to load config files: [" + name + "]", config.error());
  if (auto checked = Check(*config); !checked) return refuse("failed to create server", checked.error());
  if (flags.test) {
    output.Plain("Configuration OK.");
    return kExitOk;
  }

  output.Configure(config->log);
  output.SetCrowd(lab.crowd);
  auto core = Core::Start(*config, output, {.stallAfter = lab.stallKib * 1024});
  if (!core) {
    output.Plain("Failed to start: " + core.error().Message());
    return kExitStartFailed;
  }
  output.Logf(Level::kWarning, "core: Xray " + std::string(kVersion) + " started");
  startLabFaults(lab, output);
  WaitForStop();
  std::fflush(stdout);
  // Connections still open end with the process, as the core's do.
  std::_Exit(kExitOk);
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  PrepareProcess();
  if (args.empty() || args.front() == "run") return run(args.empty() ? std::vector<std::string>{"run"} : args);
  if (args.front() == "version" || args.front() == "-version") {
    std::fwrite(Banner().data(), 1, Banner().size(), stdout);
    return kExitOk;
  }
  if (args.front() == "api") return ApiCommand(args) == 0 ? kExitOk : kExitApiFailed;
  std::fprintf(stderr, "xray: unknown command \"%s\"\nRun 'xray help' for usage.\n", args.front().c_str());
  return kExitUsage;
}

}  // namespace xray
