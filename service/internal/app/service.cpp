// The core's frame: construction, the ordered start and stop, background tasks, and the status it publishes.
#include "service/internal/app/service.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/stack.hpp"

namespace app {
bool CanManage(const peer::Info* caller) { return caller == nullptr || caller->CanManage(); }

base::Result<std::unique_ptr<Service>> Service::New(ipcsrv::Publisher* publisher, Deps deps) {
  if (deps.DataDir.empty()) return base::Fail("app: не задан каталог данных", base::errc::kInvalid);
  if (!deps.Protect || !deps.Unprotect) return base::Fail("app: не заданы Protect/Unprotect", base::errc::kInvalid);
  if (deps.Now == nullptr) deps.Now = &base::Clock::System();
  return std::unique_ptr<Service>(new Service(publisher, std::move(deps)));
}

Service::Service(ipcsrv::Publisher* publisher, Deps deps)
    : d_(std::move(deps)),
      t_(d_.Timing.WithDefaults()),
      pub_(publisher),
      clock_(*d_.Now),
      ctx_(base::Context::Background(clock_).WithCancel()) {
  settings_.mode = std::string(d_.TUNSupported ? ipc::mode::kTun : ipc::mode::kProxy);
  settings_.mobileMode = std::string(ipc::mobile::kAuto);
  settings_.gameRoute = std::string(ipc::gameroute::kDirect);
  conn_.mode = settings_.mode;
}

Service::~Service() { shutdown(true); }

base::Status Service::Start() {
  {
    StateLock lock(mu_);
    conn_.mode = settings_.mode;
  }
  base::LogInfo("служба запущена", {{"version", d_.Version}, {"os", d_.OS}, {"loggedIn", false}});
  publishStatus();
  return base::Ok();
}

void Service::Close() { shutdown(true); }
void Service::CloseFailed() { shutdown(false); }

void Service::shutdown(bool /*removeMark: the session mark comes with sessions*/) {
  std::call_once(stopped_, [this] {
    auto began = clock_.Now();
    ctx_.Cancel();
    // The stop worker: every background task watches the service context and ends; the wait is bounded.
    base::Context limit = base::Context::Background(clock_).WithTimeout(t_.ShutdownMax);
    if (!wg_.Wait(limit)) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - began).count();
      base::LogError("остановка службы затянулась — завершаем принудительно",
                     {{"шаг", "фоновые задачи"}, {"прошло_мс", ms}});
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - began).count();
    base::LogInfo("служба остановлена", {{"мс", ms}});
  });
}

void Service::goSafe(std::string name, std::function<void()> fn) {
  wg_.Go(name, [name, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      base::LogError("сбой фоновой задачи", {{"task", name}, {"panic", e.what()}, {"stack", base::CurrentStack()}});
    } catch (...) {
      base::LogError("сбой фоновой задачи",
                     {{"task", name}, {"panic", "неизвестное исключение"}, {"stack", base::CurrentStack()}});
    }
  });
}

// ---- Status ----

ipc::Status Service::statusLocked(const StateLock&) {
  ipc::Status s;
  s.state = conn_.state;
  s.profileId = conn_.profileId;
  s.profileName = conn_.profileName;
  s.mode = conn_.mode.empty() ? settings_.mode : conn_.mode;
  s.since = conn_.since;
  s.error = conn_.error;
  if (s.error) s.error = RewriteForPlatform(*s.error, d_.Limits);
  s.rxBytes = conn_.rxBytes;
  s.txBytes = conn_.txBytes;
  s.killSwitch.enabled = settings_.killSwitch;
  s.killSwitch.active = ksActive_;
  s.route = "normal";
  return s;
}

void Service::publishStatusLocked(const StateLock& lock) {
  if (pub_ == nullptr) return;
  pub_->PublishValue("status", statusLocked(lock));
}

void Service::publishStatus() {
  StateLock lock(mu_);
  publishStatusLocked(lock);
}

ipc::Status Service::Status() {
  StateLock lock(mu_);
  return statusLocked(lock);
}

ipc::Settings Service::SettingsGet() {
  StateLock lock(mu_);
  return settings_;
}

std::vector<std::string> Service::Events(const base::Context&, const peer::Info* caller,
                                         std::vector<std::string> names) {
  // The log carries the service log: only for callers with the manage right.
  if (!CanManage(caller)) std::erase(names, "log");
  return names;
}

void Service::Snapshot(const std::vector<std::string>& names, const std::function<void(const ipc::Event&)>& send) {
  if (std::find(names.begin(), names.end(), "status") == names.end()) return;
  StateLock lock(mu_);
  auto data = json::Raw::From(json::Encode(statusLocked(lock)));
  if (!data) return;
  send(ipc::Event{"status", *data});
}

}  // namespace app
