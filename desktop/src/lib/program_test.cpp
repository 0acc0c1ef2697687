// The program's life on a recording shell: start-up flags, hidden starts, reveals with routes, the tray's toggle and
// its errors, the exit rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "desktop/art/base_icon.hpp"
#include "desktop/src/commands/autostart.hpp"
#include "desktop/src/ipc/request.hpp"
#include "desktop/src/ipc/status.hpp"
#include "desktop/src/lib/icon.hpp"
#include "desktop/src/lib/program.hpp"
#include "os/files/files.hpp"
#include "os/registry/registry.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using shell::Result;
using shell::Status;

// A shell that records what it was asked to do.
class RecordingShell : public shell::Shell {
 public:
  std::mutex mu;
  bool window = false, trayMade = false, trayHidden = false;
  int windowsCreated = 0;
  std::optional<int> exitCode;
  std::vector<std::string> emitted, opened;
  std::string dataDir;
  std::vector<std::string> notices;

  void Post(std::function<void()> fn) override { fn(); }
  bool HasWindow() override { return lock(), window; }
  Status OpenWindow() override {
    std::lock_guard l(mu);
    window = true;
    ++windowsCreated;
    return base::Ok();
  }
  Status ShowWindow() override { return base::Ok(); }
  Status UnminimizeWindow() override { return base::Ok(); }
  Status FocusWindow() override { return base::Ok(); }
  Status HideWindow() override { return base::Ok(); }
  Result<bool> WindowVisible() override { return window; }
  Result<bool> WindowMinimized() override { return false; }
  Result<bool> WindowFocused() override { return window; }
  uintptr_t NativeWindow() override { return 0; }
  Status Emit(const std::string& e, const json::Value& p) override {
    std::lock_guard l(mu);
    emitted.push_back(e + " " + json::Encode(p));
    return base::Ok();
  }
  shell::TrayOptions tray;
  Status CreateTray(shell::TrayOptions options) override {
    std::lock_guard l(mu);
    trayMade = true;
    tray = std::move(options);
    return base::Ok();
  }
  Status SetTrayIcon(const shell::Rgba&) override { return base::Ok(); }
  Status SetTrayTooltip(const std::string&) override { return base::Ok(); }
  Status SetMenuItem(const std::string&, const std::string&, bool) override { return base::Ok(); }
  Status HideTray() override {
    std::lock_guard l(mu);
    trayHidden = true;
    return base::Ok();
  }
  std::atomic<bool> refuseNotices = false;  // as the tray does while its icon is missing
  Status Notify(const std::string& title, const std::string&) override {
    if (refuseNotices) return base::Fail("значка у часов нет");
    std::lock_guard l(mu);
    notices.push_back(title);
    return base::Ok();
  }
  std::optional<std::string> picked;  // what the user picks in an open dialog; none closes it
  void OpenFile(const shell::FileDialog&, std::function<void(shell::DialogAnswer)> answer) override {
    if (picked) answer({.path = picked});
  }
  void SaveFile(const shell::FileDialog&, std::function<void(shell::DialogAnswer)>) override {}
  Status OpenUrl(const std::string& url) override {
    std::lock_guard l(mu);
    opened.push_back(url);
    return base::Ok();
  }
  Result<std::string> DataDir() override { return dataDir; }
  void Exit(int code) override {
    std::lock_guard l(mu);
    exitCode = code;
  }

  std::lock_guard<std::mutex> lock() { return std::lock_guard<std::mutex>(mu); }
};

