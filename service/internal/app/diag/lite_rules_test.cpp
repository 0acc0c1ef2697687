// The reduced flavour's system rows and repair offers: clock words, the summary without the clock, the snapshot's
// rows, the memory of failed servers and revocations, the stale list, and repairs that cannot run.
#include <gtest/gtest.h>

#include "service/internal/app/account/login.hpp"
#include "service/internal/app/diag/device_test.hpp"
#include "service/internal/app/diag/fixture_test.hpp"
#include "service/internal/app/diag/lite.hpp"
#include "service/internal/app/diag/runner_test.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Runs hand-made reports through the reduced diagnosis and checks the findings, rows and summary
// left in them. The fixture puts a manual clock and a fake device into the service before it is
// built, so a test can set the phone's snapshot and move time by hand. Tests that need the service
// take its lite part, let it edit a report in place and read the result; the word helpers are
// called directly. The service borrows the fixture's clock and device, so the fixture is declared
// first and outlives it.
struct rulesFixture : coreFixture<reportRunner> {
  base::ManualClock manual;
  fakeDevice device;
  std::unique_ptr<Service> start() {
    clock = &manual;
    more = [this](Deps& d) {
      d.Limits.DoctorLite = true;
      d.Lite = device.platform();
    };
    return make();
  }
};

// Points into the report's own list, so the result holds only while the findings stay unchanged.
// Null means the id is absent, which several tests use to prove that a finding was dropped or not
// made.
const ipc::Finding* findingOf(const ipc::Report& r, std::string_view id) {
  for (const auto& f : r.findings)
    if (f.id == id) return &f;
  return nullptr;
}

// The sign of the skew picks the verb, positive meaning that the phone runs ahead; the zone hint
// looks at the size alone.
TEST(LiteClock, SkewWordsAndTheTimeZoneHint) {
  struct tc {
    base::Duration skew;
    std::string words;
    bool zone;
  };
  // The rows sit on the edges. 150 s is half way and rounds up to 3 min, 20 s rounds to 0 and is
  // raised to 1, and 26 h 10 min drops its minutes once days are named. For the hint, 55 min and 1
  // h 5 min are the ends of the band around a whole hour, and 14 h 5 min is the largest skew
  // accepted.
  std::vector<tc> cases = {
      {150s, "спешат на 3 мин", false},
      {-(3h + 1min), "отстают на 3 ч 1 мин", true},
      {48h, "спешат на 2 дн.", false},
      {26h + 10min, "спешат на 1 дн. 2 ч", false},
      {20s, "спешат на 1 мин", false},
      {55min, "спешат на 55 мин", true},
      {50min, "спешат на 50 мин", false},
      {1h + 5min, "спешат на 1 ч 5 мин", true},
      {1h + 6min, "спешат на 1 ч 6 мин", false},
      {14h + 5min, "спешат на 14 ч 5 мин", true},
      {-(14h + 6min), "отстают на 14 ч 6 мин", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skewWords(c.skew), c.words);
    EXPECT_EQ(hoursOff(c.skew), c.zone) << c.words;
  }
}

// With no backend time to go by, the outcome rests on the clock findings the diagnosis made
// itself: drift alone is dropped, while a certificate error or a skew becomes sys.clock.
TEST(LiteClock, WithoutAServerTheDiagnosisDecides) {
  rulesFixture f;
  auto s = f.start();
  auto& lite = s->diagnostics().lite();

  // A clock summary with no clock finding: the summary is made again from what remains.
  ipc::Report gone{.findings = {{.id = "account.x", .severity = "critical", .title = "Не то"},
                                {.id = "dns.slow", .severity = "warn", .title = "Имена сайтов открываются медленно.."},
                                {.id = "clock.drift", .severity = "info"}},
                   .summary = "Часы немного сбиты."};
  // The account finding is passed over although it is critical, so the dns title makes the
  // summary, and its two closing dots become one.
  lite.addSysChecks(gone);
  EXPECT_EQ(gone.summary, "Имена сайтов открываются медленно.");
  EXPECT_EQ(findingOf(gone, "clock.drift"), nullptr);
  EXPECT_EQ(findingOf(gone, "sys.clock"), nullptr);
  EXPECT_TRUE(gone.checks.empty());  // no backend was asked, so no unanswered row

  // A certificate failure "by time": the finding speaks of it, and with nothing serious it leads.
  ipc::Report cert{.findings = {{.id = "clock.cert", .severity = "warn"}},
                   .checks = {{.id = "system.clock", .detail = "спешат на 2 ч"}},
                   .summary = "Серьёзных проблем не нашли."};
  // The certificate finding outranks the old row when the detail is chosen, so the text speaks of
  // certificates and not of the two hours.
  lite.addSysChecks(cert);
  ASSERT_NE(findingOf(cert, "sys.clock"), nullptr);
  EXPECT_TRUE(findingOf(cert, "sys.clock")->detail.starts_with("Защищённые сайты отвечают ошибкой сертификата"));
  EXPECT_EQ(cert.summary, "Часы на телефоне сбиты — включите автоматическое время.");
  EXPECT_EQ(cert.checks.front().detail, "спешат на 2 ч");  // the old row stays

  ipc::Report skew{.findings = {{.id = "net.x", .severity = "warn"}, {.id = "clock.skew", .severity = "critical"}},
                   .checks = {{.id = "system.clock", .detail = "отстают на 3 ч"}},
                   .summary = "Режут все наши серверы."};
  // A critical clock may replace the verdict that all servers are cut, which a mere warning could
  // not. The new finding is appended after net.x and then moved to the front.
  lite.addSysChecks(skew);
  EXPECT_EQ(findingOf(skew, "sys.clock")->severity, "critical");
  EXPECT_TRUE(findingOf(skew, "sys.clock")->detail.starts_with("Часы на телефоне отстают на 3 ч по сравнению"));
  EXPECT_EQ(skew.findings.front().id, "sys.clock");
}

