// Each repair on a machine broken on purpose: the finding, the repair, the finding gone, and the undo that gives back
// the earlier state exactly. Tools that only Windows has are stand-ins whose command lines are checked.
#include "doctor/repair/repair.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
// clang-format on
#endif

#include <mutex>

#include "base/json/record.hpp"
#include "base/text/encoding.hpp"
#include "base/utf16.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/adapters.hpp"
#include "doctor/collect/collect.hpp"
#include "doctor/collect/hosts.hpp"
#include "doctor/collect/ps.hpp"
#include "doctor/collect/wfp.hpp"
#include "doctor/probe/plan.hpp"
#include "doctor/trust/trust.hpp"
#include "lab/testing/scratch.hpp"
#include "os/adapters/adapters.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"
#include "os/registry/registry.hpp"

namespace doctor::repair {
namespace {

using registry::Key;
using registry::Root;

// A tool call as the stand-in saw it: the file name and the arguments, joined by blanks.
struct Tools {
  std::mutex mu;
  std::vector<std::string> calls;
  std::function<collect::CmdResult(const std::vector<std::string>&)> answer;

  void record(const std::string& program, const std::vector<std::string>& args) {
    std::string line = files::BaseName(program);
    for (const std::string& a : args) line += " " + a;
    std::lock_guard lock(mu);
    calls.push_back(line);
  }
};

// The machine of one test: a scratch journal and hosts file, the stand-in tools, and the probe results that the
// fresh snapshot gets in place of real probes.
struct Machine {
  labtest::Scratch dir{"orv-repair-"};
  std::string backupDir = dir / "OrvantaVPN" + std::string(1, files::Separator()) + "doctor";
  std::string hosts = dir / "hosts";
  Tools tools;
  std::function<void(collect::Snapshot&)> probes = [](collect::Snapshot&) {};
  std::function<void(collect::Snapshot&)> extra = [](collect::Snapshot&) {};
  std::string devices = R"({"pnp":[],"bind":[]})";  // what PowerShell answers the devices script
  collect::ServiceState timeService{.state = "running", .startType = "manual", .rawStart = 3};
  std::vector<int64_t> skews;  // what the clock sources say, one answer after the other; none: they do not agree
  std::optional<std::chrono::system_clock::time_point> clockSet;
  std::vector<std::string> asked;  // the sections of the last collection
  bool domain = false;             // the computer is a member of a domain
  bool noTimeData = false;         // the time sources are out of reach: w32tm cannot resync
  int starting = 0;                // the looks at the time service that still find it starting
  bool timeReady = true;           // the time service has time data: not yet once started or told of new settings

  Env env() {
    Env e = Env::System(backupDir);
    e.hostsPath = [this] { return hosts; };
    e.serviceState = [this](std::string_view) {
      if (starting > 0 && --starting == 0) timeService.state = "running";
      return timeService;
    };
    e.settle = std::chrono::milliseconds(1);
    e.clockSkew = [this](const base::Context&) -> std::pair<int64_t, bool> {
      if (skews.empty()) return {0, false};
      int64_t skew = skews.front();
      skews.erase(skews.begin());
      return {skew, true};
    };
    e.inDomain = [this] { return domain; };
    e.setClock = [this](std::chrono::system_clock::time_point to) {
      clockSet = to;
      return base::Ok();
    };
    e.announce = [this](std::string_view area) {
      tools.record("announce", {std::string(area)});
      return base::Ok();
    };
    e.run = [this](const base::Context&, std::chrono::milliseconds, const std::string& program,
                   const std::vector<std::string>& args) {
      tools.record(program, args);
      return tools.answer ? tools.answer(args) : collect::CmdResult{.status = base::Ok(), .exitCode = 0};
    };
    e.collect = [this](const base::Context& ctx, collect::Snapshot& s, const std::vector<std::string_view>& names) {
      asked.assign(names.begin(), names.end());
      std::vector<std::string_view> rest;
      bool probed = false;
      for (std::string_view n : names) {
        if (n == "hosts") {
          s.setErr("hosts", collect::collectHostsAt(s, hosts));
        } else if (n == "devices") {
          collect::psDevicesFrom(s, collect::psSections({.out = devices, .status = base::Ok(), .exitCode = 0}));
        } else if (n == "probes" || n == "defaultRoute") {
          probed = true;
        } else {
          rest.push_back(n);
        }
      }
      collect::collectSections(ctx, s, rest);
      extra(s);
      if (probed) probes(s);
    };
    return e;
  }

