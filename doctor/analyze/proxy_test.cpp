// The proxy analyser: its two rows, the dead proxies it offers to clear and the WinHTTP proxy.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/lookup.hpp"
#include "doctor/analyze/uplink_test.hpp"
#include "doctor/collect/proxy.hpp"

namespace doctor::analyze {
namespace {

using lookup::findingOf;
using lookup::rowOf;

// A snapshot whose listeners are known and hold nothing but the given port.
void windows(Snapshot& s, uint16_t livePort = 1) {
  s.OS = "windows";
  s.Listeners = {{.Addr = "127.0.0.1", .Port = livePort, .Process = "happ.exe"}};
}

// With no issues collected, both rows fall back to their default texts, and neither a warning nor
// a note may appear.
TEST(ProxyFindings, NothingSetGivesTwoGoodRows) {
  Snapshot s;
  windows(s);
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "proxy.system")->ok, true);
  EXPECT_EQ(rowOf(a, "proxy.system")->detail, "не включён");
  EXPECT_EQ(rowOf(a, "proxy.winhttp")->detail, "напрямую");
  EXPECT_EQ(rowOf(a, "proxy.winhttp")->title, "Прокси WinHTTP (службы Windows)");
  EXPECT_FALSE(a.has("proxy.dead") || a.has("proxy.winhttp") || a.has("proxy.alive"));
}

TEST(ProxyFindings, DeadProxyTakesItsTextsFromTheFirstTarget) {
  struct Case {
    std::string_view server;
    int prio;
    std::string_view detail;
  };
  for (const Case& c : {
           Case{"127.0.0.1:1080;https=127.0.0.1:10808", 80,
                "В Windows у вашей учётной записи включён прокси 127.0.0.1:1080 (порт Happ), но там никто не отвечает "
                "— поэтому ничего не открывается. Снимите его кнопкой — копия сохранится."},
           Case{"http=10.8.0.1:3128;https=127.0.0.1:10809", 79,
                "В Windows у вашей учётной записи включён прокси 10.8.0.1:3128, и он не отвечает. Если это не прокси "
                "вашей работы — снимите его кнопкой."},
       }) {
    Snapshot s;
    windows(s);
    s.UserProxies = {{.SID = "S-1-5-21-1", .Current = true, .Enabled = true, .Server = std::string(c.server)}};
    // The listener table speaks only for this machine, so the verdict on the remote address has to
    // be supplied separately. The first case has no such target and isn't affected by it.
    s.Net.Proxies = {{.Addr = "10.8.0.1:3128", .Listening = false}};
    analysis a = analyze(s);
    const finding* dead = findingOf(a, "proxy.dead");
    // The pointer is dereferenced below, so a missing finding has to stop the test here; the
    // message names the server string that failed.
    ASSERT_NE(dead, nullptr) << c.server;
    EXPECT_EQ(dead->prio, c.prio);
    EXPECT_EQ(dead->f.severity, "critical");
    EXPECT_EQ(dead->f.detail, c.detail);
    EXPECT_EQ(dead->f.fix->action, "proxy.clear");
    EXPECT_FALSE(dead->f.fix->risky);
    EXPECT_EQ(rowOf(a, "proxy.system")->ok, false);
  }
}

