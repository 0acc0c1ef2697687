// The program itself, run in the lab: its JSON report and its refusals.
#include "doctor/cmd/kvelo-doctor/run.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/unicode.hpp"
#include "core/health/testing_test.hpp"
#include "doctor/collect/hosts.hpp"
#include "doctor/svcproto/svcproto.hpp"
#include "doctor/update/child.hpp"
#include "lab/control/control.hpp"
#include "lab/testing/scratch.hpp"
#include "lab/wine/wfp/wfp.hpp"
#include "os/files/files.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"
#include "os/registry/registry.hpp"

namespace doctor {
namespace {

std::string programPath() {
  auto self = *files::ModulePath();
  return files::Join(files::DirName(self), self.ends_with(".exe") ? "kvelo-doctor.exe" : "kvelo-doctor");
}

proc::Output runProgram(std::vector<std::string> args, std::string input = {},
                        std::optional<std::vector<std::string>> env = std::nullopt) {
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(3));
  auto run = proc::Run(ctx, {.program = programPath(), .args = std::move(args), .env = std::move(env)},
                       {.input = std::move(input)});
  EXPECT_TRUE(run) << run.error().Message();
  return run ? *run : proc::Output{};
}

TEST(Program, JsonReportOfAHealthyLab) {
  proc::Output got = runProgram({"--json"});
  EXPECT_EQ(got.exitCode, 0u) << got.err;
  auto report = json::Decode<ipc::Report>(got.out);
  ASSERT_TRUE(report) << report.error().Message() << "\n" << got.out;
  EXPECT_EQ(report->os, "windows");
  EXPECT_EQ(report->id.rfind("dr-", 0), 0u);
  EXPECT_FALSE(report->summary.empty());
  for (const ipc::Finding& f : report->findings) EXPECT_NE(f.severity, "critical") << f.id;
  ASSERT_TRUE(report->doctor);
  EXPECT_EQ(report->doctor->source, "builtin");
  EXPECT_EQ(report->doctor->build, 1);
}

// The user's and the computer's names are masked wherever they stand, here in the adapter's row.
TEST(Program, PrivateNamesNeverReachTheReport) {
  std::vector<std::string> env;
  for (const std::string& e : proc::Environment())
    if (e.rfind("USERNAME=", 0) != 0 && e.rfind("COMPUTERNAME=", 0) != 0) env.push_back(e);
  env.push_back("USERNAME=eth0");
  env.push_back("COMPUTERNAME=lo");
  proc::Output got = runProgram({"--json"}, {}, env);
  EXPECT_EQ(got.exitCode, 0u) << got.err;
  EXPECT_EQ(got.out.find("eth0"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("‹пользователь›"), std::string::npos) << got.out;
}

// A Russian user's names: the account, the computer and the domain in Cyrillic, each in the clear as a proxy in a
// user's settings, are masked like Latin ones.
TEST(Program, CyrillicNamesAreMaskedWhereverTheyStand) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"USERNAME", "Пётр"}, {"COMPUTERNAME", "Пётр-нетбук"}, {"USERDOMAIN", "ЗАВОД"}};
  std::vector<std::string> env;
  for (const std::string& e : proc::Environment()) {
    bool named = false;
    for (const auto& [variable, value] : names) named = named || e.starts_with(variable + "=");
    if (!named) env.push_back(e);
  }
  std::vector<std::string> users;
  for (const auto& [variable, value] : names) {
    env.push_back(std::string(variable).append("=").append(value));
    users.push_back("S-1-5-21-4242-4242-4242-" + std::to_string(1100 + users.size()));
    auto k = registry::Key::Create(registry::Root::kUsers,
                                   users.back() + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
    ASSERT_TRUE(k) << k.error().Message();
    ASSERT_TRUE(k->SetDword("ProxyEnable", 1));
    ASSERT_TRUE(k->SetString("ProxyServer", value + ":3128"));
  }
  proc::Output got = runProgram({"--json"}, {}, env);
  for (const std::string& user : users) EXPECT_TRUE(registry::DeleteTree(registry::Root::kUsers, user));
  ASSERT_TRUE(json::Decode<ipc::Report>(got.out)) << got.err;
  for (const auto& [variable, value] : names) EXPECT_EQ(got.out.find(value), std::string::npos) << variable;
  EXPECT_NE(got.out.find("‹компьютер›:3128"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("‹пользователь›:3128"), std::string::npos) << got.out;
}

// Each network the lab can play gives its finding, and the healthy lab's report does not.
TEST(Program, LabNetworksGiveTheirFindings) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto answerA = [](std::string name, std::string address) {
    return json::Object{
        {"name", std::move(name)}, {"type", "A"}, {"answers", json::Array{std::move(address)}}, {"times", 100}};
  };
  auto dropAAAA = [](std::string name) {
    return json::Object{{"name", std::move(name)}, {"type", "AAAA"}, {"answers", json::Array{}}, {"times", 100}};
  };
  struct Network {
    std::string finding;
    std::vector<json::Object> http, dns;
  };
  const std::vector<Network> networks = {
      {"net.captive",
       {{{"host", "www.msftconnecttest.com"},
         {"path", "/connecttest.txt"},
         {"redirect", "http://portal.example/"},
         {"times", 100}}},
       {}},
      // Foreign sites lead nowhere: their names point outside the lab.
      {"net.restricted",
       {},
       {answerA("www.gstatic.com", "192.0.2.1"), dropAAAA("www.gstatic.com"),
        answerA("www.cloudflare.com", "192.0.2.1"), dropAAAA("www.cloudflare.com"),
        answerA("www.wikipedia.org", "192.0.2.1"), dropAAAA("www.wikipedia.org")}},
      {"dns.spoofed", {}, {answerA("orvanta.test", "10.1.2.3")}},
      {"clock.skew",
       {{{"host", "www.cloudflare.com"},
         {"path", "/cdn-cgi/trace"},
         {"status", 200},
         {"body", "fl=1\nts=" + std::to_string(seconds.count() - 7200) + "\n"},
         {"times", 100}}},
       {}},
  };
  for (const Network& n : networks) {
    ASSERT_TRUE(labctl::Reset());
    for (const json::Object& h : n.http) ASSERT_TRUE(labctl::Script(json::Value(h)));
    for (const json::Object& d : n.dns) ASSERT_TRUE(labctl::DnsScript(json::Value(d)));
    proc::Output got = runProgram({"--json"});
    auto report = json::Decode<ipc::Report>(got.out);
    ASSERT_TRUE(report) << got.err;
    bool found = false;
    for (const ipc::Finding& f : report->findings) found = found || f.id == n.finding;
    EXPECT_TRUE(found) << n.finding << "\n" << got.out;
  }
  ASSERT_TRUE(labctl::Reset());
}

