// The doctor host's download paths on a live connection: through the tunnel first, then past it.
#include <gtest/gtest.h>

#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/session/fakes_test.hpp"

namespace app {
namespace {

class DoctorPathsLive : public SessionsTest {};

TEST_F(DoctorPathsLive, TheTunnelComesFirstThenThePlainRoute) {
  std::mutex mu;
  std::vector<bool> direct;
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
  EXPECT_FALSE(paths[1].Dial(base::Context::Background(), "tcp", "mirror1.orvanta.test:443"));
  std::lock_guard lock(mu);
  EXPECT_EQ(direct, std::vector<bool>{false});  // proxy mode: the plain route is already past the tunnel
}

}  // namespace
}  // namespace app
