// The path and tunnel analysers and the own servers' statuses, over small built snapshots.
#include <gtest/gtest.h>

#include "doctor/analyze/analysis.hpp"
#include "doctor/analyze/lookup.hpp"
#include "doctor/analyze/uplink_test.hpp"

namespace doctor::analyze {
namespace {

using collect::Adapter;
using collect::EndpointProbe;
using collect::PingStat;
using collect::TCPProbe;
using lookup::findingOf;
using lookup::rowOf;

std::vector<TCPProbe> down() { return {{.Target = "1.1.1.1:443", .Err = "нет ответа"}}; }

TEST(Path, NoInternetByWhatTheRouterSays) {
  struct Case {
    std::vector<PingStat> gateway;
    std::string viaVPN;
    std::string want;
  };
  const Case cases[] = {
      {{{.Target = "192.168.1.1", .Label = "роутер", .Sent = 4, .Err = "нет ответа"}}, "", "net.router"},
      {{{.Target = "192.168.1.1", .Label = "роутер", .Sent = 4, .Recv = 4, .AvgMs = 2}}, "", "net.none"},
      {{}, "", "net.none"},
      {{}, "WireGuard", "net.viavpn"},
  };
  for (const Case& c : cases) {
    Snapshot s;
    uplink(s);
    s.Net.Internet = down();
    s.Net.Gateway = c.gateway;
    s.Net.ViaVPN = c.viaVPN;
    analysis a = analyze(s);
    EXPECT_TRUE(findingOf(a, c.want)) << c.want;
    const ipc::Check* internet = rowOf(a, "path.internet");
    ASSERT_TRUE(internet);
    EXPECT_EQ(internet->ok, false);
    EXPECT_EQ(internet->detail, "1.1.1.1:443 — нет (нет ответа)");
  }
  // A label that says VPN itself is not named twice.
  Snapshot windowsVPN;
  uplink(windowsVPN);
  windowsVPN.Net.Internet = down();
  windowsVPN.Net.ViaVPN = "VPN Windows";
  analysis viaVPN = analyze(windowsVPN);
  ASSERT_TRUE(findingOf(viaVPN, "net.viavpn"));
  EXPECT_EQ(findingOf(viaVPN, "net.viavpn")->f.title, "Включённый VPN Windows не пропускает трафик");
  EXPECT_EQ(rowOf(viaVPN, "path.internet")->title, "Интернет (через включённый VPN Windows)");

  Snapshot noUplink;
  noUplink.OS = "windows";
  noUplink.Net.Internet = down();
  analysis a = analyze(noUplink);
  EXPECT_FALSE(findingOf(a, "net.none"));
  EXPECT_FALSE(findingOf(a, "net.router"));
}

// Public Wi-Fi lets only plain HTTP through to its login page: the page is the cause, not the router or provider.
TEST(Path, ALoginPageNetworkIsToldAsOne) {
  Snapshot s;
  uplink(s);
  s.Net.Internet = down();
  s.Net.Gateway = {{.Target = "192.168.1.1", .Label = "роутер", .Sent = 4, .Recv = 4, .AvgMs = 2}};
  s.Net.Captive = collect::CaptiveProbe{.Checked = true, .Captive = true, .Status = 302};
  analysis a = analyze(s);
  EXPECT_EQ(a.summary(), "Сеть требует входа на своей странице — откройте браузер и войдите.");
  ASSERT_FALSE(a.findings.empty());
  EXPECT_EQ(a.findings.front().f.id, "net.captive");
  EXPECT_FALSE(findingOf(a, "net.none"));
}

// A sign-in page that lets one probe through (DNS, or its own answer on 443) intercepts the rest: our servers and
// sites fail and Windows sees no internet, which the page explains. Its finding is the one told.
TEST(Path, APortalExplainsWhatItIntercepts) {
  Snapshot s;
  uplink(s);
  s.Net.Internet = {{.Target = "1.1.1.1:53", .OK = true, .Ms = 8}, {.Target = "1.1.1.1:443", .Err = "нет ответа"}};
  s.Net.Gateway = {{.Target = "192.168.1.1", .Label = "роутер", .Sent = 4, .Recv = 4, .AvgMs = 2}};
  s.Net.Captive = collect::CaptiveProbe{.Checked = true, .Captive = true, .Status = 302};
  s.Net.Endpoints = std::vector<EndpointProbe>{{.Name = "Нидерланды", .Host = "nl.orvanta.test", .Verdict = "tcp"},
                                               {.Name = "Германия", .Host = "de.orvanta.test", .Verdict = "tls"}};
  s.Net.OwnSites = {{.Name = "orvanta.test", .Host = "orvanta.test", .Verdict = "tcp"}};
  s.Net.Canaries = {{.Kind = "ru", .Target = "ya.ru", .OK = true}, {.Kind = "foreign", .Target = "a.example"}};
  s.NetProfiles = {{.Index = 4, .Alias = "Ethernet", .Category = "Public", .IPv4 = "LocalNetwork"}};
  analysis a = analyze(s);
  ASSERT_FALSE(a.findings.empty());
  EXPECT_EQ(a.findings.front().f.id, "net.captive");
  EXPECT_EQ(a.summary(), "Сеть требует входа на своей странице — откройте браузер и войдите.");
  for (const char* id : {"net.allcut", "net.ownsites", "ncsi.wrong", "net.restricted", "net.sni"})
    EXPECT_FALSE(findingOf(a, id)) << id;
  // The rows still show what was measured.
  EXPECT_EQ(rowOf(a, "path.endpoints")->ok, false);
}

// One ping lost to a weak Wi-Fi router shows beyond it too: only the router is blamed.
TEST(Path, LossBeyondTheRouterOnlyWhenItsPathIsClean) {
  Snapshot s;
  uplink(s);
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true, .Ms = 12}};
  s.Net.Gateway = {{.Target = "192.168.1.1", .Label = "роутер", .Sent = 4, .Recv = 3, .AvgMs = 3}};
  s.Net.PingNet = {{.Target = "77.88.8.8", .Sent = 4, .Recv = 3, .AvgMs = 20}};
  analysis a = analyze(s);
  EXPECT_TRUE(findingOf(a, "net.gwloss"));
  EXPECT_FALSE(findingOf(a, "net.loss"));
  EXPECT_EQ(a.summary(), "Теряются пакеты до роутера — проблема с Wi-Fi или кабелем.");
  EXPECT_EQ(a.findings.front().f.id, "net.gwloss");

