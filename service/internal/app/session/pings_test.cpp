// Server pings past the tunnel: verdicts from real connects on this machine, one probe per endpoint, the stored
// results, and the method's limits.
#include <gtest/gtest.h>

#include "core/health/health.hpp"
#include "net/socket.hpp"
#include "service/internal/app/session/fakes_test.hpp"

namespace app {
namespace {

CachedProfile at(std::string id, int port) {
  CachedProfile p;
  p.ID = std::move(id);
  p.Name = p.ID;
  p.Config =
      json::Raw::From(
          R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
          std::to_string(port) + "}]}}]}")
          .value();
  return p;
}

class Pings : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    d.DirectDial = [this](const base::Context& ctx, std::string_view address, bool) {
      if (address == "127.0.0.1:" + std::to_string(open)) ++dials;
      return health::PlainDialer()(ctx, "tcp", address);
    };
    listener = std::move(net::ListenTcp(*net::Endpoint::Parse("127.0.0.1:0")).value());
    open = listener->LocalEndpoint().port;
  }
  std::unique_ptr<net::Listener> listener;
  int open = 0;
  std::atomic<int> dials{0};
};

TEST_F(Pings, VerdictsAreSharedAndStored) {
  start();
  login({at("up", open), at("same", open), at("down", 9)});
  std::vector<ipc::PingResult> got;
  ASSERT_FALSE(svc->sessions().ProfilesPing(base::Context::Background(), {}, got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].verdict, "ok");
  EXPECT_GE(got[0].ms, 1);
  EXPECT_EQ(got[1].verdict, "ok");
  EXPECT_EQ(got[2].verdict, "tcp");
  EXPECT_EQ(got[2].ms, -1);
  // One endpoint, one probe of three tries, for both profiles that name it.
  EXPECT_EQ(dials.load(), 3);

  // A quick ping reuses the full results; a named ping keeps the list's order and skips unknown names.
  auto quick = svc->sessions().PingProfiles(base::Context::Background(), {at("up", open)}, 180s, false);
  EXPECT_EQ(quick["up"].verdict, "ok");
  EXPECT_EQ(dials.load(), 3);
  got.clear();
  ASSERT_FALSE(svc->sessions().ProfilesPing(base::Context::Background(), {"down", "nobody"}, got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "down");
}

TEST_F(Pings, TooManyNamesAndNoDialer) {
  d.DirectDial = nullptr;
  start();
  login({at("up", open)});
  std::vector<ipc::PingResult> got;
  EXPECT_EQ(svc->sessions().ProfilesPing(base::Context::Background(), std::vector<std::string>(257, "x"), got)->code,
            "bad_params");
  ASSERT_FALSE(svc->sessions().ProfilesPing(base::Context::Background(), std::vector<std::string>(256, "up"), got));
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace app
