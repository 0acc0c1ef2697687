// The lab's stand-in core as the tests of a service core drive it: the program beside the tests, a server profile
// of a SOCKS server, and a second core that is that server.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "lab/testing/standin.hpp"
#include "net/socket.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/deps.hpp"
#include "service/internal/app/session/coreparts.hpp"
#include "service/internal/xray/runner.hpp"

namespace app {

// A routing command the core takes in and then refuses, as the real core does: it drops the rules it had before it
// finds two rules under one tag.
inline constexpr std::string_view kRoutingTheCoreRefuses =
    R"({"routing":{"rules":[{"ruleTag":"r","network":"tcp,udp","outboundTag":"direct"},)"
    R"({"ruleTag":"r","network":"tcp,udp","outboundTag":"direct"}]}})";

inline std::string StandinDir() { return files::DirName(*files::ModulePath()); }
inline bool WindowsBuild() { return files::ModulePath()->ends_with(".exe"); }
inline std::string StandinCore() { return files::Join(StandinDir(), WindowsBuild() ? "xray.exe" : "xray"); }

inline CachedProfile SocksProfile(const std::string& id, int port) {
  CachedProfile p;
  p.ID = id;
  p.Name = "Сервер " + id;
  p.Kind = "socks";
  p.Config = json::Raw::From(labtest::SocksServer(port)).value();
  return p;
}

// A fixture's fakes replaced by the stand-in core and its parts, with the default timing; its run folder in dir.
inline void UseStandinCore(Deps& d, const std::string& dir) {
  d.Runner = nullptr;
  d.Probe = nullptr;
  d.FreePort = nullptr;
  d.PortBusy = nullptr;
  d.Timing = {};
  d.Timing.BackoffMin = std::chrono::milliseconds(100);
  d.XrayPath = StandinCore();
  AddCoreParts(d, CoreParts{.xrayPath = d.XrayPath, .runDir = files::Join(dir, "run")});
}

// The VPN server on 127.0.0.1:port, listening once this returns: a second core, from a copy of the program in dir
// so that ending the client's cores by path spares it.
inline base::Result<xray::Proc> StartServerCore(const std::string& dir, int port) {
  std::string exe = files::Join(dir, WindowsBuild() ? "server.exe" : "server");
  if (!files::Exists(exe)) {
    if (auto copied = files::Copy(StandinCore(), exe, true); !copied) return base::Fail(copied.error());
  }
  std::string config = files::Join(dir, "server-" + std::to_string(port) + ".json");
  if (auto written = files::WriteFile(
          config, R"({"inbounds":[{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":)" + std::to_string(port) +
                      R"(,"settings":{"auth":"noauth"}}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
      !written) {
    return base::Fail(written.error());
  }
  xray::Runner runner{.Exe = exe, .AssetDir = StandinDir()};
  auto p = runner.Start(config);
  if (!p) return base::Fail(p.error());
  const auto address = *net::Endpoint::Parse("127.0.0.1:" + std::to_string(port));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!net::ConnectTcp(base::Context::Background().WithTimeout(std::chrono::seconds(1)), address)) {
    if (std::chrono::steady_clock::now() >= until) return base::Fail("the server core does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::move(*p);
}

}  // namespace app
