// The reduced diagnostics flavour in the process: its refusals, the rows and summary a report gets, the options of
// its runs, and the account rows with the summary rule.
#include "service/internal/app/diag/lite.hpp"
#include "service/internal/app/diag/options.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "service/internal/app/account/login.hpp"
#include "service/internal/app/diag/device_test.hpp"
#include "service/internal/app/diag/fixture_test.hpp"
#include "service/internal/app/diag/runner_test.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Builds a service on the reduced flavour from a scripted runner and a fake device. The platform
// hooks capture this, so the fixture has to outlive the service that start() returns; the tests
// declare it first for that reason.
struct liteFixture : coreFixture<reportRunner> {
  // Read while the dependencies are filled in, so a test sets it before start(). Without it the
  // platform has no LongCore hook and a long run is refused.
  bool longCore = false;
  // Every LongHold call in order: true when a hold is taken, false when it is let go.
  std::vector<bool> holds;
  fakeDevice device;
  std::unique_ptr<Service> start() {
    runner->step = "Адаптеры и маршруты";
    more = [this](Deps& d) {
      d.Limits.DoctorLite = true;
      LitePlatform with;
      // Both core hooks answer with a failure, so the tests see that a core was offered without
      // one being started.
      with.ServerCheck = [](const base::Context&, const std::vector<std::string>&) {
        return base::Result<doctor::collect::CoreDialerPtr>(base::Fail("not here"));
      };
      if (longCore)
        with.LongCore = [](const base::Context&, std::string_view, std::string_view) {
          return base::Result<doctor::collect::CoreDialerPtr>(base::Fail("not here"));
        };
      with.LongHold = [this](bool on) { holds.push_back(on); };
      // A fixed result with one intercepted site of two, which the certificate row later counts as
      // "1 из 2".
      with.CertCheck = [](const base::Context&) {
        return CertResult{.Sites = {{"a", "intercepted", "", "AdGuard"}, {"b", "ok", "", ""}}, .RootsN = 100};
      };
      d.Lite = device.platform(std::move(with));
    };
    return make();
  }
};

// Fetches a report by its id through the same call interface the tests start runs with, so the
// checks below see what a client would decode.
ipc::Report finished(Service& s, const std::string& id) {
  auto got = call(s, "doctor.report", R"({"reportId":")" + id + R"("})");
  EXPECT_FALSE(got.error) << got.error->message;
  return json::Decode<ipc::Report>(got.result.text()).value();
}

// The first row with this id, or null when the report has none. The pointer leads into the
// report's own vector, so it holds only while that report lives and its rows stay unchanged.
const ipc::Check* checkOf(const ipc::Report& r, std::string_view id) {
  for (const auto& c : r.checks)
    if (c.id == id) return &c;
  return nullptr;
}
const ipc::Finding* findingOf(const ipc::Report& r, std::string_view id) {
  for (const auto& f : r.findings)
    if (f.id == id) return &f;
  return nullptr;
}

