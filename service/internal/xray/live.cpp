// Each command is its own process inside the service's job, bounded in time and output.
#include "service/internal/xray/live.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/text/encoding.hpp"
#include "base/text/unicode.hpp"
#include "net/unix.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"
#include "service/internal/xray/job.hpp"
#include "service/internal/xray/runner.hpp"

namespace xray {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultTimeout = 8s;
constexpr size_t kOutputLimit = 64 * 1024;
constexpr size_t kMaxSocketPath = 100;

// Whether this build runs on Windows paths (drive letters, backslashes).
bool windowsPaths() { return files::Separator() == '\\'; }

base::Result<std::string> randomHex(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  if (auto r = crypto::RandomBytes(raw); !r) return base::Fail(r.error());
  return text::Hex(raw);
}

bool safeSockPath(std::string_view p) {
  return !p.empty() && p.front() == '/' && std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._/~-").find(c) != std::string_view::npos;
  });
}

std::optional<char> driveOf(std::string_view p) {
  if (p.size() < 3 || !std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':' || (p[2] != '\\' && p[2] != '/')) {
    return std::nullopt;
  }
  return static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
}

}  // namespace

std::string CLIWhy(std::string_view output) {
  static const std::array<std::pair<std::array<std::string_view, 3>, std::string_view>, 5> table = {{
      {{"failed to dial", "", ""}, "нет связи с API ядра"},
      {{"failed to decode", "failed to load", ""}, "ядро не разобрало запрос"},
      {{"failed to build conf", "did not have", "no valid"}, "ядро не приняло конфиг"},
      {{"permissiondenied", "permission denied", "access is denied"}, "нет доступа к API ядра"},
      {{"failed to perform addrule", "failed to add outbound", "failed to remove outbound"}, "ядро отказало"},
  }};
  const std::string lower = text::ToLower(output);
  for (const auto& [needles, why] : table) {
    for (auto n : needles) {
      if (!n.empty() && lower.find(n) != std::string::npos) return std::string(why);
    }
  }
  return "команда не прошла";
}

CLIStatus Control::AddOutbounds(const base::Context& ctx, const APIEndpoint& ep, std::string_view json) const {
  return run(ctx, "ado", ep, json);
}
CLIStatus Control::RemoveOutbounds(const base::Context& ctx, const APIEndpoint& ep, std::string_view json) const {
  return run(ctx, "rmo", ep, json);
}
CLIStatus Control::Rules(const base::Context& ctx, const APIEndpoint& ep, std::string_view json) const {
  return run(ctx, "adrules", ep, json);
}

CLIStatus Control::run(const base::Context& ctx, std::string_view cmd, const APIEndpoint& ep,
                       std::string_view json) const {
  auto fail = [&](std::string why, std::string exit = "-") {
    return tl::unexpected(CLIError{std::string(cmd), std::move(why), std::move(exit)});
  };
  if (!ep.Live || ep.Path.empty()) return fail("API ядра без управления");
  if (Exe.empty()) return fail("путь к ядру не задан");

  const base::Duration limit = Timeout > base::Duration::zero() ? Timeout : kDefaultTimeout;
  const auto coreTimeout = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count() - 1);
  const std::string assets = AssetDir.empty() ? files::DirName(Exe) : AssetDir;
  std::vector<std::string> env = CleanEnv(proc::Environment());
  env.push_back("XRAY_LOCATION_ASSET=" + assets);
  proc::Command command{
      .program = Exe,
      .args = {"api", std::string(cmd), "-s", "unix://" + ep.Listen, "-t", std::to_string(coreTimeout)},
      .env = std::move(env),
      .dir = assets,
      .hidden = true};
  // A command the system refuses the job (no nested jobs) still runs; its time limit ends it.
  base::Status refused = base::Ok();
  if (auto job = ServiceJob()) {
    command.job = *job;
    command.jobRefused = &refused;
  }

  const base::Context cctx = ctx.WithTimeout(limit);
  auto out =
      proc::Run(cctx, command, {.input = std::string(json), .outputLimit = kOutputLimit, .errorLimit = kOutputLimit});
  if (!out) {
    if (cctx.Ended()) return fail("не дождались ответа");
    if (out.error().Is(base::errc::kNotFound)) return fail("нет файла ядра");
    return fail("команда не запустилась");
  }
  if (out->exitCode == 0) return {};
  std::string output = (out->out + out->err).substr(0, kOutputLimit);
  return fail(CLIWhy(output), ExitCode({.code = out->exitCode}));
}

base::Result<APIEndpoint> SocketEndpoint(std::string_view runDir, std::string_view assetDir, bool windows) {
  auto hex = randomHex(16);
  if (!hex) return base::Fail(hex.error());
  const std::string name = "api-" + *hex + ".sock";
  std::string dir(runDir);
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  APIEndpoint ep{.Live = true};
  if (windows) {
    ep.Path = dir + "\\" + name;
    auto pathDrive = driveOf(ep.Path), assetDrive = driveOf(assetDir);
    if (!pathDrive || !assetDrive || *pathDrive != *assetDrive)
      return base::Fail("папка данных не на диске папки ядра");
    ep.Listen = ep.Path.substr(2);
    std::replace(ep.Listen.begin(), ep.Listen.end(), '\\', '/');
  } else {
    ep.Path = dir + "/" + name;
    ep.Listen = ep.Path;
  }
  if (ep.Path.size() > kMaxSocketPath)
    return base::Fail(fmt::format("путь сокета API длиннее {} байт", kMaxSocketPath));
  if (!safeSockPath(ep.Listen)) return base::Fail("путь сокета API не подходит ядру");
  return ep;
}

bool Live::probe() {
  auto hex = randomHex(8);
  if (!hex) return false;
  const std::string path = files::Join(runDir_, "probe-" + *hex + ".sock");
  if (path.size() > kMaxSocketPath || !net::ProbeUnixListen(path)) return false;
  // Sockets that a crashed run left behind.
  if (auto entries = files::List(runDir_)) {
    for (const auto& e : *entries) {
      if (e.name.starts_with("api-") && e.name.ends_with(".sock"))
        (void)files::RemoveFile(files::Join(runDir_, e.name));
    }
  }
  return true;
}

std::optional<APIEndpoint> Live::Endpoint() {
  std::call_once(once_, [this] { ok_ = probe(); });
  if (!ok_) return std::nullopt;
  auto ep = SocketEndpoint(runDir_, AssetDir.empty() ? files::DirName(Exe) : AssetDir, windowsPaths());
  if (!ep) return std::nullopt;
  return *ep;
}

void Live::Release(const APIEndpoint& ep) const {
  if (!ep.Path.empty()) (void)files::RemoveFile(ep.Path);
}

}  // namespace xray
