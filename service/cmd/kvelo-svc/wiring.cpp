// The service's parts, built in order: data directory, log, event bus, pipe, crash record, the core's capabilities,
// the core, the control channel.
#include "service/cmd/kvelo-svc/wiring.hpp"

#include <array>
#include <ctime>
#include <thread>

#include "base/crypto/hash.hpp"
#include "base/log.hpp"
#include "config/product.hpp"
#include "core/clientapi/clientapi.hpp"
#include "core/directdial/directdial.hpp"
#include "core/health/ownproxy.hpp"
#include "core/ipc/records.hpp"
#include "core/pair/pair.hpp"
#include "core/portal/portal.hpp"
#include "core/reach/reach.hpp"
#include "core/secure/secure.hpp"
#include "core/sub/sub.hpp"
#include "doctor/update/child.hpp"
#include "doctor/update/host.hpp"
#include "net/http/client.hpp"
#include "os/adapters/adapters.hpp"
#include "os/console/console.hpp"
#include "os/files/files.hpp"
#include "os/pipes/pipes.hpp"
#include "os/proc/cmdline.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/coreparts.hpp"
#include "service/internal/app/session/tunname.hpp"
#include "service/internal/awg/channel.hpp"
#include "service/internal/awg/keys.hpp"
#include "service/internal/connlog/connlog.hpp"
#include "service/internal/crash/crash.hpp"
#include "service/internal/datadir/datadir.hpp"
#include "service/internal/dnsx/dnsx.hpp"
#include "service/internal/ipcsrv/pipe.hpp"
#include "service/internal/ipcsrv/server.hpp"
#include "service/internal/killswitch/killswitch.hpp"
#include "service/internal/logs/logger.hpp"
#include "service/internal/netwatch/netwatch.hpp"
#include "service/internal/osinfo/osinfo.hpp"
#include "service/internal/xray/runner.hpp"

namespace svc {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kLogMax = 2 * 1024 * 1024;
constexpr int kLogBackups = 3;
constexpr size_t kLogRing = 2000;
constexpr auto kListenRetry = 5s;
constexpr auto kDialAttempt = 10s;

class StderrCopy final : public logs::CopyWriter {
 public:
  void Write(std::string_view bytes) override { console::Write(console::Stream::kErr, bytes); }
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

namespace {

// The doctor host writes to whichever sink the service logs to at that moment.
class currentLog final : public base::LogSink {
 public:
  void Write(base::Level level, std::string_view message, std::span<const base::Field> fields) override {
    base::CurrentLogSink()->Write(level, message, fields);
  }
};

// The doctor host's self-update as the service core drives it.
class doctorUpdater final : public app::DoctorUpdater {
 public:
  explicit doctorUpdater(std::shared_ptr<doctor::update::Host> host) : host_(std::move(host)) {}
  void Background(const base::Context& ctx) override { host_->Background(ctx); }
  int64_t RetryAfter(const base::Context& ctx) override { return host_->RetryAfter(ctx); }