  s.Net.Gateway[0].Recv = 4;
  analysis beyond = analyze(s);
  EXPECT_FALSE(findingOf(beyond, "net.gwloss"));
  EXPECT_TRUE(findingOf(beyond, "net.loss"));
  EXPECT_EQ(findingOf(beyond, "net.loss")->f.detail,
            "До роутера всё хорошо, а дальше пакеты теряются — это у провайдера.");

  // A PPP line has no gateway to ping, and a router may ignore ping: the loss is told, and not where it happens.
  const std::vector<std::vector<PingStat>> unknown = {
      {}, {{.Target = "192.168.1.1", .Label = "роутер", .Sent = 4, .Err = "нет ответа"}}};
  for (const auto& gateway : unknown) {
    s.Net.Gateway = gateway;
    s.Net.PingNet = {{.Target = "77.88.8.8", .Sent = 4, .Recv = 2, .AvgMs = 20}};
    analysis a = analyze(s);
    ASSERT_FALSE(a.findings.empty()) << gateway.size();
    EXPECT_EQ(a.findings.front().f.id, "net.loss");
    EXPECT_EQ(a.findings.front().f.title, "Теряются пакеты в интернете (50%)");
    EXPECT_EQ(a.findings.front().f.detail.find("До роутера"), std::string::npos) << a.findings.front().f.detail;
    EXPECT_EQ(a.summary(), "Теряются пакеты до интернета — интернет работает нестабильно.");
  }
}

