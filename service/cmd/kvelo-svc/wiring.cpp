// The service's parts, built in order: data directory, log, event bus, pipe, crash record, the core's capabilities,
// the core, the control channel.
#include "service/cmd/kvelo-svc/wiring.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/crypto/hash.hpp"
#include "base/log.hpp"
#include "config/product.hpp"
#include "core/directdial/directdial.hpp"
#include "core/ipc/records.hpp"
#include "core/secure/secure.hpp"
#include "core/state/rollback.hpp"
#include "net/dns/client.hpp"
#include "os/adapters/adapters.hpp"
#include "os/files/files.hpp"
#include "os/pipes/pipes.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/coreparts.hpp"
#include "service/internal/crash/crash.hpp"
#include "service/internal/datadir/datadir.hpp"
#include "service/internal/ipcsrv/pipe.hpp"
#include "service/internal/ipcsrv/server.hpp"
#include "service/internal/logs/logger.hpp"
#include "service/internal/netwatch/netwatch.hpp"

namespace svc {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kLogMax = 2 * 1024 * 1024;
constexpr int kLogBackups = 3;
constexpr size_t kLogRing = 2000;
constexpr auto kListenRetry = 5s;

class StderrCopy final : public logs::CopyWriter {
 public:
  void Write(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }
};

// "dd.mm hh:mm:ss" in local time.
std::string localStamp(crash::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  char buf[32] = "";
  if (const std::tm* tm = std::localtime(&tt)) std::strftime(buf, sizeof buf, "%d.%m %H:%M:%S", tm);
  return buf;
}

}  // namespace

void logPrevCrashes(const std::vector<crash::Info>& infos, size_t unexplained) {
  for (const auto& info : infos) {
    if (info.Build.empty()) {
      base::LogError("прошлый запуск упал",
                     {{"panic", info.First}, {"where", info.Where()}, {"started", localStamp(info.At)}});
    } else {
      base::LogError(
          "прошлый запуск упал",
          {{"panic", info.First}, {"where", info.Where()}, {"started", localStamp(info.At)}, {"version", info.Build}});
    }
  }
  if (unexplained > 0) {
    base::LogWarn(
        "прошлый запуск закончился без остановки и без сообщения об ошибке (процесс сняли или выключилось питание)",
        {{"count", static_cast<int64_t>(unexplained)}});
  }
}