template <typename F>
void waitFor(F f) {
  while (!f()) std::this_thread::sleep_for(1ms);
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.dataDir = files::Join(
        files::TempDir(), std::string("program-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    program = std::make_shared<Program>(shell, options());
  }
  static Options options() {
    Options o;
    o.version = "0.4.8";
    o.webHosts = {"app.orvanta.test"};
    o.links.supportHandle = "@orvanta_other_support";
    o.open = [](const base::Context&) -> base::Result<base::StreamPtr> { return base::Fail("нет службы"); };
    return o;
  }
  void TearDown() override { (void)files::RemoveAll(shell.dataDir); }

  // Makes the link look connected and answers each request with `answer`, which gives the result or an error code.
  void serve(const std::function<svclink::Outcome(const json::Value&)>& answer) {
    base::Queue<std::string> writer(SIZE_MAX);
    {
      std::lock_guard lock(program->core()->mu);
      program->core()->link.connected = true;
      program->core()->link.writer = writer;
    }
    service = std::thread([this, writer, answer] {
      while (auto line = writer.Pop(base::Context::Background())) {
        auto request = *json::Parse(*line);
        {
          std::lock_guard l(requestsMu);
          requests.push_back(*line);
        }
        auto id = static_cast<uint64_t>(*request.Find("id")->AsNumber()->Int64());
        std::shared_ptr<svclink::Pending> p;
        {
          std::lock_guard lock(program->core()->mu);
          p = program->core()->link.pending[id];
          program->core()->link.pending.erase(id);
        }
        p->slot.TryPush(answer(request));
      }
    });
  }
  void stopServing() {
    std::lock_guard lock(program->core()->mu);
    program->core()->link.writer->Close();
  }
  void setStatus(std::string_view json) {
    std::lock_guard lock(program->core()->mu);
    program->core()->link.status = tray::ReadStatus(*json::Parse(json));
  }

  RecordingShell shell;
  std::shared_ptr<Program> program;
  std::thread service;
  std::mutex requestsMu;
  std::vector<std::string> requests;
};

TEST(TrayIcon, ThePackedBaseIconIsTheLogoAtThirtyTwo) {
  auto icon = BaseIcon(BaseIconPng());
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  EXPECT_EQ(icon->pixels[3], 0);                         // a disc: the corner is transparent
  EXPECT_EQ(icon->pixels[(16 * 32 + 16) * 4 + 3], 255);  // its middle is not
  EXPECT_FALSE(BaseIcon("not a picture"));
}

TEST(Flags, MatchedExactly) {
  auto f = ParseFlags({"OrvantaVPN.exe", "--Hidden", "--hidden=1", "--cleanup", "x"});
  EXPECT_FALSE(f.hidden);
  EXPECT_TRUE(f.cleanup);
  EXPECT_FALSE(f.restoreProxy);
  EXPECT_TRUE(ParseFlags({"--hidden", "--restore-proxy"}).restoreProxy);
}

// A loop command, answered at once.
std::string boot(Program& program, RecordingShell& shell) {
  std::string answer;
  shell::Call call{"app_boot", json::Object{},
                   [&](bool ok, const json::Value& v) { answer = (ok ? "" : "!") + json::Encode(v); }};
  EXPECT_TRUE(program.Dispatch(shell, call));
  return answer;
}

TEST_F(ProgramTest, AHiddenStartOpensNoWindowAndTheNextBootTakesTheRouteOnce) {
  ASSERT_TRUE(program->Setup(false, true));
  EXPECT_TRUE(shell.trayMade);
  EXPECT_EQ(shell.windowsCreated, 0);
  program->RevealMainWindow(std::string("doctor"));
  EXPECT_EQ(shell.windowsCreated, 1);
  EXPECT_EQ(boot(*program, shell),
            R"({"version":"0.4.8","platform":"windows","conn":{"connected":false},"route":"doctor",)"
            R"("supportHandle":"@orvanta_other_support"})");
  EXPECT_EQ(boot(*program, shell), R"({"version":"0.4.8","platform":"windows","conn":{"connected":false},)"
                                   R"("supportHandle":"@orvanta_other_support"})");
  // With the window open, a route arrives as an event.
  program->RevealMainWindow(std::string("doctor"));
  EXPECT_EQ(shell.windowsCreated, 1);
  EXPECT_EQ(shell.emitted.back(), R"(app-nav "doctor")");
}

TEST_F(ProgramTest, ClosingTheWindowKeepsTheProgramAndEveryExitGivesTheProxyBack) {
  EXPECT_FALSE(program->OnRunEvent(shell::RunEvent::kExitRequested));
  EXPECT_TRUE(program->OnRunEvent(shell::RunEvent::kExitRequestedWithCode));
  EXPECT_TRUE(program->OnRunEvent(shell::RunEvent::kExit));
  program->OnSecondInstance({"OrvantaVPN.exe", "--hidden"});
  EXPECT_FALSE(shell.exitCode);
  program->OnSecondInstance({"OrvantaVPN.exe", "--cleanup", "--hidden"});
  EXPECT_EQ(shell.exitCode, 0);
}

// --cleanup, as an uninstall runs it in each user's session, at a first start or handed to the running copy: the logon
// autostart is gone with its StartupApproved entry, and the program ends.
TEST_F(ProgramTest, CleanupTakesTheAutostartAway) {
  auto value = [](std::string_view path) {
    auto key = registry::Key::Open(registry::Root::kCurrentUser, path);
    return key && key->GetRaw(commands::kRunValue).has_value();
  };
  for (bool running : {false, true}) {
    auto run = registry::Key::Create(registry::Root::kCurrentUser, commands::kRunKey);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->SetString(commands::kRunValue, "\"C:\\Program Files\\Orvanta VPN\\OrvantaVPN.exe\" --hidden"));
    auto approved = registry::Key::Create(registry::Root::kCurrentUser, commands::kApprovedKey);
    ASSERT_TRUE(approved);
    ASSERT_TRUE(approved->SetBinary(commands::kRunValue, std::string("\x03\0\0\0\0\0\0\0\0\0\0\0", 12)));
    shell.exitCode.reset();
    if (running) {
      program->OnSecondInstance({"OrvantaVPN.exe", "--cleanup"});
    } else {
      ASSERT_TRUE(program->Setup(true, false));
    }
    EXPECT_EQ(shell.exitCode, 0) << running;
    EXPECT_FALSE(value(commands::kRunKey)) << running;
    EXPECT_FALSE(value(commands::kApprovedKey)) << running;
  }
}

