// The reduced flavour's clock against the lab's backend: its Date settles what the diagnosis suspected, and a report
// whose summary blamed the clock gets its summary from what remains.
#include <gtest/gtest.h>

#include "service/internal/app/account/lab_test.hpp"
#include "service/internal/app/diag/device_test.hpp"
#include "service/internal/app/diag/runner_test.hpp"
#include "service/internal/app/diag/runs.hpp"

namespace app {
namespace {

class LiteLab : public AccountLab {};

TEST_F(LiteLab, TheBackendsClockSettlesTheDiagnosisSuspicion) {
  seed(kToken);
  auto d = deps();
  d.Limits.DoctorLite = true;
  fakeDevice device;
  d.Lite = device.platform({.CertCheck = [](const base::Context&) { return CertResult{.RootsN = 0}; }});
  auto runner = std::make_shared<reportRunner>();
  runner->report =
      ipc::Report{.findings = {{.id = "clock.skew", .severity = "warn", .title = "Часы сбиты"},
                               {.id = "dns.slow", .severity = "warn", .title = "Сайты открываются медленно"}},
                  .checks = {{.id = "system.clock", .group = "system", .detail = "спешат на 2 ч"}},
                  .summary = "Часы сбиты — проверьте дату."};
  d.Dadude = runner;
  auto s = Service::New(&rec_, d).value();
  ASSERT_TRUE(s->Start());
  pairLogin(*s, kToken, kLink);

  auto id = member(call(*s, "doctor.run"), "reportId");
  auto got = call(*s, "doctor.report", R"({"reportId":")" + id + R"("})");
  ASSERT_FALSE(got.error) << got.error->message;
  auto r = json::Decode<ipc::Report>(got.result.text()).value();

  // The lab's backend and this machine share one clock.
  for (const auto& f : r.findings) EXPECT_NE(f.id.substr(0, 6), "clock.") << f.id;
  for (const auto& f : r.findings) EXPECT_NE(f.id, "sys.clock");
  const ipc::Check* clock = nullptr;
  for (const auto& c : r.checks)
    if (c.id == "system.clock") clock = &c;
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock->ok, true);
  EXPECT_TRUE(clock->detail.starts_with("точные (разница ")) << clock->detail;
  EXPECT_EQ(r.summary, "Сайты открываются медленно.");  // made again from what remains
  ASSERT_GE(labctl::Requests("api.orvanta.test", "/client/v1/rev")->size(), 1u);
  s->Close();
}

}  // namespace
}  // namespace app