// No clock row comes first here, so the indexes below follow the order in which sysSystem adds its
// rows.
TEST(LiteSystem, SnapshotRows) {
  rulesFixture f;
  auto s = f.start();
  auto& lite = s->diagnostics().lite();
  auto run = [&](std::string snap, std::vector<ipc::Finding> findings = {}) {
    // The snapshot has to be set before the call, since addSysChecks reads the device while it
    // runs.
    f.device.setSnapshot(std::move(snap));
    ipc::Report r{.findings = std::move(findings), .summary = "Серьёзных проблем не нашли."};
    lite.addSysChecks(r);
    return r;
  };

  // A null foreignVpn means unknown, not "none", so its row has no verdict. The vendor is found
  // through the brand because no manufacturer is given.
  auto quiet = run(R"({"foreignVpn":null,"privateDns":"auto","battery":"free","brand":"POCO"})");
  EXPECT_EQ(quiet.checks[0].detail, "не удалось узнать");
  EXPECT_FALSE(quiet.checks[0].ok.has_value());
  EXPECT_EQ(quiet.checks[1].detail, "автоматически");
  EXPECT_EQ(quiet.checks[2].detail, "для Orvanta VPN не ограничена");
  EXPECT_EQ(quiet.checks[3].id, "system.vendor");
  EXPECT_EQ(findingOf(quiet, "sys.vendor")->fix->action, "sys.open.autostart");
  EXPECT_EQ(quiet.summary, "Серьёзных проблем не нашли.");  // info findings bring no summary

  // tunnel.slow is only info, so it does not count as serious and private DNS stays info as well.
  // The capital letter in the maker's name must not matter.
  auto foreign = run(R"({"foreignVpn":true,"privateDns":"hostname","manufacturer":"Samsung"})",
                     {{.id = "tunnel.slow", .severity = "info"}});
  EXPECT_EQ(foreign.summary, "Включён другой VPN — выключите его или подключите Orvanta VPN, и проверьте ещё раз.");
  EXPECT_EQ(foreign.findings.front().id, "sys.foreignvpn");
  EXPECT_EQ(findingOf(foreign, "sys.privatedns")->severity, "info");
  EXPECT_EQ(findingOf(foreign, "sys.vendor")->fix->action, "sys.open.sleep");

  // The dns warning raises private DNS to warn. Lockdown still gets its row while our tunnel is
  // up, and that row pushes private DNS from index 1 to 2.
  auto serious =
      run(R"({"privateDns":"hostname","lockdown":true,"ownTun":true})", {{.id = "dns.hosts", .severity = "warn"}});
  EXPECT_EQ(findingOf(serious, "sys.privatedns")->severity, "warn");
  EXPECT_EQ(findingOf(serious, "sys.lockdown"), nullptr);  // our own tunnel is up
  EXPECT_EQ(serious.checks[1].id, "system.alwayson");
}

// Hours are used up to 47 and days from 48, and ten minutes still count as one hour. 11 and 112
// take the third plural form although they end in 1 and 2, because the teens are an exception.
TEST(LiteFixes, WordsForAges) {
  EXPECT_EQ(ageText(21h), "21 час");
  EXPECT_EQ(ageText(23h), "23 часа");
  EXPECT_EQ(ageText(47h), "47 часов");
  EXPECT_EQ(ageText(48h), "2 дня");
  EXPECT_EQ(ageText(120h), "5 дней");
  EXPECT_EQ(ageText(11h * 24), "11 дней");
  EXPECT_EQ(ageText(10min), "1 час");
  EXPECT_EQ(plural(112, "час", "часа", "часов"), "112 часов");
}

