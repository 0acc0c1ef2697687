// The server rows of a host that checks servers in its own process, over small built snapshots.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/lookup.hpp"

namespace doctor::analyze {
namespace {

using collect::EndpointProbe;
using collect::ServerProbe;
using lookup::findingOf;
using lookup::rowOf;

// The pointers lead into a.checks, so the analysis has to stay alive and its checks unchanged
// while they are in use. They keep the order of the checks, which is what lets the tests below
// name a row by its index.
std::vector<const ipc::Check*> serverRowsOf(const analysis& a) {
  std::vector<const ipc::Check*> out;
  for (const ipc::Check& c : a.checks)
    if (c.group == "servers") out.push_back(&c);
  return out;
}

// Two one-server profiles (Амстердам, Рига) and an endpoint of a third server that no profile names.
void host(Snapshot& s) {
  // The server rows of these tests hang on this value: AWindowsSnapshotIsLeftAlone sets it to
  // "windows" over the same data and gets none of them.
  s.OS = "android";
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true}};
  // The handshake time in a row is TCPms plus TLSms: 40 + 60 = 100 ms for the first endpoint, 30 +
  // 30 = 60 ms for the second. The third has no times and its verdict is not "ok", so its row
  // reads as no connection.
  s.Net.Endpoints = std::vector<EndpointProbe>{
      {.Name = "Амстердам", .Host = "203.0.113.60", .Port = 443, .Verdict = "ok", .TCPms = 40, .TLSms = 60},
      {.Name = "Рига", .Host = "203.0.113.61", .Port = 443, .Verdict = "ok", .TCPms = 30, .TLSms = 30},
      {.Name = "Стамбул", .Host = "203.0.113.62", .Port = 443, .Verdict = "tcp"},
  };
  // A profile names its servers by their position in Deep's Servers: {1} is the second entry.
  // Tests that change Servers[1] therefore change what the profile p2 shows.
  s.Net.Deep = collect::DeepProbe{
      .Servers = {{.Name = "Амстердам", .Host = "203.0.113.60", .Port = 443, .Verdict = "ok", .HTTPms = 210},
                  {.Name = "Рига", .Host = "203.0.113.61", .Port = 443, .Verdict = "ok", .HTTPms = 180}},
      .Profiles = {{.ID = "p1", .Name = "Амстердам", .Servers = {0}}, {.ID = "p2", .Name = "Рига", .Servers = {1}}}};
}

TEST(InprocRows, ProfileRowsThenUncoveredEndpoints) {
  Snapshot s;
  host(s);
  // Only this server gets site counts. The detail of the first row, whose counts stay unset, must
  // then have no part about sites.
  s.Net.Deep->Servers[1].SitesOK = 2;
  s.Net.Deep->Servers[1].Sites = 3;
  analysis a = analyze(s);
  auto rows = serverRowsOf(a);
  // Fatal on a mismatch, because the lines below index the rows without another check.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->id, "server.1");
  EXPECT_EQ(rows[0]->groupTitle, "Серверы");
  EXPECT_EQ(rows[0]->title, "Амстердам");
  EXPECT_EQ(rows[0]->ok, true);
  // One row joins two measurements of the same address: 100 ms comes from the direct endpoint
  // probe, 210 ms from HTTPms of the check through the server.
  EXPECT_EQ(rows[0]->detail, "работает: рукопожатие 100 мс, ответ через сервер 210 мс");
  EXPECT_EQ(rows[1]->detail, "работает: рукопожатие 60 мс, ответ через сервер 180 мс, сайты открылись: 2 из 3");
  // The numbering runs on from the profile rows into the endpoints that no profile covers. The
  // first two endpoints add no rows of their own, as their servers already have one.
  EXPECT_EQ(rows[2]->id, "server.3");
  EXPECT_EQ(rows[2]->title, "Стамбул");
  EXPECT_EQ(rows[2]->ok, false);
  EXPECT_EQ(rows[2]->detail, "нет связи");
  // The failing third endpoint does not turn the summary into a problem: it lists the profiles
  // that work and leaves that endpoint out.
  EXPECT_EQ(a.report("r", 0).summary, "Серьёзных проблем не нашли: работают Амстердам, Рига.");
}

