// What the sessions' tests share: a core that stands in for the login, stand-in cores and filters, and waiting for
// a status.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/syserr.hpp"
#include "core/xcfg/build.hpp"
#include "os/files/files.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/fixtures_test.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/session.hpp"
#include "service/internal/app/session/sessions.hpp"
#include "service/internal/xray/stats.hpp"

namespace app {

using namespace std::chrono_literals;

// A core process that runs until stopped or told to die.
class FakeProc final : public XrayProc {
 public:
  explicit FakeProc(std::string config) : config(std::move(config)) {}
  const base::Signal& Done() const override { return done_; }
  std::optional<base::Error> ExitErr() const override {
    if (!done_.Fired() || code_ == 0) return std::nullopt;
    return base::Error("exit status " + std::to_string(code_));
  }
  base::Status Stop() override {
    stopped = true;
    done_.Fire();
    if (stopThrows) throw 7;  // not even a std::exception
    return base::Ok();
  }
  std::vector<std::string> Tail(size_t) const override {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Die(std::vector<std::string> lines, int code = 1) {
    {
      std::lock_guard lock(mu_);
      lines_ = std::move(lines);
    }
    code_ = code;
    done_.Fire();
  }
  const std::string config;
  std::atomic<bool> stopped{false};
  std::atomic<bool> stopThrows{false};

 private:
  base::Signal done_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<int> code_{0};
};

class FakeRunner final : public XrayRunner {
 public:
  base::Result<std::shared_ptr<XrayProc>> Start(const std::string& path) override {
    if (missing) return base::Fail("ядро xray.exe: нет файла", base::errc::kNotFound);
    auto text = files::ReadFile(path, 1 << 20);
    auto p = std::make_shared<FakeProc>(text ? *text : "");
    std::lock_guard lock(mu);
    procs.push_back(p);
    return std::shared_ptr<XrayProc>(p);
  }
  std::shared_ptr<FakeProc> last() {
    std::lock_guard lock(mu);
    return procs.empty() ? nullptr : procs.back();
  }
  size_t started() {
    std::lock_guard lock(mu);
    return procs.size();
  }
  std::atomic<bool> missing{false};
  std::mutex mu;
  std::vector<std::shared_ptr<FakeProc>> procs;
};

// Records every policy it is given; refuses those that `refuse` picks.
class FakeEngine final : public killswitch::Engine {
 public:
  base::Status Apply(const killswitch::Policy& p) override {
    std::lock_guard lock(mu);
    tried.push_back(p);
    if (refuse && refuse(p)) return base::Fail("WFP: правило «всё остальное»: отказано");
    if (unknown && unknown(p)) {
      return base::Wrap("WFP: AppID xray", base::SystemError("FwpmGetAppIdFromFileName0", 2), killswitch::ErrAppID);
    }
    current = p;
    return base::Ok();
  }
  base::Status Close() override {
    std::lock_guard lock(mu);
    current = {};
    return base::Ok();
  }
  killswitch::Policy now() {
    std::lock_guard lock(mu);
    return current;
  }
  std::vector<killswitch::Policy> all() {
    std::lock_guard lock(mu);
    return tried;
  }
  std::mutex mu;
  std::vector<killswitch::Policy> tried;
  killswitch::Policy current;
  std::function<bool(const killswitch::Policy&)> refuse;
  // Refuses those that it picks as the system refuses a program file it cannot identify.
  std::function<bool(const killswitch::Policy&)> unknown;
};

// A server whose configuration names this host is dead for the stand-in probe.
inline constexpr std::string_view kDeadHost = "198.51.100.99";

inline CachedProfile profile(const std::string& id, const std::string& host, bool balancer = false) {
  CachedProfile p;
  p.ID = id;
  p.Name = "Сервер " + id;
  p.Kind = "vless";
  p.Balancer = balancer;
  p.Config = json::Raw::From(R"({"outbounds":[{"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":")" +
                             host + R"(","port":1080}]}}]})")
                 .value();
  return p;
}