const ipc::Finding* findingIn(const ipc::Report& r, std::string_view id) {
  for (const ipc::Finding& f : r.findings)
    if (f.id == id) return &f;
  return nullptr;
}

// The finding of that id in the program's report and the repair it offers (empty: none). Missing, or offering another
// repair, fails the test with the report and gives nothing.
std::optional<ipc::Finding> offered(const proc::Output& got, std::string_view id, std::string_view action) {
  auto report = json::Decode<ipc::Report>(got.out);
  if (!report) {
    ADD_FAILURE() << report.error().Message() << "\n" << got.err;
    return std::nullopt;
  }
  const ipc::Finding* f = findingIn(*report, id);
  if (f == nullptr) {
    ADD_FAILURE() << "no " << id << " in\n" << got.out;
    return std::nullopt;
  }
  std::string gives = f->fix ? f->fix->action : "";
  if (gives != action) {
    ADD_FAILURE() << id << " offers «" << gives << "», not «" << action << "»";
    return std::nullopt;
  }
  return *f;
}

// The networks that show only on our own servers and tunnel, which the service hands to the doctor's run: a filter
// that cuts a connection by our site name alone, a tunnel whose downloads stop after their first kilobytes, and a
// tunnel whose server the network blocks (the core grants every SOCKS request and then closes, as it does when its
// server cannot be reached).
TEST(Run, ServerNetworksGiveTheirFindings) {
  using health::testing_peer::readN;
  health::testing_peer::ScriptServer deadExit([](const base::Context& c, base::Stream& s) {
    readN(c, s, 3);
    (void)s.Write(c, std::string("\x05\x00", 2));
    std::string head = readN(c, s, 5);
    if (head.size() < 5) return;
    readN(c, s, head[3] == 1 ? 4 + 2 - 1 : head[3] == 4 ? 16 + 2 - 1 : static_cast<uint8_t>(head[4]) + 2);
    (void)s.Write(c, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10));
  });
  struct Network {
    std::string finding, inDetail;
    collect::Options options;
    std::vector<json::Object> http;
  };
  const std::vector<Network> networks = {
      {"tunnel.down",
       "",
       {.TunnelSocks = deadExit.Address(),
        .TunnelServers = {{.Name = "Нидерланды", .Host = "h1.orvanta.test", .Port = 1}}},
       {}},
      {"net.sni",
       "Нидерланды",
       {.Endpoints = {{.Name = "Нидерланды", .Host = "sni-cut.orvanta.test", .Port = 443, .SNI = "orvanta.test"}}},
       {}},
      {"tunnel.freeze",
       "",
       {.TunnelSocks = "203.0.113.50:1080"},
       {{{"host", "speed.cloudflare.com"},
         {"path", "/__down"},
         {"status", 200},
         {"body", std::string(256 * 1024, 'x')},
         {"cutAfter", 16 * 1024},
         {"times", 100}}}},
  };
  for (const Network& n : networks) {
    ASSERT_TRUE(labctl::Reset());
    for (const json::Object& h : n.http) ASSERT_TRUE(labctl::Script(json::Value(h)));
    update::Options options;
    static_cast<collect::Options&>(options) = n.options;
    auto report = doctor::Run(base::Context::Background().WithTimeout(std::chrono::minutes(3)), options);
    ASSERT_TRUE(report) << report.error().Message();
    const ipc::Finding* f = findingIn(*report, n.finding);
    ASSERT_NE(f, nullptr) << n.finding << "\n" << json::Encode(*report);
    EXPECT_NE(f->detail.find(n.inDetail), std::string::npos) << f->detail;
    EXPECT_FALSE(findingIn(*report, "tunnel.zombie")) << n.finding;
  }
  ASSERT_TRUE(labctl::Reset());
}