// What the server says, against what the direct probe of its endpoint says.
TEST(InprocRows, OneServerProfileWeighsBothChecks) {
  struct Case {
    std::string_view name;
    ServerProbe server;
    std::vector<EndpointProbe> direct;
    // Three outcomes: works, fails, or nothing when the checks settle neither.
    std::optional<bool> ok;
    std::string detail;
  };
  // The spaces around the host are deliberate. The direct probes below carry it without them and
  // still have to be matched to this server. The SNI likewise differs from that of ok120 in letter
  // case only.
  const ServerProbe base{.Name = "Амстердам", .Host = " 203.0.113.60 ", .Port = 443, .SNI = "cdn.orvanta.test"};
  // Each call changes a fresh copy of base, so no case can leak a verdict into the next one.
  auto srv = [&](std::string verdict, bool frozen = false, std::string detail = "") {
    ServerProbe p = base;
    p.Verdict = std::move(verdict);
    p.Frozen = frozen;
    p.Detail = std::move(detail);
    return p;
  };
  // 50 + 70 gives the 120 ms that the expected texts quote.
  const EndpointProbe ok120{
      .Host = "203.0.113.60", .Port = 443, .SNI = "CDN.orvanta.test", .Verdict = "ok", .TCPms = 50, .TLSms = 70};
  // It has no SNI, yet it stands for the server when no probe with the server's SNI is there. When
  // ok120 is listed after it, ok120 must win, so taking the first probe with the right address
  // would break the second case.
  const EndpointProbe tls{.Host = "203.0.113.60", .Port = 443, .Verdict = "tls"};
  // Same host but another port, so its good verdict must say nothing about the server on 443: the
  // row stays undecided instead of turning true.
  const EndpointProbe other{.Host = "203.0.113.60", .Port = 8443, .Verdict = "ok", .TCPms = 1};
  const Case cases[] = {
      {"a zombie whose endpoint fails TLS is that failure", srv("zombie"), {tls}, false, "рукопожатие рвётся"},
      {"the probe with the server's SNI wins, though second",
       srv("error", false, "ядро не ответило"),
       {tls, ok120},
       true,
       "напрямую отвечает, 120 мс; через сервер: ядро не ответило"},
      {"an error with a failing direct probe",
       srv("error"),
       {tls},
       false,
       "напрямую: TLS рвётся; через сервер: "
       "проверить не удалось"},
      {"an error without a direct probe of that port",
       srv(""),
       {other},
       std::nullopt,
       "через сервер: проверить не удалось"},
      {"a frozen zombie",
       srv("zombie", true),
       {ok120},
       false,
       "отвечает (рукопожатие 120 мс), но данные обрываются на первых килобайтах"},
      {"a zombie after a good handshake",
       srv("zombie"),
       {ok120},
       false,
       "отвечает (рукопожатие 120 мс), но данные через него не идут"},
      {"a zombie alone", srv("zombie"), {}, false, "данные через сервер не идут"},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.OS = "android";
    s.Net.Endpoints = c.direct;
    // The only server sits at position 0, which is the index the profile refers to.
    s.Net.Deep =
        collect::DeepProbe{.Servers = {c.server}, .Profiles = {{.ID = "p1", .Name = "Амстердам", .Servers = {0}}}};
    analysis a = analyze(s);
    const ipc::Check* row = rowOf(a, "server.1");
    // Stops the test before the null row would be dereferenced; the name tells which case failed.
    ASSERT_NE(row, nullptr) << c.name;
    // Both sides are optionals, so an undecided row equals only nullopt and cannot pass for a
    // failed one.
    EXPECT_EQ(row->ok, c.ok) << c.name;
    EXPECT_EQ(row->detail, c.detail) << c.name;
  }
}

