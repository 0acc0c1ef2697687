// The games channel of the shipped program against the lab's games server: the backend hands out the server for the
// device key the service registers, the games-only mode brings the channel and its core up while the VPN is off, a
// game's datagrams go through the bridge, and the status, the server list, the diagnostics' row and the bridge's
// summary show it. With that core running, the service's own backend calls, pings and own-proxy check still leave by
// the physical adapter.
#include <regex>
#include <thread>

#include "base/crypto/hash.hpp"
#include "base/text/encoding.hpp"
#include "os/proc/proc.hpp"
#include "os/registry/registry.hpp"
#include "service/cmd/kvelo-svc/wiring/wired_test.hpp"
#include "service/internal/awg/relay_test.hpp"

namespace svc {
namespace {

// wireguard-go listens at kServerPort; the relay that speaks the channel's disguise to it at the client side's own
// address, which the tunnel's socket, pinned to eth0, reaches.
constexpr uint16_t kServerPort = 51820;
constexpr uint16_t kRelayPort = 51821;
constexpr char kRelayAddress[] = "10.77.0.2";
constexpr char kServerID[] = "nl-1";
// The bridge's limit of UDP associations, and how long one must be quiet to give its place to a new one.
constexpr int kUDPLimit = 512;
constexpr auto kEvictQuiet = 31s;

// The disguise of the lab's games server, which the relay undoes.
clientapi::AWGServer disguise() {
  clientapi::AWGServer e;
  e.S1 = 15, e.S2 = 20, e.S3 = 12, e.S4 = 14;
  e.H1 = {100, 200}, e.H2 = {201, 300}, e.H3 = {5, 5}, e.H4 = {7, 9};
  e.HeaderProtectionKey.bytes.fill(0x5A);
  e.Jc = 3, e.Jmin = 10, e.Jmax = 50;
  return e;
}

// The backend's entry for the lab's games server.
json::Value serverEntry(const awg::AWGKey& serverPublic) {
  const clientapi::AWGServer d = disguise();
  return json::Object{{"id", kServerID},
                      {"country", "NL"},
                      {"applied", true},
                      {"serverPublicKey", text::Base64(std::span<const uint8_t>(serverPublic))},
                      {"headerProtectionKey", d.HeaderProtectionKey.Base64()},
                      {"address", "10.66.0.2/32"},
                      {"dns", "10.66.0.1"},
                      {"allowedIps", "10.66.0.0/24"},
                      {"endpoint", std::string(kRelayAddress) + ":" + std::to_string(kRelayPort)},
                      {"mtu", 1280},
                      {"s1", d.S1},
                      {"s2", d.S2},
                      {"s3", d.S3},
                      {"s4", d.S4},
                      {"h1", d.H1.Text()},
                      {"h2", d.H2.Text()},
                      {"h3", d.H3.Text()},
                      {"h4", d.H4.Text()},
                      {"jc", d.Jc},
                      {"jmin", d.Jmin},
                      {"jmax", d.Jmax},
                      {"persistentKeepalive", 25}};
}

// The lab's VPN server, and beside it a server whose exit the pings measure (they measure the protocols of the VPN's
// servers, which the lab's SOCKS server is not): a TCP connect to the lab's VPN server's port.
constexpr std::string_view kPingable =
    R"([{"remarks":"🇳🇱 Нидерланды","outbounds":[{"tag":"proxy","protocol":"socks",)"
    R"("settings":{"servers":[{"address":"vpn.orvanta.test","port":1080}]}}]},)"
    R"({"remarks":"🇩🇪 Германия","outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{)"
    R"("address":"vpn.orvanta.test","port":1080,"users":[{"id":"9b2e4c1a-7d3f-4e5a-8b6c-0d1e2f3a4b5c",)"
    R"("encryption":"none"}]}]}}]}])";

// The server key the window names a games server by.
std::string serverKey(std::string_view id) {
  std::string text = "kvelo-awg-server:" + std::string(id);
  auto digest = crypto::Sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return text::Hex(std::span<const uint8_t>(digest.data(), 6));
}

bool readExactly(const base::Context& ctx, net::TcpStream& c, char* out, size_t n) {
  for (size_t got = 0; got < n;) {
    auto r = c.Read(ctx, {out + got, n - got});
    if (!r || *r == 0) return false;
    got += *r;
  }
  return true;
}

// A game's UDP association with the bridge, as the core opens it for a game program: the bridge's login, then UDP
// ASSOCIATE, then datagrams with the SOCKS header to the relay the bridge answered with.
class GameFlow {
 public:
  bool Open(const std::string& bridge, const std::string& user, const std::string& pass) {
    auto ctx = base::Context::Background().WithTimeout(10s);
    auto c = net::Dialer({}).DialTcp(ctx, "tcp", bridge);
    if (!c) return false;
    control_ = std::move(*c);
    std::string login = std::string("\x05\x01\x02", 3) + '\x01' + static_cast<char>(user.size()) + user +
                        static_cast<char>(pass.size()) + pass;
    char answer[10];
    if (!control_->Write(ctx, login.substr(0, 3)) || !readExactly(ctx, *control_, answer, 2) || answer[1] != 2) {
      return false;
    }
    if (!control_->Write(ctx, login.substr(3)) || !readExactly(ctx, *control_, answer, 2) || answer[1] != 0) {
      return false;
    }
    if (!control_->Write(ctx, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)) ||
        !readExactly(ctx, *control_, answer, 10) || answer[1] != 0 || answer[3] != 1) {
      return false;
    }
    auto port = static_cast<uint16_t>((static_cast<uint8_t>(answer[8]) << 8) | static_cast<uint8_t>(answer[9]));
    auto u = net::ConnectUdp({net::IpAddress::Loopback(net::Family::kV4), port});
    if (!u) return false;
    udp_ = std::move(*u);
    return true;
  }