  // A fresh collection of the sections and the analysis's report of it.
  ipc::Report diagnose(const std::vector<std::string_view>& sections, const collect::Options& options = {}) {
    collect::Snapshot s;
    s.OwnDomains = collect::ownDomainsFor(options);
    env().collect(base::Context::Background(), s, sections);
    analyze::analysis a = analyze::analyze(s);
    return a.report("dr-test", 0);
  }
};

const ipc::Finding* offering(const ipc::Report& r, std::string_view action) {
  for (const ipc::Finding& f : r.findings)
    if (f.fix && f.fix->action == action) return &f;
  return nullptr;
}

ipc::FixResult fixOne(Machine& m, const ipc::Report* report, const std::string& action) {
  auto results = Fix(base::Context::Background(), m.env(), report, {action});
  EXPECT_EQ(results.size(), 1u);
  return results.empty() ? ipc::FixResult{} : results.front();
}

// Every value of a key, raw, by name: what "exactly the earlier state" is compared by.
std::map<std::string, Key::RawValue> valuesOf(Root root, const std::string& path) {
  std::map<std::string, Key::RawValue> out;
  auto key = Key::Open(root, path);
  if (!key) return out;
  auto names = key->ValueNames();
  for (const std::string& n : *names) out[n] = *key->GetRaw(n);
  return out;
}

// A connection-settings blob: version, counter, flags, then the proxy server, the bypass list and no PAC address.
std::string connBlob(uint32_t flags, std::string_view server) {
  std::string b;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  u32(0x46);
  u32(7);
  u32(flags);
  u32(static_cast<uint32_t>(server.size()));
  b += server;
  u32(0);
  u32(0);
  b += std::string(32, '\0');
  return b;
}

constexpr std::string_view kUser = "S-1-5-21-4242-4242-4242-1099";

void deadProxy(collect::Snapshot& s) { s.Net.Proxies.push_back({.Addr = "127.0.0.1:9", .Listening = false}); }

TEST(Repairs, DeadUserProxyIsClearedAndComesBackOnUndo) {
  const std::string inet = std::string(kUser) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const std::string env = std::string(kUser) + "\\Environment";
  Machine m;
  {
    auto k = Key::Create(Root::kUsers, inet);
    ASSERT_TRUE(k) << k.error().Message();
    ASSERT_TRUE(k->SetDword("ProxyEnable", 1));
    ASSERT_TRUE(k->SetString("ProxyServer", "127.0.0.1:9"));
    auto c = Key::Create(Root::kUsers, inet + "\\Connections");
    ASSERT_TRUE(c->SetBinary("DefaultConnectionSettings", connBlob(3, "127.0.0.1:9")));
    ASSERT_TRUE(Key::Create(Root::kUsers, env)->SetString("HTTP_PROXY", "http://127.0.0.1:9"));
  }
  auto before = valuesOf(Root::kUsers, inet);
  auto envBefore = valuesOf(Root::kUsers, env);
  auto blobBefore = valuesOf(Root::kUsers, inet + "\\Connections");
  m.probes = deadProxy;
  std::vector<std::string_view> sections = {"proxy", "envProxy", "listeners", "processes", "probes"};

  ipc::Report report = m.diagnose(sections);
  ASSERT_NE(offering(report, "proxy.clear"), nullptr);
  ipc::FixResult r = fixOne(m, &report, "proxy.clear");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(r.envChanged) << "the desktop program announces it in the user's session";
  EXPECT_EQ(r.reportId, "dr-test");
  ASSERT_TRUE(validFixID(r.fixId)) << r.fixId;
  EXPECT_EQ(*Key::Open(Root::kUsers, inet)->GetDword("ProxyEnable"), 0u);
  EXPECT_FALSE(Key::Open(Root::kUsers, env)->GetString("HTTP_PROXY"));
  // Programs started from now on must not get the variable: the change is announced, and so is its undo.
  EXPECT_EQ(m.tools.calls, std::vector<std::string>{"announce Environment"});
  EXPECT_EQ(offering(m.diagnose(sections), "proxy.clear"), nullptr) << "the finding is gone";

  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(valuesOf(Root::kUsers, inet), before);
  EXPECT_EQ(valuesOf(Root::kUsers, inet + "\\Connections"), blobBefore);
  EXPECT_EQ(valuesOf(Root::kUsers, env), envBefore);
  EXPECT_EQ(m.tools.calls, (std::vector<std::string>{"announce Environment", "announce Environment"}));
  EXPECT_FALSE(Undo(base::Context::Background(), m.env(), r.fixId)) << "an entry is undone once";
  EXPECT_TRUE(registry::DeleteTree(Root::kUsers, std::string(kUser)));
}

TEST(Repairs, DeadWinHTTPProxyIsReset) {
  Machine m;
  const std::string path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  auto before = valuesOf(Root::kLocalMachine, path);
  {
    auto k = Key::Create(Root::kLocalMachine, path);
    ASSERT_TRUE(k->SetBinary("WinHttpSettings", connBlob(3, "127.0.0.1:9")));
  }
  auto broken = valuesOf(Root::kLocalMachine, path);
  m.probes = deadProxy;
  std::vector<std::string_view> sections = {"winhttp", "listeners", "processes", "probes"};
  ipc::Report report = m.diagnose(sections);
  ASSERT_NE(offering(report, "proxy.winhttp.reset"), nullptr);
  ipc::FixResult r = fixOne(m, &report, "proxy.winhttp.reset");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(offering(m.diagnose(sections), "proxy.winhttp.reset"), nullptr);
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(valuesOf(Root::kLocalMachine, path), broken);
  auto k = Key::Open(Root::kLocalMachine, path, true);
  if (before.contains("WinHttpSettings")) {
    ASSERT_TRUE(k->SetRaw("WinHttpSettings", before["WinHttpSettings"].type, before["WinHttpSettings"].data));
  } else {
    ASSERT_TRUE(k->DeleteValue("WinHttpSettings"));
  }
}

// Another VPN holds the default route and lets every connection through, so a dead remote proxy answers through it
// alone: the repairs probe it past the VPN, as the run did, and find it dead too.
TEST(Repairs, ProxyRepairsProbePastTheVPNAsTheRunDid) {
  const std::string inet = std::string(kUser) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const std::string winhttp = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  Machine m;
  auto winhttpBefore = valuesOf(Root::kLocalMachine, winhttp);
  {
    auto k = Key::Create(Root::kUsers, inet);
    ASSERT_TRUE(k->SetDword("ProxyEnable", 1));
    ASSERT_TRUE(k->SetString("ProxyServer", "203.0.113.9:3128"));
    ASSERT_TRUE(
        Key::Create(Root::kLocalMachine, winhttp)->SetBinary("WinHttpSettings", connBlob(3, "203.0.113.9:3128")));
  }
  auto before = valuesOf(Root::kUsers, inet);
  auto winhttpBroken = valuesOf(Root::kLocalMachine, winhttp);
  m.extra = [&](collect::Snapshot& s) {
    auto asked = [&](std::string_view n) { return std::find(m.asked.begin(), m.asked.end(), n) != m.asked.end(); };
    if (asked("adapters")) {
      s.Adapters = {
          {.Index = 7,
           .Name = "Ethernet",
           .IfType = 6,
           .Up = true,
           .Hardware = true,
           .IPv4 = {"192.168.7.10/24"},
           .Gateways = {"192.168.7.1"}},
          {.Index = 40, .Name = "Office VPN", .IfType = 23, .Up = true, .IPv4 = {"10.40.0.2/32"}, .RAS = "vpn"}};
    }
    if (asked("routes")) s.Routes = {{.Dest = "0.0.0.0/0", .IfIndex = 40}, {.Dest = "0.0.0.0/0", .IfIndex = 7}};
  };
  m.probes = [](collect::Snapshot& s) {
    bool past = probe::pickBind(s).first != nullptr;
    s.Net.Proxies = {{.Addr = "203.0.113.9:3128", .Listening = !past}};
  };
  std::vector<std::string_view> sections = {"proxy",     "envProxy", "winhttp", "listeners",
                                            "processes", "adapters", "routes",  "probes"};
  ipc::Report report = m.diagnose(sections);
  ASSERT_NE(offering(report, "proxy.clear"), nullptr);
  ASSERT_NE(offering(report, "proxy.winhttp.reset"), nullptr);
  auto results = Fix(base::Context::Background(), m.env(), &report, {"proxy.clear", "proxy.winhttp.reset"});
  ASSERT_EQ(results.size(), 2u);
  for (const ipc::FixResult& r : results) EXPECT_TRUE(r.ok && !r.fixId.empty()) << r.action << ": " << r.message;
  EXPECT_EQ(*Key::Open(Root::kUsers, inet)->GetDword("ProxyEnable"), 0u);
  for (const ipc::FixResult& r : results) ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(valuesOf(Root::kUsers, inet), before);
  EXPECT_EQ(valuesOf(Root::kLocalMachine, winhttp), winhttpBroken);
  EXPECT_TRUE(registry::DeleteTree(Root::kUsers, std::string(kUser)));
  auto k = Key::Open(Root::kLocalMachine, winhttp, true);
  if (winhttpBefore.contains("WinHttpSettings")) {
    ASSERT_TRUE(
        k->SetRaw("WinHttpSettings", winhttpBefore["WinHttpSettings"].type, winhttpBefore["WinHttpSettings"].data));
  } else {
    ASSERT_TRUE(k->DeleteValue("WinHttpSettings"));
  }
}

// One adapter with hand-set DNS servers, as the system shows it: the servers its registry holds, else the router's.
struct DNSAdapter {
  static constexpr std::string_view kGUID = "{0E5C3A11-7B2D-4F60-9C1E-2A4B6D8F0A13}";
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + std::string(kGUID);
  bool dhcp = false;

