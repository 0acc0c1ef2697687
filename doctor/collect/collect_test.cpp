// The run's frame: progress, report ids, the section guard, the snapshot's shared members and the endpoint filters.
#include "doctor/collect/collect.hpp"

#include <gtest/gtest.h>

#include "base/task.hpp"
#include "doctor/collect/adapters.hpp"
#include "doctor/collect/progress.hpp"
#include "doctor/collect/sys.hpp"
#include "os/files/files.hpp"

namespace doctor::collect {
namespace {

TEST(Progress, CountsEachTitleOnceAndNeverPassesTheTotal) {
  std::vector<std::tuple<std::string, int, int>> seen;
  Progress p([&](const std::string& t, int done, int total) { seen.emplace_back(t, done, total); });
  p.step(kStepAdapters);
  p.step(kStepAdapters);
  p.step(kStepTunnel);
  for (int i = 0; i < 12; ++i) p.step("шаг " + std::to_string(i));
  ASSERT_EQ(seen.size(), 14u);
  EXPECT_EQ(seen[0], std::make_tuple(std::string(kStepAdapters), 1, 9));
  EXPECT_EQ(seen[1], std::make_tuple(std::string(kStepTunnel), 2, 9));
  EXPECT_EQ(std::get<1>(seen.back()), 9);
  EXPECT_EQ(p.count(), std::make_pair(9, 9));

  Progress silent(nullptr);
  silent.step(kStepDone);
  EXPECT_EQ(silent.count(), std::make_pair(0, 9));
  Progress longer([](const std::string&, int, int) {}, 10);
  EXPECT_EQ(longer.count().second, 19);
}

TEST(Progress, ReportIdIsTheUtcSecondAndFourHexDigits) {
  // 2026-12-31 23:59:59 UTC.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1798761599));
  std::string id = newReportID(t);
  ASSERT_EQ(id.size(), 23u) << id;
  EXPECT_EQ(id.substr(0, 19), "dr-20261231-235959-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 19), std::string::npos) << id;
}

TEST(Snapshot, SharedMembersKeepTheirRules) {
  Snapshot s;
  EXPECT_FALSE(s.failed("routes"));
  s.setErr("routes", base::Error("первая"));
  s.setErr("routes", base::Error("вторая"));
  s.setErr("routes", base::Status(base::Ok()));
  EXPECT_EQ(s.failed("routes").value_or(""), "вторая");

  sectionSafe(s, "adapters", [] { throw std::runtime_error("секрет"); });
  EXPECT_EQ(s.failed("adapters").value_or(""), std::string(kPanicText));

  s.addPrivate("user", {"", "Иван", ""});
  ASSERT_EQ(s.privateValues().size(), 1u);
  EXPECT_EQ(s.privateValues()[0].kind, "user");
  EXPECT_EQ(s.privateValues()[0].value, "Иван");

  base::TaskGroup tasks;
  for (int t = 0; t < 4; ++t)
    tasks.Go("add", [&s, t] {
      for (int i = 0; i < 100; ++i) s.addPrivate("host", {std::to_string(t * 1000 + i)});
    });
  tasks.Wait();
  EXPECT_EQ(s.privateValues().size(), 401u);
}

TEST(Options, IPv6EndpointsAreDroppedAndTheRestKept) {
  std::vector<Endpoint> in = {{.Host = "2001:db8::1"},
                              {.Host = " [2001:db8::1] "},
                              {.Host = "::ffff:192.0.2.1"},
                              {.Host = "192.0.2.1"},
                              {.Host = "nl.orvanta.test"}};
  auto out = dropIPv6Endpoints(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Host, "::ffff:192.0.2.1");
  EXPECT_EQ(out[2].Host, "nl.orvanta.test");
  EXPECT_EQ(in.size(), 5u);
}

TEST(Options, OwnDomainsComeFromTheCallerTheProductAndTheEndpoints) {
  Options o;
  o.OwnDomains = {" Orvanta.TEST. ", "", "203.0.113.5"};
  // A server name never counts: REALITY borrows another's site, and an address names no domain.
  o.Endpoints = {{.Host = "203.0.113.7", .SNI = "www.microsoft.com"},
                 {.Host = "nl1.edge.example.net", .SNI = "dl.google.com"},
                 {.Host = "de1.servers.orvanta.test", .SNI = "de1.servers.orvanta.test"}};
  EXPECT_EQ(ownDomainsFor(o), (std::vector<std::string>{"orvanta.test", "orvanta-vpn.test", "example.net"}));
  EXPECT_EQ(registrable("a.b.c.example.com."), "example.com");
  EXPECT_EQ(registrable("localhost"), "localhost");
  EXPECT_EQ(registrable("::1"), "");
}

TEST(Collect, ReadsTheLabsAdapterAndDefaultRoute) {
  Progress p(nullptr);
  auto s = collect(base::Context::Background(), p, Options{});
  EXPECT_EQ(s->OS, "windows");
  EXPECT_FALSE(s->OSVersion.empty());
  EXPECT_FALSE(s->failed("adapters")) << *s->failed("adapters");
  EXPECT_FALSE(s->failed("routes")) << *s->failed("routes");
  const Adapter* eth = nullptr;
  for (const Adapter& a : s->Adapters)
    if (std::find(a.IPv4.begin(), a.IPv4.end(), "10.77.0.2/24") != a.IPv4.end()) eth = &a;
  ASSERT_NE(eth, nullptr);
  EXPECT_TRUE(eth->Up);
  EXPECT_NE(std::find(eth->Gateways.begin(), eth->Gateways.end(), "10.77.0.1"), eth->Gateways.end());
  bool viaLab = false;
  for (const Route& r : s->Routes) {
    EXPECT_TRUE(isDefaultish(r.Dest)) << r.Dest;
    viaLab = viaLab || (r.Dest == "0.0.0.0/0" && r.NextHop == "10.77.0.1" && r.IfIndex == eth->Index);
  }
  EXPECT_TRUE(viaLab);
}

TEST(Adapters, OnlyDefaultLikeRoutesCount) {
  for (const char* d : {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "::/0", "::/1", "8000::/1"})
    EXPECT_TRUE(isDefaultish(d));
  for (const char* d : {"10.0.0.0/8", "0.0.0.0/2", "192.0.0.0/1", "2000::/3", ""}) EXPECT_FALSE(isDefaultish(d));
}

TEST(Adapters, PhonebookKinds) {
  std::string book =
      "[Work VPN]\r\nType=2\r\nDevice=ignored\r\n"
      "[Дом PPPoE]\nType=8\nDEVICE=rasPPPoE\nDevice=vpn\n"
      "[Modem]\n type = 4 \n"
      "[Other]\nType=9\n"
      "[Modem]\nType=5\n"
      "Type=2\n"  // a line after the last section belongs to it
      "[Билайн]\nType=2\nVpnStrategy=3\n"
      "[Офис]\nType=2\nDevice=WAN Miniport (IKEv2)\nVpnStrategy=3\n";
  Phonebook got = parseRasPhonebook(book);
  EXPECT_EQ(got, (Phonebook{{"work vpn", {"vpn", ""}},
                            {"дом pppoe", {"broadband", ""}},
                            {"modem", {"vpn", ""}},
                            {"билайн", {"vpn", "l2tp"}},
                            {"офис", {"vpn", "ikev2"}}}));
}

TEST(Adapters, PhonebookTextInEveryEncoding) {
  EXPECT_EQ(decodeANSI(std::string("\xFF\xFE[\0\x14\x04]\0", 8)), "[Д]");
  EXPECT_EQ(decodeANSI("\xEF\xBB\xBF[Д]"), "[Д]");
  EXPECT_EQ(decodeANSI("[\xC4]"), codepageToUTF8("[\xC4]", getACP()));
}

TEST(Sys, ConsoleTextOfAnyCodePage) {
  // A Russian system: console 866, ANSI 1251. The better-scoring reading wins, the console's on a tie.
  EXPECT_EQ(decodeConsole("Привет", 866, 1251), "Привет");
  EXPECT_EQ(decodeConsole("\x8F\xE0\xA8\xA2\xA5\xE2", 866, 1251), "Привет");
  EXPECT_EQ(decodeConsole("\xCF\xF0\xE8\xE2\xE5\xF2", 866, 1251), "Привет");
  EXPECT_EQ(decodeConsole("a\xB0"
                          "b",
                          866, 1251),
            "a░b");  // "°" in 1251 scores the same
  EXPECT_EQ(textScore("Ёж ab"), 2);
  EXPECT_EQ(textScore("─┼"), -4);
}

// A confirmation piped in: «да» in 1251 reads «фр» in 866 and scores the same, so it is taken by the word awaited; in
// the code page chcp set as well, and any other answer reads as decodeConsole reads it.
TEST(Sys, AnAnswerReadsAsTheWordInAnyOfItsCodePages) {
  struct Row {
    std::string bytes;
    uint32_t oem, acp, input;
    std::string want;
  };
  const Row rows[] = {
      {"\xE4\xE0", 866, 1251, 866, "да"},        // ANSI, lowercase: a tie in scores
      {"  \xC4\xC0 ", 866, 1251, 866, "  ДА "},  // ANSI, capitals
      {"\xA4\xA0", 866, 1251, 1251, "да"},       // the console's own, with chcp 1251 set
      {"\xE4\xE0", 437, 1252, 1251, "да"},       // only the code page chcp set reads it
      {"да", 866, 1251, 866, "да"},              // UTF-8 from PowerShell
      {"\xED\xE5\xF2", 866, 1251, 866, "нет"},   // not the word: the better reading
      {"\xE4\xE0\xE0", 866, 1251, 866, "фрр"},   // not the word, a tie: the console's
  };
  for (const Row& r : rows) EXPECT_EQ(decodeAnswer(r.bytes, "да", r.oem, r.acp, r.input), r.want) << r.want;
}

TEST(Sys, ServerListsAndMissingThings) {
  EXPECT_EQ(splitServers("1.1.1.1, 8.8.8.8;;9.9.9.9 "), (std::vector<std::string>{"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
  EXPECT_TRUE(isNotExist(base::Error::System("open", 3).Wrap("ключ")));
  EXPECT_FALSE(isNotExist(base::Error::System("open", 5)));
  EXPECT_EQ(files::BaseName(DefaultBackupDir()), "doctor");
  EXPECT_EQ(psPreamble().size(), 175u);

  // A tool's Russian error text is cut at 300 bytes without splitting a letter.
  std::string russian;
  for (int i = 0; i < 200; ++i) russian += "ж";
  EXPECT_EQ(cutText(russian, kErrorTextCut), russian.substr(0, 300));
  EXPECT_EQ(cutText("a" + russian, kErrorTextCut), ("a" + russian).substr(0, 299));
  EXPECT_EQ(cutText("short", kErrorTextCut), "short");
}

// The process tests' child, built beside this program.
std::string childPath() {
  auto self = *files::ModulePath();
  return files::Join(files::DirName(self), self.ends_with(".exe") ? "orv-test-child.exe" : "orv-test-child");
}

TEST(Sys, ToolRunsEndWithTheirOutputAndAPlainError) {
  using namespace std::chrono_literals;
  auto ctx = base::Context::Background();
  std::string name = files::BaseName(childPath());

  CmdResult flood = runCmd(ctx, 60s, childPath(), {"flood", std::to_string(10 << 20)});
  EXPECT_TRUE(flood.status) << flood.status.error().Message();
  EXPECT_EQ(flood.out.size(), kStdoutCap);

  CmdResult failed = runCmd(ctx, 60s, childPath(), {"exit", "3"});
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().Message(), name + ": код 3: ");

  CmdResult silent = runCmd(ctx, 300ms, childPath(), {"sleep"});
  ASSERT_FALSE(silent.status);
  EXPECT_EQ(silent.status.error().Message(), name + ": нет ответа за 300ms");

  CmdResult missing = runCmd(ctx, 1s, childPath() + "-missing", {});
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(isNotExist(missing.status.error())) << missing.status.error().Message();
}

}  // namespace
}  // namespace doctor::collect

#include "doctor/collect/kv.hpp"
#include "doctor/collect/wifi.hpp"

namespace doctor::collect {
namespace {

TEST(WiFi, ShellOutputInEitherLanguage) {
  std::string english =
      "\r\nThere is 1 interface on the system:\r\n\r\n    Name                   : Wi-Fi\r\n"
      "    State                  : connected\r\n    SSID                   : Кафе Уют\r\n"
      "    AP BSSID               : 11:22:33:44:55:66\r\n    Radio type             : 802.11ax\r\n"
      "    Band                   : 5 GHz\r\n    Channel                : 36\r\n"
      "    Receive rate (Mbps)    : 573,5\r\n    Transmit rate (Mbps)   : 400\r\n    Signal                 : 87%\r\n"
      "    Profile                : Кафе Уют\r\n";
  ParsedWlan e = parseWlanInterfaces(english);
  ASSERT_EQ(e.interfaces.size(), 1u);
  const WiFiInterface& w = e.interfaces[0];
  EXPECT_EQ(w.Name, "Wi-Fi");
  EXPECT_TRUE(w.Connected);
  EXPECT_EQ(w.Radio, "802.11ax");
  EXPECT_EQ(w.Band, "5 GHz");
  EXPECT_EQ(w.Channel, 36);
  EXPECT_DOUBLE_EQ(w.RxMbps, 573.5);
  EXPECT_DOUBLE_EQ(w.TxMbps, 400);
  EXPECT_EQ(w.Signal, 87);
  EXPECT_EQ(e.privateValues, (std::vector<std::string>{"Кафе Уют", "11:22:33:44:55:66", "Кафе Уют"}));

  std::string russian =
      "    Имя                    : \n    Состояние              : подключено\n"
      "    Имя                    : Беспроводная сеть\n    Состояние              : подключено\n"
      "    Скорость приёма (Мбит/с) : 144\n    Сигнал                 : 31%\n";
  ParsedWlan r = parseWlanInterfaces(russian);
  ASSERT_EQ(r.interfaces.size(), 1u);  // the block with an empty name is dropped
  EXPECT_EQ(r.interfaces[0].Name, "Беспроводная сеть");
  EXPECT_DOUBLE_EQ(r.interfaces[0].RxMbps, 144);
  EXPECT_EQ(r.interfaces[0].Signal, 31);
}

TEST(WiFi, KeyValueHelpers) {
  EXPECT_FALSE(splitKV("no colon"));
  EXPECT_EQ(splitKV(" a b : c:d ")->value, "c:d");
  EXPECT_TRUE(keyIs("  Radio   Type ", {"radio type"}));
  EXPECT_TRUE(keyHas("Скорость ПРИЁМА (Мбит/с)", {"скорость приема"}));
  EXPECT_EQ(firstNumber("около 12,5 мс"), 12.5);
  EXPECT_FALSE(firstNumber("нет"));
  EXPECT_EQ(parseTraceTS("fl=1\nts=1798492541.123\n"), 1798492541123);
  EXPECT_FALSE(parseTraceTS("ts=1000000000\n"));
  EXPECT_FALSE(parseTraceTS("ts=1e400\n"));  // a peer's overflow is no time
}

}  // namespace
}  // namespace doctor::collect
