// One core run of a candidate: local ports and logins, the configuration built and written, the process recorded,
// started and registered, then the readiness wait. Also the reading of a core that ended while it started.
#include <array>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/log.hpp"
#include "base/text/encoding.hpp"
#include "base/text/strings.hpp"
#include "core/health/socks.hpp"
#include "core/xcfg/build.hpp"
#include "core/xcfg/live.hpp"
#include "core/xraylog/xraylog.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/hosts.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/run.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/session/tunname.hpp"
#include "service/internal/datadir/datadir.hpp"
#include "service/internal/xray/runner.hpp"

namespace app {
namespace {

constexpr int kPortDraws = 5;
constexpr int kSocksPort = 10808;
constexpr int kHTTPPort = 10809;
constexpr size_t kLoginBytes = 16;
constexpr size_t kChangeBytes = 6;

ipc::ErrorInfo portsBusy() {
  return {
      "xray_failed",
      "Порты 10808/10809 заняты другой программой (например, другим VPN-клиентом). Закройте её и подключитесь снова.",
      "Порты прокси заняты"};
}
ipc::ErrorInfo rejected() {
  return {"xray_failed",
          "Не удалось подготовить настройки для этого сервера. Выберите другой сервер или обновите список.",
          "Настройки сервера не подошли"};
}
ipc::ErrorInfo missing() {
  return {"xray_failed", "Не найдены файлы программы: нет ядра VPN (xray). Переустановите Orvanta VPN.",
          "Не найдены файлы программы"};
}
ipc::ErrorInfo notStarted() {
  return {"xray_failed", "Не удалось запустить ядро VPN. Возможно, его остановил антивирус — запустите диагностику.",
          "Не удалось запустить ядро VPN"};
}

int drawPort(const Deps& d) {
  auto p = d.FreePort();
  return p ? *p : 0;
}

// A port that is none of the taken ones, in up to five draws; 0 when the last one still collides.
int drawOther(const Deps& d, std::initializer_list<int> taken) {
  int port = 0;
  for (int i = 0; i < kPortDraws; ++i) {
    port = drawPort(d);
    if (port != 0 && std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
  }
  return 0;
}

}  // namespace

ipc::ErrorInfo OwnNotConfigured() { return {"bad_params", "Свой прокси не настроен. Добавьте его в списке серверов."}; }

ipc::ErrorInfo InternalError() {
  return {"internal", "Внутренняя ошибка службы. Попробуйте ещё раз; если повторится — запустите диагностику."};
}

std::string randHex(size_t n) {
  std::vector<uint8_t> bytes(n);
  if (auto ok = crypto::RandomBytes(bytes); !ok)
    throw std::runtime_error("нет случайных байтов: " + ok.error().Message());
  return text::Hex(bytes);
}

ExitReading exitError(std::span<const std::string> lines, std::string_view /*os: only the Windows texts apply*/,
                      bool tun) {
  auto causes = xraylog::Causes(lines);
  std::string joined;
  for (const auto& c : causes) joined += (joined.empty() ? "" : "\n") + c;
  joined = text::AsciiLower(joined);
  auto has = [&](std::string_view t) { return joined.find(t) != std::string::npos; };
  static constexpr std::array<std::string_view, 4> kBusy = {"failed to listen", "bind:", "address already in use",
                                                            "only one usage of each socket address"};
  // A TUN inbound that cannot start names only the system's reason, often without the word "tun"; a busy port of
  // the local inbounds says so in its own words.
  const bool tunInbound = tun && has("app/proxyman/inbound: failed to start proxy") && !xraylog::HasCause(lines, kBusy);
  if (tunInbound || has("wintun") ||
      (has("tun") && (has("failed to create") || has("failed to open") || has("access is denied")))) {
    return {
        ipc::ErrorInfo{
            "tun_failed",
            "Не удалось создать сетевой адаптер Orvanta VPN. Закройте другие VPN-программы или включите режим прокси."},
        StartOutcome::kNext};
  }
  if (xraylog::HasCause(lines, kBusy)) return {portsBusy(), StartOutcome::kNext};
  static constexpr std::array<std::string_view, 5> kDenied = {"common/geodata: failed to open",
                                                              "failed to read config:", "access is denied",
                                                              "permission denied", "отказано в доступе"};
  if (xraylog::HasCause(lines, kDenied)) return {notStarted(), StartOutcome::kNext};
  if (xraylog::ConfigRejected(lines)) return {rejected(), StartOutcome::kRejected};
  return {ipc::ErrorInfo{"xray_failed", "Ядро VPN неожиданно остановилось. Пробуем снова.",
                         "Ядро VPN неожиданно остановилось"},
          StartOutcome::kNext};
}

void logExit(base::Level level, std::string_view message, const XrayProc& proc) {
  std::string line = xray::ExitSummary(proc.Tail(20));
  auto exit = proc.ExitErr();
  std::string code = exit ? exit->Message() : std::string("0");
  if (line.empty()) {
    base::Log(level, message, {{"exit", code}});
  } else {
    base::Log(level, message, {{"line", line}, {"exit", code}});
  }
}

base::Result<std::string> Sessions::build(std::string_view host, const xcfg::Options& o) {
  const Deps& d = core_.deps();
  if (!d.Build) return base::Fail("нет сборщика конфига");
  try {
    return d.Build(host, o);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("сбой сборки конфига: {}", e.what()));
  } catch (...) {
    return base::Fail("сбой сборки конфига: неизвестное исключение");
  }
}

StartResult Sessions::startRun(const std::shared_ptr<Session>& s, base::Duration readyTimeout,
                               const base::Signal* pinged, const std::function<bool()>& abandon,
                               const CachedProfile& cand) {
  const Deps& d = core_.deps();
  if (auto adopted = core_.gamesOnly().StartAdopted(s, readyTimeout, pinged, abandon, cand)) return *adopted;
  datadir::Dir dir{d.DataDir, {}};
  // The run folder holds the configuration and the live-control sockets; the data directory's preparation makes it,
  // and a folder removed since comes back here.
  static_cast<void>(files::CreateDirs(dir.Run()));

  auto health = d.FreePort();
  if (!health) {
    base::LogError("нет свободного порта", {{"err", health.error()}});
    return {InternalError(), StartOutcome::kNext};
  }
  const int healthPort = *health;
  int statsPort = 0;
  if (d.Stats && d.Inject) statsPort = drawOther(d, {healthPort});

  LiveKey key;
  std::string token;
  {
    StateLock lock(core_.mu_);
    s->restartNow.store(false);
    key = coreKeyLocked(lock, *s);
    token = core_.login().Token(lock);
  }
  const std::vector<std::string> bypass = key.Bypass(), games = key.Games();
  const std::string gameRoute = key.route;

  std::optional<xray::APIEndpoint> ep;
  int probePort = 0;
  if (d.Live && d.Stats) {
    ep = d.Live->Endpoint();
    if (ep) {
      probePort = drawOther(d, {healthPort, statsPort});
      if (probePort == 0) {
        d.Live->Release(*ep);
        ep.reset();
      }
    }
  }

  // The games channel: the own proxy and travel servers never carry it; a games route through the VPN readies it.
  Games& channel = core_.games();
  const bool offChannel = cand.ID == "own" || xcfg::TravelHost(cand.Config.text());
  Games::Accounts bridge;
  if (offChannel) {
    channel.Stop(nullptr);
  } else if (!games.empty() && gameRoute == xcfg::kGameRouteVpn) {
    bridge = channel.Prepare(s, token, {healthPort, statsPort, probePort});
  } else {
    channel.Stop(s);
  }

  const bool tun = s->mode == ipc::mode::kTun;
  xcfg::Options o;
  o.LogLevel = "warning";
  o.Mode = s->mode;
  o.HealthSocksPort = healthPort;
  o.HealthSocksUser = randHex(kLoginBytes);
  o.HealthSocksPass = randHex(kLoginBytes);
  o.DNSHijack = tun;
  o.BypassProcesses = bypass;
  // A core writes access lines only when it starts while a capture runs; the supervisor restarts it as that changes.
  o.ConnLog = d.ConnLog && d.ConnLog->On();
  o.GeoIP = geoIP_;
  if (!games.empty()) {
    o.GameProcesses = games;
    o.GameRoute = gameRoute;
    o.GameBridge = bridge.bridge;
    o.GameFallback = bridge.fallback;
  }
  o.GameDNS = tun;
  if (ep) {
    o.ProbeSocksPort = probePort;
    o.ProbeSocksUser = randHex(kLoginBytes);
    o.ProbeSocksPass = randHex(kLoginBytes);
  }
  if (tun) {
    // The system's DNS stays the system's, and its IPv6 counts as on: Windows hands neither to the tunnel.
    o.TunName = kTunAdapter;
  } else {
    o.SocksPort = kSocksPort;
    o.HTTPPort = kHTTPPort;
    if (d.PortBusy(kSocksPort) || d.PortBusy(kHTTPPort)) {
      if (ep) d.Live->Release(*ep);
      return {portsBusy(), StartOutcome::kNext};
    }
  }

  // The own proxy's core connects to the address its checks found; the server configuration is built here.
  std::string host = cand.Config.text();
  if (cand.ID == "own") {
    const bool lent = core_.ownProxy().Current().value_or(OwnRecord{}).routes() == "server";
    o.GameDNS = o.GameDNS && lent;
    o.GameRUOff = !lent;
    auto own = core_.ownProxy().RunConfig(s);
    if (!own) {
      if (ep) d.Live->Release(*ep);
      return {own.error(), StartOutcome::kNext};
    }
    host = std::move(*own);
  }
  HostCache& hosts = core_.hosts();
  std::optional<HostTable> pinned = hosts.serverHosts(s->ctx, host);
  if (ep) pinned = hosts.otherHosts(pinned);
  if (pinned) o.ServerHosts = std::move(*pinned);
  auto built = build(host, o);
  if (!built && !o.ServerHosts.empty()) {
    base::LogWarn("адреса серверов не подставлены в конфиг", {{"profile", cand.String()}, {"err", built.error()}});
    o.ServerHosts.clear();
    built = build(host, o);
  }
  if (!built) {
    base::LogError("конфиг ядра не собран", {{"profile", cand.String()}, {"err", built.error()}});
    if (ep) d.Live->Release(*ep);
    return {rejected(), StartOutcome::kRejected};
  }
  std::string config = std::move(*built);
  if (bridge.bridge && !xcfg::UsesGameBridge(config)) {
    channel.Stop(s);
    bridge = {};
  }

  auto r = std::make_shared<Run>();
  r->healthAddr =
      health::SocksAddrWithAuth(fmt::format("127.0.0.1:{}", healthPort), o.HealthSocksUser, o.HealthSocksPass);
  r->prof = cand;
  r->connLog = o.ConnLog;
  r->games = key.route;
  r->applied = key;
  r->gameDNS = o.GameDNS;
  r->awg = bridge.bridge.has_value();
  r->awgCan = tun && !offChannel && d.AWG && d.AWGKeys && d.API;

  if (ep) {
    auto injected = d.Live->Inject(config, *ep, healthPort);
    if (!injected) {
      base::LogWarn("управление ядром на ходу не включено", {{"err", injected.error()}});
      d.Live->Release(*ep);
      ep.reset();
    } else {
      config = std::move(injected->config);
      r->metricsAddr = ep->StatsAddr();
      r->skip = std::move(injected->skip);
      auto live = std::make_shared<LiveRun>();
      live->ep = *ep;
      live->opts = o;
      live->host = host;
      live->healthPort = healthPort;
      live->probeAddr =
          health::SocksAddrWithAuth(fmt::format("127.0.0.1:{}", probePort), o.ProbeSocksUser, o.ProbeSocksPass);
      if (auto state = xcfg::NewLiveState(config)) {
        live->state.store(std::make_shared<const xcfg::LiveState>(std::move(*state)));
      } else {
        base::LogWarn("правки на ходу недоступны — конфиг не разобран", {{"err", state.error()}});
      }
      r->live = std::move(live);
      statsPort = 0;
    }
  }
  if (!r->live && statsPort != 0) {
    auto injected = d.Inject(config, statsPort, healthPort);
    if (injected) {
      config = std::move(injected->config);
      r->metricsAddr = fmt::format("127.0.0.1:{}", statsPort);
      r->skip = std::move(injected->skip);
    } else {
      base::LogWarn("счётчики трафика не включены", {{"err", injected.error()}});
    }
  }

  const std::string path = dir.XrayConfig();
  auto releaseLive = [&] {
    if (r->live) d.Live->Release(r->live->ep);
  };
  // A folder or link in the file's place would refuse every write: it is set aside first.
  if (auto aside = dir.setAsideUnlessPlain(path); !aside) base::LogWarn("конфиг ядра", {{"err", aside.error()}});
  if (auto written = datadir::WriteFileAtomic(path, config, 0600); !written) {
    base::LogError("конфиг ядра не записан", {{"err", written.error()}});
    releaseLive();
    return {InternalError(), StartOutcome::kNext};
  }
  if (d.Journal) {
    std::string id = "xray-" + randHex(kChangeBytes);
    state::Change change{id, std::string(state::kXrayProcess), d.XrayPath, {}, std::chrono::system_clock::now()};
    if (auto recorded = d.Journal->Record(change); !recorded) {
      base::LogWarn("журнал изменений не записан", {{"err", recorded.error()}});
    } else {
      r->change = id;
    }
  }

  auto proc = d.Runner ? d.Runner->Start(path)
                       : base::Result<std::shared_ptr<XrayProc>>(base::Fail("нет запуска ядра", base::errc::kNotFound));
  if (!proc) {
    static_cast<void>(files::RemoveFile(path));
    journalDone(r->change);
    releaseLive();
    base::LogError("ядро не запустилось", {{"err", proc.error()}});
    if (proc.error().Is(base::errc::kNotFound)) return {missing(), StartOutcome::kMissing};
    return {notStarted(), StartOutcome::kNext};
  }
  r->proc = std::move(*proc);
  coreAdd(r);
  {
    StateLock lock(core_.mu_);
    s->cur = r;
  }
  if (tun && r->awg && r->games == xcfg::kGameRouteVpn) core_.gamesOnly().PrepareIdle(s, r, cand);
  StartResult ready = waitReady(s, r, readyTimeout, pinged, abandon, cand);
  static_cast<void>(files::RemoveFile(path));
  return ready;
}

}  // namespace app
