// The system analyser: the system row, other VPN programs and their services, and the clock's wording.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/uplink_test.hpp"

namespace doctor::analyze {
namespace {

// Hands hand-built Snapshot values to analyze and compares the rows, findings and Russian texts
// that come back, so no collector runs. The analysis keeps its checks and its findings in two
// lists, and most tests look at both, because a row's ok can turn false with no finding beside it
// and a finding can stand beside a row that is ok. rowOf searches the checks by id and gives a
// pointer into the analysis, null when the row is absent, so the analysis has to outlive it.
// Smaller helpers (vpnServiceTargets, skewText, hoursOff, ruWord) are also called directly to pin
// their edges.
const ipc::Check* rowOf(const analysis& a, std::string_view id) {
  for (const ipc::Check& c : a.checks)
    if (c.id == id) return &c;
  return nullptr;
}

TEST(SystemFindings, SystemRowAndOtherPrograms) {
  Snapshot s;
  s.OS = "windows";
  s.OSVersion = "10.0.22631";
  // Two processes with one Sig must come out as a single program: the row below says «Happ
  // (запущена)» once.
  s.Processes = {{.PID = 5, .Name = "Happ.exe", .Sig = "Happ"}, {.PID = 6, .Name = "happcore.exe", .Sig = "Happ"}};
  // No NordVPN process is listed, so that program is known by its service alone and the row calls
  // it «установлена служба».
  s.Services = {{.Name = "HappService", .State = "running", .StartType = "auto", .Sig = "Happ"},
                {.Name = "NordVPN Service", .State = "stopped", .StartType = "auto", .Sig = "NordVPN"}};
  {
    analysis a = analyze(s);
    EXPECT_EQ(rowOf(a, "system.os")->detail, "Windows 10.0.22631; без прав администратора — часть проверок пропущена");
    EXPECT_EQ(rowOf(a, "system.vpnapps")->detail, "Happ (запущена); NordVPN (установлена служба)");
    EXPECT_EQ(rowOf(a, "system.vpnapps")->ok, true);
    EXPECT_FALSE(a.has("vpn.service"));  // neither the own client nor its installation: not our business
  }
  // The snapshot is otherwise the one judged above, so the row turning false and the new finding
  // come from OwnClient alone.
  s.OwnClient = true;
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "system.vpnapps")->ok, false);
  // Asserted first because the loop below skips other ids and would pass without a single
  // comparison if the finding were absent.
  ASSERT_TRUE(a.has("vpn.service"));
  for (const finding& x : a.findings) {
    if (x.f.id != "vpn.service") continue;
    EXPECT_EQ(x.f.severity, "warn");
    EXPECT_TRUE(x.f.fix->risky);
    EXPECT_EQ(x.f.fix->title, "Остановить службы и не запускать их вместе с Windows");
    // Two services of two programs: every word agrees.
    EXPECT_EQ(x.f.title, "Работают службы других VPN-программ: Happ, NordVPN");
    // NordVPN is named although its service is stopped: its automatic start is enough to count it.
    EXPECT_EQ(x.f.detail,
              "Службы Happ, NordVPN работают в фоне и могут перехватывать трафик, даже когда окна программ закрыты.");
    EXPECT_EQ(x.summary, "Работают службы других VPN-программ (Happ, NordVPN) — их можно остановить кнопкой.");
  }
}

TEST(SystemFindings, ServiceTargetsLeaveOutWhatTheRepairMustNotTouch) {
  std::vector<collect::Service> services = {
      {.Name = "WireGuardTunnel$wg0", .State = "running", .Sig = "WireGuard"},
      {.Name = "nordvpn-service", .StartType = "manual", .Sig = "NordVPN"},  // neither running nor automatic
      {.Name = "vpnagent", .State = "running", .Sig = "Cisco AnyConnect"},   // corporate
      {.Name = "Tailscale", .State = "running", .Sig = "Tailscale"},         // mesh
      {.Name = "hiddify", .State = "running", .Sig = "Hiddify", .System = true},
      {.Name = "clash\\x", .State = "running", .Sig = "Clash"},  // a name the repair refuses
  };
  // The one survivor has no StartType, so running is enough by itself, and the $ in its name is
  // accepted. The size and the name together prove that the other five were dropped, among them
  // the entry whose only difference is System.
  auto targets = vpnServiceTargets(services);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].Name, "WireGuardTunnel$wg0");
}

