// Live control of a running core through its command-line API: xray.exe started as "api ado|rmo|adrules" sends the
// change read from its standard input to the core's API socket. Only over a Unix socket: a loopback TCP port would
// let any local program steer the core, so without sockets every change is a restart.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "service/internal/xray/api.hpp"
#include "service/internal/xray/stats.hpp"

namespace xray {

// The failure of one live command.
struct CLIError {
  std::string Cmd;   // "ado", "rmo" or "adrules"
  std::string Why;   // a short Russian reason
  std::string Exit;  // the command's exit text, "-" when it never ran
  std::string Text() const { return "xray api " + Cmd + ": " + Why + " (exit " + Exit + ")"; }
};
using CLIStatus = tl::expected<void, CLIError>;

// The reason that a command's output gives for its failure.
std::string CLIWhy(std::string_view output);

struct Control {
  std::string Exe;           // xray.exe
  std::string AssetDir;      // empty: the folder of Exe
  base::Duration Timeout{};  // one command; zero or less means 8 s

  CLIStatus AddOutbounds(const base::Context& ctx, const APIEndpoint& ep, std::string_view json) const;
  CLIStatus RemoveOutbounds(const base::Context& ctx, const APIEndpoint& ep, std::string_view json) const;
  CLIStatus Rules(const base::Context& ctx, const APIEndpoint& ep, std::string_view json) const;

 private:
  CLIStatus run(const base::Context& ctx, std::string_view cmd, const APIEndpoint& ep, std::string_view json) const;
};

// A socket endpoint in runDir: Windows paths must share the drive of the core's folder, since the core and its
// client see the address without a drive. Fails for an unsafe or over-long path.
base::Result<APIEndpoint> SocketEndpoint(std::string_view runDir, std::string_view assetDir, bool windowsPaths);

class Live : public Control {
 public:
  Live(Control control, std::string runDir) : Control(std::move(control)), runDir_(std::move(runDir)) {}

  // A fresh socket endpoint for a new core run, or nothing when live control cannot work on this computer (found
  // out once per service process).
  std::optional<APIEndpoint> Endpoint();
  base::Result<Injected> Inject(std::string_view config, const APIEndpoint& ep, int skipPort) const {
    return InjectAPI(config, ep, skipPort);
  }
  // Removes the endpoint's socket file.
  void Release(const APIEndpoint& ep) const;

 private:
  bool probe();
  std::string runDir_;
  std::once_flag once_;
  bool ok_ = false;
};

}  // namespace xray
