// The program's life on the shell: setup, reveal, tray actions, exit rules and quit.
#include "desktop/src/lib/program.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/task.hpp"
#include "desktop/src/commands/autostart.hpp"
#include "desktop/src/ipc/request.hpp"
#include "desktop/src/ipc/status.hpp"
#include "desktop/src/shell/complain.hpp"
#include "os/files/files.hpp"

namespace desktop {

namespace {

using namespace std::chrono_literals;

constexpr auto kQuitWindow = 40s;
constexpr auto kQuitTry = 4s;
constexpr auto kQuitRetry = 200ms;

bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

int64_t unixNow() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<int64_t>(0, s.count());
}

}  // namespace

Flags ParseFlags(const std::vector<std::string>& args) {
  return {has(args, "--restore-proxy"), has(args, "--cleanup"), has(args, "--hidden")};
}

Program::Program(shell::Shell& shell, Options options) : shell_(shell), options_(std::move(options)) {
  core_ = std::make_shared<svclink::AppCore>(effects(), options_.version);
  state_ = std::make_shared<commands::ShellState>();
  state_->core = core_;
  commands::Program links = options_.links;
  links.version = options_.version;
  links.webHosts = options_.webHosts;
  links.requestQuit = [this] { RequestQuit(); };
  commands_ = std::make_unique<commands::Commands>(state_, std::move(links));
}

Program::~Program() { stopConnection(); }

std::shared_ptr<sysproxy::Proxy> Program::proxy() {
  std::lock_guard lock(proxyMu_);
  if (proxy_) return proxy_;
  auto dir = shell_.DataDir();
  if (!dir || options_.proxySystem == nullptr) return nullptr;  // tried again with the next status
  proxy_ =
      std::make_shared<sysproxy::Proxy>(*options_.proxySystem, files::Join(*dir, std::string(sysproxy::kMarkerName)));
  return proxy_;
}

void Program::SystemProxyOff(bool sticky) {
  if (auto p = proxy()) p->Off(sticky);
}

svclink::Effects Program::effects() {
  svclink::Effects fx;
  fx.emit = [this](const std::string& event, const json::Value& payload) { (void)shell_.Emit(event, payload); };
  fx.updateTray = [this](const std::optional<tray::StatusLite>& s) {
    if (tray_) tray_->Update(s);
  };
  fx.wishProxy = [this](const sysproxy::Wish& w) {
    if (auto p = proxy()) p->Request(w);
  };
  fx.proxyOff = [this](bool sticky) { SystemProxyOff(sticky); };
  fx.showWindow = [this] { ShowMainWindow(std::nullopt); };
  fx.subscriptionNotice = [this](const tray::StatusLite& s) {
    auto dir = shell_.DataDir();
    std::string path = dir ? files::Join(*dir, "notices.json") : "";
    commands::Seen seen = dir ? commands::ReadSeen(path) : commands::Seen{};
    commands::Seen next;
    auto notice = commands::SubscriptionNotice(s, unixNow(), seen, &next);
    if (!notice) return true;
    // A notice the tray refused (no icon yet) is not recorded: the next status, or the icon once it comes, offers it
    // again. Its refusal is told once until one is shown.
    if (auto st = shell_.Notify(notice->title, notice->body); !st) {
      if (!noticeRefused_.exchange(true)) shell::Complain("уведомление не показано: " + st.error().Message());
      return false;
    }
    noticeRefused_ = false;
    if (dir) {
      if (auto st = commands::WriteSeen(path, next); !st) {
        shell::Complain("уведомления: не записали, что показали: " + st.error().Message());
      }
    }
    return true;
  };
  // Whether the user watches the window is the loop's to say: the reader posts the notice there instead of waiting
  // for an answer, so a loop that has ended (quit, an update) never holds the pipe's reader.
  fx.serverNotice = [this](const tray::StatusLite& s) {
    shell_.Post([this, s] {
      bool watched = shell_.HasWindow() && shell_.WindowVisible().value_or(false) &&
                     !shell_.WindowMinimized().value_or(false) && shell_.WindowFocused().value_or(false);
      auto notice = offers_.Next(s, unixNow(), watched);
      if (!notice) return;
      if (auto st = shell_.Notify(notice->title, notice->body); !st) {
        shell::Complain("уведомление не показано: " + st.error().Message());
      }
    });
  };
  fx.autostart = [this](bool want, std::optional<bool> requested) {
    return commands::ReconcileAutostart(want, requested, [this](bool effective) {
      auto reply = svclink::SvcRequest(*core_, "settings.set", json::Object{{"autostart", effective}},
                                       std::chrono::seconds(svclink::MethodTimeoutSecs("settings.set")));
      return reply.ok();
    });
  };
  fx.exitForUpdate = [this] {
    (void)shell_.HideTray();
    shell_.Exit(0);
  };
  return fx;
}