TEST(LiteRuns, AReportGetsTheFlavoursRowsInOrder) {
  liteFixture f;
  // The runner's part of the report. The clock finding is there to be replaced, and the DNS one to
  // raise the severity of the private DNS finding further down.
  f.runner->report =
      ipc::Report{.findings = {{.id = "clock.skew", .severity = "warn", .title = "Часы сбиты"},
                               {.id = "dns.hosts", .severity = "warn", .title = "Файл hosts подменяет адреса"}},
                  .summary = "Часы сбиты — проверьте дату."};
  auto s = f.start();
  // Set after the service has started, so the rows must come from a snapshot read for the run. The
  // spaces around the maker's name must not stop it from being matched to its vendor row.
  f.device.setSnapshot(R"({"manufacturer":" Redmi ","foreignVpn":true,"ownTun":false,"privateDns":"hostname",
                          "battery":"restricted","lockdown":true})");
  auto started = call(*s, "doctor.run", R"({"tzMin":180})");
  ASSERT_FALSE(started.error);
  // The flavour reports its own steps as progress, beside the step the runner was given.
  ASSERT_TRUE(f.pub.waitFor(R"("step":"Сеть телефона","done":1,"total":5)"));
  auto r = finished(*s, idOf(started));

  // Not logged in: the account is the problem, whatever the clock says.
  EXPECT_EQ(r.summary, "Вы не вошли в аккаунт — войдите заново.");
  // A fatal check, because front() on an empty vector is undefined.
  ASSERT_FALSE(r.findings.empty());
  EXPECT_EQ(r.findings.front().id, "account.nologin");
  ASSERT_NE(checkOf(r, "account.login"), nullptr);
  EXPECT_EQ(checkOf(r, "account.login")->groupTitle, "Подписка и аккаунт");
  // Without a login there is no subscription to judge, so the row is absent rather than shown as
  // failed.
  EXPECT_EQ(checkOf(r, "account.sub"), nullptr);
  EXPECT_EQ(checkOf(r, "system.app")->detail, "Orvanta VPN 0.4.8, windows");

  // The diagnosis' clock finding gives way to the flavour's own, judged without a server time.
  EXPECT_EQ(findingOf(r, "clock.skew"), nullptr);
  // Stops the test here when the finding is missing, since the lines below dereference the
  // pointer.
  ASSERT_NE(findingOf(r, "sys.clock"), nullptr);
  EXPECT_EQ(findingOf(r, "sys.clock")->severity, "warn");
  EXPECT_TRUE(findingOf(r, "sys.clock")->detail.starts_with("Время на телефоне не совпадает с настоящим."));
  EXPECT_EQ(findingOf(r, "sys.clock")->fix->action, "sys.open.date");

  // The mark is optional, and an empty one does not equal false, so this also proves that the row
  // was judged.
  EXPECT_EQ(checkOf(r, "system.foreignvpn")->ok, false);
  EXPECT_NE(findingOf(r, "sys.lockdown"), nullptr);
  EXPECT_EQ(findingOf(r, "sys.privatedns")->severity, "warn");  // a serious DNS finding is in the report
  EXPECT_EQ(findingOf(r, "sys.battery")->fix->action, "sys.open.battery");
  EXPECT_EQ(checkOf(r, "system.vendor")->title, "Автозапуск (Xiaomi, Redmi, POCO)");

  // The certificate check comes last; with another summary its finding stays at the end.
  EXPECT_EQ(r.checks.back().id, "system.tlscert");
  EXPECT_EQ(r.checks.back().detail,
            "сертификат подписан не из системного списка, похоже на AdGuard; сайтов с подменой: 1 из 2");
  EXPECT_EQ(r.findings.back().id, "net.tlsintercept");
}

// Its checks read the device through the platform: the core does not start with the flavour on and no platform, nor
// with one that cannot tell the network or give a snapshot.
TEST(LiteRuns, TheFlavourDoesNotStartWithoutItsPlatform) {
  labtest::Scratch dir;
  fakeDevice device;
  // Three cases: no platform at all, one with no hooks set, and the fake device's, which can tell
  // the network and give a snapshot.
  const std::shared_ptr<const LitePlatform> platforms[] = {nullptr, std::make_shared<const LitePlatform>(),
                                                           device.platform()};
  for (const auto& platform : platforms) {
    Deps d;
    d.DataDir = dir.path();
    // Returns the bytes as they came, and Unprotect takes the same function, so stored data makes
    // the round trip unchanged and does not affect whether the service starts.
    d.Protect = [](std::string_view b) { return base::Result<std::string>(std::string(b)); };
    d.Unprotect = d.Protect;
    d.Limits.DoctorLite = true;
    d.Lite = platform;
    auto s = Service::New(nullptr, d);
    // Shared pointers compare by address, so the right side is true in the third round alone: the
    // service must exist there and be null in the first two.
    EXPECT_EQ(bool(s), platform == platforms[2]);
  }
}