TEST_F(ProgramTest, TheToggleFollowsTheStatus) {
  serve([](const json::Value& r) {
    std::string method = *r.Find("method")->AsString();
    const json::Value* profile = r.Find("params") ? r.Find("params")->Find("profileId") : nullptr;
    if (method == "connect" && profile && *profile->AsString() != "auto") {
      return svclink::Outcome::Fail({"bad_params", "нет такого сервера", "", ""});
    }
    if (method == "disconnect") return svclink::Outcome::Fail({"not_logged_in", "нет входа", "", ""});
    return svclink::Outcome::Ok(json::Object{});
  });
  program->TrayToggle();  // no status yet: nothing
  setStatus(R"({"state":"disconnected","loggedIn":false})");
  program->TrayToggle();  // signed out: the window, nothing to the service
  waitFor([&] { return shell.lock(), shell.windowsCreated == 1; });

  {
    std::lock_guard lock(program->core()->mu);
    program->core()->link.lastProfileId = "gone";
  }
  setStatus(R"({"state":"disconnected","loggedIn":true})");
  program->TrayToggle();  // a remembered server the service refuses: once more with "auto", no error shown
  setStatus(R"({"state":"disconnecting","loggedIn":true})");
  program->TrayToggle();  // nothing while disconnecting
  setStatus(R"({"state":"connected","loggedIn":true})");
  program->TrayToggle();  // a failed disconnect: the status asked for, the error shown on the main screen
  waitFor([&] { return shell.lock(), shell.emitted.size() >= 2; });
  stopServing();
  service.join();
  std::vector<std::string> methods;
  for (const auto& r : requests) methods.push_back(*json::Parse(r)->Find("method")->AsString());
  EXPECT_EQ(methods, (std::vector<std::string>{"connect", "connect", "disconnect", "status"}));
  EXPECT_NE(requests[1].find(R"("profileId":"auto")"), std::string::npos);
  EXPECT_EQ(shell.emitted, (std::vector<std::string>{R"(app-cmd-error {"code":"not_logged_in","message":"нет входа"})",
                                                     R"(app-nav "main")"}));
}

TEST_F(ProgramTest, TheToggleOpensTheRenewalOnlyWhileTheVpnIsOff) {
  serve([](const json::Value& r) {
    if (*r.Find("method")->AsString() == "renew.link") {
      return svclink::Outcome::Ok(json::Object{{"url", "https://app.orvanta.test/webapp?pay=1"}, {"expiresIn", 60}});
    }
    return svclink::Outcome::Ok(json::Object{});
  });
  setStatus(R"({"state":"disconnected","loggedIn":true,"expiry":{"state":"ended","endedAt":5}})");
  program->TrayToggle();
  setStatus(R"({"state":"connected","loggedIn":true,"expiry":{"state":"ended","endedAt":5}})");
  program->TrayToggle();
  stopServing();
  service.join();
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://app.orvanta.test/webapp?pay=1"});
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("disconnect"), std::string::npos);
}