// --cleanup, as an uninstall runs it in each user's session: the system proxy given back for good and the logon
// autostart taken away, then the end.
void Program::cleanUp() {
  SystemProxyOff(true);
  CleanUpAutostart();
  shell_.Exit(0);
}

void CleanUpAutostart() {
  if (commands::RemoveAutostart()) shell::Say("Orvanta VPN: автозапуск при входе в Windows убран");
}

base::Status Program::Setup(bool cleanup, bool hidden) {
  if (cleanup) {
    cleanUp();
    return base::Ok();
  }
  // A proxy left behind by an earlier run is taken back; later statuses may set it again.
  SystemProxyOff(false);
  auto created = tray::Tray::Create(
      shell_, options_.baseIcon, [this](const std::string& id) { onMenu(id); },
      [this] { ShowMainWindow(std::nullopt); },
      // The notice waits for the loop that calls this: it is offered from a thread of its own.
      [this] { base::Detach("owed notice", [self = shared_from_this()] { svclink::OfferOwedNotice(*self->core_); }); });
  if (!created) return base::Fail(created.error());
  tray_ = std::move(*created);
  connectTask_ = std::thread([this, core = core_] { svclink::ConnectTask(ctx_, core, options_.open); });
  if (!hidden) RevealMainWindow(std::nullopt);
  return base::Ok();
}

void Program::OnSecondInstance(const std::vector<std::string>& args) {
  if (has(args, "--cleanup")) return cleanUp();
  if (has(args, "--restore-proxy")) return;
  {
    // Quitting cannot be undone: its window stays away and the start runs once this copy has ended.
    std::lock_guard lock(quitMu_);
    if (quitting_) {
      startAfter_ = std::vector<std::string>(args.begin() + std::min<size_t>(1, args.size()), args.end());
      return;
    }
  }
  if (has(args, "--hidden")) return;
  ShowMainWindow(std::nullopt);
}

std::optional<std::vector<std::string>> Program::StartAfterExit() {
  std::lock_guard lock(quitMu_);
  return startAfter_;
}

bool Program::OnRunEvent(shell::RunEvent event) {
  switch (event) {
    case shell::RunEvent::kExitRequested: return false;  // closing the window keeps the tray
    case shell::RunEvent::kExitRequestedWithCode: return true;
    case shell::RunEvent::kExit:
      SystemProxyOff(true);
      stopConnection();
      return true;
  }
  return true;
}

// The shell goes away after its loop: the connection and its reader end while it still exists.
void Program::stopConnection() {
  ctx_.Cancel();
  if (connectTask_.joinable()) connectTask_.join();
}

bool Program::Dispatch(shell::Shell& shell, shell::Call& call) { return commands_->Dispatch(shell, call); }

void Program::ShowMainWindow(std::optional<std::string> route) {
  base::Detach("reveal", [self = shared_from_this(), route = std::move(route)] { self->RevealMainWindow(route); });
}

