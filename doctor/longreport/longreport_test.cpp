// The report of a long test stopped before any measurement, and the test's typical length.
#include "doctor/longreport/longreport.hpp"

#include <gtest/gtest.h>

namespace doctor::longreport {
namespace {

using namespace std::chrono_literals;

// Builds the report of a test that began three seconds ago and checks that the outer report and
// its long part agree on the start and the cancelled state. It then checks the typical length
// against the sum of the section table.
TEST(LongReport, ATestStoppedAtOnceAndTheTypicalLength) {
  auto start = std::chrono::system_clock::now() - 3s;
  ipc::Report r = LongCanceledReport(start);
  EXPECT_EQ(r.summary, "Проверку остановили раньше, чем успели что-то замерить.");
  EXPECT_TRUE(r.id.starts_with("dr-"));
  EXPECT_EQ(r.os, "windows");
  EXPECT_TRUE(r.findings.empty() && r.checks.empty());
  ASSERT_TRUE(r.doctor);
  EXPECT_EQ(r.doctor->source, "builtin");
  ASSERT_TRUE(r.longReport);
  EXPECT_EQ(r.longReport->status, "canceled");
  EXPECT_EQ(r.longReport->schema, 1);
  EXPECT_EQ(r.longReport->env.os, "windows/amd64");
  // A lower bound, because a little time also passes between taking the start and the call.
  EXPECT_GE(r.longReport->durationMs, 3000);
  EXPECT_EQ(r.createdAt, r.longReport->startedAt);
  EXPECT_EQ(r.longReport->startedMsk.size(), std::string("2026-12-29 10:00").size());

  EXPECT_EQ(LongTypicalSec(), 705);
}

}  // namespace
}  // namespace doctor::longreport