// A proxy left behind in a user's settings that nothing answers. The user is one of our own making, so that no other
// program of the machine takes the dead proxy for its own.
TEST(Program, DeadSystemProxyIsOfferedForClearing) {
  const std::string user = "S-1-5-21-4242-4242-4242-1077";
  const std::string key = user + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  {
    auto k = registry::Key::Create(registry::Root::kUsers, key);
    ASSERT_TRUE(k) << k.error().Message();
    ASSERT_TRUE(k->SetDword("ProxyEnable", 1));
    ASSERT_TRUE(k->SetString("ProxyServer", "127.0.0.1:9"));
  }
  proc::Output got = runProgram({"--json"});
  EXPECT_TRUE(registry::DeleteTree(registry::Root::kUsers, user));
  EXPECT_EQ(got.exitCode, 1u) << got.err;
  auto dead = offered(got, "proxy.dead", "proxy.clear");
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->severity, "critical");
  EXPECT_NE(dead->detail.find("127.0.0.1:9"), std::string::npos) << dead->detail;
}

// A packed Winsock catalog record: the library path, then the protocol record with its chain length and name.
std::string catalogItem(std::string_view path, int32_t chain, std::string_view asciiName) {
  std::string out(888, '\0');
  std::copy(path.begin(), path.end(), out.begin());
  for (size_t i = 0; i < 4; ++i) out[300 + i] = static_cast<char>((static_cast<uint32_t>(chain) >> (8 * i)) & 0xff);
  for (size_t i = 0; i < asciiName.size(); ++i) out[376 + 2 * i] = asciiName[i];
  return out;
}