void Program::RevealMainWindow(const std::optional<std::string>& route) {
  std::lock_guard reveal(revealMu_);
  if (shell_.HasWindow()) {
    (void)shell_.UnminimizeWindow();
    (void)shell_.ShowWindow();
    (void)shell_.FocusWindow();
    if (route) (void)shell_.Emit("app-nav", json::Value(*route));
    return;
  }
  {
    std::lock_guard lock(state_->routeMu);
    state_->route = route;
  }
  if (auto st = shell_.OpenWindow(); !st) {
    shell::Complain("окно не создалось: " + st.error().Message());
    return;
  }
  (void)shell_.FocusWindow();
}

void Program::ShowCmdError(const ipc::ErrorInfo& error) {
  {
    std::lock_guard reveal(revealMu_);
    if (shell_.HasWindow()) {
      (void)shell_.Emit("app-cmd-error", commands::ErrorJson(error));
    } else {
      std::lock_guard lock(state_->errorMu);
      state_->cmdError = error;
    }
  }
  RevealMainWindow(std::string("main"));
}

void Program::onMenu(const std::string& id) {
  if (id == tray::kOpen) return ShowMainWindow(std::nullopt);
  if (id == tray::kDoctor) return ShowMainWindow(std::string("doctor"));
  if (id == tray::kQuit) return RequestQuit();
  if (id == tray::kToggle) base::Detach("tray toggle", [self = shared_from_this()] { self->TrayToggle(); });
}

void Program::TrayToggle() {
  std::optional<tray::StatusLite> status;
  std::optional<std::string> last;
  {
    std::lock_guard lock(core_->mu);
    status = core_->link.status;
    last = core_->link.lastProfileId;
  }
  if (!status) return;
  if (!status->loggedIn) return ShowMainWindow(std::nullopt);
  bool on = tray::SessionOn(*status);
  if ((tray::SubscriptionEnded(*status) || tray::GraceWait(*status)) && !on) {
    auto renewed = commands_->OpenServiceLink(shell_, "renew.link", json::Value());
    if (!renewed.ok()) {
      shell::Complain("трей: продление: " + renewed.error->code);
      ShowMainWindow(std::nullopt);
    }
    return;
  }
  if (status->state == "disconnecting") return;
  svclink::Outcome outcome;
  if (on) {
    outcome = svclink::SvcCall(*core_, "disconnect", json::Value());
  } else {
    std::string profile = last.value_or("auto");
    outcome = svclink::SvcCall(*core_, "connect", json::Object{{"profileId", profile}});
    if (!outcome.ok() && outcome.error->code == "bad_params" && profile != "auto") {
      outcome = svclink::SvcCall(*core_, "connect", json::Object{{"profileId", "auto"}});
    }
  }
  if (outcome.ok()) return;
  shell::Complain("трей: " + outcome.error->code);
  if (outcome.error->code == "svc_unavailable") return;
  (void)svclink::SvcCall(*core_, "status", json::Value());
  base::Detach("command error", [self = shared_from_this(), error = *outcome.error] { self->ShowCmdError(error); });
}

void Program::RequestQuit() {
  base::Detach("quit", [self = shared_from_this()] { self->Quit(); });
}

void Program::Quit() {
  {
    std::lock_guard lock(quitMu_);
    quitting_ = true;
  }
  (void)shell_.HideWindow();
  (void)shell_.HideTray();
  // The user's own proxy comes back before the service is asked to disconnect.
  SystemProxyOff(true);
  bool mismatch = svclink::ConnState(*core_).Find("mismatch") != nullptr;
  auto deadline = std::chrono::steady_clock::now() + (mismatch ? 0s : kQuitWindow);
  while (true) {
    auto attempt = ctx_.WithTimeout(kQuitTry);
    auto outcome = svclink::SvcCall(*core_, "disconnect", json::Value(), attempt);
    if (outcome.ok() || outcome.error->code != "svc_unavailable" || std::chrono::steady_clock::now() >= deadline) break;
    if (!ctx_.Sleep(kQuitRetry)) break;
  }
  shell_.Exit(0);
}

}  // namespace desktop