// The sign picks «спешат» or «отстают», and the size picks the unit, rounded down. So 3599 s is 59
// min, 3720 s is 3600 + 120 and reads 1 ч 2 мин, and 90000 s is 86400 + 3600 but reads 1 день with
// the hour dropped. The day rows cover the Russian plural forms: 1 and 21 take «день», 2 takes
// «дня», 11 takes «дней».
TEST(SystemFindings, ClockDifferenceWording) {
  struct Row {
    int64_t s;
    std::string_view text;
  };
  // Only the first element names Row: the list's element type is deduced from it, and the bare
  // braces after it are converted to that type.
  for (Row r : {Row{11, "спешат на 11 с"},
                {-59, "отстают на 59 с"},
                {3599, "спешат на 59 мин"},
                {3600, "спешат на 1 ч"},
                {3720, "спешат на 1 ч 2 мин"},
                {90000, "спешат на 1 день"},
                {-172800, "отстают на 2 дня"},
                {950400, "спешат на 11 дней"},
                {1814400, "спешат на 21 день"}})
    EXPECT_EQ(skewText(r.s), r.text) << r.s;
  // The window is one hour give or take 120 s with both edges inside: 3480 and 3720 pass, one
  // second further out fails.
  EXPECT_TRUE(hoursOff(3480));
  EXPECT_TRUE(hoursOff(3720));
  EXPECT_FALSE(hoursOff(3479));
  EXPECT_FALSE(hoursOff(3721));
}

TEST(SystemFindings, ClockAgainstTheProbe) {
  struct Case {
    collect::ClockProbe clock;
    // No value means the clock could not be judged, which is a different result from false.
    std::optional<bool> ok;
    std::string detail;
    std::string finding, severity;
  };
  // With TLSTimeError a 30 s difference leaves the clock right and blames the certificates, while
  // 90 s is already a critical skew. Without it a verified 11 s is only a drift and its row stays
  // ok, 3599 s is a skew with a warning, and 3600 s is critical. The 7200 s row lacks Verified, so
  // even two hours stay a warning. -1999 ms is cut to 1 s, not rounded to 2, and raises nothing.
  const Case cases[] = {
      {{.OK = false, .Err = "нет ответа"}, std::nullopt, "Не удалось сверить время: нет ответа", "", ""},
      {{.OK = false, .TLSTimeError = true},
       false,
       "сертификаты сайтов не проходят проверку по времени, а точное время прочитать не удалось",
       "clock.cert",
       "warn"},
      {{.SkewMs = 30000, .OK = true, .TLSTimeError = true},
       true,
       "точные (разница 30 с), но сертификаты приходят «не по времени»",
       "tls.certs",
       "warn"},
      {{.SkewMs = 90000, .OK = true, .TLSTimeError = true}, false, "спешат на 1 мин", "clock.skew", "critical"},
      {{.SkewMs = -1999, .OK = true, .Verified = true}, true, "точные (разница 1 с)", "", ""},
      {{.SkewMs = 11000, .OK = true, .Verified = true}, true, "спешат на 11 с", "clock.drift", "warn"},
      {{.SkewMs = 3599000, .OK = true, .Verified = true}, false, "спешат на 59 мин", "clock.skew", "warn"},
      {{.SkewMs = -3600000, .OK = true, .Verified = true}, false, "отстают на 1 ч", "clock.skew", "critical"},
      {{.SkewMs = 7200000, .OK = true}, false, "спешат на 2 ч", "clock.skew", "warn"},  // not trusted: a warning
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.OS = "windows";
    s.Net.Clock = c.clock;
    analysis a = analyze(s);
    const ipc::Check* row = rowOf(a, "system.clock");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ok, c.ok) << c.detail;
    EXPECT_EQ(row->detail, c.detail);
    // Both id families are gathered, so a clock finding and a certificate finding for the same
    // cause would break the size check below. The pointers lead into a.findings and are good only
    // within this pass.
    std::vector<const finding*> clock;
    for (const finding& x : a.findings)
      if (x.f.id.starts_with("clock.") || x.f.id.starts_with("tls.")) clock.push_back(&x);
    if (c.finding.empty()) {
      EXPECT_TRUE(clock.empty()) << c.detail;
      continue;
    }
    ASSERT_EQ(clock.size(), 1u) << c.detail;
    EXPECT_EQ(clock[0]->f.id, c.finding);
    EXPECT_EQ(clock[0]->f.severity, c.severity) << c.detail;
    // With tls.certs the clock is already right, so no repair is offered; the other findings in
    // the table carry one.
    EXPECT_EQ(clock[0]->f.fix.has_value(), c.finding != "tls.certs");
  }
  Snapshot zone;
  // 3720000 ms is 3720 s, the upper edge that hoursOff accepts, which is why the detail ends with
  // the time zone advice.
  zone.Net.Clock = collect::ClockProbe{.SkewMs = 3720000, .OK = true, .Verified = true};
  analysis a = analyze(zone);
  ASSERT_TRUE(a.has("clock.skew"));
  EXPECT_EQ(a.findings[0].f.detail,
            "Часы компьютера спешат на 1 ч 2 мин, поэтому сайты и VPN могут не работать. "
            "Похоже, выбран не тот часовой пояс — проверьте его в «Параметры → Время и язык».");
}