  DNSAdapter(Machine& m, bool dhcp, std::string_view servers, std::map<std::string, bool> answers) : dhcp(dhcp) {
    EXPECT_TRUE(Key::Create(Root::kLocalMachine, path)->SetString("NameServer", servers));
    m.extra = [this](collect::Snapshot& s) {
      auto manual = collect::manualDNS(std::string(kGUID));
      s.Adapters = {{.Index = 77,
                     .GUID = std::string(kGUID),
                     .Name = "Ethernet 7",
                     .IfType = 6,
                     .Up = true,
                     .Hardware = true,
                     .DHCP = this->dhcp,
                     .IPv4 = {"192.168.77.10/24"},
                     .Gateways = {"192.168.77.1"},
                     .DNS = manual.empty() ? std::vector<std::string>{"192.168.77.1"} : manual,
                     .DNSManual = manual}};
    };
    m.probes = [answers](collect::Snapshot& s) {
      for (const auto& [server, ok] : answers)
        s.Net.AdapterDNS.push_back({.Adapter = "Ethernet 7", .Server = server, .OK = ok});
    };
  }
  ~DNSAdapter() { EXPECT_TRUE(registry::DeleteTree(Root::kLocalMachine, path)); }
  std::string servers() const { return *Key::Open(Root::kLocalMachine, path)->GetString("NameServer"); }
};

const std::vector<std::string_view> kDNSSections = {"adapters", "routes", "probes"};

TEST(Repairs, FailingHandSetDNSGoesBackToAutomatic) {
  Machine m;
  DNSAdapter a(m, true, "10.9.9.9", {{"10.9.9.9", false}, {"192.168.77.1", true}});
  ipc::Report report = m.diagnose(kDNSSections);
  ASSERT_NE(offering(report, "dns.adapter.dhcp"), nullptr);
  ipc::FixResult r = fixOne(m, &report, "dns.adapter.dhcp");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "DNS адаптера снова автоматический.");
  EXPECT_EQ(a.servers(), "");
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(a.servers(), "10.9.9.9");
  // The system is told each time, so that the change holds at once.
  EXPECT_EQ(m.tools.calls,
            (std::vector<std::string>{"netsh.exe interface ipv4 set dnsservers name=77 source=dhcp",
                                      "netsh.exe interface ipv4 set dnsservers name=77 source=static address=10.9.9.9 "
                                      "register=primary validate=no"}));
}

// With a hand-set address there is no automatic DNS to go back to: only the failing server goes.
TEST(Repairs, StaticAdapterLosesOnlyItsFailingDNS) {
  Machine m;
  DNSAdapter a(m, false, "127.0.0.1,77.88.8.8", {{"127.0.0.1", false}, {"77.88.8.8", true}});
  ipc::Report report = m.diagnose(kDNSSections);
  const ipc::Finding* f = offering(report, "dns.adapter.dhcp");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->fix->title, "Убрать неработающий DNS из адаптера");
  ipc::FixResult r = fixOne(m, &report, "dns.adapter.dhcp");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Из адаптера убран неработающий DNS: 127.0.0.1.");
  ASSERT_EQ(listEntries(m.backupDir).size(), 1u);
  EXPECT_EQ(listEntries(m.backupDir).front().title, "Убрать неработающий DNS из адаптера")
      << "the title it was offered by";
  EXPECT_EQ(a.servers(), "77.88.8.8");
  EXPECT_EQ(m.tools.calls, std::vector<std::string>{"netsh.exe interface ipv4 set dnsservers name=77 source=static "
                                                    "address=77.88.8.8 register=primary validate=no"});
  EXPECT_EQ(offering(m.diagnose(kDNSSections), "dns.adapter.dhcp"), nullptr);
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(a.servers(), "127.0.0.1,77.88.8.8");
}

// Every hand-set server fails on a static adapter: removing them would leave no DNS, so nothing is offered or done.
TEST(Repairs, StaticAdapterWithOnlyFailingDNSIsNotEmptied) {
  Machine m;
  DNSAdapter a(m, false, "10.9.9.9", {{"10.9.9.9", false}});
  ipc::Report report = m.diagnose(kDNSSections);
  EXPECT_EQ(offering(report, "dns.adapter.dhcp"), nullptr);
  auto manual = std::find_if(report.findings.begin(), report.findings.end(),
                             [](const ipc::Finding& f) { return f.id == "dns.manual"; });
  ASSERT_NE(manual, report.findings.end());
  EXPECT_NE(manual->detail.find("Впишите в свойствах адаптера"), std::string::npos) << manual->detail;
  ipc::Report asked{.findings = {{.id = "dns.manual", .fix = analyze::fixRef("dns.adapter.dhcp")}}};
  EXPECT_EQ(fixOne(m, &asked, "dns.adapter.dhcp").message, "Проблема уже не находится — чинить нечего.");
  EXPECT_EQ(a.servers(), "10.9.9.9");
  EXPECT_TRUE(m.tools.calls.empty());
}

// What local DNS filters write into a static adapter: 127.0.0.1 and ::1. The run asks only the IPv4 server; the repair
// asks both and keeps a list only where a server that answers is left, as the adapter shows afterwards.
TEST(Repairs, StaticAdapterIsNeverLeftWithoutAWorkingDNS) {
  Machine m;
  DNSAdapter a(m, false, "127.0.0.1", {});
  const std::string v6 =
      "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\" + std::string(DNSAdapter::kGUID);
  ASSERT_TRUE(Key::Create(Root::kLocalMachine, v6)->SetString("NameServer", "::1"));
  auto v6servers = [&] { return *Key::Open(Root::kLocalMachine, v6)->GetString("NameServer"); };
  std::map<std::string, bool> answers = {{"127.0.0.1", false}, {"::1", false}};
  auto answer = [&](collect::Snapshot& s, const std::vector<probe::DNSTarget>& targets) {
    for (const probe::DNSTarget& t : targets)
      if (answers.contains(t.Server))
        s.Net.AdapterDNS.push_back({.Adapter = t.Adapter, .Server = t.Server, .OK = answers[t.Server]});
  };
  m.probes = [&](collect::Snapshot& s) { answer(s, probe::adapterDNSTargets(s)); };
  ipc::Report report = m.diagnose(kDNSSections);
  EXPECT_EQ(offering(report, "dns.adapter.dhcp"), nullptr) << "::1 was never asked: it cannot be counted on";
  auto manual = std::find_if(report.findings.begin(), report.findings.end(),
                             [](const ipc::Finding& f) { return f.id == "dns.manual"; });
  ASSERT_NE(manual, report.findings.end());
  EXPECT_NE(manual->detail.find("Впишите в свойствах адаптера"), std::string::npos) << manual->detail;

  // A report that offered the repair all the same: both servers fail when asked, so nothing is removed.
  ipc::Report asked{.findings = {{.id = "dns.manual", .fix = analyze::fixRef("dns.adapter.dhcp")}}};
  m.probes = [&](collect::Snapshot& s) { answer(s, probe::repairDNSTargets(s)); };
  EXPECT_EQ(fixOne(m, &asked, "dns.adapter.dhcp").message, "Проблема уже не находится — чинить нечего.");
  EXPECT_EQ(a.servers(), "127.0.0.1");
  EXPECT_EQ(v6servers(), "::1");
  EXPECT_TRUE(m.tools.calls.empty()) << m.tools.calls.front();

  // The filter still answers on ::1: only 127.0.0.1 goes, and the IPv4 list stays static and empty.
  answers["::1"] = true;
  ipc::FixResult r = fixOne(m, &asked, "dns.adapter.dhcp");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Из адаптера убран неработающий DNS: 127.0.0.1.");
  EXPECT_EQ(a.servers(), "");
  EXPECT_EQ(v6servers(), "::1");
  EXPECT_EQ(m.tools.calls,
            (std::vector<std::string>{
                "netsh.exe interface ipv4 set dnsservers name=77 source=static address=none validate=no",
                "netsh.exe interface ipv6 set dnsservers name=77 source=static address=::1 register=primary "
                "validate=no"}));
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(a.servers(), "127.0.0.1");

  // ::1 answers when the plan is made and no longer afterwards: the adapter would resolve nothing, so all goes back.
  m.tools.calls.clear();
  int asks = 0;
  m.probes = [&](collect::Snapshot& s) {
    answers["::1"] = asks++ == 0;
    answer(s, probe::repairDNSTargets(s));
  };
  ipc::FixResult lost = fixOne(m, &asked, "dns.adapter.dhcp");
  EXPECT_FALSE(lost.ok);
  EXPECT_TRUE(lost.fixId.empty());
  EXPECT_NE(lost.message.find("не осталось DNS, который отвечает"), std::string::npos) << lost.message;
  EXPECT_TRUE(lost.message.ends_with("Всё возвращено как было.")) << lost.message;
  EXPECT_EQ(a.servers(), "127.0.0.1");
  EXPECT_EQ(v6servers(), "::1");
  EXPECT_TRUE(registry::DeleteTree(Root::kLocalMachine, v6));
}

