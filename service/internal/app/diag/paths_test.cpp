// The doctor host's download paths on a live connection: through the tunnel first, by the platform's own tunnel
// dial when it has one, then past the tunnel.
#include <gtest/gtest.h>

#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/session/fakes_test.hpp"

namespace app {
namespace {

class DoctorPathsLive : public SessionsTest {};

TEST_F(DoctorPathsLive, TheTunnelPathTakesThePlatformsDialWhenSet) {
  struct dialed {
    std::string network, address, socks;
  };
  std::mutex mu;
  std::vector<dialed> tunnel;
  std::vector<bool> direct;
  d.TunnelDial = [&](const base::Context&, std::string_view network, std::string_view address,
                     std::string_view socks) -> base::Result<base::StreamPtr> {
    std::lock_guard lock(mu);
    tunnel.push_back({std::string(network), std::string(address), std::string(socks)});
    return base::Fail("нет туннеля");
  };
  d.DirectDial = [&](const base::Context&, std::string_view, bool bind) -> base::Result<base::StreamPtr> {
    std::lock_guard lock(mu);
    direct.push_back(bind);
    return base::Fail("нет сети");
  };
  start();
  login({profile("a", "192.0.2.10")});
  ASSERT_FALSE(connect("a"));
  waitState(ipc::state::kConnected);

  auto paths = svc->diagnostics().DoctorPaths();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].Name, "tunnel");
  EXPECT_EQ(paths[1].Name, "direct");
  EXPECT_FALSE(paths[0].Dial(base::Context::Background(), "tcp4", "mirror1.orvanta.test:443"));
  EXPECT_FALSE(paths[1].Dial(base::Context::Background(), "tcp", "mirror1.orvanta.test:443"));
  std::lock_guard lock(mu);
  ASSERT_EQ(tunnel.size(), 1u);
  EXPECT_EQ(tunnel[0].network, "tcp");
  EXPECT_EQ(tunnel[0].address, "mirror1.orvanta.test:443");
  EXPECT_EQ(tunnel[0].socks, svc->sessions().TunnelSocks());
  EXPECT_FALSE(tunnel[0].socks.empty());
  EXPECT_EQ(direct, std::vector<bool>{false});  // proxy mode: the plain route is already past the tunnel
}

}  // namespace
}  // namespace app
