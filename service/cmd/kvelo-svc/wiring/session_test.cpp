// What a running session of the shipped program does with changes made while it runs: program lists changed during
// a live server switch, and a server switch that the core could not take live; and the tunnel adapter it makes.
#include "lab/testing/slowdeath.hpp"
#include "os/adapters/adapters.hpp"
#include "os/proc/proc.hpp"
#include "service/cmd/kvelo-svc/wiring/wired_test.hpp"

namespace svc {
namespace {

// Two servers: the lab's VPN server, and a second whose rules are `rules` and whose address is `address`.
std::string twoServers(std::string_view address, std::string_view rules = "") {
  std::string routing = rules.empty() ? "" : R"(,"routing":{"rules":[)" + std::string(rules) + "]}";
  auto server = [&](std::string_view name, std::string_view host) {
    return R"({"remarks":")" + std::string(name) + R"(","outbounds":[{"tag":"proxy","protocol":"socks",)" +
           R"("settings":{"servers":[{"address":")" + std::string(host) + R"(","port":1080}]}},)" +
           R"({"tag":"direct","protocol":"freedom"}])" + routing + "}";
  };
  return "[" + server("🇳🇱 Нидерланды", "vpn.orvanta.test") + "," + server("🇩🇪 Германия", address) + "]";
}

class Switching : public Wired {
 protected:
  // Connected in proxy mode to the first server; the id of the second.
  std::string connectFirst(std::string_view secondHost, std::string_view rules = "") {
    if (onWindows()) return "";  // no live control of the core under Wine
    secondHost_ = secondHost;
    EXPECT_TRUE(labctl::SeedSubscription(kSubPath, twoServers(secondHost, rules)));
    start();
    login();
    json::Value profiles = call("profiles");
    const json::Value* list = profiles.Find("result") ? profiles.Find("result")->Find("profiles") : nullptr;
    if (list == nullptr || !list->IsArray() || list->AsArray()->size() != 2) {
      ADD_FAILURE() << json::Write(profiles);
      return "";
    }
    std::string first = textAt(list->AsArray()->at(0), {"id"}), second = textAt(list->AsArray()->at(1), {"id"});
    EXPECT_EQ(call("connect", R"({"profileId":")" + first + R"(","mode":"proxy"})").Find("error"), nullptr);
    EXPECT_TRUE(eventually([&] { return status({"state"}) == "connected"; }, 60s)) << json::Write(call("status"));
    // A live switch needs the new server's address in the running core's host table, which a core takes from the
    // address cache at its start: the first core has the other servers' addresses looked up, the next one has them.
    EXPECT_TRUE(eventually([&] {
      return files::ReadFile(files::Join(run().data(), "hosts.json"), 1 << 20).value_or("").find(secondHost_) !=
             std::string::npos;
    }));
    EXPECT_EQ(call("reconnect").Find("error"), nullptr);
    EXPECT_TRUE(eventually([&] { return logHas("перезапуск ради правки") && status({"state"}) == "connected"; }, 60s));
    return second;
  }

  // Connected to the first server, with a live switch under way to a second that never answers: the switch waits
  // for its check, then stays. A last rule sends all to the server, so that the default outbound may change live.
  void switchToASilentServer() {
    std::string second =
        connectFirst("blackhole.orvanta.test", R"({"type":"field","network":"tcp,udp","outboundTag":"proxy"})");
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(call("connect", R"({"profileId":")" + second + R"(","mode":"proxy"})").Find("error"), nullptr);
    ASSERT_TRUE(eventually([&] { return logHas("смена сервера на ходу"); }));
  }

