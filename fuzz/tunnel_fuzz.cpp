// Fuzzing what reaches the games tunnel from the network: datagrams of every kind into a device that has a working
// session, the datagrams it really received with bytes changed, and the text protocol that configures it. Forged,
// cut and replayed datagrams are dropped without a word; nothing may crash or reach the stack unauthenticated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "service/internal/awg/device/device.hpp"
#include "service/internal/awg/device/entropy.hpp"

namespace {

using namespace awg::device;
using Bytes = std::vector<uint8_t>;

void check(bool cond) {
  if (!cond) std::abort();
}

constexpr std::string_view kClient =
    "private_key=170d7a3d35af6287919352745554a6f750d325880fbd24d5fc1bdaf6fe574ae4\n"
    "jc=2\njmin=20\njmax=70\ns1=37\ns2=21\ns3=15\ns4=19\nh1=100000-199999\nh2=2000000-2999999\nh3=31415926\n"
    "h4=3000000000-3000999999\nheader_protection_key=a8f2985e45e4f4cff257f6bd947f17358e934a4f1fdd0df81c814221437a620b\n"
    "public_key=4c6da44a4066f07db664e14a26f1c2365644f008e75fa5b3da796c6ab614277c\nendpoint=192.0.2.2:51820\n"
    "allowed_ip=10.0.0.0/24\n";
constexpr std::string_view kServer =
    "private_key=eb82af8b6c95d3ba0cecdb4466f1c41fa5260438cd4cc8b4b73f471cd59707ef\n"
    "jc=2\njmin=20\njmax=70\ns1=37\ns2=21\ns3=15\ns4=19\nh1=100000-199999\nh2=2000000-2999999\nh3=31415926\n"
    "h4=3000000000-3000999999\nheader_protection_key=a8f2985e45e4f4cff257f6bd947f17358e934a4f1fdd0df81c814221437a620b\n"
    "public_key=96dc2719aec6f9b0beec8c9df0963cd37362dd025535b8bcd2f74668e8ab0569\nallowed_ip=10.0.0.1/32\n";

class Wire final : public Link {
 public:
  bool SendDatagram(const net::Endpoint&, ByteView d) override {
    out.emplace_back(d.begin(), d.end());
    return true;
  }
  void DeliverPacket(ByteView p) override { delivered.emplace_back(p.begin(), p.end()); }
  std::vector<Bytes> out, delivered;
};

struct Pair {
  Pair() {
    check(client.Set(kClient).has_value() && server.Set(kServer).has_value());
    check(server.Up().has_value() && client.Up().has_value());
    pump();
    Bytes p(40, 0xab);
    p[0] = 0x45, p[3] = 40, p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 9;
    client.SendPacket(p);
    real = cw.out;
    pump();
  }
  void pump() {
    for (int round = 0; round < 10 && (cw.out.size() || sw.out.size()); ++round) {
      auto a = std::move(cw.out), b = std::move(sw.out);
      cw.out.clear(), sw.out.clear();
      for (auto& d : a) server.Receive(d, clientAt);
      for (auto& d : b) client.Receive(d, serverAt);
    }
  }

  const net::Endpoint clientAt = *net::Endpoint::Parse("192.0.2.1:40000");
  const net::Endpoint serverAt = *net::Endpoint::Parse("192.0.2.2:51820");
  base::ManualClock clock;
  SystemEntropy entropy;
  Wire cw, sw;
  Device client{clock, entropy, cw};
  Device server{clock, entropy, sw};
  std::vector<Bytes> real;  // what the client sent after the handshake
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Bytes input(data + 1, data + size);
  switch (data[0] % 3) {
    case 0: {
      // Datagrams as they come, split at each 0xff 0x00 pair.
      Pair pair;
      const auto delivered = pair.sw.delivered.size();
      size_t start = 0;
      for (size_t i = 0; i + 1 <= input.size(); ++i) {
        if (i + 1 == input.size() || (input[i] == 0xff && input[i + 1] == 0x00)) {
          size_t end = i + 1 == input.size() ? input.size() : i;
          pair.server.Receive(ByteView(input.data() + start, end - start), pair.clientAt);
          start = i + 2;
        }
      }
      check(pair.sw.delivered.size() == delivered);  // nothing forged reaches the stack
      break;
    }
    case 1: {
      // A real transport datagram that already arrived, with the input laid over it at an offset, then again as it was.
      Pair pair;
      if (pair.real.empty() || input.empty()) break;
      Bytes changed = pair.real.back();
      size_t at = input[0] % changed.size();
      for (size_t i = 1; i < input.size() && at < changed.size(); ++i, ++at) changed[at] ^= input[i];
      const auto delivered = pair.sw.delivered.size();
      pair.server.Receive(changed, pair.clientAt);
      pair.server.Receive(pair.real.back(), pair.clientAt);  // a replay of what already arrived
      // Whether changed or not, its counter was seen already: nothing more reaches the stack.
      check(pair.sw.delivered.size() == delivered);
      break;
    }
    default: {
      // The text protocol.
      base::ManualClock clock;
      SystemEntropy entropy;
      Wire w;
      Device d(clock, entropy, w);
      std::string text(input.begin(), input.end());
      if (d.Set(text)) (void)d.Get(8192);
      if (d.Up()) d.Tick();
      break;
    }
  }
  return 0;
}