// The connected server stalls at a few kilobytes while every direct server is cut: the tunnel does not count as
// working, so the cut is told as a cut and its advice kept.
TEST(Path, AStalledTunnelIsNoWorkingTunnel) {
  Snapshot s;
  uplink(s);
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true, .Ms = 12}};
  s.Net.Endpoints = std::vector<EndpointProbe>{{.Name = "Нидерланды", .Host = "nl.orvanta.test", .Verdict = "tcp"}};
  s.Net.Tunnel = collect::TunnelProbe{.Verdict = "ok", .Frozen = true, .Got = 5000};
  analysis a = analyze(s);
  const finding* cut = findingOf(a, "net.allcut");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->f.severity, "critical");
  EXPECT_TRUE(findingOf(a, "tunnel.freeze"));
  EXPECT_EQ(a.summary(), "Режут все наши серверы из вашей сети — включите «Мобильный интернет».");
  EXPECT_EQ(a.findings.front().f.id, "net.allcut");
}

// The mobile-internet profile was tried from here and fails too: no finding of the report may still advise it.
TEST(Path, NoFindingAdvisesAMobileInternetThatFailsToo) {
  auto advisesMobile = [](const analysis& a) {
    for (const finding& x : a.findings) {
      for (const std::string* text : {&x.f.detail, &x.summary}) {
        if (text->find("или «Мобильный интернет»") != std::string::npos ||
            text->find("через «Мобильный интернет»") != std::string::npos ||
            text->find("выберите «Мобильный интернет»") != std::string::npos)
          return x.f.id;
      }
    }
    return std::string();
  };
  const std::vector<EndpointProbe> cut = {
      {.Name = "Германия",
       .Host = "de.orvanta.test",
       .Verdict = "tls",
       .Detail = "соединение сброшено",
       .Neutral = "ok"},
      {.Name = "Мобильный интернет", .Host = "cdn.orvanta.test", .CDN = true, .Verdict = "tcp"}};

  // A white-list network: Russian sites open, foreign ones and every server of ours do not.
  Snapshot white;
  uplink(white);
  white.Net.Internet = {{.Target = "77.88.8.8:53", .OK = true, .Ms = 8}};
  white.Net.Canaries = {{.Kind = "ru", .Target = "ya.ru", .OK = true},
                        {.Kind = "foreign", .Target = "www.gstatic.com", .Err = "нет ответа"}};
  white.Net.Endpoints = cut;
  white.Net.Tunnel = collect::TunnelProbe{.Verdict = "tcp"};
  analysis a = analyze(white);
  EXPECT_EQ(a.summary(), "Мобильная сеть пропускает только российские сайты — попробуйте другую сеть.");
  ASSERT_FALSE(a.findings.empty());
  EXPECT_EQ(a.findings.front().f.id, "net.restricted");
  EXPECT_EQ(findingOf(a, "tunnel.down")->f.detail, "Сервер не отвечает из вашей сети. Выберите другой сервер.");
  EXPECT_EQ(advisesMobile(a), "");

  // Every server cut, one by its name, and the connected one stalls.
  Snapshot all;
  uplink(all);
  all.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true, .Ms = 12}};
  all.Net.Endpoints = cut;
  all.Net.Tunnel = collect::TunnelProbe{.Verdict = "ok", .Frozen = true, .Got = 5000};
  analysis b = analyze(all);
  EXPECT_EQ(b.summary(),
            "Из вашей сети не работает ни один наш сервер — попробуйте другую сеть и напишите в поддержку.");
  ASSERT_FALSE(b.findings.empty());
  EXPECT_EQ(b.findings.front().f.id, "net.allcut");
  EXPECT_EQ(findingOf(b, "net.sni")->summary,
            "Провайдер рвёт соединения с нашим именем сайта — выберите другой сервер.");
  EXPECT_EQ(findingOf(b, "tunnel.freeze")->summary,
            "Провайдер обрывает загрузку через этот сервер — выберите другой сервер.");
  EXPECT_EQ(advisesMobile(b), "");

  // Where the mobile internet works, it is still advised.
  all.Net.Endpoints->back().Verdict = "ok";
  EXPECT_EQ(findingOf(analyze(all), "tunnel.freeze")->summary,
            "Провайдер обрывает загрузку через этот сервер — выберите другой сервер или «Мобильный интернет».");
}