TEST(SystemFindings, TimeServiceDecidesTheClockFindingsWord) {
  struct Case {
    collect::TimeState time;
    // No value stands for a machine without a clock probe, so the time service alone has to
    // decide.
    std::optional<collect::ClockProbe> clock;
    std::optional<bool> ok;
    std::string finding, title;
  };
  const collect::TimeState synced{
      .Service = "running", .StartType = "manual", .Type = "NTP", .Status = {.Source = "time.windows.com"}};
  const collect::ClockProbe drift{.SkewMs = 20000, .OK = true, .Verified = true};
  // With no probe the disabled service is reported as time.nosync. With a 20 s drift the finding
  // is clock.drift instead, and the NoSync setting shows only in its title, «синхронизация
  // выключена».
  const Case cases[] = {
      {synced, std::nullopt, true, "", ""},
      {{.Service = "stopped", .StartType = "disabled", .Status = {.Error = "0x80070426"}},
       std::nullopt,
       false,
       "time.nosync",
       "Часы не синхронизируются с интернетом"},
      {{.Service = "running", .Type = "NoSync", .Status = {.Source = "Local CMOS Clock"}},
       drift,
       false,
       "clock.drift",
       "Часы немного сбиты, синхронизация выключена"},
      {synced, drift, true, "clock.drift", "Часы немного сбиты"},
      // The service set to synchronise, its status unread (not started): nothing is proven either way.
      {{.Service = "stopped", .StartType = "manual", .Type = "NTP", .Status = {.Error = "0x80070426"}},
       std::nullopt,
       std::nullopt,
       "",
       ""},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.OS = "windows";
    s.ensureErrors();
    s.Time = c.time;
    s.Net.Clock = c.clock;
    analysis a = analyze(s);
    ASSERT_NE(rowOf(a, "system.w32time"), nullptr);
    EXPECT_EQ(rowOf(a, "system.w32time")->ok, c.ok) << c.title;
    const finding* f = nullptr;
    for (const finding& x : a.findings)
      if (x.f.id == "time.nosync" || x.f.id.starts_with("clock.")) f = &x;
    if (c.finding.empty()) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr) << c.title;
    EXPECT_EQ(f->f.id, c.finding);
    EXPECT_EQ(f->f.title, c.title);
    ASSERT_TRUE(f->f.fix);
    // One action serves both findings, whether the service or the clock itself was the reason.
    EXPECT_EQ(f->f.fix->action, "time.sync");
  }
  Snapshot s;
  s.OS = "windows";
  // This record has an empty Source, which the row words as «источник: нет».
  s.Time = cases[1].time;
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "system.w32time")->detail,
            "служба: остановлена (запуск: отключена); источник: нет; ошибка 0x80070426");
  // The capital letter must not matter here; a word with no translation, like Paused at the end of
  // this test, comes back unchanged.
  EXPECT_EQ(ruWord("Running"), "работает");

  // A time collector that faulted leaves no record, only its error: the row says it could not check, and a clock
  // finding held back for the time service still comes.
  Snapshot faulted;
  faulted.OS = "windows";
  faulted.ensureErrors();
  faulted.setErr("time", base::Error("внутренняя ошибка сборщика"));
  faulted.Net.Clock = drift;
  analysis f = analyze(faulted);
  ASSERT_NE(rowOf(f, "system.w32time"), nullptr);
  EXPECT_EQ(rowOf(f, "system.w32time")->title, "Синхронизация времени");
  EXPECT_EQ(rowOf(f, "system.w32time")->ok, std::nullopt);
  EXPECT_EQ(rowOf(f, "system.w32time")->detail, "Не удалось проверить: внутренняя ошибка сборщика");
  EXPECT_TRUE(f.has("clock.drift"));
  EXPECT_EQ(ruWord("Paused"), "Paused");
}