 private:
  std::shared_ptr<doctor::update::Host> host_;
};

// An HTTP client over IPv4 through the service's resolver, with its stage limits, keeping two idle connections for
// 30 s. The system's resolver would send its queries from the DNS Client service, which no kill-switch permit
// covers: with the filters blocking and no tunnel, no name would resolve.
std::shared_ptr<const http::Client> httpClient(const dnsx::Resolver& resolver, std::chrono::milliseconds headers,
                                               std::chrono::milliseconds total, std::string userAgent) {
  http::ClientOptions o{.dial = resolver.AsDialFunc()};
  o.limits.connect = 10s;
  o.limits.tls = 10s;
  o.limits.headers = headers;
  o.limits.total = total;
  o.userAgent = std::move(userAgent);
  o.idle = {.keep = 30s, .max = 2};
  return std::make_shared<const http::Client>(std::move(o));
}

void accountClients(app::Deps& d, const std::string& apiOption, const dnsx::Resolver& resolver) {
  const product::Product& p = product::Get();
  sub::Device device;
  if (auto hwid = sub::MachineHWID()) {
    device.HWID = *hwid;
  } else {
    base::LogWarn("HWID не получен: панель может не выдать подписку", {{"err", hwid.error().Message()}});
  }
  device.OS = "Windows";
  device.OSVersion = osinfo::OsVersion();
  device.Model = osinfo::DeviceModel();
  base::LogInfo("устройство", {{"device", device.Text()}});

  std::string base = apiOption;
  if (base.empty()) {
    if (std::string env = proc::Getenv("KVELO_API_BASE"); !env.empty()) base = env;
  }
  if (!base.empty()) base::LogInfo("API бота — не боевой адрес", {{"base", base}});

  std::string agent = osinfo::UserAgent(p.version);
  d.DeviceName = osinfo::DeviceName();
  d.SupportHandle = p.supportHandle;
  auto pairing = httpClient(resolver, 15s, 15s, agent);
  auto panel = httpClient(resolver, 20s, 30s, {});
  auto backend = httpClient(resolver, 15s, 20s, agent);
  d.Pair = std::make_shared<app::PairClient>(pair::Client{.Base = p.pairBase, .HTTP = pairing, .UserAgent = agent});
  d.Sub = std::make_shared<app::SubClient>(sub::Client{.HTTP = panel, .Device = device});
  d.API = std::make_shared<const clientapi::Client>(clientapi::Client{
      .Base = base.empty() ? p.apiBase : base, .HTTP = backend, .UserAgent = agent, .DeviceKey = device.Key()});
  // What they keep may lead nowhere once the network has changed or the machine has slept.
  d.DropIdle = [clients = std::array{pairing, panel, backend}] {
    for (const auto& c : clients) c->DropIdle();
  };
}

}  // namespace

std::vector<std::string_view> MissingCapabilities(const app::Deps& d) {
  // Everything the service program gives its core on this system. The reduced diagnostics flavour's platform is the
  // one capability it leaves out: that flavour is off here, and New refuses it without one.
  const std::pair<std::string_view, bool> required[] = {
      {"Runner", d.Runner != nullptr},
      {"Journal", d.Journal.has_value()},
      {"TunLUID", bool(d.TunLUID)},
      {"KillStale", bool(d.KillStale)},
      {"Build", bool(d.Build)},
      {"Probe", bool(d.Probe)},
      {"Stats", bool(d.Stats)},
      {"Inject", bool(d.Inject)},
      {"Live", d.Live != nullptr},
      {"GeoIP", bool(d.GeoIP)},
      {"DirectLookup", bool(d.DirectLookup)},
      {"OwnIPv6", bool(d.OwnIPv6)},
      {"ProxyCheck", bool(d.ProxyCheck)},
      {"KS", d.KS != nullptr},
      {"Resolve", bool(d.Resolve)},
      {"Reach", bool(d.Reach)},
      {"Portal", bool(d.Portal)},
      {"LogTail", bool(d.LogTail)},
      {"API", d.API != nullptr},
      {"Pair", d.Pair != nullptr},
      {"Sub", d.Sub != nullptr},
      {"DropIdle", bool(d.DropIdle)},
      {"DirectDial", bool(d.DirectDial)},
      {"ConnLog", d.ConnLog != nullptr},
      {"AWG", d.AWG != nullptr},
      {"AWGKeys", d.AWGKeys != nullptr},
      {"Dadude", d.Dadude != nullptr},
      {"DoctorUpdate", d.DoctorUpdate != nullptr},
      {"Crash", bool(d.Crash)},
      {"ClientUpdate", d.ClientUpdate != nullptr},
      {"Protect", bool(d.Protect)},
      {"Unprotect", bool(d.Unprotect)},
  };
  std::vector<std::string_view> missing;
  for (const auto& [name, set] : required) {
    if (!set) missing.push_back(name);
  }
  return missing;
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
// leftover cores by path and the tunnel adapter, the machine's own IPv6 from its adapters, and the end-to-end check
// of the user's own proxy. The checks past the tunnel are the instance's, below.
void sessionParts(app::Deps& d, const datadir::Dir& dir) {
  app::AddCoreParts(d, app::CoreParts{.xrayPath = d.XrayPath, .runDir = dir.Run()});
  d.KillStale = [](const std::string& path) { return xray::KillStale(path); };
  d.TunLUID = tunLUID;
  d.OwnIPv6 = app::MachineOwnIPv6;
  d.ProxyCheck = health::CheckProxy;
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
  void serve(const std::shared_ptr<ipcsrv::PipeListener>& listener);
  void listenLater(const std::string& name);
  void shutdown(bool removeMark);

  // The checks past the tunnel leave by the physical adapter, asking its own DNS servers, or by system routing.
  const directdial::Dialer& pastTunnel(bool bind) const { return bind ? bound_ : plain_; }
  directdial::Dialer bound_{{.Bind = true}};
  directdial::Dialer plain_{{.Bind = false}};
  // The service's IPv4 resolver, for the server address cache and the HTTP clients.
  dnsx::Resolver resolver_{{.dialTimeout = kDialAttempt}};
  std::unique_ptr<logs::Rotator> file_;
  logs::Ring ring_{kLogRing};
  StderrCopy copy_;
  std::unique_ptr<logs::Sink> sink_;
  std::shared_ptr<logs::Logger> logger_;
  ipcsrv::Bus bus_;
  std::unique_ptr<crash::Watch> crash_;
  std::unique_ptr<app::Service> core_;
  std::shared_ptr<ipcsrv::Server> server_;  // shared with the core's stop, which may outlive its limit
  std::unique_ptr<netwatch::Watcher> watch_;
  std::thread serving_;
  base::Queue<base::Error> done_;
  base::Signal stop_;
  std::once_flag stopped_;
};

base::Status Running::openLog(const datadir::Dir& dir, const WireOptions& o) {
  auto file = logs::Rotator::Open(dir.ServiceLog(), kLogMax, kLogBackups);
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
  // The connection log first: the core runner of the session parts hands it the access lines of every core.
  d.ConnLog = connlog::Journal::New({});
  sessionParts(d, dir);
  d.Protect = [](std::string_view s) { return secure::Protect(s); };
  d.Unprotect = [](std::string_view s) { return secure::Unprotect(s); };
  d.LogTail = [this](long n) { return ring_.Tail(n); };
  d.KS = killswitch::NewEngine(killswitch::kService);
  d.Resolve = [this](const base::Context& ctx, std::string_view name) { return resolver_.LookupIPv4(ctx, name); };
  d.DirectDial = [this](const base::Context& ctx, std::string_view address, bool bind) {
    return pastTunnel(bind).DialContext(ctx, "tcp4", address);
  };
  d.DirectLookup = [this](bool bind) {
    const directdial::Dialer& dialer = pastTunnel(bind);
    return net::LookupFunc(
        [&dialer](const base::Context& ctx, std::string_view host) { return dialer.LookupIPv4(ctx, host); });
  };
  // Unbound, the checks too ask the DNS servers themselves: the system's resolver would send its queries from the
  // DNS Client service, which the kill switch's filters do not let through.
  d.Reach = [this](const base::Context& ctx, std::span<const reach::Server> servers, bool bind,
                   base::Duration timeout) {
    return reach::Check(ctx, pastTunnel(bind).AsDialFunc(), std::nullopt, std::nullopt, servers, timeout, std::nullopt);
  };
  d.Portal = [this](const base::Context& ctx, bool bind, base::Duration timeout) {
    return portal::Check(ctx, pastTunnel(bind).AsDialFunc(), "", timeout);
  };
  // The games channel: its loop starts with the bridge's first run; the device key lives protected in awg.bin.
  d.AWG = awg::NewBridge(base::Clock::System());
  d.AWGKeys = std::make_shared<awg::KeyStore>(awg::KeyStore::Options{.path = dir.AWGKey()});
  // The doctor host: the installed doctor beside the service program, and the downloaded builds in "doctor".
  auto host = doctor::update::Host::New({.dir = dir.Doctor(),
                                         .builtin = doctor::update::InstalledDoctor(servicePath),
                                         .log = std::make_shared<currentLog>(),
                                         .keys = product::Get().updateKeys,
                                         .mirrors = product::Get().mirrors.doctor,
                                         .version = product::Get().version});
  d.Dadude = host;
  d.DoctorUpdate = std::make_shared<doctorUpdater>(host);
  d.Crash = [logs = dir.Logs()]() -> std::optional<app::CrashNote> {
    auto [info, found] = crash::Last(logs, std::chrono::system_clock::now(), product::Get().version);
    if (!found) return std::nullopt;
    return app::CrashNote{info.Summary(), info.Tail};
  };
  accountClients(d, o.apiBase, resolver_);
  // The client updater over the data directory's folder update; it installs only as the service in Program Files.
  d.ClientUpdate = clientup::Updater::New({.dir = files::Join(dir.Root, "update"),
                                           .version = product::Get().version,
                                           .exe = servicePath,
                                           .asService = o.asService,
                                           .keys = product::Get().updateKeys,
                                           .mirrors = product::Get().mirrors.client});
  return d;
}

base::Status Running::Start(const WireOptions& o) {
  auto dir = datadir::Prepare(o.dataDir);
  if (!dir) return base::Fail(dir.error());
  if (auto opened = openLog(*dir, o); !opened) return opened;
  logPreparation(*dir);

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

  app::Deps capabilities = deps(*dir, o, *servicePath);
  // A capability left out would leave its feature answering as if it worked: the start fails instead.
  if (auto missing = MissingCapabilities(capabilities); !missing.empty()) {
    std::string names;
    for (auto name : missing) names += (names.empty() ? "" : ", ") + std::string(name);
    return base::Fail("службе не переданы возможности: " + names, base::errc::kInvalid);
  }
  auto core = app::Service::New(&bus_, std::move(capabilities));
  if (!core) return base::Fail(core.error());
  core_ = std::move(*core);
  if (auto host = std::dynamic_pointer_cast<doctor::update::Host>(core_->deps().Dadude)) {
    host->SetPaths([c = core_.get()] { return c->diagnostics().DoctorPaths(); });
    host->SetOnChild([c = core_.get()](const std::string& program) { c->diagnostics().SetDoctorApp(program); });
  }
  server_ = std::make_shared<ipcsrv::Server>(*core_, bus_, ipcsrv::Options{.peerOf = peer::Of});
  core_->SetPeers([server = server_.get()] { return server->Peers(); });
  core_->SetChannelClose([server = server_] { server->Close(); });
  if (auto started = core_->Start(); !started) return started;

  if (listener) {
    serving_ = std::thread([this, listener] { serve(listener); });
  } else {
    serving_ = std::thread([this, pipeName] { listenLater(pipeName); });
  }
  auto watch = netwatch::Start({.Ignore = [this] { return core_->CurrentTunLUID(); },
                                .OwnName = app::kTunAdapter,
                                .OnChange = [this] { core_->OnNetworkChange(); }});
  if (watch) {
    watch_ = std::move(*watch);
  } else {
    base::LogWarn("смена сети не отслеживается", {{"err", watch.error()}});
  }
  if (listener) base::LogInfo("канал управления открыт", {{"data", dir->Root}});
  return base::Ok();
}

void Running::serve(const std::shared_ptr<ipcsrv::PipeListener>& listener) { done_.TryPush(server_->Serve(listener)); }

// Tries the pipe name every 5 s until it is free or the instance stops.
void Running::listenLater(const std::string& name) {
  for (;;) {
    auto tick = base::Context::Background().WithTimeout(kListenRetry);
    if (base::Select(base::On(stop_, [] { return true; }), base::On(tick.Done(), [] { return false; }))) return;
    auto l = ipcsrv::ListenPipe(name);
    if (!l) continue;
    base::LogInfo("канал управления открыт: имя освободилось");
    serve(*l);
    return;
  }
}

void Running::shutdown(bool removeMark) {
  std::call_once(stopped_, [&] {
    stop_.Fire();
    if (watch_) watch_->Stop();
    // The windows are still connected: an installation in progress notes them for the runner to relaunch.
    if (core_ && core_->deps().ClientUpdate) core_->deps().ClientUpdate->Shutdown();
    // The core's stop closes the control-channel server as its first step, within the stop's limit.
    if (core_) {
      removeMark ? core_->Close() : core_->CloseFailed();
    } else if (server_) {
      server_->Close();
    }
    if (serving_.joinable()) serving_.join();
    if (crash_) crash_->Close();
    if (sink_) sink_->Flush();
    base::SetLogSink(nullptr);
    if (file_) static_cast<void>(file_->Close());
  });
}

}  // namespace

void logPreparation(const datadir::Dir& dir) {
  for (const auto& name : dir.Quarantined) {
    base::LogWarn("на месте папки данных была чужая папка или ссылка — отложена, создана своя", {{"name", name}});
  }
  for (const auto& name : dir.Repaired) {
    base::LogWarn("у папки данных был расширен список доступа — восстановлен на месте", {{"name", name}});
  }
}

base::Status LogPreparationOutsideTheService(const datadir::Dir& dir) {
  if (dir.Quarantined.empty() && dir.Repaired.empty()) return base::Ok();
  auto file = logs::Rotator::Open(dir.ServiceLog(), kLogMax, kLogBackups);
  if (!file) return base::Fail(file.error());
  logs::Sink sink(nullptr, file->get(), nullptr);
  auto before = base::CurrentLogSink();
  base::SetLogSink(std::make_shared<logs::Logger>(sink, base::Level::Info));
  logPreparation(dir);
  base::SetLogSink(before);
  return (*file)->Close();
}

base::Result<std::unique_ptr<Instance>> Start(const WireOptions& options) {
  auto running = std::make_unique<Running>();
  if (auto started = running->Start(options); !started) {
    running->Close();
    return base::Fail(started.error());
  }
  return std::unique_ptr<Instance>(std::move(running));
}

}  // namespace svc