std::pair<uint64_t, bool> tunLUID(const std::string& name) {
  if (auto all = adapters::List()) {
    for (const auto& a : *all) {
      if (a.name != name) continue;
      if (auto luid = netwatch::InterfaceLUID(a.index != 0 ? a.index : a.ipv6Index)) return {*luid, true};
    }
  }
  // An adapter the list does not show yet may be known by the GUID its name is made into: the MD5 digest's bytes in
  // memory order, as the system lays a GUID out.
  auto digest = crypto::Md5(crypto::ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  auto luid = netwatch::LUIDByGUID(digest);
  if (luid && *luid != 0) return {*luid, true};
  return {0, false};
}

namespace {

// What the connection sessions drive: the proxy core (runner, live control, builder, probe, counters, geo codes),
// leftover cores by path and the tunnel adapter.
void sessionParts(app::Deps& d, const datadir::Dir& dir) {
  app::AddCoreParts(d, app::CoreParts{.xrayPath = d.XrayPath, .runDir = dir.Run()});
  d.KillStale = state::KillStale;
  d.TunLUID = tunLUID;
  d.Resolve = [](const base::Context& ctx, std::string_view host) { return dns::SystemLookup(ctx, host, true, false); };
  // Past the tunnel: one dialer bound to the physical adapter, one by system routing; they live as long as the core.
  auto bound = std::make_shared<directdial::Dialer>(directdial::Dialer::Options{.Bind = true});
  auto plain = std::make_shared<directdial::Dialer>(directdial::Dialer::Options{.Bind = false});
  d.DirectDial = [bound, plain](bool bind) {
    auto dialer = bind ? bound : plain;
    return net::DialFunc([dialer](const base::Context& ctx, std::string_view network, std::string_view address) {
      return dialer->DialContext(ctx, network, address);
    });
  };
  d.DirectLookup = [bound, plain](bool bind) {
    auto dialer = bind ? bound : plain;
    return net::LookupFunc(
        [dialer](const base::Context& ctx, std::string_view host) { return dialer->LookupIPv4(ctx, host); });
  };
}

class Running final : public Instance {
 public:
  Running() : done_(1) {}
  ~Running() override { shutdown(true); }

  base::Status Start(const WireOptions& o);
  const base::Queue<base::Error>& Done() const override { return done_; }
  void Close() override { shutdown(true); }
  void CloseFailed() override { shutdown(false); }
  app::Service* Core() override { return core_.get(); }

 private:
  base::Status openLog(const datadir::Dir& dir, const WireOptions& o);
  app::Deps deps(const datadir::Dir& dir, const WireOptions& o, const std::string& servicePath);
  void serve(std::shared_ptr<ipcsrv::PipeListener> listener);
  void listenLater(std::string name);
  void shutdown(bool removeMark);

  std::unique_ptr<logs::Rotator> file_;
  logs::Ring ring_{kLogRing};
  StderrCopy copy_;
  std::unique_ptr<logs::Sink> sink_;
  std::shared_ptr<logs::Logger> logger_;
  ipcsrv::Bus bus_;
  std::unique_ptr<crash::Watch> crash_;
  std::unique_ptr<app::Service> core_;
  std::unique_ptr<ipcsrv::Server> server_;
  std::unique_ptr<netwatch::Watcher> watch_;
  std::thread serving_;
  base::Queue<base::Error> done_;
  base::Signal stop_;
  std::once_flag stopped_;
};

base::Status Running::openLog(const datadir::Dir& dir, const WireOptions& o) {
  auto file = logs::Rotator::Open(files::Join(dir.Logs(), "service.log"), kLogMax, kLogBackups);
  if (!file) return base::Fail(file.error());
  file_ = std::move(*file);
  sink_ = std::make_unique<logs::Sink>(&ring_, file_.get(), o.copyLog ? &copy_ : nullptr);
  logger_ = std::make_shared<logs::Logger>(*sink_, o.verbose ? base::Level::Debug : base::Level::Info);
  base::SetLogSink(logger_);
  // Every log line goes to subscribers of "log"; the sink holds its lock meanwhile, and publishing never waits.
  sink_->SetOnLine([this](const std::string& line) { bus_.PublishValue("log", ipc::LogEvent{line}); });
  return base::Ok();
}

app::Deps Running::deps(const datadir::Dir& dir, const WireOptions& o, const std::string& servicePath) {
  std::string xray = o.xrayPath.empty() ? files::Join(files::DirName(servicePath), "xray.exe") : o.xrayPath;
  if (auto abs = files::Absolute(xray)) xray = *abs;

  app::Deps d;
  d.Version = product::Get().version;
  d.OS = "windows";
  d.DataDir = dir.Root;
  d.XrayPath = xray;
  d.ServicePath = servicePath;
  d.TUNSupported = true;
  d.Journal = state::Journal{dir.Journal(), nullptr};
  sessionParts(d, dir);
  d.Protect = [](std::string_view s) { return secure::Protect(s); };
  d.Unprotect = [](std::string_view s) { return secure::Unprotect(s); };
  d.LogTail = [this](long n) { return ring_.Tail(n); };
  return d;
}

base::Status Running::Start(const WireOptions& o) {
  auto dir = datadir::Prepare(o.dataDir);
  if (!dir) return base::Fail(dir.error());
  if (auto opened = openLog(*dir, o); !opened) return opened;
  for (const auto& name : dir->Quarantined) {
    base::LogWarn("на месте папки данных была чужая папка или ссылка — отложена, создана своя", {{"name", name}});
  }

  std::string pipeName = o.pipeName.empty() ? std::string(ipcsrv::kPipeName) : o.pipeName;
  std::shared_ptr<ipcsrv::PipeListener> listener;
  if (auto l = ipcsrv::ListenPipe(pipeName)) {
    listener = std::move(*l);
  } else if (!o.asService) {
    return base::Fail(l.error());
  } else {
    base::LogError("канал управления не открылся: имя занято другим процессом, ждём", {{"err", l.error()}});
  }

  std::string version = product::Get().version;
  crash::Started crashed = crash::Start(dir->Logs(), std::chrono::system_clock::now(), version);
  if (!crashed.status) base::LogWarn("вывод падения службы не перенаправлен", {{"err", crashed.status.error()}});
  crash_ = std::move(crashed.watch);
  logPrevCrashes(crashed.infos, crashed.empty);

  auto servicePath = files::ModulePath();
  if (!servicePath) return base::Wrap("путь службы", servicePath.error());

  auto core = app::Service::New(&bus_, deps(*dir, o, *servicePath));
  if (!core) return base::Fail(core.error());
  core_ = std::move(*core);
  server_ = std::make_unique<ipcsrv::Server>(*core_, bus_, ipcsrv::Options{.peerOf = peer::Of});
  if (auto started = core_->Start(); !started) return started;

  if (listener) {
    serving_ = std::thread([this, listener] { serve(listener); });
  } else {
    serving_ = std::thread([this, pipeName] { listenLater(pipeName); });
  }
  auto watch = netwatch::Start({.Ignore = [this] { return core_->CurrentTunLUID(); },
                                .OwnName = "Orvanta VPN",
                                .OnChange = [this] { core_->OnNetworkChange(); }});
  if (watch) {
    watch_ = std::move(*watch);
  } else {
    base::LogWarn("смена сети не отслеживается", {{"err", watch.error()}});
  }
  if (listener) base::LogInfo("канал управления открыт", {{"data", dir->Root}});
  return base::Ok();
}

void Running::serve(std::shared_ptr<ipcsrv::PipeListener> listener) { done_.TryPush(server_->Serve(listener)); }

// Tries the pipe name every 5 s until it is free or the instance stops.
void Running::listenLater(std::string name) {
  for (;;) {
    auto tick = base::Context::Background().WithTimeout(kListenRetry);
    if (base::Select(base::On(stop_, [] { return true; }), base::On(tick.Done(), [] { return false; }))) return;
    auto l = ipcsrv::ListenPipe(name);
    if (!l) continue;
    base::LogInfo("канал управления открыт: имя освободилось");
    serve(std::move(*l));
    return;
  }
}

void Running::shutdown(bool removeMark) {
  std::call_once(stopped_, [&] {
    stop_.Fire();
    if (watch_) watch_->Stop();
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
    if (core_) removeMark ? core_->Close() : core_->CloseFailed();
    if (crash_) crash_->Close();
    if (sink_) sink_->Flush();
    base::SetLogSink(nullptr);
    if (file_) static_cast<void>(file_->Close());
  });
}

}  // namespace

base::Result<std::unique_ptr<Instance>> Start(const WireOptions& options) {
  auto running = std::make_unique<Running>();
  if (auto started = running->Start(options); !started) {
    running->Close();
    return base::Fail(started.error());
  }
  return std::unique_ptr<Instance>(std::move(running));
}

}  // namespace svc