// Run through the service, the doctor is the local system account: its hive is the system's, which another VPN's
// service may have left a proxy in, and the user's own hive is named by its user, as it is for a doctor run by them.
TEST(ProxyFindings, EachHiveIsWordedByWhoseItIs) {
  // sid is the hive that holds the proxy, current is the account the doctor runs as, and who is
  // the wording expected for that pair.
  struct Case {
    std::string sid, current, user, who;
  };
  const std::string user = "S-1-5-21-7-7-7-1001";
  for (const Case& c : {
           // In this case the hive is both the system's and the doctor's own, and the system
           // wording must win. The same holds for .DEFAULT, which has no user name to fall back
           // on.
           Case{"S-1-5-18", "S-1-5-18", "systemprofile", "у системной учётной записи (SYSTEM)"},
           Case{".DEFAULT", "S-1-5-18", "", "у системной учётной записи (SYSTEM)"},
           Case{user, "S-1-5-18", "anna", "у пользователя anna"},
           Case{user, user, "anna", "у вашей учётной записи"},
           Case{"S-1-5-18", user, "systemprofile", "у системной учётной записи (SYSTEM)"},
       }) {
    Snapshot s;
    windows(s);
    // Current is computed by the collector's own function rather than written by hand, so the
    // cases also cover how a hive is matched with the running account.
    s.UserProxies = {{.SID = c.sid,
                      .User = c.user,
                      .Current = collect::currentHive(c.sid, c.current),
                      .Enabled = true,
                      .Server = "127.0.0.1:1080"}};
    analysis a = analyze(s);
    const finding* dead = findingOf(a, "proxy.dead");
    ASSERT_NE(dead, nullptr) << c.sid;
    EXPECT_EQ(dead->f.detail, "В Windows " + c.who +
                                  " включён прокси 127.0.0.1:1080, но там никто не отвечает — поэтому ничего не "
                                  "открывается. Снимите его кнопкой — копия сохранится.");
  }
}

// The value our own proxy mode writes, left behind when our program was killed, is told as ours; on a machine
// without our program, or while our program runs (so it is not its leftover), the same address is another client's
// (Happ uses it too). The repair is the same.
TEST(ProxyFindings, OurOwnLeftoverProxyIsOurs) {
  // The proxy is the same in all three cases; ours is true only when the program is installed and
  // not running.
  struct Case {
    bool installed, running, ours;
  };
  for (Case c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "installed " << c.installed << ", running " << c.running);
    bool ours = c.ours;
    Snapshot s;
    uplink(s);
    windows(s);
    // These two flags are what ownLeftover reads beside the address, so they alone switch the
    // wording between the cases.
    s.OwnInstalled = c.installed;
    s.OwnClient = c.running;
    s.UserProxies = {{.SID = "S-1-5-21-1", .Current = true, .Enabled = true, .Server = "127.0.0.1:10809"}};
    analysis a = analyze(s);
    ASSERT_FALSE(a.findings.empty());
    // The dead proxy must lead the findings, since the summary checked below is expected to be its
    // headline.
    const finding& dead = a.findings.front();
    ASSERT_EQ(dead.f.id, "proxy.dead");
    ASSERT_TRUE(dead.f.fix);
    EXPECT_EQ(dead.f.fix->action, "proxy.clear");
    EXPECT_EQ(dead.f.title, ours ? "Остался прокси Orvanta VPN" : "Остался прокси от упавшего VPN-клиента");
    // The two sides are compared as booleans: Happ must be missing from the text when the proxy is
    // ours and present when it isn't, because port 10809 then gets the Happ mark.
    EXPECT_EQ(dead.f.detail.find("Happ") == std::string::npos, ours) << dead.f.detail;
    EXPECT_EQ(a.summary(), ours ? "Остался прокси Orvanta VPN — снимите его кнопкой."
                                : "Остался прокси от упавшего VPN-клиента — снимите его кнопкой.");
  }
}

// One live proxy and three dead settings share a snapshot. The user's proxy on 10808 has a
// listener, while the PAC address on 7777 and the two variables lead nowhere.
TEST(ProxyFindings, PacVariablesAndLiveProxies) {
  Snapshot s;
  windows(s, 10808);
  s.UserProxies = {{.SID = "S-1-5-21-1",
                    .User = "anna",
                    .Enabled = true,
                    .Server = "127.0.0.1:10808",
                    .PAC = "http://127.0.0.1:7777/proxy.pac"}};
  // The machine scope reads as "for all users". The second variable has only a SID, so it is
  // worded as another account's, and its remote address keeps it out of the finding.
  s.EnvProxies = {{.Scope = "machine", .Name = "HTTPS_PROXY", .Value = "http://127.0.0.1:8888"},
                  {.Scope = "S-1-5-21-1", .Name = "ALL_PROXY", .Value = "socks5://10.0.0.5:1080"}};
  s.Net.Proxies = {{.Addr = "10.0.0.5:1080", .Listening = false}};
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "proxy.system")->detail,
            "прокси у пользователя anna: 127.0.0.1:10808 — работает, держит Happ; сценарий PAC у пользователя anna: "
            "127.0.0.1:7777 — никто не слушает; переменная HTTPS_PROXY для всех пользователей: 127.0.0.1:8888 — никто "
            "не слушает; переменная ALL_PROXY у другой учётной записи: 10.0.0.5:1080 — никто не слушает");
  ASSERT_NE(findingOf(a, "proxy.pac"), nullptr);
  EXPECT_EQ(findingOf(a, "proxy.pac")->prio, 47);
  ASSERT_NE(findingOf(a, "proxy.env"), nullptr);
  // The finding quotes HTTPS_PROXY, the only dead variable here that points to loopback.
  EXPECT_NE(findingOf(a, "proxy.env")->f.detail.find("HTTPS_PROXY указывает на 127.0.0.1:8888"), std::string::npos);
  ASSERT_NE(findingOf(a, "proxy.alive"), nullptr);
  EXPECT_EQ(findingOf(a, "proxy.alive")->f.title, "Системный прокси включён: Happ");
  // A dead PAC script or variable has its own finding and never counts as a dead WinINet proxy.
  EXPECT_FALSE(a.has("proxy.dead"));
}