 private:
  std::string secondHost_;
};

// A list change that comes while a live switch holds the core's edit lock is applied once the switch is over.
TEST_F(Switching, AListChangeDuringALiveSwitchIsAppliedAfterIt) {
  if (onWindows()) GTEST_SKIP() << "no live control of the core under Wine";
  ASSERT_NO_FATAL_FAILURE(switchToASilentServer());
  ASSERT_EQ(textAt(call("settings.set", R"({"bypassProcesses":["steam.exe"]})"), {"result", "bypassProcesses"}),
            R"(["steam.exe"])");
  ASSERT_TRUE(eventually([&] { return logHas("новый сервер не ответил — остались на прежнем"); }, 60s));
  EXPECT_TRUE(eventually([&] { return logHas("списки программ и игр применены на ходу"); }));
  EXPECT_EQ(status({"state"}), "connected");
  EXPECT_NE(status({"settingsPending"}), "true");
}

// A reconnect asked for while the session is busy with a live switch waits for it; meanwhile the connected status
// names the restart to come.
TEST_F(Switching, ARestartAskedDuringALiveSwitchShowsWhileTheSwitchRuns) {
  if (onWindows()) GTEST_SKIP() << "no live control of the core under Wine";
  ASSERT_NO_FATAL_FAILURE(switchToASilentServer());
  const size_t restarts = logCount("перезапуск ради правки");
  ASSERT_EQ(call("reconnect").Find("error"), nullptr);
  EXPECT_EQ(status({"state"}), "connected");
  EXPECT_EQ(status({"restartFor"}), "settings");
  // The switch gives up on the silent server, then the restart runs and the session is back without a cause.
  ASSERT_TRUE(eventually([&] { return logHas("новый сервер не ответил — остались на прежнем"); }, 60s));
  ASSERT_TRUE(eventually(
      [&] {
        return logCount("перезапуск ради правки") > restarts && status({"state"}) == "connected" &&
               status({"restartFor"}).empty();
      },
      60s))
      << json::Write(call("status"));
}

// The core takes rules that repeat a rule tag at its start, but refuses them live after dropping its old rules: such
// a switch restarts the core.
TEST_F(Switching, RulesThatRepeatARuleTagSwitchWithARestart) {
  if (onWindows()) GTEST_SKIP() << "no live control of the core under Wine";
  std::string second =
      connectFirst("vpn.orvanta.test", R"({"type":"field","ruleTag":"ru","domain":["ya.ru"],"outboundTag":"direct"},)"
                                       R"({"type":"field","ruleTag":"ru","ip":["77.88.8.8"],"outboundTag":"direct"})");
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(call("connect", R"({"profileId":")" + second + R"(","mode":"proxy"})").Find("error"), nullptr);
  ASSERT_TRUE(eventually([&] { return status({"state"}) == "connected" && status({"profileId"}) == second; }, 60s))
      << json::Write(call("status"));
  EXPECT_TRUE(logHas("два правила с одним ruleTag"));
  EXPECT_FALSE(logHas("смена сервера на ходу не прошла"));
  EXPECT_FALSE(logHas("сервер сменён на ходу"));
  EXPECT_NE(throughProxy("h1.orvanta.test", "/bytes/64").find("200 OK"), std::string::npos);
}

// A run that crashed left its core in the change journal, and a core of the same program outlived it (as one that its
// job never held would) on the proxy mode's ports. Killed by the next start's rollback, it takes seconds to end: the
// start waits for that, so the next core never meets it.
TEST_F(Wired, AStaleCoreThatIsSlowToDieIsWaitedForBeforeTheNextCore) {
  if (onWindows()) GTEST_SKIP() << "a process under Wine ends the moment it is terminated";
  start();
  login();
  connect("proxy");
  run().Kill();
  auto listening = [] {
    auto ctx = base::Context::Background().WithTimeout(1s);
    return net::Dialer({}).DialTcp(ctx, "tcp", "127.0.0.1:10808").has_value();
  };
  // Its core ends with it, the job seeing to that.
  ASSERT_TRUE(eventually([&] { return !listening(); }));

  const std::string config = run().data() + "-left.json";
  ASSERT_TRUE(files::WriteFile(config, R"({"inbounds":[{"tag":"socks","protocol":"socks","listen":"127.0.0.1",)"
                                       R"("port":10808,"settings":{"auth":"noauth"}}],)"
                                       R"("outbounds":[{"protocol":"freedom"}]})"));
  auto left = proc::Process::Start({.program = besideTests("xray"), .args = {"run", "-c", config}});
  ASSERT_TRUE(left) << left.error().Message();
  ASSERT_TRUE(eventually(listening));
  auto slow = labtest::SlowDeath::Hold(left->Pid(), 3s);
  ASSERT_TRUE(slow) << slow.error().Message();

  start();
  // The channel answers once the whole start is behind us, the rollback first.
  EXPECT_TRUE(left->ExitCode().has_value()) << "the start went on while the stale core was still ending";
  EXPECT_TRUE(logHas("снят оставшийся xray"));
  connect("proxy");
  EXPECT_FALSE(logHas("подключение не удалось"));
  static_cast<void>(files::RemoveFile(config));
}

// The core makes the tunnel adapter under the name the program gives it. On Linux that is a kernel interface's name,
// which takes no space: the core, as the real one, fails its start on "Orvanta VPN".
TEST_F(Wired, ATunSessionComesUpOnAnAdapterThatTheSystemCanName) {
  if (onWindows()) GTEST_SKIP() << "a Windows program under Wine makes no adapter";
  start();
  login();
  connect("tun");
  auto list = adapters::List();
  ASSERT_TRUE(list);
  bool up = false;
  for (const auto& a : *list) up |= a.name == "orvanta0" && a.operStatus == adapters::kStatusUp;
  EXPECT_TRUE(up);
  EXPECT_EQ(call("disconnect").Find("error"), nullptr);
  EXPECT_TRUE(eventually([&] { return status({"state"}) == "disconnected"; }));
}

}  // namespace
}  // namespace svc