// The connectivity indicator: what Windows says of each profile, against what the probes found.
TEST(SystemFindings, ConnectivityIndicator) {
  struct Case {
    std::string ipv4;
    // No value leaves the probe list empty, as if no connection had been tried.
    std::optional<bool> internet;
    std::optional<collect::NCSIConfig> ncsi;
    bool ok;
    std::string wrongDetailTail;  // empty: no finding
  };
  const collect::NCSIConfig changed{.ProbeHost = "probe.optimizer.example", .DefaultedProbe = false};
  const collect::NCSIConfig off{.ActiveProbing = 0, .DefaultedProbe = true};
  // A finding needs both a poor indicator and a probe that got through, so LocalNetwork without
  // internet only fails the row. A changed probe address fails the row even when Windows reports
  // Internet, but raises no finding then. Disconnected and switched-off probing leave the row ok.
  const Case cases[] = {
      {"Internet", true, std::nullopt, true, ""},
      {"LocalNetwork", true, std::nullopt, false, "», хотя интернет есть. Из-за этого"},
      {"LocalNetwork", false, std::nullopt, false, ""},
      {"NoTraffic", std::nullopt, std::nullopt, false, ""},
      {"Disconnected", true, std::nullopt, true, ""},
      {"LocalNetwork", true, changed, false, "», хотя интернет есть: адрес проверки в реестре изменил «оптимизатор»"},
      {"Internet", true, changed, false, ""},
      {"Internet", true, off, true, ""},
  };
  for (const Case& c : cases) {
    Snapshot s;
    uplink(s);
    // Index 4 is the adapter that uplink() sets up, and this ties the profile to it. Index 9 has
    // no adapter, and its NoTraffic would spoil the rows expected to be ok if it were counted.
    s.NetProfiles = {{.Index = 4, .Alias = "Ethernet", .Category = "Private", .IPv4 = c.ipv4},
                     // Not an uplink: its indicator is not judged.
                     {.Index = 9, .Alias = "Тоннель", .Category = "Public", .IPv4 = "NoTraffic"}};
    s.NCSI = c.ncsi;
    if (c.internet) s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = *c.internet}};
    analysis a = analyze(s);
    const ipc::Check* row = rowOf(a, "system.ncsi");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->title, "Проверка интернета Windows (NCSI)");
    EXPECT_EQ(row->ok, c.ok) << c.ipv4;
    const finding* wrong = nullptr;
    for (const finding& x : a.findings)
      if (x.f.id == "ncsi.wrong") wrong = &x;
    EXPECT_EQ(wrong != nullptr, !c.wrongDetailTail.empty()) << c.ipv4;
    if (wrong == nullptr) continue;
    EXPECT_EQ(wrong->f.severity, "warn");
    EXPECT_EQ(wrong->prio, 26);
    // The tail begins with the closing quote, so the search also proves that Ethernet is the last
    // name before the phrase.
    EXPECT_NE(wrong->f.detail.find("для «Ethernet" + c.wrongDetailTail), std::string::npos) << wrong->f.detail;
  }

  Snapshot s;
  uplink(s);
  s.NetProfiles = {{.Index = 4, .Alias = "Ethernet", .Category = "DomainAuthenticated", .IPv4 = "Internet"}};
  s.NCSI = collect::NCSIConfig{.ProbeHost = "x.example", .PolicyNoProbe = 1};
  EXPECT_EQ(rowOf(analyze(s), "system.ncsi")->detail,
            "Ethernet: сеть домена, интернет есть; адрес проверки изменён; активная проверка выключена");
  // Empty profiles without an error read «нет данных»; the same empty list with an error, further
  // down, leaves ok without a value.
  s.NetProfiles.clear();
  s.NCSI.reset();
  EXPECT_EQ(rowOf(analyze(s), "system.ncsi")->detail, "нет данных");

  // A failed profile section ends the analyser at its row; the other programs' row stands on its own section.
  s.ensureErrors();
  s.setErr("netProfiles", base::Error("PowerShell ничего не ответил"));
  s.setErr("processes", base::Error("нет доступа"));
  analysis a = analyze(s);
  EXPECT_EQ(rowOf(a, "system.ncsi")->ok, std::nullopt);
  EXPECT_EQ(rowOf(a, "system.vpnapps")->ok, std::nullopt);
}

}  // namespace
}  // namespace doctor::analyze