TEST(Repairs, LeftOverNRPTRuleIsRemovedWholeAndAddedAgain) {
  Machine m;
  const std::string rules = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
  const std::string rule = rules + "\\{5F0C7E21-0B3A-4C55-8D1E-6A7B8C9D0E1F}";
  {
    auto k = Key::Create(Root::kLocalMachine, rule);
    ASSERT_TRUE(k->SetRaw("Name", 7, std::string(".\0\0\0\0\0", 6)));
    ASSERT_TRUE(k->SetString("GenericDNSServers", "10.255.0.53"));
    ASSERT_TRUE(k->SetDword("ConfigOptions", 8));
  }
  auto broken = valuesOf(Root::kLocalMachine, rule);
  m.probes = [](collect::Snapshot& s) {
    s.Net.AdapterDNS = {{.Adapter = "NRPT", .Server = "10.255.0.53", .OK = false, .Err = "timeout"}};
  };
  std::vector<std::string_view> sections = {"adapters", "routes", "nrpt", "processes", "services", "probes"};
  ipc::Report report = m.diagnose(sections);
  ASSERT_NE(offering(report, "nrpt.remove"), nullptr);
  ipc::FixResult r = fixOne(m, &report, "nrpt.remove");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_FALSE(Key::Open(Root::kLocalMachine, rule));
  EXPECT_EQ(offering(m.diagnose(sections), "nrpt.remove"), nullptr);
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(valuesOf(Root::kLocalMachine, rule), broken);
  EXPECT_TRUE(registry::DeleteTree(Root::kLocalMachine, rules));
}

constexpr char kPersistentKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\PersistentRoutes";

TEST(Repairs, PersistentRouteOfAGoneVPNIsRemovedAndWrittenBack) {
  Machine m;
  {
    auto k = Key::Create(Root::kLocalMachine, kPersistentKey);
    ASSERT_TRUE(k) << k.error().Message();
    ASSERT_TRUE(k->SetString("0.0.0.0,0.0.0.0,10.8.0.1,1", ""));
    ASSERT_TRUE(k->SetString("10.20.0.0,255.255.0.0,10.8.0.1,1", ""));  // not default-like: shown, never removed
  }
  auto broken = valuesOf(Root::kLocalMachine, kPersistentKey);
  std::vector<std::string_view> sections = {"adapters", "routes", "persistentRoutes", "processes", "services"};
  ipc::Report report = m.diagnose(sections);
  ASSERT_NE(offering(report, "route.stale.remove"), nullptr);

  ipc::FixResult r = fixOne(m, &report, "route.stale.remove");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_FALSE(r.fixId.empty());
  auto after = valuesOf(Root::kLocalMachine, kPersistentKey);
  EXPECT_FALSE(after.contains("0.0.0.0,0.0.0.0,10.8.0.1,1"));
  EXPECT_TRUE(after.contains("10.20.0.0,255.255.0.0,10.8.0.1,1"));
  EXPECT_EQ(offering(m.diagnose(sections), "route.stale.remove"), nullptr);
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(valuesOf(Root::kLocalMachine, kPersistentKey), broken);

  // Without the adapter list the router's own routes would seem stale: the repair refuses.
  m.extra = [](collect::Snapshot& s) { s.setErr("adapters", base::Error("список адаптеров: отказано")); };
  ipc::FixResult refused = fixOne(m, &report, "route.stale.remove");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(valuesOf(Root::kLocalMachine, kPersistentKey), broken);
  EXPECT_TRUE(registry::DeleteTree(Root::kLocalMachine, kPersistentKey));
}

// A VPN's split default routes on the tunnel adapter it left behind. Wine lists the route table but cannot change it,
// so the live routes are removed and added back natively only.
TEST(Repairs, LeftOverVPNRoutesAreRemovedAndAddedBack) {
#if defined(_WIN32)
  GTEST_SKIP() << "Wine cannot edit the route table";
#else
  auto ip = [](std::vector<std::string> args) {
    auto r = proc::Run(base::Context::Background(), {.program = "/usr/sbin/ip", .args = std::move(args)});
    return r && r->exitCode == 0;
  };
  ASSERT_TRUE(ip({"tuntap", "add", "vpnleft0", "mode", "tun"}));
  ASSERT_TRUE(ip({"link", "set", "vpnleft0", "up"}));
  ASSERT_TRUE(ip({"addr", "add", "10.66.0.2/24", "dev", "vpnleft0"}));
  ASSERT_TRUE(ip({"route", "add", "0.0.0.0/1", "dev", "vpnleft0"}));
  ASSERT_TRUE(ip({"route", "add", "128.0.0.0/1", "dev", "vpnleft0"}));
  auto defaults = [] {
    std::vector<std::string> out;
    auto table = adapters::Routes();
    for (const adapters::Route& r : *table)
      if (!r.v6 && r.prefix == 1) out.push_back(r.destination + "/1 " + std::to_string(r.index));
    return out;
  };
  auto broken = defaults();
  ASSERT_EQ(broken.size(), 2u);

  Machine m;
  std::vector<std::string_view> sections = {"adapters", "routes", "persistentRoutes", "processes", "services"};
  ipc::Report report = m.diagnose(sections);
  const ipc::Finding* stale = offering(report, "route.stale.remove");
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(stale->severity, "warn");  // nothing holds the tunnel open: the adapter is down
  ipc::FixResult r = fixOne(m, &report, "route.stale.remove");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(defaults().empty());
  EXPECT_EQ(offering(m.diagnose(sections), "route.stale.remove"), nullptr);
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(defaults(), broken);
  EXPECT_TRUE(ip({"link", "del", "vpnleft0"}));
#endif
}

// Another brand's VPN that nothing recognises as running, while the internet answers through it: the repair,
// offered for a persistent route, looks at the path as the run does and leaves the working tunnel's routes alone.
TEST(Repairs, RoutesOfAVPNThatCarriesTrafficAreKept) {
  Machine m;
  m.extra = [](collect::Snapshot& s) {
    s.Adapters = {{.Index = 71,
                   .Name = "Ethernet",
                   .IfType = 6,
                   .Up = true,
                   .Hardware = true,
                   .IPv4 = {"192.168.71.10/24"},
                   .Gateways = {"192.168.71.1"}},
                  {.Index = 72,
                   .Name = "Local Area Connection",
                   .Description = "Unknown Tunnel",
                   .IfType = 53,
                   .Up = true,
                   .IPv4 = {"10.72.0.2/24"}}};
    s.Routes = {{.Dest = "0.0.0.0/0", .NextHop = "192.168.71.1", .IfIndex = 71},
                {.Dest = "0.0.0.0/1", .NextHop = "0.0.0.0", .IfIndex = 72},
                {.Dest = "128.0.0.0/1", .NextHop = "0.0.0.0", .IfIndex = 72}};
  };
  m.probes = [](collect::Snapshot& s) { s.Net.ViaDefault = true; };
  ipc::Report report{.id = "dr-r",
                     .findings = {{.id = "route.persistent", .fix = analyze::fixRef("route.stale.remove")}}};
  ipc::FixResult r = fixOne(m, &report, "route.stale.remove");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Проблема уже не находится — чинить нечего.");
  EXPECT_TRUE(listEntries(m.backupDir).empty());
}