// Some providers hand out the internet itself through a Windows L2TP or PPTP connection: the Ethernet below has no
// way out, so the collection sent its probes through the connection. It is the uplink: no finding tells the user to
// switch it off, and what the probes found through it is judged, a provider that blocks our servers included.
TEST(Path, AProvidersL2TPConnectionIsTheUplink) {
  auto l2tp = [](Snapshot& s) {
    uplink(s);
    s.Adapters.front().IPv4 = {"10.20.30.40/16"};
    s.Adapters.front().Gateways = {"10.20.0.1"};
    s.Adapters.push_back(Adapter{.Index = 9,
                                 .Name = "Beeline",
                                 .IfType = 23,
                                 .Up = true,
                                 .IPv4 = {"95.25.1.2/32"},
                                 .RAS = "vpn",
                                 .RASLine = "l2tp"});
    s.Routes = {{.Dest = "0.0.0.0/0", .NextHop = "10.20.0.1", .IfIndex = 4, .Metric = 50},
                {.Dest = "0.0.0.0/0", .IfIndex = 9, .Metric = 10}};
    s.Net.DialUp = "Beeline";
    s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true, .Ms = 12}};
  };
  for (bool ownClient : {false, true}) {
    Snapshot s;
    l2tp(s);
    s.OwnClient = ownClient;
    analysis a = analyze(s);
    for (const finding& x : a.findings) {
      EXPECT_EQ(x.f.detail.find("ыключите"), std::string::npos) << x.f.id;
      EXPECT_EQ(x.summary.find("ыключите"), std::string::npos) << x.f.id;
    }
    EXPECT_FALSE(findingOf(a, "net.bypass"));
    EXPECT_FALSE(findingOf(a, "vpn.conflict"));
    EXPECT_EQ(a.summary(), "Серьёзных проблем не нашли.");
    for (const finding& x : a.findings) EXPECT_EQ(x.f.severity, "info") << x.f.id;
    const ipc::Check* internet = rowOf(a, "path.internet");
    EXPECT_EQ(internet->ok, true);
    EXPECT_EQ(internet->title, "Интернет (через «Beeline»)");
    EXPECT_NE(internet->detail.find("у сети под подключением «Beeline» своего выхода в интернет нет"),
              std::string::npos);
    EXPECT_EQ(rowOf(a, "adapter.foreign")->detail, "не включены");
  }

  // The provider blocks our servers: the report says so, and the rows are judged.
  Snapshot blocked;
  l2tp(blocked);
  blocked.Net.Endpoints = std::vector<EndpointProbe>{
      {.Name = "Нидерланды", .Host = "nl.orvanta.test", .Verdict = "tcp", .Detail = "нет ответа"},
      {.Name = "Германия", .Host = "de.orvanta.test", .Verdict = "tcp", .Detail = "нет ответа"}};
  analysis cut = analyze(blocked);
  ASSERT_FALSE(cut.findings.empty());
  EXPECT_EQ(cut.findings.front().f.id, "net.allcut");
  EXPECT_EQ(cut.findings.front().f.severity, "critical");
  EXPECT_EQ(cut.summary().find("Серьёзных проблем не нашли"), std::string::npos) << cut.summary();
  EXPECT_EQ(rowOf(cut, "path.endpoints")->ok, false);

  // Our own session's filters and the ordinary filters of other vendors beside the line are no other VPN: the line
  // stays the uplink.
  auto block = [](std::string name, std::string provider) {
    return collect::WFPFilter{.Name = std::move(name),
                              .ProviderKey = std::move(provider),
                              .Layer = "connect4",
                              .Action = "block",
                              .Persistent = true};
  };
  Snapshot ordinary;
  l2tp(ordinary);
  ordinary.OwnClient = true;
  ordinary.WFP = collect::WFPState{
      .Providers = {{.Key = "b1", .Name = "Orvanta VPN", .ServiceName = "kvelo-svc"},
                    {.Key = "b2", .Name = "Family Guard", .Description = "Parental control", .ServiceName = "fguard"}},
      .Filters = {block("Orvanta VPN block IPv6", "b1"), block("Family Guard sites", "b2"),
                  block("Traffic shaper limit", "")}};
  analysis kept = analyze(ordinary);
  EXPECT_FALSE(findingOf(kept, "vpn.conflict"));
  EXPECT_EQ(kept.summary(), "Серьёзных проблем не нашли.");
  EXPECT_EQ(rowOf(kept, "path.internet")->title, "Интернет (через «Beeline»)");

  // A generically named entry beside another VPN program, its filters or its service, is that program's: the probes
  // went through a VPN, and our own client is told that it conflicts.
  Snapshot filtered;
  l2tp(filtered);
  filtered.OwnClient = true;
  filtered.WFP = collect::WFPState{.Providers = {{.Key = "a1", .Name = "WireGuard filters"}},
                                   .Filters = {block("WireGuard block", "a1")}};
  analysis conflict = analyze(filtered);
  EXPECT_TRUE(findingOf(conflict, "vpn.conflict"));
  EXPECT_EQ(rowOf(conflict, "path.internet")->title, "Интернет (через включённый VPN Windows)");

  // An adapter of another program that blocks traffic past itself keeps its finding, named once.
  Snapshot other;
  uplink(other);
  other.Adapters.push_back(Adapter{.Index = 9,
                                   .Name = "tun0",
                                   .Description = "Wintun Userspace Tunnel",
                                   .IfType = 53,
                                   .Up = true,
                                   .IPv4 = {"172.19.0.1/30"}});
  other.Routes = {{.Dest = "0.0.0.0/0", .NextHop = "192.168.1.1", .IfIndex = 4, .Metric = 50},
                  {.Dest = "0.0.0.0/0", .IfIndex = 9, .Metric = 10}};
  other.Net.BoundIf = "Ethernet";
  other.Net.ViaDefault = true;
  other.Net.Internet = down();
  analysis a = analyze(other);
  ASSERT_TRUE(findingOf(a, "net.bypass"));
  EXPECT_EQ(findingOf(a, "net.bypass")->f.title, "Неизвестный VPN (Wintun) не пускает трафик мимо себя");
}