  // One datagram to the echo and its answer's payload; empty when none came back in time.
  std::string Echo(const std::string& payload) {
    const net::IpAddress echo = net::IpAddress::V4(10, 66, 0, 1);  // the games server's echo, port 7
    auto v4 = echo.bytes();
    std::string d("\x00\x00\x00\x01", 4);
    d.append(reinterpret_cast<const char*>(v4.data()), 4);
    d += std::string("\x00\x07", 2) + payload;
    std::vector<char> buf(65536);
    for (int tries = 0; tries < 20; ++tries) {
      if (!udp_->Send(base::Context::Background().WithTimeout(2s), d)) return {};
      auto n = udp_->Receive(base::Context::Background().WithTimeout(500ms), buf);
      if (n && *n >= 10) return std::string(buf.data() + 10, *n - 10);
    }
    return {};
  }

 private:
  std::unique_ptr<net::TcpStream> control_;
  std::unique_ptr<net::UdpSocket> udp_;
};

// Runs a system command of the client side; true when it exits 0.
bool runCommand(const std::string& program, std::vector<std::string> args) {
  auto p = proc::Process::Start({.program = program, .args = std::move(args)});
  if (!p) return false;
  auto code = p->Wait(base::Context::Background().WithTimeout(10s));
  return code && *code == 0;
}

class Games : public Wired {
 protected:
  // The program logged in with games routed through the VPN in TUN mode and no session: the games-only mode runs.
  // Once the service registered its device key, the games server is started for it.
  void gamesOnlyUp() {
    auto server = awg::GenerateKey();
    ASSERT_TRUE(server);
    ASSERT_TRUE(labctl::SeedGames(kToken, json::Array{serverEntry(server->Public())}));
    ASSERT_TRUE(labctl::SeedSubscription(kSubPath, kPingable));
    // The backend knows a device by the key made from the machine's id, which the native registry lacks until told.
    auto machine = registry::Key::Create(registry::Root::kLocalMachine, "SOFTWARE\\Microsoft\\Cryptography");
    ASSERT_TRUE(machine && machine->SetString("MachineGuid", "5f6a8e0c-1b2d-4e3f-9a8b-7c6d5e4f3a2b"));
    doctor_ = std::make_unique<ScriptedDoctor>(run());
    doctor_->script(kQuickReport);
    start(doctor_->program());
    json::Value set = call("settings.set", R"({"mode":"tun","gameMode":true,"gameRoute":"vpn",)"
                                           R"("gameProcesses":["game.exe"]})");
    ASSERT_EQ(set.Find("error"), nullptr) << json::Write(set);
    login();

    std::string device;
    ASSERT_TRUE(eventually([&] {
      auto state = labctl::AccountState(kToken);
      device = state ? textAt(*state, {"awg", "key"}) : "";
      return !device.empty();
    })) << "the service never registered its games key";
    auto bytes = text::ParseBase64(device);
    ASSERT_TRUE(bytes && bytes->size() == 32);
    awg::AWGKey client{};
    std::copy(bytes->begin(), bytes->end(), client.begin());

    auto serve = awg::GamesServe::Start(*server, client, kServerPort);
    ASSERT_TRUE(serve) << serve.error().Message();
    serve_ = std::move(*serve);
    relay_ =
        std::make_unique<awg::ObfuscatingRelay>(awg::ObfuscationOf(disguise()), client, server->Public(), 0,
                                                net::Endpoint{*net::IpAddress::Parse(kRelayAddress), kRelayPort},
                                                net::Endpoint{net::IpAddress::Loopback(net::Family::kV4), kServerPort});

    ASSERT_TRUE(eventually(
        [&] {
          return status({"gamesOnly", "state"}) == "on" && status({"gamesAwg"}) == "true";
        },
        90s))
        << json::Write(call("status"));
  }