// Records the states that the published status went through, and in which order, as the page gets them; read while
// the service publishes.
class StateLog final : public ipcsrv::Publisher {
 public:
  bool HasSubscribers(std::string_view) const override { return true; }
  void Publish(std::string_view event, const json::Raw& data) override {
    if (event != "status") return;
    auto s = json::Decode<ipc::Status>(data.text());
    if (!s) return;
    std::lock_guard lock(mu_);
    states_.insert(s->state);
    std::string step = s->state;
    if (s->error) step += ":" + s->error->code;
    if (sequence_.empty() || sequence_.back() != step) sequence_.push_back(std::move(step));
    statuses_.push_back(*s);
  }
  bool Saw(std::string_view state) {
    std::lock_guard lock(mu_);
    return states_.count(std::string(state)) > 0;
  }
  // The published states in order, each with ":code" of its error when it has one, repeats joined.
  std::vector<std::string> Sequence() {
    std::lock_guard lock(mu_);
    return sequence_;
  }
  // Every status published, in order.
  std::vector<ipc::Status> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  // Forgets what was published so far.
  void Clear() {
    std::lock_guard lock(mu_);
    sequence_.clear();
    statuses_.clear();
  }

 private:
  std::mutex mu_;
  std::set<std::string> states_;
  std::vector<std::string> sequence_;
  std::vector<ipc::Status> statuses_;
};

