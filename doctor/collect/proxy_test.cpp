// The connection-settings blob, the proxy address parsers, the proxy sections and the listener table.
#include "doctor/collect/proxy.hpp"

#include <gtest/gtest.h>

#include "base/syserr.hpp"
#include "base/text/unicode.hpp"
#include "doctor/collect/listeners.hpp"
#include "lab/testing/testing.hpp"
#include "net/socket.hpp"
#include "os/security/security.hpp"

namespace doctor::collect {
namespace {

// Checks the proxy parsers and collectors, and the listener collector, against input built here
// byte by byte. u32 writes a little-endian word, text puts a length in front of a string, and blob
// joins them into a connection-settings value that serves both the parser tests and the registry
// test. The registry test takes a baseline snapshot, writes its own hives and machine values,
// collects again, judges the difference and then deletes what it wrote. The listener tests hand
// made-up tables to collectListenersWith through a callable; the last one looks for a real socket
// of this process.
std::string u32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// The length counts bytes, so NULs inside the view are counted and copied too.
std::string text(std::string_view t) { return u32(static_cast<uint32_t>(t.size())) + std::string(t); }
// Version, counter and flags fill bytes 0 to 11, and the server's length starts at byte 12.
// Nothing follows the bypass list, so a test that wants an auto-config address appends it: blob(1,
// "", "") is 20 bytes long.
std::string blob(uint32_t flags, std::string_view server, std::string_view bypass) {
  return u32(70) + u32(9) + u32(flags) + text(server) + text(bypass);
}

TEST(ConnBlob, DecodesWithAndWithoutTheAutoConfigAddress) {
  // The explicit length 16 keeps the two NULs after the 14 characters of the address; a plain
  // literal would stop at the first. The parser has to drop them from Server and to ignore the
  // bytes after the last field.
  auto full = parseConnBlob(blob(3, std::string("127.0.0.1:1080\0\0", 16), "<local>") +
                            text("http://127.0.0.1:9/p.pac") + "trailing");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->Counter, 9u);
  EXPECT_EQ(full->Flags, 3u);
  EXPECT_EQ(full->Server, "127.0.0.1:1080");
  EXPECT_EQ(full->Bypass, "<local>");
  EXPECT_TRUE(full->HasPAC);
  EXPECT_EQ(full->PAC, "http://127.0.0.1:9/p.pac");

  auto noPac = parseConnBlob(blob(1, "", ""));
  ASSERT_TRUE(noPac);
  EXPECT_FALSE(noPac->HasPAC);
  // The length promises 5 bytes and 2 follow. A cut auto-config address counts as absent and the
  // blob still parses, unlike a cut server or bypass list below.
  auto badPac = parseConnBlob(blob(1, "", "") + u32(5) + "ab");
  ASSERT_TRUE(badPac);
  EXPECT_FALSE(badPac->HasPAC);