// An old proxy's layered provider in the catalog: the finding names it and offers the Winsock reset.
TEST(Program, ForeignWinsockModuleIsFound) {
  const std::string entries =
      "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9\\Catalog_Entries64";
  auto put = [&](std::string_view name, const std::string& item) {
    auto k = registry::Key::Create(registry::Root::kLocalMachine, entries + "\\" + std::string(name));
    ASSERT_TRUE(k) << k.error().Message();
    ASSERT_TRUE(k->SetBinary("PackedCatalogItem", item));
  };
  put("000000000001", catalogItem("%SystemRoot%\\system32\\mswsock.dll", 1, "MSAFD Tcpip [TCP/IP]"));
  put("000000000002", catalogItem("C:\\Program Files\\OldProxy\\oplsp.dll", 2, "OldProxy over TCP"));
  proc::Output got = runProgram({"--json"});
  EXPECT_TRUE(registry::DeleteTree(registry::Root::kLocalMachine, entries));
  auto lsp = offered(got, "winsock.lsp", "winsock.reset");
  ASSERT_TRUE(lsp);
  EXPECT_NE(lsp->detail.find("OldProxy over TCP (oplsp.dll)"), std::string::npos) << lsp->detail;
  EXPECT_TRUE(lsp->fix->risky);
}

// A rule that a VPN left in the name-resolution policy, sending every name to its server.
TEST(Program, LeftOverNRPTRuleIsOfferedForRemoval) {
  const std::string rules = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
  {
    auto k = registry::Key::Create(registry::Root::kLocalMachine, rules + "\\{6D1A0C2B-NordVPN}");
    ASSERT_TRUE(k) << k.error().Message();
    ASSERT_TRUE(k->SetString("Name", "."));
    ASSERT_TRUE(k->SetString("GenericDNSServers", "10.255.0.53"));
    ASSERT_TRUE(k->SetString("DisplayName", "NordVPN"));
  }
  proc::Output got = runProgram({"--json"});
  EXPECT_TRUE(registry::DeleteTree(registry::Root::kLocalMachine, rules));
  EXPECT_EQ(got.exitCode, 1u) << got.err;
  auto nrpt = offered(got, "dns.nrpt", "nrpt.remove");
  ASSERT_TRUE(nrpt);
  EXPECT_EQ(nrpt->severity, "critical");
}

// A kill switch's filter that blocks every connection, left by a VPN program that is gone: the finding names the
// program and offers the deletion. The native target has no filtering platform.
TEST(Program, ForeignBlockAllFilterIsOfferedForRemoval) {
  if (!labwfp::Available()) GTEST_SKIP() << "no filtering platform here";
  labwfp::Clear();
  ASSERT_TRUE(labwfp::Leave({.provider = "AmneziaVPN", .service = "AmneziaVPN-gone", .filter = "Block all"}));
  proc::Output got = runProgram({"--json"});
  labwfp::Clear();
  auto stale = offered(got, "wfp.stale", "wfp.foreign.remove");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->title, "Остались фильтры kill switch от AmneziaVPN");
  EXPECT_TRUE(stale->fix->risky);
}

// The environment of a run whose PowerShell answers with the machine state in the JSON text. Under Wine the lab's
// PowerShell stands in the system's place; natively the system folder is a scratch one that holds it.
std::vector<std::string> withPowerShell(const labtest::Scratch& dir, std::string_view state) {
  std::string file = dir / "powershell.json";
  EXPECT_TRUE(files::WriteFile(file, state));
  std::vector<std::string> env = proc::Environment();
  env.push_back("LAB_POWERSHELL=" + file);
  if (!files::ModulePath()->ends_with(".exe")) {
    std::string stand = files::Join(files::DirName(*files::ModulePath()), "powershell");
    EXPECT_TRUE(files::CreateLink(stand, dir / "WindowsPowerShell\\v1.0\\powershell.exe"));
    env.push_back("ORV_SYSTEM_DIR=" + dir.path());
  }
  return env;
}

