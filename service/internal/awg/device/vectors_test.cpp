// Replays exchanges recorded against a real server, byte for byte, on one device per set.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "base/json/parse.hpp"
#include "base/text/encoding.hpp"
#include "service/internal/awg/device/device.hpp"

namespace awg::device {
namespace {

constexpr std::string_view kVectors =
#include "testdata/vectors.inc"
    ;

std::vector<uint8_t> unhex(std::string_view s) { return *text::ParseHex(s); }

const json::Value& at(const json::Value& v, std::string_view name) {
  static const json::Value kMissing;
  const json::Value* m = v.Find(name);
  return m ? *m : kMissing;
}
std::string str(const json::Value& v, std::string_view name) {
  const std::string* s = at(v, name).AsString();
  return s ? *s : std::string();
}
uint64_t num(const json::Value& v, std::string_view name) { return *at(v, name).AsNumber()->Uint64(); }
bool has(const json::Value& v, std::string_view name) { return v.Find(name) != nullptr; }

// Hands out the recorded keys, indices, types and prefixes in order, one queue for each kind of draw.
class ScriptedEntropy final : public Entropy {
 public:
  void Fill(Draw what, std::span<uint8_t> out) override {
    auto& q = fills_[what];
    if (q.empty()) {  // junk and anything unrecorded
      std::fill(out.begin(), out.end(), 0x5a);
      return;
    }
    EXPECT_EQ(q.front().size(), out.size()) << "draw " << int(what);
    std::copy_n(q.front().begin(), std::min(out.size(), q.front().size()), out.begin());
    q.pop_front();
  }
  uint64_t Below(Draw what, uint64_t n) override {
    auto& q = belows_[what];
    if (q.empty()) return 0;
    uint64_t v = q.front();
    q.pop_front();
    EXPECT_LT(v, n) << "draw " << int(what);
    return v;
  }
  void AddFill(Draw what, std::vector<uint8_t> b) { fills_[what].push_back(std::move(b)); }
  void AddBelow(Draw what, uint64_t v) { belows_[what].push_back(v); }
  bool Exhausted() {
    for (auto& [what, q] : fills_)
      if (!q.empty()) return false;
    for (auto& [what, q] : belows_)
      if (!q.empty()) return false;
    return true;
  }