TEST_F(ProgramTest, QuittingSendsOneDisconnectAndExits) {
  serve([](const json::Value&) { return svclink::Outcome::Ok(json::Object{}); });
  program->Quit();
  stopServing();
  service.join();
  EXPECT_TRUE(shell.trayHidden);
  EXPECT_EQ(shell.exitCode, 0);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], R"({"id":1,"method":"disconnect"})");
}

// The user quit while the service was away, and started the program again during the up to 40 s of disconnect
// retries: that start found this copy and was handed over. It must neither bring back a window without a tray
// nor be lost: it runs once this copy has ended.
TEST_F(ProgramTest, AStartWhileQuittingRunsAfterTheQuit) {
  ASSERT_TRUE(program->Setup(false, true));
  std::thread quit([&] { program->Quit(); });
  waitFor([&] { return shell.lock(), shell.trayHidden; });
  program->OnSecondInstance({"OrvantaVPN.exe"});
  program->OnSecondInstance({"OrvantaVPN.exe", "--hidden"});  // the last start's arguments are the ones kept
  program->OnSecondInstance({"OrvantaVPN.exe", "--restore-proxy"});
  serve([](const json::Value&) { return svclink::Outcome::Ok(json::Object{}); });
  quit.join();
  stopServing();
  service.join();
  EXPECT_EQ(shell.exitCode, 0);
  EXPECT_EQ(shell.windowsCreated, 0);
  EXPECT_EQ(program->StartAfterExit(), std::vector<std::string>{"--hidden"});

  // Without a quit, a start brings the window up and nothing waits for the exit.
  auto other = std::make_shared<Program>(shell, options());
  ASSERT_TRUE(other->Setup(false, true));
  other->OnSecondInstance({"OrvantaVPN.exe"});
  waitFor([&] { return shell.lock(), shell.windowsCreated == 1; });
  EXPECT_FALSE(other->StartAfterExit());
}

// The pipe's reader never waits for the window's loop: the notice's question about the window is posted there, and a
// loop that has ended (the shell drops what is posted then) leaves the reader free.
TEST_F(ProgramTest, AServerNoticeIsDecidedOnTheLoop) {
  class QueuingShell : public RecordingShell {
   public:
    std::vector<std::function<void()>> queued;
    void Post(std::function<void()> fn) override { queued.push_back(std::move(fn)); }
    bool HasWindow() override {
      ++asked;
      return RecordingShell::HasWindow();
    }
    int asked = 0;
  } loop;
  auto program = std::make_shared<Program>(loop, options());
  svclink::ApplyStatus(*program->core(), *json::Parse(R"({"state":"error","loggedIn":true,"profileName":"Германия",)"
                                                      R"("autoOffer":{"profileId":"de-1","profileName":"Германия"}})"));
  EXPECT_EQ(loop.asked, 0);
  EXPECT_TRUE(loop.notices.empty());
  ASSERT_EQ(loop.queued.size(), 1u);
  loop.queued.front()();
  EXPECT_EQ(loop.asked, 1);
  EXPECT_EQ(loop.notices, std::vector<std::string>{"Сервер не отвечает"});
}

// The shell goes away right after its loop: by the loop's last run event the connection has ended with it.
TEST_F(ProgramTest, TheConnectionEndsWithTheLoop) {
  std::atomic<bool> opening = false, ended = false;
  Options o = options();
  o.open = [&](const base::Context& ctx) -> base::Result<base::StreamPtr> {
    opening = true;
    while (ctx.Sleep(5ms)) {
    }
    ended = true;
    return base::Fail("нет службы");
  };
  program = std::make_shared<Program>(shell, std::move(o));
  ASSERT_TRUE(program->Setup(false, true));
  waitFor([&] { return opening.load(); });
  EXPECT_TRUE(program->OnRunEvent(shell::RunEvent::kExit));
  EXPECT_TRUE(ended);
}