// Two halves: without the LongCore hook long runs, undo and cancel are refused outright; with it a
// long run depends on the network and cancel is accepted.
TEST(LiteRuns, TheFlavourRefusesWhatItLacks) {
  liteFixture f;
  auto s = f.start();
  EXPECT_EQ(call(*s, "doctor.run", R"({"long":true})").error->message, "Долгой проверки на этой системе нет.");
  EXPECT_EQ(call(*s, "doctor.undo", R"({"fixId":"f1"})").error->message, "Диагностики на этой системе нет.");
  EXPECT_EQ(call(*s, "doctor.cancel", R"({"reportId":"r-000000000000"})").error->message,
            "Диагностики на этой системе нет.");
  // The refusals come before the runner is reached, so nothing was started and then dropped.
  EXPECT_EQ(f.runner->runs.load(), 0);

  liteFixture withCore;
  withCore.longCore = true;
  auto s2 = withCore.start();
  // Switched after the start, so the refusal below shows that the network is asked for when the
  // run is requested, not remembered from startup.
  withCore.device.setCellular(true);
  auto refused = call(*s2, "doctor.run", R"({"long":true})");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "cellular");
  EXPECT_EQ(refused.error->message, "Вы в мобильной сети: проверка передаст до 8 МБ. Лучше на Wi-Fi.");
  // No run has this id, yet the call succeeds: with long checks on offer, cancelling something
  // that is not running is no error.
  EXPECT_FALSE(call(*s2, "doctor.cancel", R"({"reportId":"r-000000000000"})").error);
  // The same request with the user's consent to mobile data passes, so the refusal hung on that
  // flag and not on the network alone.
  auto allowed = call(*s2, "doctor.run", R"({"long":true,"cellularOk":true})");
  ASSERT_FALSE(allowed.error) << allowed.error->message;
  finished(*s2, idOf(allowed));
}

TEST(LiteRuns, RepairsAreTheFlavoursOwn) {
  liteFixture f;
  // The accepted action stands in the second finding's list of further fixes, not in its main fix,
  // so the lookup has to cover both places.
  f.runner->report =
      ipc::Report{.findings = {{.id = "dns.broken", .severity = "warn", .fix = ipc::FixRef{.action = "dns.flush"}},
                               {.id = "other",
                                .severity = "warn",
                                .fix = ipc::FixRef{.action = "x.y"},
                                .fixes = {ipc::FixRef{.action = "vpn.prepare"}}}},
                  .summary = "Серьёзных проблем не нашли."};
  auto s = f.start();
  auto id = idOf(call(*s, "doctor.run"));
  finished(*s, id);
  // The report does offer this action, but the flavour cannot carry it out; being named in the
  // report is not enough.
  EXPECT_EQ(call(*s, "doctor.fix", R"({"reportId":")" + id + R"(","actions":["dns.flush"]})").error->message,
            "Починки на этой системе нет.");
  // The call itself succeeds and the failure is told per action: ok is false, and the message asks
  // the user to press again because the permission is requested by the application's window.
  auto fixed = call(*s, "doctor.fix", R"({"reportId":")" + id + R"(","actions":["vpn.prepare"]})");
  ASSERT_FALSE(fixed.error) << fixed.error->message;
  auto res = json::Decode<ipc::DoctorFixResult>(fixed.result.text()).value();
  ASSERT_EQ(res.results.size(), 1u);
  EXPECT_EQ(res.results[0].action, "vpn.prepare");
  EXPECT_FALSE(res.results[0].ok);
  EXPECT_EQ(res.results[0].message, "Разрешение на VPN запрашивает окно приложения. Нажмите кнопку ещё раз.");
  EXPECT_EQ(f.runner->runs.load(), 1);  // nothing worked, so no re-check
}