// A removed device cannot be brought back: the repair keeps no entry and gives no fix id.
TEST(Repairs, GhostVPNDeviceIsRemovedByItsInstanceAndCannotBeUndone) {
  Machine m;
  m.devices =
      R"({"pnp":[{"FriendlyName":"Wintun Userspace Tunnel","InstanceId":"SWD\\WINTUN\\{6E0C3D5A-1B2C-4D3E-8F90-1A2B3C4D5E6F}",)"
      R"("Status":"Unknown","Present":false,"Problem":"45","HardwareID":["Wintun"]},)"
      R"({"FriendlyName":"Intel(R) Ethernet","InstanceId":"PCI\\VEN_8086","Status":"OK","Present":true}],"bind":[]})";
  std::vector<std::string_view> sections = {"adapters", "devices"};
  ipc::Report report = m.diagnose(sections);
  ASSERT_NE(offering(report, "adapters.ghost.remove"), nullptr);

  ipc::FixResult r = fixOne(m, &report, "adapters.ghost.remove");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(r.fixId.empty());
  ASSERT_EQ(m.tools.calls.size(), 1u);
  EXPECT_EQ(m.tools.calls[0], "pnputil.exe /remove-device SWD\\WINTUN\\{6E0C3D5A-1B2C-4D3E-8F90-1A2B3C4D5E6F}");
  EXPECT_TRUE(listEntries(m.backupDir).empty());

  // The tool's refusal is reported as it is; a device list that could not be read refuses the repair.
  m.tools.answer = [](const std::vector<std::string>&) {
    return collect::CmdResult{.status = base::Fail("pnputil.exe: код 5: отказано"), .exitCode = 5};
  };
  ipc::FixResult denied = fixOne(m, &report, "adapters.ghost.remove");
  EXPECT_FALSE(denied.ok);
  EXPECT_NE(denied.message.find("отказано"), std::string::npos) << denied.message;
  m.devices = "";
  m.tools.calls.clear();
  ipc::FixResult blind = fixOne(m, &report, "adapters.ghost.remove");
  EXPECT_FALSE(blind.ok);
  EXPECT_TRUE(m.tools.calls.empty());
}

TEST(Repairs, HostsLosesOnlyTheLinesTheReportShowedAndKeepsAdBlocking) {
  Machine m;
  const std::string original =
      "\xEF\xBB\xBF# hosts\r\n127.0.0.1 localhost\r\n1.2.3.4 telegram.org web.telegram.org\r\n"
      "0.0.0.0 ads.youtube.com\r\n5.6.7.8 orvanta.example\r\n";
  ASSERT_TRUE(files::WriteFile(m.hosts, original));
  std::vector<std::string_view> sections = {"hosts"};
  ipc::Report report = m.diagnose(sections);
  ASSERT_NE(offering(report, "hosts.restore"), nullptr);

  ipc::FixResult r = fixOne(m, &report, "hosts.restore");
  EXPECT_TRUE(r.ok) << r.message;
  std::string after = *files::ReadFile(m.hosts, 1 << 20);
  EXPECT_NE(after.find("0.0.0.0 ads.youtube.com"), std::string::npos) << after;
  EXPECT_NE(after.find("127.0.0.1 localhost"), std::string::npos) << after;
  EXPECT_EQ(offering(m.diagnose(sections), "hosts.restore"), nullptr) << after;
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(*files::ReadFile(m.hosts, 1 << 20), original);

  // A run that watched its own server's domain showed that entry; the repair's fresh look watches it again.
  ASSERT_TRUE(files::WriteFile(m.hosts, "9.9.9.1 vpn.own-server.example\n"));
  ipc::Report own = report;
  for (ipc::Check& c : own.checks)
    if (c.id == "dns.hosts") c.detail = "строка 1: vpn.own-server.example → x.x.x.x";
  ipc::FixResult ownFix = fixOne(m, &own, "hosts.restore");
  EXPECT_TRUE(ownFix.ok && !ownFix.fixId.empty()) << ownFix.message;
  EXPECT_FALSE(files::ReadFile(m.hosts, 1 << 20)->starts_with("9.9.9.1")) << "the line is commented out";
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), ownFix.fixId));
  ASSERT_TRUE(files::WriteFile(m.hosts, original));

  // A report whose hosts row showed no such names leaves the file alone.
  ipc::Report other = report;
  for (ipc::Check& c : other.checks)
    if (c.id == "dns.hosts") c.detail = "строка 9: example.net → x.x.x.x";
  ipc::FixResult none = fixOne(m, &other, "hosts.restore");
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.fixId.empty());
  EXPECT_EQ(*files::ReadFile(m.hosts, 1 << 20), original);
}

// Antivirus "protect hosts" options mark the file read-only: the repair and its undo write it all the same and leave
// the mark as they found it.
TEST(Repairs, ReadOnlyHostsIsRepairedAndStaysReadOnly) {
  Machine m;
  const std::string original = "1.2.3.4 telegram.org\n";
  ASSERT_TRUE(files::WriteFile(m.hosts, original));
  ASSERT_TRUE(files::SetReadOnly(m.hosts, true));
  ipc::Report report = m.diagnose({"hosts"});
  ASSERT_NE(offering(report, "hosts.restore"), nullptr);
  ipc::FixResult r = fixOne(m, &report, "hosts.restore");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_NE(*files::ReadFile(m.hosts, 1 << 20), original);
  EXPECT_TRUE(files::Stat(m.hosts)->readOnly);
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(*files::ReadFile(m.hosts, 1 << 20), original);
  EXPECT_TRUE(files::Stat(m.hosts)->readOnly);

  // A write refused before it began changed nothing: the rollback has nothing to write, and no entry is left.
  {
    auto held = files::File::Open(m.hosts, {.access = files::Access::kRead, .share = files::kShareRead});
    ASSERT_TRUE(held) << held.error().Message();
    ipc::FixResult refused = fixOne(m, &report, "hosts.restore");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.fixId.empty());
    EXPECT_TRUE(refused.message.ends_with("Всё возвращено как было.")) << refused.message;
    EXPECT_TRUE(listEntries(m.backupDir).empty());
  }
  EXPECT_EQ(*files::ReadFile(m.hosts, 1 << 20), original);
  ASSERT_TRUE(files::SetReadOnly(m.hosts, false));
}

#if defined(_WIN32)
// Some guides and cleaners mark the hosts file hidden and system; Windows refuses to replace such a file unless the
// marks are asked for again. The repair and its undo write it and leave the marks as they were.
TEST(Repairs, HiddenSystemHostsIsRepairedAndKeepsItsMarks) {
  Machine m;
  const std::string original = "1.2.3.4 telegram.org\n";
  ASSERT_TRUE(files::WriteFile(m.hosts, original));
  constexpr DWORD kMarks = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  std::wstring path = base::Wide(m.hosts);
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), kMarks));
  ipc::Report report = m.diagnose({"hosts"});
  ASSERT_NE(offering(report, "hosts.restore"), nullptr);
  ipc::FixResult r = fixOne(m, &report, "hosts.restore");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_NE(*files::ReadFile(m.hosts, 1 << 20), original);
  EXPECT_EQ(GetFileAttributesW(path.c_str()) & kMarks, kMarks);
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(*files::ReadFile(m.hosts, 1 << 20), original);
  EXPECT_EQ(GetFileAttributesW(path.c_str()) & kMarks, kMarks);
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
}
#endif