// The devices as the lab's PowerShell shows them: a tunnel device of a removed VPN is hidden.
TEST(Program, GhostAdapterIsOfferedForRemoval) {
  labtest::Scratch dir{"orv-ghost-"};
  auto env = withPowerShell(
      dir, R"({"devices":{"pnp":[{"FriendlyName":"Wintun Userspace Tunnel","InstanceId":"SWD\\WINTUN\\{A1}",)"
           R"("Status":"Unknown","Present":false,"Problem":"45","HardwareID":["Wintun"]}],"bind":[]}})");
  proc::Output got = runProgram({"--json"}, {}, env);
  auto ghost = offered(got, "adapter.ghost", "adapters.ghost.remove");
  ASSERT_TRUE(ghost);
  EXPECT_NE(ghost->detail.find("Wintun Userspace Tunnel"), std::string::npos) << ghost->detail;
  EXPECT_TRUE(ghost->fix->risky);
}

// A kill switch's firewall rule that blocks everything, and a connection profile named after the Wi-Fi network:
// the rule is found, the network's name never reaches the report.
TEST(Program, FirewallRuleBlockingAllIsFound) {
  labtest::Scratch dir{"orv-firewall-"};
  auto env = withPowerShell(
      dir, R"({"firewall":{"fwp":[{"Name":"Private","Enabled":"True","Out":"NotConfigured","In":"Block"}],)"
           R"("fwr":[{"Name":"{KS-1}","DisplayName":"VPN kill switch","Program":"Any","Package":"","Service":"Any",)"
           R"("Protocol":"Any","Remote":"Any","Local":"Any","Port":"Any","IfType":"Any","Profile":"Any","Group":""}]},)"
           R"("netGroup":{"prof":[{"Name":"Kvartira-77-5G","InterfaceAlias":"Ethernet","InterfaceIndex":0,)"
           R"("Category":"Private","IPv4":"Internet","IPv6":"NoTraffic"}]}})");
  proc::Output got = runProgram({"--json"}, {}, env);
  auto rule = offered(got, "fw.blockall", "");
  ASSERT_TRUE(rule);
  EXPECT_NE(rule->detail.find("«VPN kill switch»"), std::string::npos) << rule->detail;
  EXPECT_EQ(got.out.find("Kvartira-77-5G"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("Ethernet: частная сеть, интернет есть"), std::string::npos) << got.out;
}

// A hosts file that sends an own domain elsewhere. Under Wine it is the prefix's own, put back as it was; natively the
// system folder is a scratch one.
TEST(Program, PoisonedHostsFileIsOfferedForRepair) {
  labtest::Scratch dir{"orv-hosts-"};
  std::vector<std::string> env = proc::Environment();
  std::string path = collect::hostsPath();
  if (!files::ModulePath()->ends_with(".exe")) {
    env.push_back("ORV_SYSTEM_DIR=" + dir.path());
    path = files::Join(files::Join(dir.path(), "drivers\\etc"), "hosts");  // as the doctor joins it
    ASSERT_TRUE(files::CreateDirs(files::DirName(path)));
  }
  auto before = files::ReadFile(path, 1 << 20);
  ASSERT_TRUE(files::WriteFile(path, "127.0.0.1 localhost\r\n10.66.0.9 orvanta.test api.orvanta.test\r\n"));
  proc::Output got = runProgram({"--json"}, {}, env);
  if (before) {
    EXPECT_TRUE(files::WriteFile(path, *before));
  } else {
    EXPECT_TRUE(files::RemoveFile(path));
  }
  auto hosts = offered(got, "hosts.own", "hosts.restore");
  ASSERT_TRUE(hosts);
  EXPECT_NE(hosts->detail.find("orvanta.test"), std::string::npos) << hosts->detail;
}

// The environment of a program run whose stores (the journal, the downloaded builds) are in the scratch folder.
std::vector<std::string> withData(const labtest::Scratch& data) {
  std::vector<std::string> env = proc::Environment();
  env.push_back("ProgramData=" + data.path());
  env.push_back("ORV_PROGRAM_DATA=" + data.path());
  return env;
}

// An administrator's run goes through the doctor host, which looks for a newer build first: the console says so
// before the steps, rather than pausing in silence.
TEST(Program, TheConsoleSaysWhatComesBeforeTheSteps) {
  labtest::Scratch data;
  proc::Output got = runProgram({}, {}, withData(data));
  EXPECT_NE(got.exitCode, 3u) << got.err;
  size_t updating = got.out.find("Обновляем проверку\n");
  ASSERT_NE(updating, std::string::npos) << got.out;
  EXPECT_LT(updating, got.out.find("[1/9] Адаптеры и маршруты\n")) << got.out;
}

// The long test's steps on the console carry the time gone and the time left; a section is shown once, as it begins.
TEST(Program, TheLongTestShowsItsTimes) {
  labtest::Scratch data;
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(10));
  auto run = proc::Run(ctx, {.program = programPath(), .args = {"--long"}, .env = withData(data)}, {});
  ASSERT_TRUE(run) << run.error().Message();
  const std::string& out = run->out;
  EXPECT_NE(out.find("Обновляем проверку — осталось примерно 12 мин\n"), std::string::npos) << out;
  const std::string first = "/19] Окружение и провайдер — прошло ";
  size_t section = out.find(first);
  ASSERT_NE(section, std::string::npos) << out;
  EXPECT_NE(out.find(", осталось ", section), std::string::npos) << out;
  EXPECT_EQ(out.find("Окружение и провайдер", section + first.size()), std::string::npos) << "shown twice:\n" << out;
  EXPECT_NE(out.find("[19/19] Итог — прошло "), std::string::npos) << out;
}