// A task command's call is answered whatever its work does: the page never waits for ever.
TEST_F(ProgramTest, ATaskWhoseWorkThrowsStillAnswersThePage) {
  Options o = options();
  o.links.iconDataUrl = [](const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("значок не прочитался");
  };
  o.links.launchDoctor = [](const std::string&, uintptr_t) -> std::variant<commands::Launch, ipc::ErrorInfo> {
    throw std::bad_alloc();
  };
  program = std::make_shared<Program>(shell, std::move(o));
  shell.picked = files::Join("Games", "game.exe");
  struct Answer {
    std::mutex mu;
    std::optional<std::string> text;
  };
  auto call = [&](const std::string& cmd, json::Object args) {
    auto answer = std::make_shared<Answer>();
    shell::Call c{cmd, std::move(args), [answer](bool ok, const json::Value& v) {
                    std::lock_guard l(answer->mu);
                    answer->text = (ok ? "" : "!") + json::Encode(v);
                  }};
    EXPECT_TRUE(program->Dispatch(shell, c));
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (std::lock_guard l(answer->mu); answer->text) return *answer->text;
      std::this_thread::sleep_for(1ms);
    }
    return std::string("no answer");
  };
  ASSERT_EQ(call("pick_exe", {}), R"("game.exe")");
  EXPECT_EQ(call("program_icons", {{"names", json::Array{"game.exe"}}}), "{}");
  EXPECT_EQ(call("run_doctor_admin", {{"action", "proxy.clear"}}),
            R"(!{"code":"internal","message":"Не удалось запустить «Zuzeroа»."})");
}

// A repair through the service runs in session 0, whose announcement reaches none of the user's programs: the
// desktop program announces the change in the user's session when the answer says that variables changed.
TEST_F(ProgramTest, ARepairThatChangedVariablesIsAnnouncedInTheUserSession) {
  Options o = options();
  std::atomic<int> announced = 0;
  o.links.announceEnvironment = [&] { ++announced; };
  program = std::make_shared<Program>(shell, std::move(o));
  serve([](const json::Value& r) {
    std::string method = *r.Find("method")->AsString();
    if (method == "doctor.fix") {
      bool env = *r.Find("params")->Find("actions")->AsArray()->front().AsString() == "proxy.clear";
      json::Object result{{"action", "x"}, {"ok", true}, {"message", "Прокси снят."}};
      if (env) result.Append("envChanged", true);
      return svclink::Outcome::Ok(json::Object{{"results", json::Array{std::move(result)}}});
    }
    if (method == "doctor.undo") return svclink::Outcome::Ok(json::Object{{"ok", true}});
    return svclink::Outcome::Fail({"internal", "не то", "", ""});
  });
  auto call = [&](const std::string& method, json::Object params) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    shell::Call c{"ipc_call", json::Object{{"method", method}, {"params", std::move(params)}},
                  [done](bool, const json::Value&) { *done = true; }};
    EXPECT_TRUE(program->Dispatch(shell, c));
    waitFor([&] { return done->load(); });
  };
  call("doctor.fix", {{"reportId", "r-0123456789ab"}, {"actions", json::Array{"hosts.restore"}}});
  EXPECT_EQ(announced, 0);
  call("doctor.fix", {{"reportId", "r-0123456789ab"}, {"actions", json::Array{"proxy.clear"}}});
  EXPECT_EQ(announced, 1);
  call("doctor.undo", {{"fixId", "hosts.restore-20270101T120000-ab12"}});
  EXPECT_EQ(announced, 1);
  call("doctor.undo", {{"fixId", "proxy.clear-20270101T120000-ab12"}});
  EXPECT_EQ(announced, 2);
  stopServing();
  service.join();
}