// REALITY profiles borrow the names of big sites; their telemetry and ad-blocking lines are the user's, not ours.
TEST(Repairs, HostsLinesOfABorrowedServerNameAreLeftAlone) {
  Machine m;
  ASSERT_TRUE(files::WriteFile(m.hosts, "0.0.0.0 vortex.data.microsoft.com\n0.0.0.0 ads.google.com\n"));
  collect::Options run;
  run.Endpoints = {{.Host = "203.0.113.7", .Port = 443, .SNI = "www.microsoft.com"},
                   {.Host = "203.0.113.8", .Port = 443, .SNI = "dl.google.com"}};
  ipc::Report report = m.diagnose({"hosts"}, run);
  EXPECT_EQ(offering(report, "hosts.restore"), nullptr);
  auto row =
      std::find_if(report.checks.begin(), report.checks.end(), [](const ipc::Check& c) { return c.id == "dns.hosts"; });
  ASSERT_NE(row, report.checks.end());
  EXPECT_EQ(row->detail, "записей, закрывающих рекламу: 1 (не трогаем)");
}

TEST(Repairs, ServiceOfAnotherVPNStopsAndStartsAgainOnUndo) {
  Machine m;
  m.extra = [](collect::Snapshot& s) {
    s.OwnInstalled = true;  // the analysis offers the stop only beside our own client
    s.Services = {{.Name = "OpenVPNService",
                   .Display = "OpenVPN Interactive Service",
                   .State = "running",
                   .StartType = "auto",
                   .Sig = "OpenVPN"}};
  };
  ipc::Report report = m.diagnose({"services"});
  ASSERT_NE(offering(report, "vpn.service.stop"), nullptr);
  // Were the repair killed at its first change, its entry would already be there for the undo.
  bool entryFirst = false;
  m.tools.answer = [&](const std::vector<std::string>&) {
    if (m.tools.calls.size() == 1)
      entryFirst = files::List(m.backupDir).value_or(std::vector<files::Entry>{}).size() == 1;
    return collect::CmdResult{.status = base::Ok(), .exitCode = 0};
  };
  ipc::FixResult r = fixOne(m, &report, "vpn.service.stop");
  EXPECT_TRUE(entryFirst);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Служба OpenVPNService остановлена и не запускается с Windows.");
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(m.tools.calls,
            (std::vector<std::string>{"sc.exe config OpenVPNService start= demand", "sc.exe stop OpenVPNService",
                                      "sc.exe config OpenVPNService start= auto", "sc.exe start OpenVPNService"}));
}

// The message says what was done to each kind of service: one started by hand is only stopped, one that is not
// running only stops starting with Windows.
TEST(Repairs, ServiceStopSaysWhatItDid) {
  struct Row {
    std::string state, start, done;
  };
  for (const Row& row : {Row{"running", "manual", "Служба OpenVPNService остановлена."},
                         Row{"stopped", "auto", "Служба OpenVPNService больше не запускается с Windows."}}) {
    Machine m;
    m.extra = [&](collect::Snapshot& s) {
      s.OwnInstalled = true;
      s.Services = {{.Name = "OpenVPNService", .State = row.state, .StartType = row.start, .Sig = "OpenVPN"}};
    };
    ipc::Report report = m.diagnose({"services"});
    ASSERT_NE(offering(report, "vpn.service.stop"), nullptr) << row.state;
    EXPECT_EQ(fixOne(m, &report, "vpn.service.stop").message, row.done);
  }
}

// The first repairs on this machine: the journal folder, where the export lands, is made by them.
TEST(Repairs, ResetsRunByRequestAndUndoThroughTheirCopies) {
  Machine m;
  std::string imported;
  m.tools.answer = [&](const std::vector<std::string>& args) {
    if (args[0] == "export") (void)files::WriteFile(args[2], "Windows Registry Editor Version 5.00\r\n[winsock]\r\n");
    if (args[0] == "import") imported = *files::ReadFile(args[1], 1 << 20);
    return collect::CmdResult{.status = base::Ok(), .exitCode = 0};
  };
  auto results = Fix(base::Context::Background(), m.env(), nullptr, {"winsock.reset", "tcpip.reset"});
  ASSERT_EQ(results.size(), 2u);
  for (const ipc::FixResult& r : results) EXPECT_TRUE(r.ok && validFixID(r.fixId)) << r.action << ": " << r.message;
  ASSERT_EQ(m.tools.calls.size(), 4u);
  EXPECT_TRUE(
      m.tools.calls[0].starts_with("reg.exe export HKLM\\SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters "))
      << m.tools.calls[0];
  EXPECT_EQ(m.tools.calls[1], "netsh.exe winsock reset");
  EXPECT_EQ(m.tools.calls[3], "netsh.exe int ip reset");

  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), results[0].fixId));
  EXPECT_EQ(imported, "Windows Registry Editor Version 5.00\r\n[winsock]\r\n");
  EXPECT_TRUE(m.tools.calls.back().starts_with("reg.exe import ")) << m.tools.calls.back();
  auto left = files::List(m.backupDir);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u) << "only the TCP/IP reset's entry is left, and no export lies about";
}

constexpr char kTimeKey[] = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Parameters";

// The tools as Windows answers them for the time service: a disabled service does not start, a service told to take
// its time from nowhere (NoSync) does not resync, and sc.exe returns while the service is still starting. A service
// that is starting takes no settings and gives no time, and the first resync after a start or new settings finds no
// time data yet.
collect::CmdResult timeTools(Machine& m, const std::vector<std::string>& args) {
  auto fail = [](int code, std::string_view says) {
    return collect::CmdResult{.status = base::Fail("код " + std::to_string(code) + ": " + std::string(says)),
                              .exitCode = code};
  };
  bool running = m.timeService.state == "running";
  if (args[0] == "config") m.timeService.startType = args[3] == "disabled" ? "disabled" : "manual";
  if (args[0] == "start" && m.timeService.startType == "disabled") return fail(1058, "служба отключена");
  if (args[0] == "start" && !running) {
    m.starting = 2;
    m.timeReady = false;
  }
  if (args[0] == "/config") {
    if (!running) return fail(1062, "The service has not been started.");
    m.timeReady = false;
  }
  if (args[0] == "/resync") {
    if (!running) return fail(1062, "The service has not been started.");
    // Only a source that gives time lets the service resync: NTP naming a server, or a domain's controllers.
    auto key = Key::Open(Root::kLocalMachine, kTimeKey);
    auto type = key->GetString("Type");
    auto server = key->GetString("NtpServer");
    bool gives = ((type == "NTP" || type == "AllSync") && server && !server->empty()) ||
                 ((type == "NT5DS" || type == "AllSync") && m.domain);
    if (!gives || m.noTimeData || !m.timeReady) {
      m.timeReady = gives && !m.noTimeData;
      return fail(1, "The computer did not resync because no time data was available.");
    }
  }
  if (args[0] == "stop") m.timeService.state = "stopped";
  return {.status = base::Ok(), .exitCode = 0};
}

