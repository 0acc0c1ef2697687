// A diagnosis through the control channel, with the installed doctor beside the service program as its child.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/ipc/diagnostics.hpp"
#include "service/cmd/kvelo-svc/child_test.hpp"

namespace svc {
namespace {

using namespace std::chrono_literals;

bool doctorRunning() {
  auto all = proc::List();
  if (!all) return true;
  for (const auto& p : *all)
    if (p.name == "kvelo-doctor" || p.name == "kvelo-doctor.exe") return true;
  return false;
}

// Starts a run and reads frames until its answer; the id of the report, and the events seen meanwhile.
std::string startRun(DebugRun& run, std::vector<std::string>& events) {
  EXPECT_EQ(run.Call(R"({"id":1,"method":"subscribe","params":{"events":["doctor"]}})"), R"({"id":1,"result":{}})");
  std::string answer = run.Call(R"({"id":2,"method":"doctor.run"})");
  while (answer.find(R"("id":2)") == std::string::npos && !answer.empty()) {
    events.push_back(answer);
    answer = run.Next(30s);
  }
  auto at = answer.find(R"("reportId":")");
  if (at == std::string::npos) return "";
  return answer.substr(at + 12, 14);
}

TEST(DoctorRun, ARunSendsProgressAndItsReportIsFoundAfterARestart) {
  DebugRun run("doctor");
  run.Start();
  std::vector<std::string> events;
  std::string id = startRun(run, events);
  ASSERT_FALSE(id.empty());
  bool progress = false, done = false;
  while (!done) {
    std::string frame = run.Next(300s);
    ASSERT_FALSE(frame.empty()) << "no end of the run";
    if (frame.find(R"("event":"doctor")") == std::string::npos) continue;
    if (frame.find(R"("step":"done")") != std::string::npos || frame.find(R"("step":"error")") != std::string::npos)
      done = true;
    else if (frame.find(R"("step":")") != std::string::npos && frame.find(R"("step":"")") == std::string::npos)
      progress = true;
    events.push_back(frame);
  }
  EXPECT_TRUE(progress);
  std::string report = run.Call(R"({"id":3,"method":"doctor.report","params":{"reportId":")" + id + R"("}})");
  ASSERT_NE(report.find(R"("summary")"), std::string::npos) << report << "\n" << run.logText();
  run.Kill();
  run.Start();
  std::string again = run.Call(R"({"id":4,"method":"doctor.report","params":{"reportId":")" + id + R"("}})");
  EXPECT_NE(again.find(R"("id":")" + id), std::string::npos) << again;
  run.Kill();
  EXPECT_FALSE(doctorRunning());
}

TEST(DoctorRun, KillingTheServiceLeavesNoDoctor) {
  DebugRun run("doctor-kill");
  run.Start();
  std::vector<std::string> events;
  ASSERT_FALSE(startRun(run, events).empty());
  auto deadline = base::Context::Background().WithTimeout(30s);
  while (!doctorRunning() && !deadline.Ended()) static_cast<void>(deadline.Sleep(20ms));
  ASSERT_TRUE(doctorRunning()) << run.logText();
  run.Kill();
  auto gone = base::Context::Background().WithTimeout(20s);
  while (doctorRunning() && !gone.Ended()) static_cast<void>(gone.Sleep(20ms));
  EXPECT_FALSE(doctorRunning());
}

}  // namespace
}  // namespace svc
