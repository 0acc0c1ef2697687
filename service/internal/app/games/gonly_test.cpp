// The games-only mode: it runs its own core while the VPN is off and gives way to a session, shows its state and
// errors in the status, backs off and stops trying after four quick failures, notices no internet through its core,
// blocks IPv6 for a machine without its own, and restarts its core for a new game list.
#include <gtest/gtest.h>

#include <atomic>

#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/games/games.hpp"
#include "service/internal/app/games/gonly.hpp"
#include "service/internal/app/games/lab_test.hpp"

namespace app {
namespace {

// A connection that only stands for a dial that worked.
class OpenStream final : public base::Stream {
 public:
  base::Result<size_t> Read(const base::Context&, std::span<char>) override { return base::Fail("закрыто"); }
  base::Status Write(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Status CloseWrite() override { return base::Ok(); }
  void Close() override {}
  std::string LocalName() const override { return "test"; }
  std::string RemoteName() const override { return "test"; }
};

// The system's monotonic clock, set ahead at will, so that a core seems to have run that much longer; timers keep
// their lengths and the wall clock stays as it is.
class AheadClock final : public base::Clock {
 public:
  base::TimePoint Now() const override { return system().Now() + ahead.load(); }
  base::WallTime WallNow() const override { return system().WallNow(); }
  TimerId Schedule(base::TimePoint at, std::function<void()> fn) override {
    return system().Schedule(system().Now() + (at - Now()), std::move(fn));
  }
  bool Unschedule(TimerId id) override { return system().Unschedule(id); }
  std::atomic<base::Duration> ahead{};