// W32Time disabled and set to NoSync, the clock three days behind: the service and its source are turned on, the
// clock is set past Windows' own limit, and the repair holds only once the sources agree with the clock.
TEST(Repairs, TimeSyncTurnsTheServiceAndItsSourceOnAndChecksTheClock) {
  Machine m;
  auto params = Key::Create(Root::kLocalMachine, kTimeKey);
  ASSERT_TRUE(params);
  ASSERT_TRUE(params->SetString("Type", "NoSync"));
  (void)params->DeleteValue("NtpServer");
  auto before = valuesOf(Root::kLocalMachine, kTimeKey);
  m.timeService = {.state = "stopped", .startType = "disabled", .rawStart = 4};
  m.tools.answer = [&](const std::vector<std::string>& args) { return timeTools(m, args); };
  const int64_t behind = -3LL * 24 * 3600 * 1000;
  m.skews = {behind, 150};

  auto start = std::chrono::system_clock::now();
  ipc::FixResult r = fixOne(m, nullptr, "time.sync");
  EXPECT_TRUE(r.ok) << r.message;
  // The new settings wait for the service to run, and the resync is asked again while the service has no time data.
  EXPECT_EQ(m.tools.calls, (std::vector<std::string>{"sc.exe config w32time start= demand", "sc.exe start w32time",
                                                     "w32tm.exe /config /update", "w32tm.exe /resync /force",
                                                     "w32tm.exe /resync /force"}));
  EXPECT_EQ(*Key::Open(Root::kLocalMachine, kTimeKey)->GetString("Type"), "NTP");
  EXPECT_EQ(*Key::Open(Root::kLocalMachine, kTimeKey)->GetString("NtpServer"), "time.windows.com,0x9");
  ASSERT_TRUE(m.clockSet);
  EXPECT_LT(std::chrono::abs(*m.clockSet - (start + std::chrono::milliseconds(-behind))), std::chrono::minutes(1));

  m.tools.calls.clear();
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(m.tools.calls, (std::vector<std::string>{"sc.exe config w32time start= disabled", "sc.exe stop w32time"}));
  EXPECT_EQ(valuesOf(Root::kLocalMachine, kTimeKey), before);

  // A clock that still disagrees afterwards is no success: the service is put back as it was.
  m.tools.calls.clear();
  m.clockSet.reset();
  m.skews = {40'000, 40'000};
  ipc::FixResult off = fixOne(m, nullptr, "time.sync");
  EXPECT_FALSE(off.ok);
  EXPECT_TRUE(off.fixId.empty());
  EXPECT_NE(off.message.find("часы всё ещё"), std::string::npos) << off.message;
  EXPECT_FALSE(m.clockSet) << "40 s is a step Windows makes itself";
  EXPECT_EQ(m.timeService.startType, "disabled");
  EXPECT_EQ(valuesOf(Root::kLocalMachine, kTimeKey), before);

  // Set past Windows' limit, the clock cannot be given back, and the failure says so.
  m.tools.calls.clear();
  m.skews = {behind, 40'000};
  ipc::FixResult stepped = fixOne(m, nullptr, "time.sync");
  EXPECT_FALSE(stepped.ok);
  EXPECT_TRUE(m.clockSet);
  EXPECT_TRUE(stepped.message.ends_with("Всё возвращено как было, кроме одного: часы уже переведены на точное время."))
      << stepped.message;
  EXPECT_EQ(m.timeService.startType, "disabled");
  EXPECT_EQ(valuesOf(Root::kLocalMachine, kTimeKey), before);

  // Sources that do not agree leave nothing to go by: nothing is changed.
  m.tools.calls.clear();
  ipc::FixResult blind = fixOne(m, nullptr, "time.sync");
  EXPECT_FALSE(blind.ok);
  EXPECT_TRUE(m.tools.calls.empty());
  EXPECT_TRUE(registry::DeleteTree(Root::kLocalMachine, kTimeKey));
}

// time.nosync covers every source that gives the service no time; with the clock right, only a resync that worked
// makes the repair a success.
TEST(Repairs, TimeSyncSetsEverySourceThatGivesNoTimeAndNeedsTheResync) {
  struct Row {
    std::string type, server;
    bool domain = false, noTimeData = false;
    bool ok;
    std::string typeAfter, serverAfter;
    bool stopped = false;  // the service is started by the repair
  };
  const Row rows[] = {
      {"NT5DS", "", false, false, true, "NTP", "time.windows.com,0x9"},  // outside a domain: no controller to ask
      {"NTP", "", false, false, true, "NTP", "time.windows.com,0x9"},    // NTP naming no server
      {"AllSync", "pool.example,0x9", false, false, true, "AllSync", "pool.example,0x9"},
      {"NT5DS", "", true, false, true, "NT5DS", ""},  // a domain member keeps its controllers
      {"NTP", "pool.example,0x9", false, true, false, "NTP", "pool.example,0x9"},  // the resync failed
      {"NTP", "pool.example,0x9", false, false, true, "NTP", "pool.example,0x9", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type + " " + row.server + (row.domain ? " in a domain" : "") + (row.noTimeData ? " offline" : "") +
                 (row.stopped ? " stopped" : ""));
    Machine m;
    auto params = Key::Create(Root::kLocalMachine, kTimeKey);
    ASSERT_TRUE(params->SetString("Type", row.type));
    ASSERT_TRUE(params->SetString("NtpServer", row.server));
    auto before = valuesOf(Root::kLocalMachine, kTimeKey);
    m.timeService = {.state = row.stopped ? "stopped" : "running", .startType = "auto", .rawStart = 2};
    m.domain = row.domain;
    m.noTimeData = row.noTimeData;
    m.tools.answer = [&](const std::vector<std::string>& args) { return timeTools(m, args); };
    m.skews = {150, 150};  // the clock is right all along

    ipc::FixResult r = fixOne(m, nullptr, "time.sync");
    EXPECT_EQ(r.ok, row.ok) << r.message;
    if (row.ok) {
      EXPECT_EQ(*Key::Open(Root::kLocalMachine, kTimeKey)->GetString("Type"), row.typeAfter);
      EXPECT_EQ(*Key::Open(Root::kLocalMachine, kTimeKey)->GetString("NtpServer"), row.serverAfter);
      ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
    } else {
      EXPECT_TRUE(r.fixId.empty());
      EXPECT_NE(r.message.find("синхронизация"), std::string::npos) << r.message;
    }
    EXPECT_EQ(valuesOf(Root::kLocalMachine, kTimeKey), before);
    EXPECT_TRUE(registry::DeleteTree(Root::kLocalMachine, kTimeKey));
  }
}

// A repair stopped half-way: its entry was written before the first change, so the undo still has it.
TEST(Repairs, AFailedChangeIsTakenBackOrLeftForUndo) {
  Machine m;
  m.extra = [](collect::Snapshot& s) {
    s.OwnInstalled = true;
    s.Services = {{.Name = "OpenVPNServiceA", .State = "running", .StartType = "auto", .Sig = "OpenVPN"},
                  {.Name = "OpenVPNServiceB", .State = "running", .StartType = "manual", .Sig = "OpenVPN"}};
  };
  ipc::Report report = m.diagnose({"services"});
  // The second service will not stop, and then the first will not start again either.
  m.tools.answer = [](const std::vector<std::string>& args) {
    bool fails = (args[0] == "stop" && args[1] == "OpenVPNServiceB") || args[0] == "start";
    return fails ? collect::CmdResult{.status = base::Fail("sc.exe: код 5: отказано"), .exitCode = 5}
                 : collect::CmdResult{.status = base::Ok(), .exitCode = 0};
  };
  ipc::FixResult r = fixOne(m, &report, "vpn.service.stop");
  EXPECT_FALSE(r.ok);
  ASSERT_FALSE(r.fixId.empty()) << r.message;
  EXPECT_NE(r.message.find("можно отменить"), std::string::npos) << r.message;
  m.tools.answer = nullptr;
  m.tools.calls.clear();
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  EXPECT_EQ(m.tools.calls.front(), "sc.exe config OpenVPNServiceA start= auto");
}

TEST(Repairs, RefusesWhatTheReportDidNotOfferAndUnknownActions) {
  Machine m;
  ipc::Report empty{.id = "dr-x"};
  auto results = Fix(base::Context::Background(), m.env(), &empty, {"hosts.restore", "format.c", "proxy.clear"});
  ASSERT_EQ(results.size(), 3u);
  for (const ipc::FixResult& r : results) {
    EXPECT_FALSE(r.ok) << r.action;
    EXPECT_TRUE(r.fixId.empty());
  }
  EXPECT_TRUE(m.tools.calls.empty());
  EXPECT_FALSE(files::Exists(m.backupDir)) << "nothing was even prepared";
}

// Another VPN's kill switch left a persistent filter: it is deleted, and the undo adds it back whole.
TEST(Repairs, ForeignKillSwitchFiltersAreSavedWholeAndAddedBack) {
  Machine m;
  std::vector<std::string_view> sections = {"wfp", "processes", "services"};
#if defined(_WIN32)
  HANDLE h = nullptr;
  ASSERT_EQ(FwpmEngineOpen0(nullptr, 10, nullptr, nullptr, &h), 0u);
  GUID key = {0x5e1f0a22, 0x2222, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x77}};
  FWP_V4_ADDR_AND_MASK net{0x0a000000, 0xff000000};
  FWPM_FILTER_CONDITION0 conds[2] = {};
  conds[0].fieldKey = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};  // remote address
  conds[0].matchType = FWP_MATCH_EQUAL;
  conds[0].conditionValue.type = FWP_V4_ADDR_MASK;
  conds[0].conditionValue.v4AddrMask = &net;
  conds[1].fieldKey = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};  // protocol
  conds[1].matchType = FWP_MATCH_EQUAL;
  conds[1].conditionValue.type = FWP_UINT8;
  conds[1].conditionValue.uint8 = 6;
  FWPM_FILTER0 f{};
  f.filterKey = key;
  f.displayData.name = const_cast<wchar_t*>(L"ProtonVPN kill switch");
  f.flags = collect::kWFPPersistent;
  f.layerKey = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};  // connect, IPv4
  f.weight.type = FWP_EMPTY;
  f.action.type = FWP_ACTION_BLOCK;
  f.numFilterConditions = 2;
  f.filterCondition = conds;
  UINT64 id = 0;
  ASSERT_EQ(FwpmFilterAdd0(h, &f, nullptr, &id), 0u);
  const std::string text = "5e1f0a22-2222-4222-8333-444455556677";
  auto before = collect::wfpSaveFilters({text});
  ASSERT_TRUE(before) << before.error().Message();

  ipc::Report report = m.diagnose(sections);
  ASSERT_NE(offering(report, "wfp.foreign.remove"), nullptr);
  ipc::FixResult r = fixOne(m, &report, "wfp.foreign.remove");
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_FALSE(collect::wfpSaveFilters({text})) << "the filter is gone";
  EXPECT_EQ(offering(m.diagnose(sections), "wfp.foreign.remove"), nullptr);
  ASSERT_TRUE(Undo(base::Context::Background(), m.env(), r.fixId));
  auto after = collect::wfpSaveFilters({text});
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(json::Encode(*after), json::Encode(*before));
  FwpmFilterDeleteByKey0(h, &key);
  FwpmEngineClose0(h);