// How the console shows what a runner reports: the long steps with their times, each title once, and with --json
// only the steps, on the error output.
TEST(Run, TheConsoleShowsTheRunnersProgress) {
  struct Reporting final : update::Runner {
    base::Result<std::vector<ipc::FixResult>> Fix(const base::Context&, const ipc::Report&,
                                                  const std::vector<std::string>&, const std::string&) override {
      return std::vector<ipc::FixResult>{};
    }
    base::Result<ipc::Report> Run(const base::Context&, const update::Options& o) override {
      if (o.Current) o.Current("Запускаем проверку заново");
      if (o.Progress) o.Progress("Адаптеры и маршруты", 1, 9);
      if (o.LongStep) {
        o.LongStep({.current = "Обновляем проверку", .elapsedSec = 0, .leftSec = 705});
        o.LongStep({.current = "Контрольные сайты", .elapsedSec = 65, .leftSec = 59, .done = 16, .total = 19});
        o.LongStep({.current = "Контрольные сайты", .elapsedSec = 110, .leftSec = 20, .done = 17, .total = 19});
        o.LongStep({.current = "Итог", .elapsedSec = 3725, .leftSec = 0, .done = 19, .total = 19});
      }
      return ipc::Report{.id = "dr-1", .summary = "Серьёзных проблем не нашли."};
    }
    base::Status Undo(const base::Context&, const std::string&, const std::string&) override { return base::Ok(); }
  } runner;
  std::string out, err;
  Console con{.out = [&](std::string_view t) { out += t; }, .err = [&](std::string_view t) { err += t; }};

  EXPECT_EQ(mainWith({}, con, runner), 0);
  EXPECT_TRUE(out.starts_with("Запускаем проверку заново\n[1/9] Адаптеры и маршруты\n")) << out;

  out.clear();
  EXPECT_EQ(mainWith({"--long"}, con, runner), 0);
  EXPECT_TRUE(
      out.starts_with("Запускаем проверку заново\n"
                      "Обновляем проверку — осталось примерно 12 мин\n"
                      "[16/19] Контрольные сайты — прошло 1:05, осталось меньше минуты\n"
                      "[19/19] Итог — прошло 1:02:05, осталось меньше минуты\n"))
      << out;

  out.clear();
  EXPECT_EQ(mainWith({"--json"}, con, runner), 0);
  EXPECT_EQ(err, "[1/9] Адаптеры и маршруты\n");
  EXPECT_EQ(out.find("Запускаем"), std::string::npos) << out;
}