// Both memories run on the manual clock: a failed server is still shunned after 9 minutes and free
// again at 10, and a revocation still counts after 23 hours.
TEST(LiteFixes, MemoryOfFailedServersAndRevocations) {
  rulesFixture f;
  auto s = f.start();
  auto& lite = s->diagnostics().lite();
  lite.noteBestFailed("p1");
  f.manual.Advance(9min);
  EXPECT_TRUE(lite.bestFailedRecently("p1"));
  f.manual.Advance(1min);
  EXPECT_FALSE(lite.bestFailedRecently("p1"));

  lite.TunRevoked();
  f.manual.Advance(23h);
  ipc::Report r{.summary = "Серьёзных проблем не нашли."};
  lite.addLiteFixes(r);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].id, "vpn.revoked");
  EXPECT_EQ(r.findings[0].fix->action, "vpn.prepare");
  EXPECT_EQ(r.summary, "VPN отключила система — разрешите его заново.");
  // A successful connection wipes the revocation at once, without waiting for it to age.
  lite.noteVPNConnected();
  ipc::Report after{.summary = "Серьёзных проблем не нашли."};
  lite.addLiteFixes(after);
  EXPECT_TRUE(after.findings.empty());
}

// Offers are added to findings that have none, and the list's age is tried on both sides of twelve
// hours.
TEST(LiteFixes, OffersWithoutAConnectionAndTheStaleList) {
  rulesFixture f;
  auto s = f.start();
  auto& lite = s->diagnostics().lite();
  s->login().SetToken("t");
  // FetchedAt holds whole seconds since the epoch, so the manual wall time is converted before it
  // goes into the cache.
  auto fetched = std::chrono::duration_cast<std::chrono::seconds>(f.manual.WallNow().time_since_epoch()).count();
  s->WithLock([&](const StateLock& lock) {
    s->login().SetSubURLLocked(lock, "https://sub.example/x");
    auto cache = std::make_shared<SubCache>();
    cache->FetchedAt = fetched;
    s->cache().Replace(lock, cache);
  });
  // Flattens the main offer and the further ones into one string, with "-" for no main offer, so
  // one comparison also catches an extra offer.
  auto offersOf = [](const ipc::Finding& f) {
    std::string out = f.fix ? f.fix->action : "-";
    for (const auto& r : f.fixes) out += "," + r.action;
    return out;
  };
  // Builds a new report for each pass, because addLiteFixes changes the one it is given.
  auto report = [] {
    return ipc::Report{
        .findings = {{.id = "tunnel.down", .severity = "critical"},
                     {.id = "account.ended", .severity = "critical", .title = "Аккаунт заблокирован"},
                     {.id = "account.grace", .severity = "warn"},
                     {.id = "account.noservers", .severity = "warn", .fix = ipc::FixRef{.action = "own.fix"}}}};
  };

  f.manual.Advance(11h + 59min);
  auto fresh = report();
  lite.addLiteFixes(fresh);
  EXPECT_EQ(offersOf(fresh.findings[0]), "-");  // not connected: nothing to reconnect
  EXPECT_EQ(offersOf(fresh.findings[1]), "-");
  EXPECT_EQ(offersOf(fresh.findings[2]), "sub.refresh");
  EXPECT_EQ(fresh.findings[2].fix->title, "Обновить подписку");
  EXPECT_EQ(offersOf(fresh.findings[3]), "own.fix");
  EXPECT_EQ(findingOf(fresh, "account.stale"), nullptr);

  // This minute brings the age from 11 h 59 min to exactly 12 h, the first age that counts as
  // stale.
  f.manual.Advance(1min);
  auto stale = report();
  lite.addLiteFixes(stale);
  ASSERT_NE(findingOf(stale, "account.stale"), nullptr);
  EXPECT_EQ(findingOf(stale, "account.stale")->detail,
            "Список серверов обновляли 12 часов назад. Если что-то не подключается, обновите подписку.");
}

// Nobody is logged in or connected here. Each requested action still gets a result in the order
// asked, even an unknown one, which keeps its name.
TEST(LiteFixes, RepairsThatCannotRunSayWhy) {
  rulesFixture f;
  auto s = f.start();
  auto results = s->diagnostics().lite().liteFix(base::Context::Background(),
                                                 {"vpn.reconnect", "server.best", "sub.refresh", "nope"});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].message, "VPN сейчас не подключён — переподключать нечего. Нажмите «Подключиться».");
  EXPECT_EQ(results[1].message, "VPN сейчас не подключён. Нажмите «Подключиться» — служба выберет сервер сама.");
  EXPECT_EQ(results[2].message, "Вы ещё не вошли. Войдите через личный кабинет на сайте или бота.");
  EXPECT_EQ(results[3].action, "nope");
  EXPECT_EQ(results[3].message, "Этого действия на телефоне нет.");
  for (const auto& r : results) EXPECT_FALSE(r.ok);
  EXPECT_EQ(f.runner->runs.load(), 0);  // no re-check after nothing worked
}

}  // namespace
}  // namespace app