  // A finished run of the doctor's report as the window reads it; a null value when none came.
  json::Value doctorReport() {
    std::string id = textAt(call("doctor.run"), {"result", "reportId"});
    if (id.empty()) return {};
    json::Value report;
    eventually([&] {
      report = call("doctor.report", R"({"reportId":")" + id + R"("})");
      return !textAt(report, {"result", "id"}).empty();
    });
    const json::Value* result = report.Find("result");
    return result ? *result : json::Value();
  }

  // The bridge's address and login, from the games-only core's configuration.
  bool openFlow(GameFlow& flow) {
    auto config = json::Parse(
        files::ReadFile(files::Join(files::Join(run().data(), "run"), "xray-games.json"), 1 << 20).value_or(""));
    const json::Value* outbounds = config ? config->Find("outbounds") : nullptr;
    if (!outbounds || !outbounds->IsArray()) return false;
    for (const auto& o : *outbounds->AsArray()) {
      if (textAt(o, {"tag"}) != "kvelo-game") continue;
      return flow.Open("127.0.0.1:" + textAt(o, {"settings", "port"}), textAt(o, {"settings", "user"}),
                       textAt(o, {"settings", "pass"}));
    }
    return false;
  }

  // Sends these hosts' traffic into the games-only core's adapter, as Windows sends all of it while a TUN core runs:
  // only a socket pinned to the physical adapter still reaches them.
  static void intoTheAdapter(std::initializer_list<const char*> hosts) {
    for (const char* h : hosts) {
      ASSERT_TRUE(runCommand("/usr/sbin/ip", {"route", "add", std::string(h) + "/32", "dev", "orvanta0"})) << h;
    }
    // An ordinary connection no longer gets there.
    auto ctx = base::Context::Background().WithTimeout(2s);
    EXPECT_FALSE(net::Dialer({}).DialTcp(ctx, "tcp", std::string(*hosts.begin()) + ":443"));
  }

  // The bridge's last summary, which it writes when it stops: received and sent bytes of the tunnels.
  std::pair<uint64_t, uint64_t> stoppedBytes() {
    const std::string log = run().logText();
    std::smatch m;
    std::pair<uint64_t, uint64_t> out{0, 0};
    static const std::regex line("awg: мост остановлен[^\\n]*байт (\\d+)/(\\d+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      out = {std::stoull((*it)[1]), std::stoull((*it)[2])};
    }
    return out;
  }

  void TearDown() override {
    Wired::TearDown();
    relay_.reset();
    serve_.reset();
    doctor_.reset();
  }