// liteOptions reshapes options that were already filled for a full diagnosis, and liteLongOptions
// then adds the long run's part on top of its result, so the test calls them in that order.
TEST(LiteOptions, OrdinaryAndLongRunsAreAdjusted) {
  liteFixture f;
  auto s = f.start();
  // A reference into the service, so s has to stay alive for the rest of the test.
  auto& lite = s->diagnostics().lite();
  doctor::update::Options o;
  o.Deep = true;
  o.XrayPath = "xray.exe";
  o.TunnelSocks = "127.0.0.1:1080";
  o.Profiles = {{.ID = "p1", .Config = json::Raw::From("{}").value()}};
  // Two IPv6 literals, one bare and one in brackets, around a name and an IPv4 address. The
  // literals are dropped and the other two keep their order.
  o.Endpoints = {{.Host = "2001:db8::1"}, {.Host = "srv.example"}, {.Host = "192.0.2.1"}, {.Host = "[::1]"}};
  lite.liteOptions(o);
  EXPECT_FALSE(o.Deep);
  EXPECT_TRUE(o.Profiles.empty() && o.XrayPath.empty() && o.TunnelSocks.empty());
  ASSERT_TRUE(o.ServerCheck);
  // The profile was moved, not lost: the list in the options is empty, and the server check now
  // holds the one entry.
  EXPECT_EQ(o.ServerCheck->Profiles.size(), 1u);
  ASSERT_EQ(o.Endpoints.size(), 2u);
  EXPECT_EQ(o.Endpoints[0].Host, "srv.example");
  EXPECT_EQ(o.Endpoints[1].Host, "192.0.2.1");
  EXPECT_FALSE(o.TunnelCheck);  // no connected session

  f.device.setCellular(false);
  lite.liteLongOptions(o);
  EXPECT_EQ(o.LongNet, "wifi");
  EXPECT_FALSE(o.ServerCheck->NoDownload);
  f.device.setCellular(true);  // the phone leaves Wi-Fi during the test
  // LongNet is a value fixed when the options were made, while NetNow asks the device again.
  // Comparing the two is how a change of network during the run can be noticed.
  EXPECT_EQ(o.LongNet, "wifi");
  EXPECT_EQ(o.NetNow(), "cellular");
  // KeepAwake takes the hold at once and returns the function that releases it, which gives the
  // recorded pair true, false.
  auto release = o.KeepAwake();
  release();
  EXPECT_EQ(f.holds, (std::vector<bool>{true, false}));

  // The answer is true only for a snapshot that names a foreign VPN and does not mark the tunnel
  // as the service's own. A missing or unreadable snapshot counts as no foreign VPN, so it cannot
  // raise a false alarm.
  EXPECT_FALSE(o.ForeignVPNOn());  // empty: no snapshot
  f.device.setSnapshot(R"({"foreignVpn":true})");
  EXPECT_TRUE(o.ForeignVPNOn());
  f.device.setSnapshot(R"({"foreignVpn":true,"ownTun":true})");
  EXPECT_FALSE(o.ForeignVPNOn());
  f.device.setSnapshot("{not json");
  EXPECT_FALSE(o.ForeignVPNOn());

  doctor::update::Options onMobile;
  // Set by hand because liteOptions did not run on these options, and the check below reads
  // NoDownload through it.
  onMobile.ServerCheck = doctor::collect::ServerCheck{};
  lite.liteLongOptions(onMobile);
  EXPECT_EQ(onMobile.LongNet, "cellular");
  EXPECT_TRUE(onMobile.ServerCheck->NoDownload);
}

// ---- The account rows and the summary rule ----

struct rows {
  // Collects what addLiteAccount emits through its two callbacks, so the account rules can be
  // tested without a service, a login or a session.
  ipc::Report report;
  // Tells whether the session callback was called at all, as the function asks for it only when
  // the answer matters.
  bool sessionAsked = false;
  void add(const ipc::AccountInfo* a, int main, int mobile, bool link, bool noSlot, bool noSession = true) {
    addLiteAccount(
        [&](std::string id, std::string title, std::optional<bool> ok, std::string detail) {
          report.checks.push_back(
              {.id = std::move(id), .title = std::move(title), .ok = ok, .detail = std::move(detail)});
        },
        [&](std::string id, std::string sev, std::string title, std::string detail) {
          report.findings.push_back({.id = std::move(id),
                                     .severity = std::move(sev),
                                     .title = std::move(title),
                                     .detail = std::move(detail)});
        },
        a, main, mobile, link, noSlot,
        [&, noSession] {
          sessionAsked = true;
          return noSession;
        });
  }
  // A missing row gives "-", so that a test can tell it from a row with an empty detail.
  std::string detail(std::string_view id) const {
    for (const auto& c : report.checks)
      if (c.id == id) return c.detail;
    return "-";
  }
  // All findings on one line as id/severity with a space after each, such as "account.grace/warn
  // ". One comparison thus checks their number, order and severity.
  std::string findings() const {
    std::string out;
    for (const auto& f : report.findings) out += f.id + "/" + f.severity + " ";
    return out;
  }
};