// A long run, as the service asks for one, whose servers, endpoints and own domains name the product's own server
// (the lab's: vpn.orvanta.test and 203.0.113.50 to .52): the stand-ins record no request and no name lookup of any of
// them, and the long report measures none of them, while the rest of the test runs.
TEST(Program, ALongRunNeverContactsTheOwnServer) {
  ASSERT_TRUE(labctl::Reset());
  const std::vector<std::string> denied = {"vpn.orvanta.test", "203.0.113.50", "203.0.113.51", "203.0.113.52"};
  const std::string job =
      R"({"proto":1,"op":"run","run":{"long":true,"ownDomains":["vpn.orvanta.test","orvanta.test"],)"
      R"("endpoints":[{"Name":"Свой","Host":"vpn.orvanta.test","Port":443},)"
      R"({"Name":"Свой по адресу","Host":"203.0.113.51","Port":443}],)"
      R"("profiles":[{"ID":"own","Name":"Свой сервер","Config":{"outbounds":[{"tag":"proxy","protocol":"socks",)"
      R"("settings":{"servers":[{"address":"203.0.113.52","port":1080}]}}]}}]}})";
  auto started = proc::Process::Start(
      {.program = programPath(), .args = {"--svc"}, .in = proc::Stdio::kPipe, .out = proc::Stdio::kPipe});
  ASSERT_TRUE(started) << started.error().Message();
  proc::Process child = *started;
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(10));
  // The input stays open while the job runs: its end would cancel the job.
  ASSERT_TRUE(child.Stdin()->Write(ctx, job + "\n"));
  std::optional<ipc::Report> report;
  std::string buffer;
  for (;;) {
    auto line = update::readLine(ctx, *child.Stdout(), buffer, update::kLineMax);
    if (!line) break;
    auto m = json::Decode<svcproto::SvcMsg>(*line);
    ASSERT_TRUE(m) << *line;
    if (m->type == "report") report = std::move(m->report);
  }
  (void)child.Stdin()->CloseWrite();
  ASSERT_TRUE(child.Wait(ctx));
  ASSERT_TRUE(report && report->longReport) << "no long report";
  EXPECT_EQ(report->longReport->status, "done");

  auto names = labctl::DnsQueries();
  ASSERT_TRUE(names) << names.error().Message();
  bool lookedUp = false;
  for (const json::Value& q : *names) {
    std::string name = text::ToLower(q.Find("name")->AsString() ? *q.Find("name")->AsString() : "");
    lookedUp = lookedUp || name.starts_with("www.wikipedia.org");
    EXPECT_FALSE(name.starts_with("vpn.orvanta.test")) << "looked up " << name;
  }
  EXPECT_TRUE(lookedUp) << "the test's own names were looked up";
  auto requests = labctl::Requests();
  ASSERT_TRUE(requests) << requests.error().Message();
  for (const json::Value& r : *requests) {
    std::string seen = json::Write(r);
    for (const std::string& d : denied) EXPECT_EQ(seen.find(d), std::string::npos) << "asked for " << d << ": " << seen;
  }
  bool measured = false;
  for (const ipc::LongRow& row : report->longReport->rows) {
    measured = measured || row.sec == "CONTROL";
    for (const std::string& d : denied) EXPECT_NE(row.target, d) << row.sec;
  }
  EXPECT_TRUE(measured);
  ASSERT_TRUE(labctl::Reset());
}

TEST(Program, RefusesWhatItDoesNotKnow) {
  proc::Output got = runProgram({"--json", "--bogus"});
  EXPECT_EQ(got.exitCode, 2u);
  EXPECT_NE(got.err.find("Не понял параметр --bogus"), std::string::npos) << got.err;
  EXPECT_TRUE(got.out.empty());

  EXPECT_FALSE(parseArgs({"--deep", "any-os", "-h"}).value().json);
  EXPECT_TRUE(parseArgs({"--deep"}).value().deep);
}