 private:
  std::unique_ptr<ScriptedDoctor> doctor_;
  std::unique_ptr<awg::GamesServe> serve_;
  std::unique_ptr<awg::ObfuscatingRelay> relay_;
};

// While the VPN is off, the games-only mode carries a game's datagrams over the games server the backend handed out:
// the status names that server, the server list shows it up and current, and the bridge counts the bytes that went
// through it; at its limit of UDP associations a quiet one makes room for a new one. Meanwhile the service's backend
// calls, its pings and the own proxy's check leave past that core.
TEST_F(Games, TheGamesOnlyModeCarriesAGameOverTheHandedOutServer) {
  if (onWindows()) GTEST_SKIP() << "a Windows program under Wine makes no adapter, and the games channel needs TUN";
  if (!awg::GamesServe::Available()) GTEST_SKIP() << "no wireguard-go";
  ASSERT_NO_FATAL_FAILURE(gamesOnlyUp());

  GameFlow flow;
  ASSERT_TRUE(openFlow(flow));
  // The bridge's UDP associations up to its limit: the others stay quiet.
  std::vector<std::unique_ptr<GameFlow>> quiet;
  for (int i = 1; i < kUDPLimit; ++i) {
    quiet.push_back(std::make_unique<GameFlow>());
    ASSERT_TRUE(openFlow(*quiet.back())) << "association " << i + 1;
  }
  const auto quietSince = std::chrono::steady_clock::now();
  constexpr int kDatagrams = 32;
  constexpr size_t kSize = 1000;
  for (int i = 0; i < kDatagrams; ++i) {
    std::string payload(kSize, static_cast<char>('a' + i % 26));
    ASSERT_EQ(flow.Echo(payload), payload) << "datagram " << i;
  }

  // The selected server is known by its id: the status finds its label by it, the list its key.
  EXPECT_EQ(status({"gamesAwgServer"}), "NL");
  json::Value servers = call("games.servers");
  EXPECT_EQ(textAt(servers, {"result", "available"}), "true") << json::Write(servers);
  EXPECT_EQ(textAt(servers, {"result", "current"}), serverKey(kServerID)) << json::Write(servers);
  const json::Value* list = servers.Find("result") ? servers.Find("result")->Find("servers") : nullptr;
  ASSERT_TRUE(list && list->IsArray() && list->AsArray()->size() == 1) << json::Write(servers);
  EXPECT_EQ(textAt(list->AsArray()->at(0), {"up"}), "true");
  EXPECT_EQ(textAt(list->AsArray()->at(0), {"label"}), "NL");

  // The bridge's start woke the games-busy check, which sees the game at once rather than at its idle pace.
  EXPECT_TRUE(eventually([&] { return status({"gamesAwgBusy"}) == "true"; }, 5s)) << json::Write(call("status"));
  // The diagnostics' row for the channel: the selected server, up, with its last handshake from the tunnel's reading.
  json::Value report = doctorReport();
  const json::Value* check = nullptr;
  if (const json::Value* checks = report.Find("checks"); checks && checks->IsArray()) {
    for (const auto& c : *checks->AsArray()) {
      if (textAt(c, {"id"}) == "games.awg") check = &c;
    }
  }
  ASSERT_NE(check, nullptr) << json::Write(report);
  EXPECT_EQ(textAt(*check, {"ok"}), "true");
  EXPECT_TRUE(std::regex_match(textAt(*check, {"detail"}),
                               std::regex("Сервер для игр: Нидерланды \\(.+\\): подключён(, задержка \\d+ мс)?, "
                                          "через него новые соединения игр, последнее рукопожатие: \\d+ с назад\\.")))
      << textAt(*check, {"detail"});

  // The backend and the VPN server are reachable only past the adapter now.
  ASSERT_NO_FATAL_FAILURE(intoTheAdapter({"203.0.113.11", "203.0.113.50"}));
  const size_t asked = labctl::Requests("api.orvanta.test", "/client/v1/support").value_or(json::Array{}).size();
  json::Value support = call("support.get");
  EXPECT_EQ(support.Find("error"), nullptr) << json::Write(support);
  EXPECT_EQ(labctl::Requests("api.orvanta.test", "/client/v1/support").value_or(json::Array{}).size(), asked + 1);
  json::Value pings = call("profiles.ping");
  const json::Value* results = pings.Find("result") ? pings.Find("result")->Find("results") : nullptr;
  ASSERT_TRUE(results && results->IsArray() && results->AsArray()->size() == 1) << json::Write(pings);
  EXPECT_EQ(textAt(results->AsArray()->at(0), {"verdict"}), "ok") << json::Write(pings);
  json::Value own = call("proxy.test", R"({"draft":{"type":"socks5","host":"vpn.orvanta.test","port":1080}})");
  EXPECT_EQ(textAt(own, {"result", "ok"}), "true") << json::Write(own);

  // One more association at the limit takes the place of one quiet for longer than the bridge lets one wait, and the
  // games go on.
  std::this_thread::sleep_until(quietSince + kEvictQuiet);
  GameFlow late;
  ASSERT_TRUE(openFlow(late));
  EXPECT_EQ(late.Echo("late"), "late");

  // The games-only mode ends with the TUN mode; the bridge's last reading holds the game's bytes both ways.
  EXPECT_EQ(flow.Echo("last"), "last");
  ASSERT_EQ(call("settings.set", R"({"mode":"proxy"})").Find("error"), nullptr);
  ASSERT_TRUE(eventually([&] { return logHas("awg: мост остановлен"); }));
  auto [rx, tx] = stoppedBytes();
  EXPECT_GE(rx, kDatagrams * kSize);
  EXPECT_GE(tx, kDatagrams * kSize);
  EXPECT_TRUE(logHas(", вытеснено UDP 1,"));
}

}  // namespace
}  // namespace svc