TEST(Path, OwnVPNOnKeepsTheDirectRowsUnjudged) {
  Snapshot s;
  uplink(s);
  s.Adapters.push_back(Adapter{.Index = 20, .Name = "Orvanta VPN", .IfType = 53, .Up = true, .IPv4 = {"10.66.0.2/32"}});
  s.Routes.push_back({.Dest = "0.0.0.0/1", .IfIndex = 20});
  s.Net.BoundIf = "Ethernet";
  s.Net.Internet = down();
  s.Net.OwnSites = {{.Name = "orvanta.test", .Verdict = "tcp"}};
  analysis a = analyze(s);
  EXPECT_TRUE(findingOf(a, "net.ownvpn"));
  EXPECT_FALSE(findingOf(a, "net.bypass"));
  EXPECT_FALSE(findingOf(a, "net.none"));
  for (const char* id : {"path.internet", "path.ownsites"}) {
    const ipc::Check* c = rowOf(a, id);
    ASSERT_TRUE(c) << id;
    EXPECT_FALSE(c->ok) << id;
    EXPECT_EQ(c->detail, "не проверяли: включён Orvanta VPN");
  }
  EXPECT_EQ(rowOf(a, "path.internet")->title, "Интернет (мимо VPN, через «Ethernet»)");
}

