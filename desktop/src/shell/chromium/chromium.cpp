// Driving the browser: start, the page's target and session, serving the page, messages and window operations.
#include "desktop/src/shell/chromium/chromium.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/task.hpp"
#include "base/text/encoding.hpp"
#include "desktop/src/shell/complain.hpp"
#include "os/files/files.hpp"

extern char** environ;

namespace chromium {

namespace {

json::Value header(std::string name, std::string value) {
  return json::Object{{"name", std::move(name)}, {"value", std::move(value)}};
}

}  // namespace

ChromiumShell::~ChromiumShell() {
  cdp_.reset();
  if (browserPid_ > 0) {
    ::kill(browserPid_, SIGTERM);
    ::waitpid(browserPid_, nullptr, 0);
  }
}

json::Value ChromiumShell::call(const std::string& method, json::Value params, const std::string& session) {
  auto answer = std::make_shared<std::promise<json::Value>>();
  auto future = answer->get_future();
  cdp_->Send(method, std::move(params), session, [answer](const json::Value& result, const json::Value* error) {
    answer->set_value(error != nullptr ? json::Value() : result);
  });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return json::Value();
  return future.get();
}

int ChromiumShell::Run(shell::Handlers handlers) {
  handlers_ = std::move(handlers);
  int toBrowser[2], fromBrowser[2];
  if (::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
  posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
  std::vector<std::string> args = {options_.browser,
                                   "--remote-debugging-pipe",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--user-data-dir=" + options_.profileDir,
                                   "--window-size=420,760",
                                   "about:blank"};
  if (options_.headless) args.insert(args.begin() + 1, "--headless=new");
  if (options_.debugPort > 0) {
    args.insert(args.begin() + 1, "--remote-debugging-address=127.0.0.1");
    args.insert(args.begin() + 1, "--remote-debugging-port=" + std::to_string(options_.debugPort));
  }
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&browserPid_, options_.browser.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toBrowser[0]);
  ::close(fromBrowser[1]);
  if (rc != 0) {
    shell::Complain("браузер не запустился: " + std::to_string(rc));
    return 1;
  }
  cdp_ = std::make_unique<Cdp>(toBrowser[1], fromBrowser[0],
                               [this](const std::string& m, const json::Value& p, const std::string& s) {
                                 // The page's requests are answered at once: the loop may be waiting for the
                                 // navigation that they hold up.
                                 if (m == "Fetch.requestPaused") return serve(p, s);
                                 Post([this, m, p, s] { onEvent(m, p, s); });
                               });
  bridge_ = std::make_unique<shell::Bridge>(
      *this, handlers_.dispatch, [this](shell::WindowOp op) { windowOp(op); },
      [this](std::string text) { deliver(std::move(text)); });
  cdp_->Send("Target.setDiscoverTargets", json::Object{{"discover", true}});

  Post([this] {
    if (auto st = handlers_.setup(*this); !st) {
      shell::Complain("приложение не запустилось: " + st.error().Message());
      Exit(1);
    }
  });
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return !posted_.empty() || exitCode_; });
      if (posted_.empty() && exitCode_) break;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
  handlers_.onRunEvent(*this, shell::RunEvent::kExit);
  return *exitCode_;
}

void ChromiumShell::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

void ChromiumShell::Exit(int code) {
  if (handlers_.onRunEvent && !handlers_.onRunEvent(*this, shell::RunEvent::kExitRequestedWithCode)) return;
  {
    std::lock_guard lock(mu_);
    exitCode_ = code;
  }
  wake_.notify_one();
}

bool ChromiumShell::HasWindow() {
  std::lock_guard lock(mu_);
  return !session_.empty();
}

