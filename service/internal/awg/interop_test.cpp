// Our tunnel against the lab's games server, Debian's wireguard-go on the kernel's TCP/IP: the handshake, a stream
// that half-closes and a fragmented datagram, with the obfuscation off (the plain protocol both speak).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/text/encoding.hpp"
#include "lab/testing/testing.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"
#include "service/internal/awg/tunnel.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kServerPort = 51820;

// The lab's script beside the sources, found from the test program in build/<preset>/bin.
std::string servePath() {
  auto self = *files::ModulePath();
  return (std::filesystem::path(self).parent_path() / "../../../lab/games/serve").lexically_normal().string();
}

TEST(WireguardGo, HandshakesAndCarriesAStreamAndADatagram) {
  if (!labtest::InLab() || labtest::UnderWine()) GTEST_SKIP() << "the games server runs in the native lab";
  if (!std::filesystem::exists("/usr/bin/wireguard-go") || !std::filesystem::exists(servePath())) {
    GTEST_SKIP() << "no wireguard-go";
  }
  auto clientKey = GenerateKey(), serverKey = GenerateKey();
  ASSERT_TRUE(clientKey && serverKey);
  auto server = proc::Process::Start(
      {.program = servePath(),
       .args = {serverKey->privateHex(), text::Hex(clientKey->Public()), std::to_string(kServerPort)},
       .in = proc::Stdio::kPipe,
       .out = proc::Stdio::kPipe});
  ASSERT_TRUE(server) << server.error().Message();
  std::string said;
  char buf[256];
  auto ready = base::Context::Background().WithTimeout(20s);
  while (said.find("ready") == std::string::npos) {
    auto n = server->Stdout()->Read(ready, buf);
    ASSERT_TRUE(n) << "the games server did not start: " << said;
    said.append(buf, *n);
  }

  clientapi::AWGServer entry;
  entry.Address = *net::Prefix::Parse("10.66.0.2/32");
  entry.MTU = 1280;
  entry.Endpoint = {net::IpAddress::Loopback(net::Family::kV4), kServerPort};
  entry.ServerPublicKey.bytes = serverKey->Public();
  entry.H1 = {1, 1}, entry.H2 = {2, 2}, entry.H3 = {3, 3}, entry.H4 = {4, 4};  // the plain message types
  entry.AllowedIPs = {*net::Prefix::Parse("10.66.0.0/24")};
  auto loop = Loop::Start(base::Clock::System());
  ASSERT_TRUE(loop);
  auto t = tunnel::Start(**loop, entry, *clientKey, physicalListener(false));
  ASSERT_TRUE(t) << t.error().Message();

  bool shook = false;
  for (int i = 0; i < 2000 && !shook; ++i) {
    auto st = (*t)->stats();
    shook = st && st->Hs > 0;
    if (!shook) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(shook);

  auto ctx = base::Context::Background().WithTimeout(30s);
  auto stream = (*t)->DialTCP(ctx, Target{net::IpAddress::V4(10, 66, 0, 1), {}, 5001});
  ASSERT_TRUE(stream) << stream.error().Message();
  std::string big(4 << 20, 'w');
  ASSERT_TRUE((*stream)->Write(ctx, big));
  ASSERT_TRUE((*stream)->CloseWrite());
  auto answer = base::ReadAll(ctx, **stream, 64);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "got 4194304");

  auto session = (*t)->OpenUDP(ctx);
  ASSERT_TRUE(session);
  std::vector<uint8_t> payload(8192), back(16384);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
  ASSERT_TRUE((*session)->WriteTo(payload, Target{net::IpAddress::V4(10, 66, 0, 1), {}, 7}));
  auto got = (*session)->ReadFrom(back);
  ASSERT_TRUE(got);
  back.resize(got->size);
  EXPECT_EQ(back, payload);

  (*session)->Close();
  (*stream)->Close();
  t->reset();
  server->Stdin()->Close();  // the server ends and takes its control socket with it
  auto code = server->Wait(base::Context::Background().WithTimeout(10s));
  EXPECT_TRUE(code) << code.error().Message();
}

}  // namespace
}  // namespace awg