TEST(Path, LossPingsCaptiveAndBigPackets) {
  Snapshot s;
  uplink(s);
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true, .Ms = 12}};
  s.Net.Gateway = {{.Target = "192.168.1.1", .Label = "роутер", .Sent = 10, .Recv = 8, .AvgMs = 3}};
  s.Net.PingNet = {{.Target = "77.88.8.8", .Sent = 4, .Err = "сбой отправки", .NotSent = true}};
  s.Net.Captive = collect::CaptiveProbe{.Checked = true, .Captive = true, .Status = 302};
  s.Net.MTU = collect::MTUProbe{.Target = "1.1.1.1", .MaxPayload = 1371};
  analysis a = analyze(s);
  ASSERT_TRUE(findingOf(a, "net.gwloss"));
  EXPECT_EQ(findingOf(a, "net.gwloss")->f.title, "Теряются пакеты до роутера (20%)");
  EXPECT_EQ(rowOf(a, "path.gateway")->detail, "роутер 192.168.1.1: ответов 8 из 10, потери 20%, в среднем 3 мс");
  EXPECT_FALSE(findingOf(a, "net.loss"));
  EXPECT_FALSE(rowOf(a, "path.ping")->ok);
  EXPECT_EQ(rowOf(a, "path.ping")->detail, "не удалось проверить: пакеты проверки не ушли с компьютера");
  EXPECT_TRUE(findingOf(a, "net.captive"));
  EXPECT_EQ(rowOf(a, "path.captive")->ok, false);
  ASSERT_TRUE(findingOf(a, "net.mtu"));
  EXPECT_EQ(findingOf(a, "net.mtu")->f.title, "Большие пакеты не проходят (MTU 1399)");
  EXPECT_EQ(a.summary(), "Сеть требует входа на своей странице — откройте браузер и войдите.");

  s.Net.Gateway[0].Recv = 9;
  s.Net.MTU->MaxPayload = 1372;
  analysis fine = analyze(s);
  EXPECT_FALSE(findingOf(fine, "net.gwloss"));
  EXPECT_FALSE(findingOf(fine, "net.mtu"));
  EXPECT_EQ(rowOf(fine, "path.mtu")->ok, true);
}

TEST(Path, OnlyRussianSitesOpen) {
  Snapshot s;
  uplink(s);
  s.Net.Internet = {{.Target = "77.88.8.8:53", .OK = true, .Ms = 8}};
  s.Net.Canaries = {{.Kind = "ru", .Target = "ya.ru", .OK = true},
                    {.Kind = "ru", .Target = "vk.com", .OK = true},
                    {.Kind = "ru", .Target = "www.gosuslugi.ru", .Err = "нет ответа"},
                    {.Kind = "foreign", .Target = "www.gstatic.com", .Err = "нет ответа"},
                    {.Kind = "foreign", .Target = "www.wikipedia.org", .Err = "нет ответа"}};
  s.Net.Endpoints = std::vector<EndpointProbe>{{.Name = "🇩🇪 Германия", .Host = "de.example", .Verdict = "tcp"}};
  analysis a = analyze(s);
  const finding* r = findingOf(a, "net.restricted");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->f.severity, "critical");
  EXPECT_EQ(r->f.detail,
            "Российские сайты открываются, а зарубежные и наши серверы — нет. Подключите «Мобильный "
            "интернет» в кабинете — он работает и в такой сети.");
  EXPECT_EQ(rowOf(a, "path.sites")->detail, "российские: 2 из 3; зарубежные: 0 из 2");
  EXPECT_FALSE(findingOf(a, "net.allcut"));  // the restricted network explains it

  s.Net.Tunnel = collect::TunnelProbe{.Verdict = "ok"};
  EXPECT_EQ(findingOf(analyze(s), "net.restricted")->f.severity, "info");
  s.Net.Canaries.erase(s.Net.Canaries.begin() + 3, s.Net.Canaries.end());
  EXPECT_FALSE(findingOf(analyze(s), "net.restricted"));  // no foreign probe: nothing to compare
}