Status ChromiumShell::OpenWindow() {
  json::Value created = call("Target.createTarget", json::Object{{"url", "about:blank"}, {"newWindow", true}});
  const json::Value* id = created.Find("targetId");
  if (id == nullptr || !id->IsString()) return base::Fail("окно: браузер не создал страницу");
  json::Value attached = call("Target.attachToTarget", json::Object{{"targetId", *id->AsString()}, {"flatten", true}});
  const json::Value* session = attached.Find("sessionId");
  if (session == nullptr || !session->IsString()) return base::Fail("окно: нет сеанса страницы");
  std::string s = *session->AsString();
  {
    std::lock_guard lock(mu_);
    target_ = *id->AsString();
    session_ = s;
  }
  // Every request of the page passes through us: our origin is served, anything else refused.
  call("Fetch.enable", json::Object{{"patterns", json::Array{json::Object{{"urlPattern", "*"}}}}}, s);
  call("Runtime.enable", json::Object{}, s);
  call("Runtime.addBinding", json::Object{{"name", "__kveloPost"}}, s);
  call("Page.enable", json::Object{}, s);
  call("Page.navigate", json::Object{{"url", std::string(shell::kPageOrigin) + "/index.html"}}, s);
  return base::Ok();
}

Status ChromiumShell::ShowWindow() {
  std::string target;
  {
    std::lock_guard lock(mu_);
    target = target_;
  }
  if (target.empty()) return base::Fail("окна нет");
  cdp_->Send("Target.activateTarget", json::Object{{"targetId", target}});
  return base::Ok();
}

Status ChromiumShell::HideWindow() {
  std::string target;
  {
    std::lock_guard lock(mu_);
    target = std::exchange(target_, "");
    session_.clear();
  }
  if (!target.empty()) cdp_->Send("Target.closeTarget", json::Object{{"targetId", target}});
  return base::Ok();
}

Status ChromiumShell::Emit(const std::string& event, const json::Value& payload) {
  deliver(shell::EncodeEvent(event, payload));
  return base::Ok();
}

void ChromiumShell::deliver(std::string text) {
  std::string session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (session.empty()) return;
  std::string expression =
      "window.__kveloReceive && window.__kveloReceive(" + json::Encode(json::Value(std::move(text))) + ")";
  cdp_->Send("Runtime.evaluate", json::Object{{"expression", expression}}, session);
}

void ChromiumShell::serve(const json::Value& params, const std::string& session) {
  const json::Value* id = params.Find("requestId");
  const json::Value* request = params.Find("request");
  const json::Value* url = request != nullptr ? request->Find("url") : nullptr;
  if (id == nullptr || url == nullptr || !url->IsString()) return;
  std::string u = *url->AsString();
  if (!shell::IsPageUrl(u)) {
    cdp_->Send("Fetch.failRequest", json::Object{{"requestId", *id}, {"errorReason", "BlockedByClient"}}, session);
    return;
  }
  std::string path = shell::PagePath(u);
  auto body = path.find("..") == std::string::npos ? files::ReadFile(options_.pageDir + path, 64 << 20)
                                                   : base::Result<std::string>(base::Fail("путь"));
  if (!body) {
    cdp_->Send("Fetch.fulfillRequest", json::Object{{"requestId", *id}, {"responseCode", 404}}, session);
    return;
  }
  shell::PrepareFile(path, *body);
  json::Array headers{header("Content-Type", shell::ContentType(path)),
                      header("Content-Security-Policy", std::string(shell::kPolicy))};
  cdp_->Send("Fetch.fulfillRequest",
             json::Object{{"requestId", *id},
                          {"responseCode", 200},
                          {"responseHeaders", std::move(headers)},
                          {"body", text::Base64(*body)}},
             session);
}

Status ChromiumShell::Screenshot() {
  std::string session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (session.empty()) return base::Fail("chromium: окна нет");
  json::Value shot = call("Page.captureScreenshot", json::Object{{"format", "png"}}, session);
  const json::Value* data = shot.Find("data");
  if (data == nullptr || !data->IsString()) return base::Fail("chromium: снимок страницы не получен");
  auto png = text::ParseBase64(*data->AsString());
  if (!png) return base::Fail("chromium: снимок страницы не прочитан");
  // Written aside and renamed, so that a reader never sees half a picture.
  std::string part = options_.screenshot + ".part";
  if (auto w = files::WriteFile(part, std::string(png->begin(), png->end())); !w) return w;
  return files::Rename(part, options_.screenshot);
}

