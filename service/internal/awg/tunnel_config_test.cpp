// The entry checks in their order, and the device's two texts line by line.
#include "service/internal/awg/tunnel_config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/text/encoding.hpp"

namespace awg {
namespace {

clientapi::AWGServer Entry() {
  clientapi::AWGServer e;
  e.Address = *net::Prefix::Parse("10.66.0.2/32");
  e.DNS = {*net::IpAddress::Parse("10.66.0.1")};
  e.MTU = 1280;
  e.Endpoint = *net::Endpoint::Parse("203.0.113.5:51820");
  e.ServerPublicKey.bytes.fill(0xAB);
  e.S1 = 15, e.S2 = 20, e.S3 = 0, e.S4 = 0;
  e.H1 = {100, 200}, e.H2 = {201, 300}, e.H3 = {5, 5}, e.H4 = {7, 9};
  e.Jc = 3, e.Jmin = 10, e.Jmax = 50;
  e.PersistentKeepalive = 25;
  e.AllowedIPs = {net::Prefix(*net::IpAddress::Parse("10.1.2.3"), 8), *net::Prefix::Parse("0.0.0.0/0")};
  return e;
}

TEST(CheckConfig, NamesTheFirstBrokenRule) {
  struct Case {
    const char* want;
    std::function<void(clientapi::AWGServer&)> change;
  };
  const Case cases[] = {
      {"", [](auto&) {}},
      {"", [](auto& e) { e.DNS.clear(); }},
      {"", [](auto& e) { e.MTU = 576; }},
      {"", [](auto& e) { e.MTU = 1500; }},
      {"awg: адрес в туннеле — не IPv4 /32", [](auto& e) { e.Address = *net::Prefix::Parse("10.66.0.0/24"); }},
      {"awg: адрес в туннеле — не IPv4 /32", [](auto& e) { e.Address = *net::Prefix::Parse("fd00::2/128"); }},
      {"awg: сервер — не IPv4:порт", [](auto& e) { e.Endpoint.port = 0; }},
      {"awg: сервер — не IPv4:порт", [](auto& e) { e.Endpoint = *net::Endpoint::Parse("[2001:db8::1]:443"); }},
      {"awg: MTU вне 576–1500", [](auto& e) { e.MTU = 575; }},
      {"awg: MTU вне 576–1500", [](auto& e) { e.MTU = 1501; }},
      {"awg: нет ключа сервера", [](auto& e) { e.ServerPublicKey = {}; }},
      {"awg: нет маршрутов", [](auto& e) { e.AllowedIPs.clear(); }},
      {"awg: мусорные пакеты: Jmin больше Jmax", [](auto& e) { e.Jmin = 51; }},
      {"awg: мусорные пакеты: Jmin больше Jmax", [](auto& e) { e.Jc = -1; }},
      {"awg: keepalive меньше нуля", [](auto& e) { e.PersistentKeepalive = -1; }},
      {"awg: DNS — не IPv4", [](auto& e) { e.DNS.push_back(*net::IpAddress::Parse("2001:db8::53")); }},
      {"awg: маршрут — не IPv4", [](auto& e) { e.AllowedIPs.push_back(*net::Prefix::Parse("::/0")); }},
      {"", [](auto& e) { e.S2 = 0; }},
      {"awg: S2: с защитой заголовков нужно не меньше 12", [](auto& e) { e.S2 = 70000; }},
      {"awg: S2: с защитой заголовков нужно не меньше 12", [](auto& e) { e.S2 = -1; }},
      {"awg: S2: с защитой заголовков нужно не меньше 12",
       [](auto& e) { e.HeaderProtectionKey.bytes[0] = 1, e.S2 = 11; }},
      {"awg: S3: с защитой заголовков нужно не меньше 12", [](auto& e) { e.HeaderProtectionKey.bytes[0] = 1; }},
      {"awg: H2 пересекается с другим",
       [](auto& e) {
         e.H2 = {200, 300};
       }},
      {"awg: H4 пересекается с другим",
       [](auto& e) {
         e.H4 = {1, 1000};
       }},
      {"awg: H3 не задан",
       [](auto& e) {
         e.H3 = {0, 5};
       }},
      {"awg: H3 не задан",
       [](auto& e) {
         e.H3 = {50, 40};
       }},
      // Rule 12 of a range comes before rule 13 of the same range, and both come after the sizes.
      {"awg: H2 не задан",
       [](auto& e) {
         e.H2 = {0, 150};
       }},
      {"awg: S1: с защитой заголовков нужно не меньше 12",
       [](auto& e) {
         e.S1 = -5, e.H2 = {0, 0};
       }},
  };
  for (const auto& c : cases) {
    auto e = Entry();
    c.change(e);
    auto got = checkConfig(&e);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want);
  }
  EXPECT_EQ(checkConfig(nullptr).error().Message(), "awg: нет настроек");
}

TEST(TunnelTexts, WritesTheDeviceAndPeerTextsInOrder) {
  std::array<uint8_t, 32> priv{};
  priv.fill(0x11);
  auto key = keyFrom(priv);
  ASSERT_TRUE(key);
  auto e = Entry();
  auto texts = uapi(&e, &*key);
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->device, "private_key=" + key->privateHex() +
                               "\njc=3\njmin=10\njmax=50\ns1=15\ns2=20\ns3=0\ns4=0\n"
                               "h1=100-200\nh2=201-300\nh3=5\nh4=7-9\n");
  EXPECT_EQ(texts->peer, "replace_peers=true\npublic_key=" + text::Hex(e.ServerPublicKey.bytes) +
                             "\nendpoint=203.0.113.5:51820\npersistent_keepalive_interval=25\n"
                             "replace_allowed_ips=true\nallowed_ip=10.0.0.0/8\nallowed_ip=0.0.0.0/0\n");