TEST(Path, ServersCutByNameOrAltogether) {
  Snapshot s;
  uplink(s);
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true, .Ms = 12}};
  s.Net.Endpoints = std::vector<EndpointProbe>{
      {.Name = "A", .Verdict = "ok", .TCPms = 20, .TLSms = 30},
      {.Name = "B", .Verdict = "tls", .Detail = "соединение сброшено", .Neutral = "ok"},
      {.Name = "C", .Verdict = "tcp", .Detail = "нет ответа"},
      {.Name = "a", .Verdict = "tcp"},
  };
  analysis a = analyze(s);
  const finding* some = findingOf(a, "net.somecut");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->f.title, "Не работают 2 сервера из 3");
  EXPECT_EQ(some->f.detail, "Не работают: B, C. Выберите другой сервер или «Авто».");
  const finding* sni = findingOf(a, "net.sni");
  ASSERT_TRUE(sni);
  EXPECT_EQ(sni->f.detail,
            "Сервер B отвечает под другим именем сайта, а с нашим рвёт соединение. Помогает другой "
            "сервер или «Мобильный интернет».");
  EXPECT_EQ(rowOf(a, "path.endpoints")->detail, "A: отвечают 1 из 2; B: TLS рвётся; C: нет связи");

  s.Net.Endpoints =
      std::vector<EndpointProbe>{{.Name = "A", .Verdict = "tcp"}, {.Name = "M", .CDN = true, .Verdict = "ok"}};
  analysis cut = analyze(s);
  const finding* all = findingOf(cut, "net.allcut");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->f.detail, "Напрямую не работает ни один сервер, а «Мобильный интернет» работает (M). Включите его.");
}

// Every probe ended in an error of its own (no address, a refused socket): the servers were not judged.
TEST(Path, EndpointsThatAllErredAreNotJudged) {
  Snapshot s;
  uplink(s);
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true, .Ms = 12}};
  s.Net.Endpoints = std::vector<EndpointProbe>{{.Name = "A", .Verdict = "error", .Detail = "нет адреса"},
                                               {.Name = "B", .Verdict = "error"}};
  analysis a = analyze(s);
  EXPECT_FALSE(rowOf(a, "path.endpoints")->ok.has_value());
  s.Net.Endpoints->push_back({.Name = "C", .Verdict = "ok"});
  analysis judged = analyze(s);
  EXPECT_EQ(rowOf(judged, "path.endpoints")->ok, true);
}

TEST(Path, PlainRepliesFromTwoSourcesMeanAMangledNetwork) {
  Snapshot s;
  uplink(s);
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true, .Ms = 12}};
  s.Net.Endpoints = std::vector<EndpointProbe>{
      {.Name = "A", .Verdict = "tls", .Detail = "сервер ответил не по TLS", .Neutral = "tls", .PlainFrom = "10.0.0.1"}};
  s.Net.Canaries = {{.Kind = "foreign", .Target = "www.gstatic.com", .Err = "x", .Plain = true}};
  EXPECT_TRUE(newFacts(s).mangled);
  analysis a = analyze(s);
  ASSERT_TRUE(findingOf(a, "net.mangled"));
  EXPECT_EQ(findingOf(a, "net.mangled")->f.severity, "critical");
  EXPECT_FALSE(findingOf(a, "net.sni"));
  s.Net.Canaries[0].Target = "10.0.0.1";  // the same source twice is one
  EXPECT_FALSE(newFacts(s).mangled);
  s.Net.Captive = collect::CaptiveProbe{.Checked = true, .Captive = true};
  s.Net.Endpoints->front().Neutral = "slow";
  EXPECT_FALSE(newFacts(s).mangled);  // a portal explains every odd answer
}

