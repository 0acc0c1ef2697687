// The echo loop's counts and words over a scripted channel, the payload search, and real echoes in the lab.
#include "doctor/probe/icmp.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "doctor/probe/env.hpp"
#include "lab/control/control.hpp"

namespace doctor::probe {
namespace {

using namespace std::chrono_literals;

// Answers the echoes in the order given and remembers what it was sent.
class Scripted final : public IcmpChannel {
 public:
  // The queue is borrowed and must outlive the channel; in run it is the parameter, which lasts
  // for the whole call.
  explicit Scripted(std::deque<EchoResult>* answers) : answers_(answers) {}
  EchoResult echo(const std::optional<net::IpAddress>&, const net::IpAddress&, std::string_view data, bool,
                  std::chrono::milliseconds) override {
    // Shows that the payload pattern arrives, and needs a size of at least 3.
    EXPECT_EQ(data.substr(0, 3), "abc");
    // A script must hold an answer for each echo that will be sent, since reading the front of an
    // empty queue is undefined.
    EchoResult r = answers_->front();
    answers_->pop_front();
    return r;
  }

 private:
  std::deque<EchoResult>* answers_;
};

// One channel serves the whole run. A target refused before the first echo may come with an empty
// script.
PingStat run(std::deque<EchoResult> answers, int count, std::string_view target = "10.0.0.1") {
  return icmpPingWith(
      base::Context::Background(),
      [&] { return base::Result<std::unique_ptr<IcmpChannel>>(std::make_unique<Scripted>(&answers)); }, std::nullopt,
      target, count, 32, false, 1000ms);
}

EchoResult ok(int64_t ms) { return {.replied = true, .status = 0, .ms = ms}; }

TEST(IcmpPing, CountsTimesAndWords) {
  PingStat four = run({ok(3), ok(5), ok(4), ok(4)}, 4);
  EXPECT_EQ(four.Sent, 4);
  EXPECT_EQ(four.Recv, 4);
  // 3 + 5 + 4 + 4 = 16, divided by 4 replies.
  EXPECT_EQ(four.AvgMs, 4);
  EXPECT_EQ(four.MaxMs, 5);
  EXPECT_EQ(four.Err, "");

  // Failures follow the one good reply, yet the word is empty, because it is cleared after the
  // loop and not at the reply.
  PingStat oneOfFour = run({{.status = ipstatus::kTimedOut}, ok(9), {.status = ipstatus::kTimedOut}, {}}, 4);
  EXPECT_EQ(oneOfFour.Recv, 1);
  EXPECT_EQ(oneOfFour.Err, "");

  // The word comes from the second failure, while each failure leaves its own flag behind. The
  // first has a reply, but its status keeps it out of Recv.
  PingStat big = run({{.replied = true, .status = ipstatus::kPacketTooBig}, {.status = ipstatus::kGeneralFailure}}, 2);
  EXPECT_EQ(big.Err, "сбой отправки");
  EXPECT_TRUE(big.TooBig);
  EXPECT_TRUE(big.NotSent);
  // A code without a word of its own is shown as its number.
  EXPECT_EQ(run({{.replied = true, .status = 11004}}, 1).Err, "ошибка 11004");
  // A default answer has neither a reply nor a status, which reads as silence.
  EXPECT_EQ(run({{}}, 1).Err, "нет ответа");

  PingStat v6 = run({}, 4, "2001:db8::1");
  EXPECT_EQ(v6.Err, "только IPv4");
  EXPECT_EQ(v6.Sent, 0);
  // The mapped form is refused although it carries an IPv4 address.
  EXPECT_EQ(run({}, 4, "::ffff:10.0.0.1").Err, "только IPv4");
}

TEST(ProbeMTU, LargestPayloadThatGotThrough) {
  NetEnv env = newNetEnv(nullptr);
  // A new environment has no ping function, so the search gives no result at all rather than a
  // failed one.
  EXPECT_FALSE(probeMTU(base::Context::Background(), env, "1.1.1.1"));
  EXPECT_TRUE(pingAll(base::Context::Background(), env, {"1.1.1.1"}, "", 4).empty());

  std::vector<int> sizes;
  env.ping = [&](const base::Context&, std::string_view, int count, int size, bool df, std::chrono::milliseconds) {
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(df);
    sizes.push_back(size);
    // Plays a path that lets 1464 bytes through: 1472 fails, 1464 passes, and no smaller size is
    // tried.
    if (size > 1464) return PingStat{.Sent = 2, .Err = "пакет слишком большой", .TooBig = true};
    return PingStat{.Sent = 2, .Recv = 2};
  };
  auto m = probeMTU(base::Context::Background(), env, "1.1.1.1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MaxPayload, 1464);
  // The failure at 1472 stays beside the size found.
  EXPECT_EQ(m->Err, "пакет слишком большой");
  EXPECT_EQ(sizes, (std::vector<int>{1472, 1464}));

  env.ping = [](const base::Context&, std::string_view, int, int, bool, std::chrono::milliseconds) {
    return PingStat{.Sent = 2};
  };
  // When the pings fail without a word, the search supplies its own.
  EXPECT_EQ(probeMTU(base::Context::Background(), env, "1.1.1.1")->Err, "большие пакеты не прошли");
}

TEST(IcmpPing, TheLabsRouterAndResolver) {
  if (!labctl::InLab()) GTEST_SKIP() << "needs the lab";
  NetEnv env = newNetEnv(nullptr);
  collect::Snapshot s;
  // Even without an adapter this call sets the ping function that the next steps need.
  platformNet(s, env, nullptr);
  auto got = pingAll(base::Context::Background().WithTimeout(30s), env, {"10.77.0.1", "1.1.1.1"}, "роутер", 2);
  ASSERT_EQ(got.size(), 2u);
  for (const PingStat& p : got) {
    EXPECT_EQ(p.Label, "роутер");
    EXPECT_EQ(p.Sent, 2);
    EXPECT_EQ(p.Recv, 2) << p.Target << ": " << p.Err;
  }
  // If every echo were lost, 15 sizes with 2 echoes of 1.5 s would take 45 s, which fits in the 60
  // s.
  auto mtu = probeMTU(base::Context::Background().WithTimeout(60s), env, "1.1.1.1");
  ASSERT_TRUE(mtu);
  // The first size tried passes: with 28 bytes of headers it fills a 1500-byte packet.
  EXPECT_EQ(mtu->MaxPayload, 1472) << mtu->Err;
}

}  // namespace
}  // namespace doctor::probe