 private:
  static base::Clock& system() { return base::Clock::System(); }
};

TEST(GamesOnlyErrors, TextsAndTheStoppedReason) {
  EXPECT_EQ(GamesCoreError("Не появился сетевой адаптер.").message,
            "Не получилось запустить игровой режим. Не появился сетевой адаптер. Игры идут напрямую, интернет "
            "работает как обычно. Служба попробует снова.");
  EXPECT_EQ(GamesCoreError("").message,
            "Не получилось запустить игровой режим. Игры идут напрямую, интернет работает как обычно. Служба "
            "попробует снова.");

  const std::string tail =
      " Игры идут напрямую, интернет работает как обычно. Служба попробует снова примерно через полчаса; раньше — "
      "если вы измените настройки игрового режима, нажмёте «Подключиться» или «Отключить» либо сменится сеть.";
  struct Case {
    std::optional<ipc::ErrorInfo> last;
    std::string reason;
  };
  const Case cases[] = {
      {GamesCoreError("Не появился сетевой адаптер."), "Не появился сетевой адаптер."},
      {GamesCoreError(""), "ядро не запускается или падает."},
      {GamesStoppedOn(GamesCoreError("Ядро остановилось.")), "Ядро остановилось."},
      {std::nullopt, "ядро не запускается или падает."},
  };
  for (const auto& c : cases) {
    auto err = ErrGamesStopped(c.last);
    EXPECT_EQ(err.code, "games_stopped");
    EXPECT_EQ(err.title, "Игровой режим остановлен");
    EXPECT_EQ(err.message, "Игровой режим остановлен: " + c.reason + tail);
  }

  auto on = GamesStoppedOn(GamesCoreError("Ядро остановилось."));
  EXPECT_EQ(on.title, "Игровой режим остановился");
  EXPECT_TRUE(on.message.starts_with("Игровой режим остановился. Ядро остановилось.")) << on.message;
}

TEST(GamesOnlyIPv6, OnlyAGlobalAddressOfAnotherAdapterIsOwn) {
  auto adapter = [](std::string name, std::string ip, uint32_t type = 6, uint32_t up = 1) {
    adapters::Adapter a;
    a.name = std::move(name);
    a.type = type;
    a.operStatus = up;
    a.unicast.push_back(adapters::Address{std::move(ip), 64, true});
    return a;
  };
  struct Case {
    adapters::Adapter a;
    bool own;
  };
  const Case cases[] = {
      {adapter("Ethernet", "fe80::1"), false},          {adapter("Ethernet", "fd00::1"), false},
      {adapter("Ethernet", "2002:c000:204::1"), false}, {adapter("Ethernet", "2001:0:4136::1"), false},
      {adapter("Ethernet", "::ffff:192.0.2.1"), false}, {adapter("Ethernet", "2a00:1450::1"), true},
      {adapter("Ethernet", "2001:db8::1"), true},       {adapter("Orvanta VPN", "2a00:1450::1"), false},
      {adapter("orvanta0", "2a00:1450::1"), false},     {adapter("Ethernet", "2a00:1450::1", 6, 2), false},
      {adapter("Loopback", "2a00:1450::1", 24), false},
  };
  for (const auto& c : cases) EXPECT_EQ(OwnIPv6From({c.a}), c.own) << c.a.name << " " << c.a.unicast[0].ip;
}

class GamesOnlyRun : public GamesLabTest {
 protected:
  void SetUp() override {
    GamesLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    d.OwnIPv6 = [] { return false; };
    d.Timing.GamesOnlyEvery = 20ms;
    d.Timing.GamesOnlyPoll = 10ms;
    d.Timing.GamesOnlyRetry = 10ms;
    d.Timing.GamesOnlyConfirm = 10ms;
    d.Timing.GamesOnlyWatch = 30ms;
    d.Timing.GamesOnlyRecheck = 30ms;
    d.Timing.GamesOnlyNetSettle = 20ms;
  }
  void begin() {
    AnswerAWG(200, AWGConfigAnswer(mine, mine));
    start();
    login({profile("live", "192.0.2.2")});
    svc->login().SetToken(std::string(64, 'd'));
    ASSERT_TRUE(svc->SettingsSet(
        ipc::SettingsPatch{.mode = "tun", .gameMode = true, .gameRoute = "vpn", .gameProcesses = {{"game.exe"}}}));
  }
  std::string gonlyState() {
    auto s = svc->Status();
    return s.gamesOnly ? s.gamesOnly->state : "";
  }
  // The bridge started for the mode; its tunnel is then selected.
  void tunnelUp() {
    ASSERT_TRUE(waitFor([&] { return bridge->running && svc->gamesOnly().Current(); }));
    bridge->Selected(true);
  }
  std::string gamesConfigPath() { return datadir::Dir{scratch.path(), {}}.XrayGamesConfig(); }
};

TEST_F(GamesOnlyRun, RunsWhileTheVPNIsOffAndGivesWayToASession) {
  begin();
  ASSERT_TRUE(waitFor([&] { return gonlyState() == "starting"; }));
  tunnelUp();
  ASSERT_TRUE(waitFor([&] { return gonlyState() == "on"; })) << gonlyState();
  auto first = runner->last();
  ASSERT_TRUE(first);
  EXPECT_TRUE(xcfg::UsesGameBridge(first->config));
  EXPECT_NE(first->config.find("bridge-user"), std::string::npos);
  EXPECT_TRUE(files::Exists(gamesConfigPath()));
  EXPECT_TRUE(engine->now().BlockIPv6);  // no IPv6 of its own: blocked while the core runs
  EXPECT_EQ(pendingJournal(), 1u);
  // Its TUN core catches plain traffic as a session's does: backend calls leave past it.
  EXPECT_TRUE(svc->backend().Route().tun);

  // A session stops the mode's core first and starts its own; the status shows no games-only member.
  ASSERT_FALSE(connect("live", "tun"));
  ASSERT_EQ(waitState("connected").state, "connected");
  EXPECT_TRUE(first->stopped);
  EXPECT_FALSE(svc->gamesOnly().Current());
  EXPECT_FALSE(svc->Status().gamesOnly);
  EXPECT_FALSE(files::Exists(gamesConfigPath()));

  // After the disconnect the mode comes back with a core of its own.
  svc->sessions().Disconnect();
  tunnelUp();
  ASSERT_TRUE(waitFor([&] { return gonlyState() == "on"; })) << gonlyState();
  EXPECT_EQ(runner->started(), 3u);

  // Game mode off: the mode stops, its core and bridge with it, and the IPv6 block goes.
  ASSERT_TRUE(svc->SettingsSet(ipc::SettingsPatch{.gameMode = false}));
  ASSERT_TRUE(waitFor([&] { return !svc->gamesOnly().Current(); }));
  EXPECT_TRUE(runner->last()->stopped);
  EXPECT_FALSE(bridge->running);
  EXPECT_FALSE(engine->now().BlockIPv6);
  EXPECT_EQ(pendingJournal(), 0u);
}

TEST_F(GamesOnlyRun, FourQuickFailuresStopTryingForHalfAnHour) {
  runner->missing = true;
  begin();
  tunnelUp();
  auto st = waitStatus([](const ipc::Status& s) {
    return s.gamesOnly && s.gamesOnly->error && s.gamesOnly->error->code == "games_stopped";
  });
  ASSERT_TRUE(st.gamesOnly && st.gamesOnly->error) << (st.gamesOnly ? st.gamesOnly->state : "none");
  EXPECT_EQ(st.gamesOnly->state, "error");
  EXPECT_TRUE(st.gamesOnly->error->message.starts_with(
      "Игровой режим остановлен: Не найдены файлы программы: переустановите Orvanta VPN. Игры идут напрямую"))
      << st.gamesOnly->error->message;
  EXPECT_TRUE(waitFor([&] { return !bridge->running; }));  // the bridge rests with the mode
}

// A core that ran for two minutes and then ended is the first failure again, and the line says how long it ran as a
// duration text.
TEST_F(GamesOnlyRun, ACoreThatRanTwoMinutesIsTheFirstFailureAgain) {
  static AheadClock clock;  // outlives the core, which the fixture stops after the case
  clock.ahead = base::Duration::zero();
  d.Now = &clock;
  std::atomic<int> checks{0};
  d.DirectDial = [&](const base::Context&, std::string_view, bool) -> base::Result<base::StreamPtr> {
    ++checks;
    return base::StreamPtr(std::make_unique<OpenStream>());
  };
  begin();
  tunnelUp();
  ASSERT_TRUE(waitFor([&] { return gonlyState() == "on"; })) << gonlyState();
  // A check of the watch, which counts the core's time from its own start.
  const int before = checks;
  ASSERT_TRUE(waitFor([&] { return checks > before; }));
  auto& log = captureLog();
  clock.ahead = 125s;
  runner->last()->Die({"panic: runtime error"});
  // The run's line, after the one on the core's exit.
  const std::string counted = "режим «только игры»: ядро остановилось code=";
  ASSERT_TRUE(waitFor([&] { return !log.Starting(counted).empty(); })) << log.Text();
  // The few milliseconds the case itself takes may round up to a second more.
  const std::string line = log.Starting(counted)[0];
  EXPECT_TRUE(line.starts_with(counted + "games_core подряд=1 работало=2m") && line.ends_with("s")) << line;
}

TEST_F(GamesOnlyRun, NoInternetThroughTheCoreButPastIt) {
  std::atomic<bool> through{false};
  d.DirectDial = [&](const base::Context&, std::string_view, bool bind) -> base::Result<base::StreamPtr> {
    if (bind || through) return base::StreamPtr(std::make_unique<OpenStream>());
    return base::Fail("нет соединения");
  };
  begin();
  tunnelUp();
  auto st = waitStatus([](const ipc::Status& s) { return s.gamesOnly && s.gamesOnly->error; });
  ASSERT_TRUE(st.gamesOnly && st.gamesOnly->error);
  EXPECT_EQ(st.gamesOnly->error->title, "Игровой режим остановлен: нет интернета через него");
  EXPECT_TRUE(runner->last()->stopped);
}

TEST_F(GamesOnlyRun, ANewGameListRestartsTheCore) {
  begin();
  tunnelUp();
  ASSERT_TRUE(waitFor([&] { return gonlyState() == "on"; }));
  auto first = runner->last();
  ASSERT_TRUE(svc->SettingsSet(ipc::SettingsPatch{.gameProcesses = std::vector<std::string>{"game.exe", "other.exe"}}));
  ASSERT_TRUE(waitFor([&] { return runner->started() == 2 && gonlyState() == "on"; }));
  EXPECT_TRUE(first->stopped);
  EXPECT_NE(runner->last()->config, first->config);
}

TEST_F(GamesOnlyRun, ANegativeTickKeepsTheModeOff) {
  d.Timing.GamesOnlyEvery = -1s;
  begin();
  EXPECT_FALSE(svc->gamesOnly().Enabled());
}

}  // namespace
}  // namespace app