// Other programs may change window-errors.log at any moment, also between the size that decides a rotation and the
// read that takes its tail: each line still goes in, and the last one ends the file.
TEST_F(ProgramTest, TheWindowLogTakesAFileThatOthersCutAndGrow) {
  ASSERT_TRUE(files::CreateDirs(shell.dataDir));
  const std::string path = files::Join(shell.dataDir, "window-errors.log");
  const std::string big(300000, 'x');
  // The other program lets everyone read, write and delete the file while it has it open, as the program's own append
  // does.
  auto rewrite = [&](std::string_view data) {
    auto file = files::File::Open(
        path,
        {.access = files::Access::kWrite, .disposition = files::Disposition::kCreateAlways, .share = files::kShareAll});
    if (file) (void)file->Write(data);
  };
  struct Other {
    std::atomic<bool> done = false;
    std::thread thread;
    void stop() {
      done = true;
      if (thread.joinable()) thread.join();
    }
    ~Other() { stop(); }
  } other;
  other.thread = std::thread([&] {
    while (!other.done) {
      rewrite(big);
      rewrite("x\n");
    }
  });
  auto log = [&](int i) {
    std::string answer;
    shell::Call c{"window_log", json::Object{{"text", "ошибка " + std::to_string(i)}},
                  [&](bool ok, const json::Value& v) { answer = (ok ? "" : "!") + json::Encode(v); }};
    EXPECT_TRUE(program->Dispatch(shell, c));
    return answer;
  };
  for (int i = 0; i < 300; ++i) ASSERT_EQ(log(i), "null") << i;
  other.stop();
  ASSERT_EQ(log(300), "null");
  auto text = files::ReadFile(path, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("] ошибка 300\n")) << text->substr(text->size() - std::min<size_t>(text->size(), 80));
}

// What was shown is kept in the program's data folder: a start over the same folder shows no second notice for the
// same end of the subscription.
TEST_F(ProgramTest, AGraceNoticeShowsOnceAcrossRestarts) {
  ASSERT_TRUE(files::CreateDirs(shell.dataDir));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string grace = R"({"state":"disconnected","loggedIn":true,"expiry":{"state":"grace","endedAt":)" +
                            std::to_string(now - 60) + R"(,"graceUntil":)" + std::to_string(now + 3 * 86400) + "}}";
  svclink::ApplyStatus(*program->core(), *json::Parse(grace));
  ASSERT_EQ(shell.notices.size(), 1u);
  program = std::make_shared<Program>(shell, options());
  svclink::ApplyStatus(*program->core(), *json::Parse(grace));
  EXPECT_EQ(shell.notices.size(), 1u) << shell.notices.back();
}

// The tray refused the notice (its icon not there yet): it is not recorded as shown, and a later status shows it.
TEST_F(ProgramTest, AGraceNoticeTheTrayRefusedComesWithALaterStatus) {
  ASSERT_TRUE(files::CreateDirs(shell.dataDir));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string grace = R"({"state":"disconnected","loggedIn":true,"expiry":{"state":"grace","endedAt":)" +
                            std::to_string(now - 60) + R"(,"graceUntil":)" + std::to_string(now + 3 * 86400) + "}}";
  shell.refuseNotices = true;
  svclink::ApplyStatus(*program->core(), *json::Parse(grace));
  EXPECT_TRUE(shell.notices.empty());
  shell.refuseNotices = false;
  svclink::ApplyStatus(*program->core(), *json::Parse(grace));
  EXPECT_EQ(shell.notices.size(), 1u);
}

// The same notice refused at sign-in, and no status after it (a hidden start asks for one only in the handshake):
// the icon's coming offers it, once.
TEST_F(ProgramTest, AGraceNoticeTheTrayRefusedComesWithTheIcon) {
  ASSERT_TRUE(files::CreateDirs(shell.dataDir));
  Options o = options();
  // The pipe's open waits, so that no failed connection takes the status away meanwhile.
  o.open = [](const base::Context& ctx) -> base::Result<base::StreamPtr> {
    (void)ctx.Sleep(std::chrono::hours(1));
    return base::Fail("нет службы");
  };
  program = std::make_shared<Program>(shell, std::move(o));
  ASSERT_TRUE(program->Setup(false, true));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string grace = R"({"state":"disconnected","loggedIn":true,"expiry":{"state":"grace","endedAt":)" +
                            std::to_string(now - 60) + R"(,"graceUntil":)" + std::to_string(now + 3 * 86400) + "}}";
  shell.refuseNotices = true;
  svclink::ApplyStatus(*program->core(), *json::Parse(grace));
  shell.refuseNotices = false;
  ASSERT_TRUE(shell.tray.onShown);
  shell.tray.onShown();
  waitFor([&] { return shell.lock(), !shell.notices.empty(); });
  waitFor([&] { return program.use_count() == 1; });  // the offer's thread has let the program go
  svclink::OfferOwedNotice(*program->core());         // shown: no longer owed
  EXPECT_EQ((shell.lock(), shell.notices.size()), 1u);
}

}  // namespace
}  // namespace desktop