  e.HeaderProtectionKey.bytes.fill(0x0C);
  e.S1 = e.S2 = e.S3 = e.S4 = 12;
  texts = uapi(&e, &*key);
  ASSERT_TRUE(texts);
  EXPECT_TRUE(
      texts->device.ends_with("h4=7-9\nheader_protection_key=" + text::Hex(e.HeaderProtectionKey.bytes) + "\n"));

  EXPECT_EQ(uapi(&e, nullptr).error().Message(), "awg: нет ключа устройства");
  EXPECT_EQ(uapi(nullptr, nullptr).error().Message(), "awg: нет ключа устройства");
  e.MTU = 100;
  EXPECT_EQ(uapi(&e, &*key).error().Message(), "awg: MTU вне 576–1500");
}

TEST(TunnelTexts, AKickStartsTheKeepAliveFromZero) {
  auto line = [](int v) {
    return "public_key=" + std::string(64, 'c') +
           "\nupdate_only=true\npersistent_keepalive_interval=" + std::to_string(v) + "\n";
  };
  EXPECT_EQ(kickTexts(std::string(64, 'c'), 0), (std::vector<std::string>{line(0), line(25), line(0)}));
  EXPECT_EQ(kickTexts(std::string(64, 'c'), 20), (std::vector<std::string>{line(0), line(20)}));
}

TEST(IpcError, ShowsTheDevicesCodeButNeverItsText) {
  EXPECT_EQ(ipcError("настройка", base::Error("jc: bad value 9", base::errc::kInvalid)).Message(),
            "awg: настройка: ядро не приняло настройки (код 22)");
  EXPECT_EQ(ipcError("настройка сервера", base::Error("x", base::errc::kUnsupported)).Message(),
            "awg: настройка сервера: ядро не приняло настройки (код 95)");
  EXPECT_EQ(ipcError("состояние", base::Error("awg: состояние ядра длиннее буфера")).Message(),
            "awg: состояние: ядро не приняло настройки");
}

}  // namespace
}  // namespace awg