  // One byte less than the three leading words need, a bypass length of 70000 with one byte behind
  // it, and a server length of 10 with five bytes behind it: each ends in the same error.
  for (const std::string& bad : {std::string(11, '\0'), u32(1) + u32(1) + u32(1) + text("") + u32(70000) + "x",
                                 u32(1) + u32(1) + u32(1) + u32(10) + "short"}) {
    auto r = parseConnBlob(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "значение короче ожидаемого");
  }
}

TEST(ConnBlob, PatchRaisesTheCounterAndKeepsTheRest) {
  // Bit 8 has no constant of its own and stands for bits the patch must carry over. The flags go
  // from 2|4|8 = 14 to 12 once the proxy bit is cleared, then to 13 with direct access set.
  std::string b = blob(kBlobProxy | kBlobPAC | 8, "127.0.0.1:1080", "");
  auto p = patchConnBlobFlags(b, kBlobProxy);
  ASSERT_TRUE(p);
  auto d = parseConnBlob(*p);
  EXPECT_EQ(d->Counter, 10u);
  EXPECT_EQ(d->Flags, kBlobDirect | kBlobPAC | 8);
  // From byte 12 on come the strings, which must not change.
  EXPECT_EQ(p->substr(12), b.substr(12));
  // Eight bytes end before the flags word, so there is nothing to patch.
  EXPECT_FALSE(patchConnBlobFlags(std::string(8, '\0'), kBlobProxy));
}

TEST(ProxyServer, TargetsOfEveryForm) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;  // "scheme|addr"
  };
  // The rows fix the edge rules: a missing port becomes 80, port 0 drops the entry, and blank
  // entries between semicolons are skipped. Credentials end at the last @, so a password may hold
  // one itself. Text with two colons that is no IPv6 address gives no target.
  const Case cases[] = {
      {"http=127.0.0.1:8080;https=127.0.0.1:8080", {"http|127.0.0.1:8080", "https|127.0.0.1:8080"}},
      {"127.0.0.1:1080", {"|127.0.0.1:1080"}},
      {"socks=localhost:1080", {"socks|localhost:1080"}},
      {"10.0.0.1", {"|10.0.0.1:80"}},
      {"[::1]:8080", {"|[::1]:8080"}},
      {"10.0.0.1:0", {}},
      {"http://proxy.example:3128/ ; ; socks5://127.0.0.1:9050", {"http|proxy.example:3128", "socks5|127.0.0.1:9050"}},
      // Credentials never reach the report.
      {"http=anna:Секрет@proxy.example:3128", {"http|proxy.example:3128"}},
      {"http://user:p@ss@10.0.0.5:8080", {"http|10.0.0.5:8080"}},
      {"fe80::1:8080", {"|[fe80::1:8080]:80"}},  // a bare IPv6 address: its last group is no port
      {"proxy:example:1", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Scheme and address are compared as one ordered list, so a lost, extra or swapped target
    // fails as well.
    for (const ProxyTarget& t : parseProxyServer(c.in)) got.push_back(t.Scheme + "|" + t.addr());
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(ProxyServer, AutoConfigAndLoopback) {
  // The port comes from the scheme when the address has none. A file address names no host to
  // check, and 99999 does not fit a port, so both give no target.
  EXPECT_EQ(pacTarget("https://wpad.example/proxy.pac")->Port, 443);
  EXPECT_EQ(pacTarget("http://127.0.0.1:8090/p.pac")->addr(), "127.0.0.1:8090");
  EXPECT_FALSE(pacTarget("file:///C:/proxy.pac"));
  EXPECT_FALSE(pacTarget("http://host:99999/p.pac"));
  for (const char* h : {"LOCALHOST", "[::1]", "app.localhost", "127.5.5.5"}) EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"10.0.0.1", "localhost.example", ""}) EXPECT_FALSE(isLoopbackHost(h)) << h;

  // Once a blob is there, it decides: its server wins over the plain value a:1. In the second case
  // its flags hold only the PAC bit, so there is no server at all, just the PAC address.
  UserProxy blobWins{.Enabled = true, .Server = "a:1", .HasBlob = true, .BlobFlags = kBlobProxy, .BlobServer = "b:2"};
  EXPECT_EQ(blobWins.effective(), "b:2");
  UserProxy off{.Enabled = false, .Server = "a:1", .HasBlob = true, .BlobFlags = kBlobPAC, .BlobPAC = "http://x/p"};
  EXPECT_FALSE(off.effective());
  EXPECT_EQ(off.pac(), "http://x/p");
}