void ChromiumShell::onEvent(const std::string& method, const json::Value& params, const std::string& session) {
  if (method == "Page.frameNavigated") {
    const json::Value* frame = params.Find("frame");
    const json::Value* url = frame != nullptr ? frame->Find("url") : nullptr;
    if (frame != nullptr && frame->Find("parentId") == nullptr && url != nullptr && url->IsString()) {
      bool ours;
      {
        std::lock_guard lock(mu_);
        ours = session == session_;
        if (ours) pageUrl_ = *url->AsString();
      }
      if (ours) bridge_->NewPage();  // a reload or a navigation: the old page's answers go nowhere
    }
    return;
  }
  if (method == "Page.loadEventFired" && !options_.screenshot.empty()) {
    // The page boots asynchronously: the picture is taken once its first frame settled.
    base::Detach("screenshot", [this] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      (void)Screenshot();
    });
    return;
  }
  if (method == "Runtime.bindingCalled") {
    const json::Value* payload = params.Find("payload");
    std::string source;
    {
      std::lock_guard lock(mu_);
      if (session != session_) return;
      source = pageUrl_;
    }
    if (payload != nullptr && payload->IsString()) {
      if (auto st = bridge_->Receive(source, *payload->AsString()); !st) shell::Complain(st.error().Message());
    }
    return;
  }
  if (method == "Target.targetCreated") {
    // A window the page opened on its own is closed at once.
    const json::Value* info = params.Find("targetInfo");
    const json::Value* opener = info != nullptr ? info->Find("openerId") : nullptr;
    const json::Value* id = info != nullptr ? info->Find("targetId") : nullptr;
    if (opener != nullptr && id != nullptr) cdp_->Send("Target.closeTarget", json::Object{{"targetId", *id}});
    return;
  }
  if (method == "Target.targetDestroyed") {
    const json::Value* id = params.Find("targetId");
    bool ours;
    {
      std::lock_guard lock(mu_);
      ours = id != nullptr && id->IsString() && *id->AsString() == target_;
      if (ours) target_.clear(), session_.clear(), pageUrl_.clear();
    }
    if (ours) bridge_->NewPage();
    // The last window closed: the core decides whether the program goes on.
    if (ours && handlers_.onRunEvent(*this, shell::RunEvent::kExitRequested)) Exit(0);
  }
}

void ChromiumShell::windowOp(shell::WindowOp op) {
  if (op == shell::WindowOp::kClose) {
    std::string target;
    {
      std::lock_guard lock(mu_);
      target = target_;
    }
    if (!target.empty()) cdp_->Send("Target.closeTarget", json::Object{{"targetId", target}});
  }
  // Minimise and drag belong to the browser's own window frame in this form.
}

// The browser has no tray: its texts go to the log as they change.
Status ChromiumShell::CreateTray(shell::TrayOptions) { return base::Ok(); }

Status ChromiumShell::SetTrayTooltip(const std::string& text) {
  shell::Complain("трей: " + text);
  return base::Ok();
}

Status ChromiumShell::SetMenuItem(const std::string& id, const std::string& text, bool enabled) {
  shell::Complain("трей: " + id + " «" + text + "»" + (enabled ? "" : " (недоступно)"));
  return base::Ok();
}

Status ChromiumShell::Notify(const std::string& title, const std::string& body) {
  shell::Complain("уведомление: " + title + ": " + body);
  return base::Ok();
}

void ChromiumShell::OpenFile(const shell::FileDialog&, std::function<void(shell::DialogAnswer)> answer) {
  // The lab has no one to choose: the dialog is cancelled.
  answer({false, std::nullopt});
}

void ChromiumShell::SaveFile(const shell::FileDialog&, std::function<void(shell::DialogAnswer)> answer) {
  answer({false, std::nullopt});
}

Status ChromiumShell::OpenUrl(const std::string& url) {
  shell::Complain("ссылка: " + url);
  return base::Ok();
}

}  // namespace chromium
