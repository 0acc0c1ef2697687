// The reduced flavour's repairs on a live connection through the stand-in core: a reconnect and a move to another
// server, each followed by one quick re-check whose report id the last repair that worked carries.
#include <gtest/gtest.h>

#include "service/internal/app/diag/device_test.hpp"
#include "service/internal/app/diag/lite.hpp"
#include "service/internal/app/diag/runner_test.hpp"
#include "service/internal/app/diag/runs.hpp"
#include "service/internal/app/session/fakes_test.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

class LiteRepairs : public SessionsTest {
 protected:
  std::shared_ptr<reportRunner> doctor = std::make_shared<reportRunner>();
  fakeDevice device;
  void startLite() {
    d.Limits.DoctorLite = true;
    d.Lite = device.platform();
    d.Dadude = doctor;
    start();
    login({profile("a", "192.0.2.10"), profile("b", "192.0.2.11"), profile("kg", "192.0.2.12")});
    svc->WithLock([&](const StateLock& lock) {
      auto cache = std::make_shared<SubCache>(*svc->cache().Current(lock));
      cache->Profiles[2].Country = "KG";
      svc->cache().Replace(lock, cache);
    });
  }
};

TEST_F(LiteRepairs, ReconnectAndMoveOnTheLiveConnection) {
  startLite();
  ASSERT_FALSE(connect("a"));
  waitState(ipc::state::kConnected);
  auto& lite = svc->diagnostics().lite();

  auto v = lite.view();
  ASSERT_TRUE(v.connected);
  ASSERT_TRUE(v.current);
  EXPECT_EQ(v.current->ID, "a");
  auto cands = lite.bestCandidates(v);
  ASSERT_EQ(cands.size(), 1u);  // neither the current server nor the Kyrgyz one
  EXPECT_EQ(cands[0].ID, "b");

  auto ctx = base::Context::Background().WithTimeout(60s);
  auto results = lite.liteFix(ctx, {"vpn.reconnect", "server.best"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].ok) << results[0].message;
  EXPECT_EQ(results[0].message, "Переподключились");
  EXPECT_TRUE(results[1].ok) << results[1].message;
  EXPECT_EQ(results[1].message, "Перешли на сервер «Сервер b»");
  EXPECT_TRUE(results[0].reportId.empty());
  EXPECT_TRUE(isReportId(results[1].reportId));
  EXPECT_TRUE(waitFor([&] { return doctor->runs.load() == 1; }));

  // Now on b: a itself is the one candidate, and a failed move keeps it out for a while.
  lite.noteBestFailed("a");
  EXPECT_TRUE(lite.bestCandidates(lite.view()).empty());
  EXPECT_EQ(lite.liteFix(ctx, {"server.best"})[0].message, "Другого сервера, который сейчас отвечает, нет.");
}

}  // namespace
}  // namespace app