TEST(ProxyFindings, WinHTTPHasNoAccountAndItsDeadProxyComesFirst) {
  Snapshot s;
  windows(s);
  s.WinHTTP = {{.View = "64", .Present = true, .Flags = 2, .Server = "10.1.1.1:8080"},
               {.View = "64", .Present = true, .Flags = 2, .Server = "127.0.0.1:2080"},
               {.View = "32", .Present = true, .Flags = 2, .Server = "10.1.1.1:8080"}};
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "proxy.winhttp")->ok, false);
  EXPECT_EQ(rowOf(a, "proxy.winhttp")->detail,
            "127.0.0.1:2080 (64-битные программы); 10.1.1.1:8080 (64-битные программы); 10.1.1.1:8080 (32-битные "
            "программы)");
  // WinHTTP issues never change the system row; a setting without a user reads as another account's.
  EXPECT_EQ(rowOf(a, "proxy.system")->ok, true);
  EXPECT_NE(rowOf(a, "proxy.system")->detail.find("WinHTTP у другой учётной записи: 10.1.1.1:8080"), std::string::npos);
  // The finding names the dead proxy although an unchecked one was collected before it.
  const finding* w = findingOf(a, "proxy.winhttp");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->f.severity, "warn");
  EXPECT_EQ(w->f.detail, "Службы Windows ходят через прокси 127.0.0.1:2080, а он не отвечает. Сбросьте его кнопкой.");
  EXPECT_EQ(w->f.fix->action, "proxy.winhttp.reset");
}

// The two sections fail in turn, and the effect isn't symmetric: a WinHTTP failure leaves the
// system proxy findings in place, while a failure of the proxy section removes both.
TEST(ProxyFindings, FailedSectionsGiveSkippedRows) {
  Snapshot s;
  windows(s);
  s.UserProxies = {{.SID = "S-1-5-21-1", .Current = true, .Enabled = true, .Server = "127.0.0.1:1080"}};
  s.setErr("winhttp", base::Error("реестр недоступен"));
  {
    analysis a = analyze(s);
    EXPECT_TRUE(a.has("proxy.dead"));
    // A skipped row uses the shorter title given to skipped, not the one with the Windows services
    // in brackets that a completed check gets.
    EXPECT_EQ(rowOf(a, "proxy.winhttp")->title, "Прокси WinHTTP");
    EXPECT_EQ(rowOf(a, "proxy.winhttp")->detail, "Не удалось проверить: реестр недоступен");
    EXPECT_FALSE(rowOf(a, "proxy.winhttp")->ok);
  }
  // The WinHTTP error is still set here, yet its row is gone altogether, because proxies returns
  // before it reaches winHTTPRows.
  s.setErr("proxy", base::Error("нет доступа"));
  analysis a = analyze(s);
  EXPECT_FALSE(a.has("proxy.dead"));
  EXPECT_EQ(rowOf(a, "proxy.system")->detail, "Не удалось проверить: нет доступа");
  EXPECT_EQ(rowOf(a, "proxy.winhttp"), nullptr);
}

}  // namespace
}  // namespace doctor::analyze