// The native registry stands in for the hives; under Wine each run writes to its own copy of the prefix.
TEST(ProxySections, HivesThePolicyAndTheEnvironment) {
  Snapshot base;
  ASSERT_TRUE(collectUserProxies(base));
  collectWinHTTP(base);
  // Both views get an entry, 64 first, whether or not a proxy is set; the indexes used further
  // down rely on it.
  ASSERT_EQ(base.WinHTTP.size(), 2u);
  EXPECT_EQ(base.WinHTTP[0].View, "64");
  EXPECT_EQ(base.WinHTTP[1].View, "32");

  const std::string user = "S-1-5-21-111-222-333-1001";
  const std::string is = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  auto root = registry::Root::kUsers;
  // All four hives get the same settings, so only their names can decide which are reported. The
  // service account's and the _Classes hive must be missing from the result.
  for (const std::string& sid : {user, std::string("S-1-5-19"), user + "_Classes", std::string(".DEFAULT")}) {
    auto k = registry::Key::Create(root, sid + is);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->SetDword("ProxyEnable", 1));
    ASSERT_TRUE(k->SetString("ProxyServer", "127.0.0.1:10809"));
  }
  auto conn = registry::Key::Create(root, user + is + "\\Connections");
  // The port differs from the 10809 in ProxyServer, which shows below that the blob was the one
  // read.
  ASSERT_TRUE(conn->SetBinary("DefaultConnectionSettings", blob(kBlobProxy, "127.0.0.1:2080", "")));
  auto env = registry::Key::Create(root, user + "\\Environment");
  ASSERT_TRUE(env->SetString("http_proxy", "http://127.0.0.1:3128"));
  // Neither the empty ALL_PROXY nor NO_PROXY may be reported, which leaves http_proxy as the
  // single entry.
  ASSERT_TRUE(env->SetString("ALL_PROXY", ""));
  ASSERT_TRUE(env->SetString("NO_PROXY", "localhost"));
  auto profile = registry::Key::Create(registry::Root::kLocalMachine,
                                       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + user);
  // The user name expected below is the last part of this path.
  ASSERT_TRUE(profile->SetString("ProfileImagePath", "C:\\Users\\anna"));
  auto policy = registry::Key::Create(registry::Root::kLocalMachine,
                                      "SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
  // Zero makes the WinINet settings machine-wide, hence the "machine" entry expected beside the
  // users.
  ASSERT_TRUE(policy->SetDword("ProxySettingsPerUser", 0));
  // The path starts with a backslash because it is appended to a SID; under a root it has to go.
  auto machine = registry::Key::Create(registry::Root::kLocalMachine, is.substr(1));
  ASSERT_TRUE(machine->SetString("AutoConfigURL", "http://wpad.example/p.pac"));
  auto winhttp = registry::Key::Create(registry::Root::kLocalMachine,
                                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections");
  ASSERT_TRUE(winhttp->SetBinary("WinHttpSettings", blob(kBlobProxy, "10.1.1.1:8080", "<local>")));

  Snapshot s;
  ASSERT_TRUE(collectUserProxies(s));
  collectWinHTTP(s);
  collectEnvProxies(s);
  // The hives that were there before (under Wine the prefix's own user's) are left out; a hive's name is compared as
  // the registry compares names, whatever case it was made in.
  std::vector<std::string> sids;
  for (const UserProxy& p : s.UserProxies) {
    bool before = false;
    for (const UserProxy& q : base.UserProxies) before = before || q.SID == p.SID;
    if (!before) sids.push_back(text::ToUpper(p.SID));
  }
  EXPECT_EQ(sids, (std::vector<std::string>{".DEFAULT", user, "MACHINE"}));
  // Returns an empty entry for an unknown SID, so a missing hive shows up as failed expectations.
  auto of = [&](std::string_view sid) {
    for (const UserProxy& p : s.UserProxies)
      if (p.SID == sid) return p;
    return UserProxy{};
  };
  const UserProxy anna = of(user);
  EXPECT_EQ(anna.User, "anna");
  EXPECT_TRUE(anna.Enabled);
  EXPECT_EQ(anna.effective(), "127.0.0.1:2080");
  EXPECT_EQ(of("machine").pac(), "http://wpad.example/p.pac");
  bool privateUser = false;
  for (const auto& p : s.privateValues()) privateUser = privateUser || (p.kind == "user" && p.value == "anna");
  EXPECT_TRUE(privateUser);
  EXPECT_TRUE(s.WinHTTP[0].Present);
  EXPECT_EQ(s.WinHTTP[0].Server, "10.1.1.1:8080");
  EXPECT_FALSE(s.WinHTTP[1].Present);
  ASSERT_EQ(s.EnvProxies.size(), 1u);
  EXPECT_EQ(s.EnvProxies[0].Name, "http_proxy");
  EXPECT_EQ(s.EnvProxies[0].Scope, user);

  // The registry outlives the test: a hive left behind would enter the next run's baseline and be
  // filtered out of its result. The machine's keys are shared, so only the values written here are
  // removed from them.
  for (const std::string& sid : {user, std::string("S-1-5-19"), user + "_Classes", std::string(".DEFAULT")})
    (void)registry::DeleteTree(root, sid);
  (void)registry::DeleteTree(registry::Root::kLocalMachine, "SOFTWARE\\Policies\\Microsoft\\Windows\\CurrentVersion");
  (void)registry::DeleteTree(registry::Root::kLocalMachine,
                             "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + user);
  (void)machine->DeleteValue("AutoConfigURL");
  (void)winhttp->DeleteValue("WinHttpSettings");
}

// Entries in the table's layout: state, address and port in network order, remote, pid.
std::vector<uint8_t> table(std::initializer_list<std::tuple<std::array<uint8_t, 4>, uint16_t, uint32_t>> rows) {
  // A row count, then 24 bytes a row: the four rows used below make 4 + 4 * 24 = 100 bytes.
  std::vector<uint8_t> t;
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(static_cast<uint32_t>(rows.size()));
  for (const auto& [addr, port, pid] : rows) {
    put(2);
    t.insert(t.end(), addr.begin(), addr.end());
    // High byte first, then two zero bytes to fill the field: 1080 becomes 04 38 00 00.
    t.push_back(static_cast<uint8_t>(port >> 8));
    t.push_back(static_cast<uint8_t>(port));
    t.push_back(0);
    t.push_back(0);
    put(0);
    put(0);
    put(pid);
  }
  return t;
}

TEST(Listeners, LoopbackAndAllInterfacesOnly) {
  auto t = table(
      {{{127, 0, 0, 1}, 1080, 40}, {{0, 0, 0, 0}, 135, 4}, {{192, 168, 1, 5}, 139, 4}, {{127, 0, 0, 2}, 8080, 41}});
  int asks = 0;
  AskTable grows = [&](std::vector<uint8_t>& buf) -> TableAnswer {
    // The second buffer must be 4096 bytes larger than asked for, as the table can grow between
    // two calls.
    if (++asks == 1) return {.code = base::win::kInsufficientBuffer, .need = 20000};
    EXPECT_EQ(buf.size(), 20000u + 4096u);
    std::copy(t.begin(), t.end(), buf.begin());
    return {};
  };
  Snapshot s;
  ASSERT_TRUE(collectListenersWith(s, grows, {{40, "xray.exe"}, {4, "System"}}));
  ASSERT_EQ(s.Listeners.size(), 3u);
  EXPECT_EQ(s.Listeners[0].Addr, "127.0.0.1");
  EXPECT_EQ(s.Listeners[0].Port, 1080);
  EXPECT_EQ(s.Listeners[0].Process, "xray.exe");
  EXPECT_EQ(s.Listeners[1].Port, 135);
  EXPECT_EQ(s.Listeners[2].Addr, "127.0.0.2");
  EXPECT_EQ(s.Listeners[2].Port, 8080);
  EXPECT_EQ(s.Listeners[2].Process, "");

  // A table that outgrows five buffers in a row ends the section without listeners and without an error.
  int tooSmallAsks = 0;
  AskTable tooSmall = [&](std::vector<uint8_t>& buf) {
    ++tooSmallAsks;
    // Asks for the size it was just given and still refuses, so only the limit on attempts ends
    // the loop.
    return TableAnswer{.code = base::win::kInsufficientBuffer, .need = static_cast<uint32_t>(buf.size())};
  };
  Snapshot never;
  EXPECT_TRUE(collectListenersWith(never, tooSmall, {}));
  EXPECT_EQ(tooSmallAsks, 5);
  EXPECT_TRUE(never.Listeners.empty());
  AskTable lying = [](std::vector<uint8_t>& buf) {
    // The count now claims at least 65535 rows, far more than the buffer holds; it must be checked
    // before any row is read.
    buf[0] = 0xff;
    buf[1] = 0xff;
    return TableAnswer{};
  };
  auto bad = collectListenersWith(never, lying, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "таблица TCP: неверный размер");
}

TEST(Listeners, FindsOurOwnSocket) {
  // Port 0 lets the system pick a free port, which is then read back from the socket.
  auto l = net::ListenTcp(*net::Endpoint::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l);
  uint16_t port = (*l)->LocalEndpoint().port;
  Snapshot s;
  ASSERT_TRUE(collectListeners(s));
  bool found = false;
  // Wine does not know the owners of its sockets in the lab's namespaces and reports process 0.
  uint32_t owner = labtest::UnderWine() ? 0 : security::CurrentProcessId();
  for (const Listener& x : s.Listeners) found = found || (x.Port == port && x.PID == owner);
  // The list of listeners is built only when the expectation fails.
  EXPECT_TRUE(found) << [&] {
    std::string all;
    for (const Listener& x : s.Listeners)
      all += x.Addr + ":" + std::to_string(x.Port) + "/" + std::to_string(x.PID) + " ";
    return all + " want " + std::to_string(port) + "/" + std::to_string(security::CurrentProcessId());
  }();
  EXPECT_FALSE(processPath(security::CurrentProcessId()).empty());
}

}  // namespace
}  // namespace doctor::collect