// The running tunnel's server is blocked by the network: the probe tells the failed step, and the report says so
// instead of a tunnel that connects and carries nothing.
TEST(Tunnel, ABlockedRunningTunnelIsToldAsBlocked) {
  Snapshot s;
  uplink(s);
  s.Net.Internet = {{.Target = "1.1.1.1:443", .OK = true, .Ms = 12}};
  s.Net.Tunnel = collect::TunnelProbe{
      .Verdict = "tcp", .Detail = "данных через туннель нет: соединение закрыто; до сервера напрямую: нет ответа"};
  analysis a = analyze(s);
  EXPECT_EQ(a.summary(), "VPN не может связаться с сервером — выберите другой.");
  ASSERT_FALSE(a.findings.empty());
  EXPECT_EQ(a.findings.front().f.id, "tunnel.down");
  EXPECT_FALSE(findingOf(a, "tunnel.zombie"));
  EXPECT_EQ(rowOf(a, "tunnel.data")->detail,
            "нет связи; данных через туннель нет: соединение закрыто; до сервера напрямую: нет ответа");
}

TEST(Tunnel, RowsAndTheOneFinding) {
  struct Case {
    collect::TunnelProbe t;
    std::optional<bool> ok;
    std::string finding;
  };
  const Case cases[] = {
      {{.Verdict = "error", .Detail = "проверка туннеля недоступна"}, std::nullopt, ""},
      {{.Verdict = "tls", .Frozen = true, .Got = 20000}, false, "tunnel.freeze"},
      {{.Verdict = "zombie"}, false, "tunnel.zombie"},
      {{.Verdict = "tcp"}, false, "tunnel.down"},
      {{.Verdict = "slow", .SitesOK = 2, .Sites = 3, .Kbps = 900}, true, "tunnel.slow"},
      {{.Verdict = "ok", .Frozen = false, .Got = 262144}, true, ""},
  };
  for (const Case& c : cases) {
    Snapshot s;
    uplink(s);
    s.Net.Tunnel = c.t;
    analysis a = analyze(s);
    EXPECT_EQ(rowOf(a, "tunnel.data")->ok, c.ok) << c.t.Verdict;
    int tunnelFindings = 0;
    for (const finding& x : a.findings) tunnelFindings += x.f.id.starts_with("tunnel.") ? 1 : 0;
    EXPECT_EQ(tunnelFindings, c.finding.empty() ? 0 : 1) << c.t.Verdict;
    if (!c.finding.empty()) {
      EXPECT_TRUE(findingOf(a, c.finding)) << c.finding;
    }
  }
  Snapshot s;
  uplink(s);
  s.Net.Tunnel = cases[1].t;
  analysis frozen = analyze(s);
  EXPECT_EQ(rowOf(frozen, "tunnel.freeze")->detail, "получено 19 КБ");
  EXPECT_EQ(findingOf(frozen, "tunnel.freeze")->f.detail,
            "Маленькие запросы проходят, а загрузка обрывается на 19 КБ. Выберите другой сервер или «Мобильный "
            "интернет».");
  // Under a kilobyte it never got past the start: no "0 KB", no "after the first kilobytes".
  s.Net.Tunnel = collect::TunnelProbe{.Verdict = "ok", .Frozen = true, .Got = 700};
  analysis atStart = analyze(s);
  const finding* start = findingOf(atStart, "tunnel.freeze");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->f.title, "Соединение встаёт в самом начале загрузки");
  EXPECT_EQ(start->f.detail,
            "Маленькие запросы проходят, а загрузка обрывается в самом начале. Выберите другой сервер или «Мобильный "
            "интернет».");
  s.Net.Tunnel = collect::TunnelProbe{.Verdict = "ok", .FreezeErr = "нет ответа"};
  analysis untested = analyze(s);
  ASSERT_TRUE(rowOf(untested, "tunnel.freeze"));
  EXPECT_EQ(rowOf(untested, "tunnel.freeze")->ok, std::nullopt);
  EXPECT_EQ(rowOf(untested, "tunnel.freeze")->detail, "не удалось проверить: нет ответа");
  s.Net.Tunnel = cases[4].t;
  EXPECT_EQ(rowOf(analyze(s), "tunnel.data")->detail, "медленно; сайты 2 из 3; скорость 900 кбит/с");
}

}  // namespace
}  // namespace doctor::analyze