TEST(LiteAccount, RowsFollowTheAccount) {
  struct tc {
    ipc::AccountInfo a;
    std::string sub, findings;
  };
  // The first case is both blocked and ended: the detail names the block, while the finding keeps
  // the id of an ended account. The last one, active with 12 days left, gives no finding.
  std::vector<tc> cases = {
      {{.available = true, .active = false, .blocked = true, .state = "ended"},
       "аккаунт заблокирован",
       "account.ended/critical "},
      {{.available = true, .active = false}, "закончилась", "account.ended/critical "},
      {{.available = true, .active = true, .state = "grace"}, "закончилась, идут льготные дни", "account.grace/warn "},
      {{.available = true, .daysLeft = 12, .active = true}, "действует, осталось дней: 12", ""},
  };
  for (const auto& c : cases) {
    rows r;
    r.add(&c.a, 2, 0, true, false);
    EXPECT_EQ(r.detail("account.sub"), c.sub);
    EXPECT_EQ(r.findings(), c.findings) << c.sub;
  }

  // A null account means that nothing is known yet. Two rows remain, and without a link the
  // servers count as not received rather than as an empty list.
  rows unknown;
  unknown.add(nullptr, 0, 0, false, false);
  EXPECT_EQ(unknown.detail("account.sub"), "не удалось получить: бот не ответил или ещё не спрашивали");
  EXPECT_EQ(unknown.detail("account.servers"), "ещё не получены");
  EXPECT_EQ(unknown.report.checks.size(), 2u);
}

TEST(LiteAccount, DeviceSlotsMobileAndServers) {
  ipc::AccountInfo full{.available = true, .devicesUsed = 3, .devicesLimit = 3, .devicesKnown = true, .active = true};
  rows noSlot;
  // With no slot for this device the finding is critical, and the milder note about a full account
  // is not added to it.
  noSlot.add(&full, 1, 0, true, true);
  EXPECT_EQ(noSlot.detail("account.devices"), "занято 3 из 3, для этого устройства места нет");
  EXPECT_EQ(noSlot.findings(), "account.noslot/critical ");

  rows idle;
  // The same 3 of 3, but this device holds one of the slots. Without a session that is worth an
  // info note; with one, as in the next case, there is no finding.
  idle.add(&full, 1, 0, true, false, true);
  EXPECT_EQ(idle.detail("account.devices"), "занято 3 из 3, в том числе это устройство");
  EXPECT_EQ(idle.findings(), "account.noslot/info ");
  rows connected;
  connected.add(&full, 1, 0, true, false, false);
  EXPECT_EQ(connected.findings(), "");

  ipc::AccountInfo mobile{
      .available = true, .mobile = ipc::MobileInfo{.active = true, .gbLeft = 2.46, .gbTotal = 10}, .active = true};
  rows m;
  // Servers of both kinds are summed, 2 + 3 = 5, and 2.46 GB is shown rounded as 2.5. The device
  // count is not known here, so there is no device row and no reason to ask about the session.
  m.add(&mobile, 2, 3, true, false);
  EXPECT_EQ(m.detail("account.mobile"), "включён, осталось 2.5 ГБ из 10");
  EXPECT_EQ(m.detail("account.servers"), "получены: 5");
  EXPECT_EQ(m.detail("account.devices"), "-");
  EXPECT_FALSE(m.sessionAsked);

  rows mobileOnly;
  // Mobile servers do not make up for missing main ones: with 0 and 3 the list counts as empty and
  // a warning is given.
  mobileOnly.add(&mobile, 0, 3, true, false);
  EXPECT_EQ(mobileOnly.detail("account.servers"), "список пуст");
  EXPECT_EQ(mobileOnly.findings(), "account.noservers/warn ");
}

