// The proxy-core control behind the sessions' capabilities.
#include "service/internal/app/session/coreparts.hpp"

#include "base/log.hpp"
#include "core/geodat/geodat.hpp"
#include "core/health/public.hpp"
#include "core/xcfg/build.hpp"
#include "os/files/files.hpp"
#include "service/internal/xray/live.hpp"
#include "service/internal/xray/runner.hpp"

namespace app {
namespace {

// One core process as the sessions see it.
class CoreProcess final : public XrayProc {
 public:
  explicit CoreProcess(xray::Proc proc) : proc_(std::move(proc)) {}
  const base::Signal& Done() const override { return proc_.Done(); }
  std::optional<base::Error> ExitErr() const override {
    // Reports no error when the exit carries neither a code nor a failure; otherwise both are
    // folded into one error through ExitCode.
    xray::Exit exit = proc_.ExitErr();
    if (!exit.code && !exit.failure) return std::nullopt;
    return base::Error(xray::ExitCode(exit));
  }
  base::Status Stop() override { return proc_.Stop(); }
  std::vector<std::string> Tail(size_t count) const override { return proc_.Tail(static_cast<long>(count)); }

 private:
  xray::Proc proc_;
};

class CoreRunner final : public XrayRunner {
 public:
  explicit CoreRunner(xray::Runner runner) : runner_(std::move(runner)) {}
  // A start failure passes its error on unchanged. On success the process handle moves into a
  // shared CoreProcess, so the caller holds it through the interface alone.
  base::Result<std::shared_ptr<XrayProc>> Start(const std::string& configPath) override {
    auto proc = runner_.Start(configPath);
    if (!proc) return base::Fail(proc.error());
    return std::shared_ptr<XrayProc>(std::make_shared<CoreProcess>(std::move(*proc)));
  }

 private:
  xray::Runner runner_;
};

// Keeps the command's own text but marks the failure with ErrLiveCommand, so callers can tell a
// failed live command from other errors.
base::Status cli(const xray::CLIStatus& s) {
  if (s) return base::Ok();
  return base::Fail(s.error().Text(), ErrLiveCommand);
}

// Forwards to one xray::Live. The three commands that change outbounds or rules go through cli for
// the common error mark, while Inject returns its result as it comes.
class CoreLive final : public LiveCore {
 public:
  CoreLive(xray::Control control, std::string runDir) : live_(std::move(control), std::move(runDir)) {}
  std::optional<xray::APIEndpoint> Endpoint() override { return live_.Endpoint(); }
  base::Result<xray::Injected> Inject(std::string_view config, const xray::APIEndpoint& ep,
                                      int healthPort) const override {
    return live_.Inject(config, ep, healthPort);
  }
  void Release(const xray::APIEndpoint& ep) const override { live_.Release(ep); }
  base::Status AddOutbounds(const base::Context& ctx, const xray::APIEndpoint& ep, std::string_view body) override {
    return cli(live_.AddOutbounds(ctx, ep, body));
  }
  base::Status RemoveOutbounds(const base::Context& ctx, const xray::APIEndpoint& ep, std::string_view body) override {
    return cli(live_.RemoveOutbounds(ctx, ep, body));
  }
  base::Status Rules(const base::Context& ctx, const xray::APIEndpoint& ep, std::string_view body) override {
    return cli(live_.Rules(ctx, ep, body));
  }

 private:
  xray::Live live_;
};

}  // namespace

// Sites is optional, and unset differs from empty: unset leaves the choice to the probe package,
// while an empty list asks for no sites. Depths 1 and 3 therefore assign an empty list explicitly,
// and the default branch leaves the field alone.
health::Tests ProbeTests(base::Duration timeout, ProbeDepth depth) {
  health::Tests tests;
  tests.Timeout = timeout;
  switch (depth) {
    case 1: tests.Sites = std::vector<std::string>{}; break;
    case 2: tests.Sites = std::vector<std::string>{std::string(health::kSites[1])}; break;
    case 3:
      // Same sites as depth 1; only Once sets the two apart.
      tests.Sites = std::vector<std::string>{};
      tests.Once = true;
      break;
    default: break;  // 0, and any depth outside 0 to 3: the probe package's own sites
  }
  return tests;
}

health::Result ProbeTunnel(const base::Context& ctx, const std::string& socks, base::Duration timeout,
                           ProbeDepth depth) {
  // The timeout is applied twice: on the context, where it bounds the whole call, and inside the
  // tests, where the probe reads its own limit.
  return health::ViaSocks(ctx.WithTimeout(timeout), socks, ProbeTests(timeout, depth));
}

// The runner is filled in completely before it is moved into CoreRunner; later changes to the
// local variable would not reach it. Members of d other than the assigned ones stay as the caller
// set them.
void AddCoreParts(Deps& d, const CoreParts& parts) {
  xray::Runner runner;
  runner.Exe = parts.xrayPath;
  runner.Log = base::CurrentLogSink();
  runner.Journal = nullptr;  // the sessions record each core in the journal themselves
  // The access lines of a core started during a capture go to the connection-log journal, which masks and trims them.
  if (auto journal = d.ConnLog) runner.ConnLog = [journal](std::string_view line) { journal->Add(line); };
  d.Runner = std::make_shared<CoreRunner>(std::move(runner));
  // Live control gets its own Control with the same program path, independent of the runner above.
  d.Live = std::make_shared<CoreLive>(xray::Control{.Exe = parts.xrayPath}, parts.runDir);
  d.Build = [](std::string_view host, const xcfg::Options& o) { return xcfg::Build(host, o); };
  d.Probe = ProbeTunnel;
  d.Stats = [](const base::Context& ctx, const std::string& addr, std::span<const std::string> skip) {
    return xray::ReadStats(ctx, addr, skip);
  };
  d.Inject = [](std::string_view config, int statsPort, int healthPort) {
    return xray::InjectMetrics(config, statsPort, healthPort);
  };
  // The geo file is looked up beside the core program: /opt/core/xray gives /opt/core/geoip.dat.
  std::string geo = files::Join(files::DirName(parts.xrayPath), "geoip.dat");
  // The path is captured by value because the callback outlives this function. Codes runs at each
  // call, not once here.
  d.GeoIP = [geo] { return geodat::Codes(geo); };
}

}  // namespace app