// The log lines written while it lives, each as its message followed by its fields as " key=value"; the sink
// before it comes back at its end.
class LogLines final : public base::LogSink {
 public:
  static std::shared_ptr<LogLines> Capture() {
    auto log = std::shared_ptr<LogLines>(new LogLines(base::CurrentLogSink()));
    base::SetLogSink(log);
    return log;
  }
  void Release() { base::SetLogSink(previous_); }
  void Write(base::Level, std::string_view message, std::span<const base::Field> fields) override {
    std::string line(message);
    for (const auto& f : fields) line += " " + f.key + "=" + f.value;
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // The lines that begin with `prefix`.
  std::vector<std::string> Starting(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  explicit LogLines(std::shared_ptr<base::LogSink> previous) : previous_(std::move(previous)) {}
  std::shared_ptr<base::LogSink> previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.Version = "0.4.8";
    d.OS = "windows";
    d.DataDir = scratch.path();
    d.XrayPath = "/opt/orvanta/xray.exe";
    d.ServicePath = "/opt/orvanta/kvelo-svc.exe";
    d.TUNSupported = true;
    d.Protect = [](std::string_view b) { return base::Result<std::string>(std::string(b)); };
    d.Unprotect = d.Protect;
    d.Journal = state::Journal{files::Join(scratch.path(), "journal.json"), nullptr};
    d.Runner = runner;
    d.KS = engine;
    d.Build = [](std::string_view host, const xcfg::Options& o) { return xcfg::Build(host, o); };
    d.Inject = [](std::string_view config, int stats, int health) {
      return xray::InjectMetrics(config, stats, health);
    };
    // A core that ended answers no more, as a real one would not.
    d.Stats = [this](const base::Context&, const std::string&, std::span<const std::string>) {
      if (auto p = runner->last(); p && p->Done().Fired()) {
        return base::Result<xray::Traffic>(base::Fail("ядро не отвечает", base::errc::kClosed));
      }
      return base::Result<xray::Traffic>(xray::Traffic{rx.load(), tx.load()});
    };
    d.Probe = [this](const base::Context&, const std::string&, base::Duration, ProbeDepth) {
      auto p = runner->last();
      health::Result r;
      r.Verdict = p && p->config.find(kDeadHost) == std::string::npos && !probeFails ? "ok" : "zombie";
      r.Detail = r.Verdict == "ok" ? "" : "данные не идут";
      return r;
    };
    d.FreePort = [this]() -> base::Result<uint16_t> { return static_cast<uint16_t>(20000 + ++ports % 12000); };
    d.PortBusy = [](uint16_t) { return false; };
    // No IPv6 of the machine's own, whatever the test host has; the user's own proxy checked as the program does.
    d.OwnIPv6 = [] { return false; };
    d.ProxyCheck = health::CheckProxy;
    d.Timing.ReadyTimeout = 2s;
    d.Timing.ReadyAlt = 1s;
    d.Timing.ReadyAltBalancer = 1s;
    d.Timing.ReadyStartMax = 1s;
    d.Timing.ReadyRetry = 20ms;
    d.Timing.ReadyPoll = 10ms;
    d.Timing.FirstCheck = 10ms;
    d.Timing.WatchInterval = 30ms;
    d.Timing.ConfirmInterval = 10ms;
    d.Timing.BackoffMin = 20ms;
    d.Timing.BackoffMax = 80ms;
    d.Timing.StatsEvery = 20ms;
    d.Timing.KSRetry = 20ms;
    d.Timing.KSRetryMax = 80ms;
  }
  void TearDown() override {
    if (svc) svc->Close();
    if (capturedLog) capturedLog->Release();
  }
  // The log lines from here to the end of the case.
  LogLines& captureLog() {
    if (!capturedLog) capturedLog = LogLines::Capture();
    return *capturedLog;
  }

  Service& start() {
    svc = Service::New(&rec, d).value();
    EXPECT_TRUE(svc->Start());
    return *svc;
  }
  void login(std::vector<CachedProfile> profiles) {
    auto cache = std::make_shared<SubCache>();
    cache->FetchedAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    cache->Profiles = std::move(profiles);
    StateLock lock(svc->mu_);
    svc->login_->SetSubURLLocked(lock, "https://sub.example/s/lab");
    svc->cache_->Replace(lock, cache);
  }
  void setLastProfile(const std::string& id) { svc->settings_->SetLastProfile(id); }
  void setKillSwitch(bool on) {
    ipc::SettingsPatch p;
    p.killSwitch = on;
    ASSERT_TRUE(svc->SettingsSet(p));
  }
  std::optional<ipc::ErrorInfo> connect(std::string id, std::string mode = "proxy") {
    return svc->sessions().Connect(ConnectRequest{.profileId = std::move(id), .mode = std::move(mode)});
  }
  // Waits until the status passes the test; the last status either way.
  ipc::Status waitStatus(const std::function<bool(const ipc::Status&)>& ok, base::Duration limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    ipc::Status s = svc->Status();
    while (!ok(s) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      s = svc->Status();
    }
    return s;
  }
  ipc::Status waitState(std::string_view state) {
    return waitStatus([&](const ipc::Status& s) { return s.state == state; });
  }
  bool waitFor(const std::function<bool()>& ok, base::Duration limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // The process of the current session's core, none between runs.
  std::shared_ptr<XrayProc> currentProc() {
    StateLock lock(svc->mu_);
    return svc->sess_ && svc->sess_->cur ? svc->sess_->cur->proc : nullptr;
  }
  // The program lists the current core's routing was built from.
  LiveKey appliedLists() {
    StateLock lock(svc->mu_);
    return svc->sess_ && svc->sess_->cur ? svc->sess_->cur->applied : LiveKey{};
  }
  std::string switchTarget() {
    StateLock lock(svc->mu_);
    return svc->sess_ ? svc->sess_->switchTarget : "";
  }
  std::shared_ptr<Session> session() {
    StateLock lock(svc->mu_);
    return svc->sess_;
  }
  SessionPlan plan(const std::shared_ptr<Session>& s) { return svc->sessions().makePlan(s); }
  // Ends the current session with this error, as a failure found by the service would.
  void failSession(const ipc::ErrorInfo& err) { svc->sessions().failSession(session(), err); }
  bool sessionExists() {
    StateLock lock(svc->mu_);
    return svc->sess_ != nullptr;
  }
  // The state lock, for the tests of the parts that the sessions share it with.
  std::mutex& stateMu() { return svc->mu_; }
  size_t pendingJournal() { return d.Journal->Pending().changes.size(); }
  bool configLeft() { return files::Exists(files::Join(files::Join(scratch.path(), "run"), "xray.json")); }
  std::vector<CachedProfile> order(const std::vector<CachedProfile>& list, const std::string& last,
                                   const std::string& prefer) {
    return svc->sessions().OrderAuto(list, last, prefer);
  }
  std::vector<std::string> fallbackTags(std::string_view host, const std::string& prefer, size_t max,
                                        const std::vector<std::string>& prefixes) {
    return svc->sessions().autoFallbackTags(host, prefer, max, prefixes);
  }

  std::shared_ptr<LogLines> capturedLog;
  Scratch scratch{"orv-"};  // short: a socket path holds at most 100 bytes
  StateLog rec;
  std::atomic<bool> refuseFull{false};  // the filter engine refuses every policy with program permits
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::atomic<int64_t> rx{0}, tx{0};
  std::atomic<bool> probeFails{false};
  std::atomic<int> ports{0};
  Deps d;
  std::unique_ptr<Service> svc;
};

}  // namespace app