// The whole road of one repair through the program: the dead proxy is cleared, listed, undone, and back as it was.
TEST(Program, RepairListAndUndo) {
  labtest::Scratch data;
  std::vector<std::string> env = proc::Environment();
  env.push_back("ProgramData=" + data.path());
  env.push_back("ORV_PROGRAM_DATA=" + data.path());
  const std::string user = "S-1-5-21-4242-4242-4242-1078";
  const std::string key = user + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  {
    auto k = registry::Key::Create(registry::Root::kUsers, key);
    ASSERT_TRUE(k) << k.error().Message();
    ASSERT_TRUE(k->SetDword("ProxyEnable", 1));
    ASSERT_TRUE(k->SetString("ProxyServer", "127.0.0.1:9"));
  }
  auto enabled = [&] { return *registry::Key::Open(registry::Root::kUsers, key)->GetDword("ProxyEnable"); };
  proc::Output fixed = runProgram({"--fix", "proxy.clear", "--out", data / "report.json"}, {}, env);
  EXPECT_EQ(fixed.exitCode, 0u) << fixed.out << fixed.err;
  EXPECT_NE(fixed.out.find("Отменить: kvelo-doctor --undo 1"), std::string::npos) << fixed.out;
  EXPECT_EQ(enabled(), 0u);
  proc::Output listed = runProgram({"--list"}, {}, env);
  EXPECT_NE(listed.out.find("1. Снять оставшийся прокси"), std::string::npos) << listed.out;
  proc::Output undone = runProgram({"--undo", "1"}, {}, env);
  EXPECT_EQ(undone.exitCode, 0u) << undone.err;
  EXPECT_EQ(enabled(), 1u);
  EXPECT_NE(runProgram({"--list"}, {}, env).out.find("Отменять нечего"), std::string::npos);
  EXPECT_TRUE(registry::DeleteTree(registry::Root::kUsers, user));
}

// An answer piped into the program counts as one typed at the console: «нет» in capitals skips the risky repair, and
// the run ends as a declined repair ends, not as a bad command line.
TEST(Program, ARedirectedAnswerIsTaken) {
  labtest::Scratch data;
  std::vector<std::string> env = proc::Environment();
  env.push_back("ProgramData=" + data.path());
  env.push_back("ORV_PROGRAM_DATA=" + data.path());
  proc::Output got = runProgram({"--fix", "winsock.reset", "--out", data / "report.json"}, "  НЕТ  \r\n", env);
  EXPECT_NE(got.exitCode, 2u) << got.out << got.err;
  EXPECT_NE(got.out.find("не делаю."), std::string::npos) << got.out;
  EXPECT_EQ(got.err.find("Без подтверждения"), std::string::npos) << got.err;
}

// The repair options through the program itself: refusals that run no diagnosis and change nothing.
TEST(Program, RepairOptionsRefuseWhatTheyDoNotKnow) {
  proc::Output unknown = runProgram({"--fix", "format.c"});
  EXPECT_EQ(unknown.exitCode, 2u);
  EXPECT_NE(unknown.err.find("proxy.clear, proxy.winhttp.reset, dns.adapter.dhcp"), std::string::npos) << unknown.err;
  for (std::string typed : {"zero", "1,2", "-1"}) {
    proc::Output noNumber = runProgram({"--undo", typed});
    EXPECT_EQ(noNumber.exitCode, 2u) << typed;
    EXPECT_NE(noNumber.err.find("kvelo-doctor --list"), std::string::npos) << noNumber.err;
  }
  proc::Output missing = runProgram({"--fix"});
  EXPECT_EQ(missing.exitCode, 2u);
  EXPECT_NE(missing.err.find("Не понял параметр --fix"), std::string::npos) << missing.err;
}

TEST(Program, ServiceModeOverItsStandardStreams) {
  proc::Output got = runProgram({"--svc"}, "{\"proto\":1,\"op\":\"version\"}\n");
  EXPECT_EQ(got.exitCode, 0u) << got.err;
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = got.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(got.out.substr(start, end - start));
  ASSERT_EQ(lines.size(), 2u) << got.out;
  EXPECT_EQ(got.out.find('\r'), std::string::npos) << "the lines pass untranslated";
  EXPECT_NE(lines[0].find("\"type\":\"hello\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"type\":\"version\""), std::string::npos) << lines[1];

  EXPECT_EQ(runProgram({"--svc"}, "").exitCode, 2u);
}

}  // namespace
}  // namespace doctor