TEST(LiteAccount, KyrgyzServersAreNotCounted) {
  EXPECT_TRUE(doctorKyrgyzProfile({.Name = "Сервер", .Country = "kg"}));
  // A country that is set decides alone, so the capital's name does not count against "RU". The
  // name is read only when the country is empty, as in the next line.
  EXPECT_FALSE(doctorKyrgyzProfile({.Name = "Бишкек", .Country = "RU"}));
  EXPECT_TRUE(doctorKyrgyzProfile({.Name = "BISHKEK 1"}));

  liteFixture f;
  auto s = f.start();
  // A token and a link are both set, so the empty list below comes from the servers themselves and
  // not from a missing login or subscription.
  s->login().SetToken("t");
  s->WithLock([&](const StateLock& lock) {
    s->login().SetSubURLLocked(lock, "https://sub.example/x");
    auto cache = std::make_shared<SubCache>();
    // One server is recognised by the flag in its name, the other by its country. Both are left
    // out, so a cache of two profiles still counts as zero servers.
    cache->Profiles = {{.ID = "a", .Name = "\U0001F1F0\U0001F1EC Бишкек"}, {.ID = "b", .Name = "b", .Country = "KG"}};
    s->cache().Replace(lock, cache);
  });
  ipc::Report r{.summary = "Серьёзных проблем не нашли."};
  s->diagnostics().lite().addLiteChecks(r);
  EXPECT_EQ(checkOf(r, "account.servers")->detail, "список пуст");
  EXPECT_NE(findingOf(r, "account.noservers"), nullptr);
}

TEST(LiteSummary, TheAccountProblemLeadsUnlessTheNetworkIsDown) {
  // A critical network finding keeps its place and its summary: without a network the account's
  // state is not what the user has to deal with first.
  ipc::Report down{
      .findings = {{.id = "net.none", .severity = "critical"}, {.id = "account.nologin", .severity = "warn"}},
      .summary = "Нет сети."};
  liteSummary(down);
  EXPECT_EQ(down.summary, "Нет сети.");
  EXPECT_EQ(down.findings.front().id, "net.none");

  ipc::Report both{.findings = {{.id = "dns.x", .severity = "warn"},
                                {.id = "account.nologin", .severity = "warn"},
                                {.id = "account.ended", .severity = "critical", .title = "Аккаунт заблокирован"}},
                   .summary = "Что-то."};
  // The critical account finding is chosen over the account warning that stands before it, moves
  // from third place to first, and gives its title to the summary. The DNS finding shifts to
  // second place.
  liteSummary(both);
  EXPECT_EQ(both.summary, "Аккаунт заблокирован — напишите в поддержку.");
  EXPECT_EQ(both.findings.front().id, "account.ended");
  EXPECT_EQ(both.findings[1].id, "dns.x");

  // The grace period is only a warning, so it takes over the summary here because the diagnosis
  // found nothing serious. In the next case the diagnosis has its own result, and that summary
  // stays.
  ipc::Report grace{.findings = {{.id = "x", .severity = "info"}, {.id = "account.grace", .severity = "warn"}},
                    .summary = "Серьёзных проблем не нашли."};
  liteSummary(grace);
  EXPECT_EQ(grace.summary, "Подписка закончилась, идут льготные дни — продлите её, чтобы вернуть все серверы.");
  EXPECT_EQ(grace.findings.front().id, "account.grace");

  ipc::Report graceElse{.findings = {{.id = "account.grace", .severity = "warn"}}, .summary = "Режут часть серверов."};
  liteSummary(graceElse);
  EXPECT_EQ(graceElse.summary, "Режут часть серверов.");
}

}  // namespace
}  // namespace app