 private:
  std::map<Draw, std::deque<std::vector<uint8_t>>> fills_;
  std::map<Draw, std::deque<uint64_t>> belows_;
};

class CaptureLink final : public Link {
 public:
  bool SendDatagram(const net::Endpoint&, ByteView d) override {
    sent.emplace_back(d.begin(), d.end());
    return true;
  }
  void DeliverPacket(ByteView p) override { delivered.emplace_back(p.begin(), p.end()); }
  std::deque<std::vector<uint8_t>> sent;
  std::vector<std::vector<uint8_t>> delivered;
};

base::WallTime wallOf(std::string_view tai64nHex) {
  auto t = unhex(tai64nHex);
  uint64_t secs = 0;
  uint32_t nanos = 0;
  for (int i = 0; i < 8; ++i) secs = secs << 8 | t[i];
  for (int i = 8; i < 12; ++i) nanos = nanos << 8 | t[i];
  secs -= 0x400000000000000AULL;
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(std::chrono::seconds(secs) +
                                                                             std::chrono::nanoseconds(nanos)));
}

uint32_t rangeMin(const json::Value& params, std::string_view h) {
  std::string text = str(params, h);
  return static_cast<uint32_t>(std::stoul(text.substr(0, text.find('-'))));
}

std::string configText(const json::Value& set) {
  const json::Value& p = at(set, "params");
  std::string t = "private_key=" + str(set, "client_private") + "\n";
  for (const char* k : {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4"})
    t += std::string(k) + "=" + std::to_string(num(p, k)) + "\n";
  for (const char* k : {"h1", "h2", "h3", "h4"}) t += std::string(k) + "=" + str(p, k) + "\n";
  if (has(p, "header_protection_key")) t += "header_protection_key=" + str(p, "header_protection_key") + "\n";
  t += "public_key=" + str(set, "server_public") + "\nendpoint=192.0.2.7:51820\nallowed_ip=0.0.0.0/0\n";
  return t;
}

void replay(const json::Value& set) {
  const json::Value& params = at(set, "params");
  const auto& steps = *at(set, "steps").AsArray();
  const std::map<std::string, std::pair<const char*, Kind>> typeOf = {{"send_initiation", {"h1", Kind::kInitiation}},
                                                                      {"send_response", {"h2", Kind::kResponse}},
                                                                      {"send_transport", {"h4", Kind::kTransport}}};
  ScriptedEntropy entropy;
  for (const auto& step : steps) {
    auto op = str(step, "op");
    auto t = typeOf.find(op);
    if (t == typeOf.end()) continue;
    if (has(step, "ephemeral_private")) {
      entropy.AddFill(Draw::kEphemeralKey, unhex(str(step, "ephemeral_private")));
      entropy.AddBelow(Draw::kIndex, num(step, "sender"));
    }
    entropy.AddBelow(Draw::kType, num(step, "type") - rangeMin(params, t->second.first));
    entropy.AddFill(Draw::kPrefix, unhex(str(step, "prefix")));
  }

  base::ManualClock clock;
  CaptureLink link;
  Device dev(clock, entropy, link, Device::Options{static_cast<size_t>(num(set, "mtu"))});
  ASSERT_TRUE(dev.Set(configText(set)));
  const net::Endpoint server = *net::Endpoint::Parse("192.0.2.7:51820");
  const uint64_t junk = num(params, "jc"), s4 = num(params, "s4");
  uint64_t rx = 0;

  auto expectSent = [&](const json::Value& step) {
    ASSERT_FALSE(link.sent.empty());
    EXPECT_EQ(text::Hex(link.sent.front()), str(step, "datagram"));
    link.sent.pop_front();
  };

  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    auto op = str(step, "op");
    SCOPED_TRACE(testing::Message() << str(set, "name") << " step " << i << " " << op << " " << str(step, "note"));
    auto datagram = unhex(str(step, "datagram"));
    if (op == "send_initiation") {
      if (i == 0) {
        clock.SetWall(wallOf(str(step, "timestamp")));
        ASSERT_TRUE(dev.Up());
      } else if (str(steps[i - 1], "op") == "recv_cookie") {
        // The retry that carries the cookie.
        clock.SetWall(wallOf(str(step, "timestamp")));
        dev.Initiate();
      } else {
        // A packet waits for this handshake: the sessions have expired, and it is queued behind the initiation.
        clock.Advance(std::chrono::seconds(200));
        clock.SetWall(wallOf(str(step, "timestamp")));
        size_t next = i + 1;
        while (str(steps[next], "op") != "send_transport") ++next;
        dev.SendPacket(unhex(str(steps[next], "packet")));
      }
      for (uint64_t j = 0; j < junk; ++j) {
        ASSERT_FALSE(link.sent.empty());
        EXPECT_GE(link.sent.front().size(), std::max<uint64_t>(num(params, "jmin"), 1));
        link.sent.pop_front();
      }
      expectSent(step);
    } else if (op == "send_response") {
      expectSent(step);
    } else if (op == "send_transport") {
      if (link.sent.empty()) {
        auto packet = unhex(str(step, "packet"));
        packet.empty() ? dev.SendKeepalive() : dev.SendPacket(packet);
      }
      expectSent(step);
    } else {
      link.delivered.clear();
      Receipt r = dev.Receive(datagram, server);
      using W = Receipt::What;
      if (op == "drop") {
        EXPECT_EQ(r.what, W::kDropped);
        EXPECT_TRUE(link.sent.empty());
      } else if (op == "recv_response") {
        EXPECT_EQ(r.what, W::kResponse);
        rx += kResponseSize;
      } else if (op == "recv_initiation") {
        EXPECT_EQ(r.what, W::kInitiation);
        EXPECT_EQ(text::Hex(r.timestamp), str(step, "timestamp"));
        rx += kInitiationSize;
      } else if (op == "recv_cookie") {
        EXPECT_EQ(r.what, W::kCookieReply);
      } else if (op == "recv_transport") {
        EXPECT_EQ(r.what, W::kTransport);
        EXPECT_EQ(r.counter, num(step, "counter"));
        auto packet = str(step, "packet");
        EXPECT_EQ(r.keepalive, packet.empty());
        if (!packet.empty()) {
          ASSERT_EQ(link.delivered.size(), 1u);
          EXPECT_EQ(text::Hex(link.delivered[0]), packet);
        }
        rx += datagram.size() - s4;
      } else {
        FAIL() << "unknown op";
      }
      if (op != "recv_response" && op != "recv_initiation") {
        EXPECT_TRUE(link.sent.empty());
      }
    }
  }
  EXPECT_TRUE(link.sent.empty());
  EXPECT_TRUE(entropy.Exhausted());
  EXPECT_EQ(dev.stats().rxBytes, rx);
}

class Vectors : public testing::TestWithParam<std::string> {};

TEST_P(Vectors, ReplayByteForByte) {
  auto doc = json::Parse(kVectors);
  ASSERT_TRUE(doc);
  for (const auto& set : *at(*doc, "sets").AsArray()) {
    if (str(set, "name") == GetParam()) return replay(set);
  }
  FAIL() << "no set " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Sets, Vectors, testing::Values("plain", "full", "wide"));

}  // namespace
}  // namespace awg::device