TEST(InprocRows, NoInternetBlockedBypassAndAFailedCheck) {
  Snapshot down;
  host(down);
  // The server results from host() still say "ok" and "tcp". Without internet they must not be
  // shown as either success or failure, so all three rows become undecided with the same reason.
  down.Net.Internet = {{.Target = "1.1.1.1:443", .Err = "нет ответа"}};
  analysis a = analyze(down);
  auto rows = serverRowsOf(a);
  ASSERT_EQ(rows.size(), 3u);
  for (const ipc::Check* r : rows) {
    EXPECT_FALSE(r->ok.has_value()) << r->title;
    EXPECT_EQ(r->detail, "не проверить: нет интернета") << r->title;
  }

  Snapshot blocked;
  host(blocked);
  blocked.Net.Internet = {{.Target = "1.1.1.1:443", .Err = "нет ответа"}};
  // The failed internet target is the same as in the snapshot above. These two fields alone turn
  // three undecided rows into no server rows.
  blocked.Net.BoundIf = "wlan0";
  blocked.Net.ViaDefault = true;
  EXPECT_TRUE(serverRowsOf(analyze(blocked)).empty());

  Snapshot failed;
  host(failed);
  // The results from host() stay in place beside the error, and the rows must not use them: the
  // first falls back to the direct probe's 100 ms, without the 210 ms through the server.
  failed.Net.Deep->Err = "проверка через серверы не запустилась: нет ядра";
  analysis b = analyze(failed);
  rows = serverRowsOf(b);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]->detail, "работает, 100 мс");
  // Three endpoint rows come first, then one for the check that did not start. Its title takes
  // over the opening words of the error, so the detail keeps only the rest, and it is undecided
  // because nothing was measured.
  EXPECT_EQ(rows[3]->id, "server.4");
  EXPECT_EQ(rows[3]->title, "Проверка через серверы");
  EXPECT_FALSE(rows[3]->ok.has_value());
  EXPECT_EQ(rows[3]->detail, "не запустилась: нет ядра");
}

TEST(InprocRows, ServersWhoseDataStopsAfterTheFirstKilobytes) {
  Snapshot s;
  host(s);
  s.Net.Deep->Servers[1].Verdict = "zombie";
  // This flag picks the wording about the first kilobytes; a "zombie" without it reads as a server
  // that passes no data at all.
  s.Net.Deep->Servers[1].Frozen = true;
  analysis a = analyze(s);
  const finding* x = findingOf(a, "net.srvfreeze");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->f.severity, "warn");
  EXPECT_EQ(x->prio, 61);
  EXPECT_EQ(x->f.title, "Сервер Рига отвечает, но данные обрываются на первых килобайтах");
  EXPECT_EQ(x->summary,
            "Сервер Рига отвечает, но данные обрываются на первых килобайтах — выберите другой (работают: Амстердам).");
  EXPECT_NE(x->f.detail.find("Выберите другой сервер — работают: Амстердам."), std::string::npos);

  // This copies the whole entry, its name Рига included. The title below still says "Амстердам,
  // Рига", so the names come from the profiles and not from the server entries.
  s.Net.Deep->Servers[0] = s.Net.Deep->Servers[1];
  // Now no profile works, but the tunnel carries data: the finding is told as "info" and puts
  // nothing into the summary.
  s.Net.Tunnel = collect::TunnelProbe{.Verdict = "ok"};
  analysis both = analyze(s);
  x = findingOf(both, "net.srvfreeze");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->f.title, "Серверы Амстердам, Рига отвечают, но данные обрываются на первых килобайтах");
  EXPECT_EQ(x->f.severity, "info");
  EXPECT_TRUE(x->summary.empty());
}

// The doctor records its own snapshots as Windows ones: none of the host's rows, findings or summary.
TEST(InprocRows, AWindowsSnapshotIsLeftAlone) {
  Snapshot s;
  host(s);
  s.OS = "windows";
  // The same frozen server that raises net.srvfreeze in the test above, so its absence here is due
  // to the OS.
  s.Net.Deep->Servers[1].Verdict = "zombie";
  s.Net.Deep->Servers[1].Frozen = true;
  analysis a = analyze(s);
  EXPECT_TRUE(serverRowsOf(a).empty());
  EXPECT_FALSE(a.has("net.srvfreeze"));
  // The profile still has a row, under an id built from the profile's ID instead of a running
  // number.
  EXPECT_NE(rowOf(a, "tunnel.srv.p1"), nullptr);
  // The analysis must leave the caller's snapshot as it was recorded.
  EXPECT_EQ(s.Net.Deep->Servers[1].Verdict, "zombie");
}

}  // namespace
}  // namespace doctor::analyze