#else
  // Without a filtering platform the repair refuses: the section it needs failed.
  ipc::Report report{.findings = {{.id = "wfp.foreign", .fix = analyze::fixRef("wfp.foreign.remove")}}};
  ipc::FixResult r = fixOne(m, &report, "wfp.foreign.remove");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("WFP недоступен"), std::string::npos) << r.message;
  EXPECT_FALSE(files::Exists(m.backupDir));
#endif
}

// Fix ids outside the pattern never become a path; entries are believed only when every name in them passes.
TEST(Journal, IdsAndTamperedEntries) {
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"proxy.clear-20260101T120000-ab12", true},
           {"proxy.clear-2026010T120000-ab12", false},
           {"proxy.clear-20260101T120000-AB12", false},
           {"..\\..\\windows-20260101T120000-ab12", false},
           {"proxy.clear-20260101T120000-ab12/../x", false},
       }) {
    EXPECT_EQ(validFixID(id), ok) << id;
    EXPECT_EQ(backupPath("C:\\d", id).has_value(), ok) << id;
  }
  auto stamp = std::chrono::sys_days(std::chrono::year(2026) / 12 / 31) + std::chrono::hours(23) +
               std::chrono::minutes(59) + std::chrono::seconds(58);
  std::string fresh = newFixID("dns.adapter.dhcp", stamp);
  EXPECT_TRUE(validFixID(fresh)) << fresh;
  EXPECT_TRUE(fresh.starts_with("dns.adapter.dhcp-20261231T235958-")) << fresh;

  Entry good{.fixId = "proxy.clear-20260101T120000-ab12", .action = "proxy.clear", .createdAt = 1};
  good.registry.push_back({.place = "inet", .owner = "S-1-5-21-1-2-3-1001", .values = {{.name = "ProxyEnable"}}});
  EXPECT_TRUE(checkEntry(good));
  auto tampered = [&](const std::function<void(Entry&)>& change) {
    Entry e = good;
    change(e);
    return !checkEntry(e);
  };
  EXPECT_TRUE(tampered([](Entry& e) { e.registry[0].owner = "S-1-5-21-1-2-3-1001\\..\\..\\SAM"; }));
  EXPECT_TRUE(tampered([](Entry& e) { e.registry[0].place = "SOFTWARE\\Run"; }));
  EXPECT_TRUE(tampered([](Entry& e) { e.registry[0].values[0].name = "a\\b"; }));
  EXPECT_TRUE(tampered([](Entry& e) { e.registry.push_back({.place = "tcpip", .owner = "eth0"}); }));
  EXPECT_TRUE(tampered([](Entry& e) { e.action = "hosts.restore"; }));
  EXPECT_TRUE(tampered([](Entry& e) { e.services.push_back({.name = "a&calc", .state = "running"}); }));
  EXPECT_TRUE(tampered([](Entry& e) { e.regExport = "sam"; }));
}

// An entry changed on disk is refused and nothing is restored.
TEST(Journal, UndoOfATamperedEntryChangesNothing) {
  Machine m;
  ASSERT_TRUE(files::WriteFile(m.hosts, "1.2.3.4 telegram.org\n"));
  ipc::Report report = m.diagnose({"hosts"});
  ipc::FixResult r = fixOne(m, &report, "hosts.restore");
  ASSERT_TRUE(r.ok) << r.message;
  std::string fixed = *files::ReadFile(m.hosts, 1 << 20);
  std::string path = *backupPath(m.backupDir, r.fixId);
  auto entry = json::Decode<Entry>(*files::ReadFile(path, 1 << 20));
  ASSERT_TRUE(entry);
  entry->registry.push_back({.place = "env", .owner = "S-1-5-18", .values = {{.name = "Path"}}});
  ASSERT_TRUE(files::RemoveFile(path));
  auto file = trust::createPrivate(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write(json::Encode(*entry)));
  ASSERT_TRUE(file->Close());
  auto undone = Undo(base::Context::Background(), m.env(), r.fixId);
  ASSERT_FALSE(undone);
  EXPECT_NE(undone.error().Message().find("испорчена"), std::string::npos) << undone.error().Message();
  EXPECT_EQ(*files::ReadFile(m.hosts, 1 << 20), fixed);
  EXPECT_FALSE(Undo(base::Context::Background(), m.env(), "../../etc-20260101T120000-ab12"));
}

}  // namespace
}  // namespace doctor::repair
