// A diagnosis through the control channel, with the installed doctor beside the service program as its child.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/json/record.hpp"
#include "core/ipc/diagnostics.hpp"
#include "doctor/update/child.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/files.hpp"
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

constexpr std::string_view kReportWithRepair =
    R"(say {"type":"report","report":{"id":"r-1","createdAt":1,"os":"windows","summary":"найден прокси",)"
    R"("checks":[],"findings":[{"id":"proxy","severity":"warn","title":"Прокси","detail":"",)"
    R"("fix":{"action":"proxy.clear","title":"Убрать прокси","risky":false}}]}})";

// Reads frames until the doctor event that ends the report's run.
void waitRunEnd(DebugRun& run, const std::string& id) {
  while (true) {
    std::string frame = run.Next(60s);
    ASSERT_FALSE(frame.empty()) << "no end of the run";
    if (frame.find(R"("event":"doctor")") != std::string::npos && frame.find(id) != std::string::npos &&
        (frame.find(R"("step":"done")") != std::string::npos || frame.find(R"("step":"error")") != std::string::npos))
      return;
  }
}

TEST(DoctorRun, ARepairAndItsUndoWhileASecondRepairIsRefused) {
  DebugRun run("doctor-fix");
  ScriptedDoctor doctor(run);
  doctor.script(std::string(R"("op":"run"=say {"type":"progress","step":"Прокси и DNS","done":1,"total":2}|)") +
                std::string(kReportWithRepair) + "\n" +
                R"("op":"fix"=hold|say {"type":"fix","results":[{"action":"proxy.clear","ok":true,)"
                R"("message":"Прокси убран","fixId":"fix-20261229-1"}]})"
                "\n"
                R"("op":"undo"=say {"type":"undo","ok":true})"
                "\n");
  run.Start({}, doctor.program());
  std::vector<std::string> events;
  std::string id = startRun(run, events);
  ASSERT_FALSE(id.empty());
  waitRunEnd(run, id);
  std::string report = run.Call(R"({"id":3,"method":"doctor.report","params":{"reportId":")" + id + R"("}})");
  ASSERT_NE(report.find("proxy.clear"), std::string::npos) << report;

  run.Send(R"({"id":4,"method":"doctor.fix","params":{"reportId":")" + id + R"(","actions":["proxy.clear"]}})");
  auto deadline = base::Context::Background().WithTimeout(30s);
  while (!doctorRunning() && !deadline.Ended()) static_cast<void>(deadline.Sleep(20ms));
  ASSERT_TRUE(doctorRunning()) << run.logText();
  auto other = run.Connect();
  std::string refused =
      other.Call(R"({"id":5,"method":"doctor.fix","params":{"reportId":")" + id + R"(","actions":["proxy.clear"]}})");
  EXPECT_NE(refused.find(R"("code":"internal")"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Уже идёт починка — дождитесь, пока она закончится."), std::string::npos) << refused;
  doctor.letGo();
  std::string fixed = run.Next(60s);
  while (!fixed.empty() && fixed.find(R"("id":4)") == std::string::npos) fixed = run.Next(60s);
  EXPECT_NE(fixed.find(R"("fixId":"fix-20261229-1")"), std::string::npos) << fixed << "\n" << run.logText();
  std::string undone = run.Call(R"({"id":6,"method":"doctor.undo","params":{"fixId":"fix-20261229-1"}})");
  EXPECT_EQ(undone, R"({"id":6,"result":{"ok":true}})") << run.logText();
  run.Kill();
}

bool pidRunning(uint32_t pid) {
  auto all = proc::List();
  if (!all) return true;
  for (const auto& p : *all)
    if (p.pid == pid) return true;
  return false;
}

// The doctor's own child goes with it: the job that holds the doctor holds what it starts.
TEST(DoctorRun, KillingTheServiceLeavesNoGrandchild) {
  DebugRun run("doctor-grandchild");
  ScriptedDoctor doctor(run);
  doctor.script(R"("op":"run"=spawn|sleep)"
                "\n");
  run.Start({}, doctor.program());
  std::vector<std::string> events;
  ASSERT_FALSE(startRun(run, events).empty());
  uint32_t grandchild = 0;
  while (grandchild == 0) {
    std::string frame = run.Next(30s);
    if (frame.empty()) break;
    auto at = frame.find(R"("step":")");
    if (frame.find(R"("event":"doctor")") == std::string::npos || at == std::string::npos) continue;
    auto digits = frame.substr(at + 8, frame.find('"', at + 8) - at - 8);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      grandchild = static_cast<uint32_t>(std::stoul(digits));
  }
  ASSERT_NE(grandchild, 0u) << run.logText();
  ASSERT_TRUE(pidRunning(grandchild));
  run.Kill();
  auto gone = base::Context::Background().WithTimeout(20s);
  while ((doctorRunning() || pidRunning(grandchild)) && !gone.Ended()) static_cast<void>(gone.Sleep(20ms));
  EXPECT_FALSE(doctorRunning());
  EXPECT_FALSE(pidRunning(grandchild));
}

// A system tool of the lab's system folder: a shell script, natively.
void writeTool(const std::string& path, const std::string& script) {
  ASSERT_TRUE(files::WriteFile(path, "#!/bin/sh\n" + script));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The installed doctor as the service starts it, its repair waiting on a system tool that does not end by itself
// when the stop cancels the repair's context: the doctor ends the tool and answers at once, well within the wait the
// host gives a repair told to stop, and the journal entry written before the change lets the undo put things back.
// Natively the lab's tools stand in the system folder; under Wine that folder is the shared prefix's own.
TEST(DoctorRun, TheInstalledDoctorToldToStopMidRepairAnswersAndKeepsItsJournal) {
  if (onWindows()) GTEST_SKIP() << "the system folder's tools are the shared Wine prefix's";
  labtest::Scratch dir("orv-stop-");
  const std::string sys = dir / "sys", backup = dir / "doctor", started = dir / "netsh.pid", held = dir / "held";
  ASSERT_TRUE(files::CreateDirs(sys));
  // reg.exe exports the key before the reset and imports it back; netsh.exe, the reset, hangs. While the stop is
  // under way the import hangs too, so that the repair's own taking back is cut short and its entry is what is left.
  ASSERT_TRUE(files::WriteFile(held, ""));
  writeTool(files::Join(sys, "reg.exe"),
            "if [ \"$1\" = export ]; then printf 'Windows Registry Editor Version 5.00\\r\\n' > \"$3\"; exit 0; fi\n"
            "if [ -e " +
                held + " ]; then exec /bin/sleep 600; fi\n");
  writeTool(files::Join(sys, "netsh.exe"),
            "echo $$ > " + started + ".tmp && /bin/mv " + started + ".tmp " + started + "\nexec /bin/sleep 600\n");
  auto installed = doctor::update::InstalledDoctor(besideTests("kvelo-svc"));
  installed->extraEnv = {"ORV_SYSTEM_DIR=" + sys};

  auto ctx = base::Context::Background().WithCancel();
  std::thread stop([&] {
    auto wait = base::Context::Background().WithTimeout(60s);
    while (!files::Exists(started) && !ctx.Ended() && wait.Sleep(10ms)) {
    }
    ctx.Cancel();
  });
  auto began = std::chrono::steady_clock::now();
  auto results = installed->Fix(ctx, ipc::Report{.summary = "s"}, {"winsock.reset"}, backup);
  auto took = std::chrono::steady_clock::now() - began;
  ctx.Cancel();  // a repair that ended before its tool began leaves nothing to wait for
  stop.join();
  // An answer, not the host's kill: the doctor ended the repair itself.
  ASSERT_TRUE(results) << results.error().Message();
  ASSERT_TRUE(files::Exists(started)) << "the reset never started: " << json::Encode(*results);
  EXPECT_LT(took, doctor::update::kRepairCancelWait);
  ASSERT_EQ(results->size(), 1u);
  const ipc::FixResult& r = results->front();
  EXPECT_FALSE(r.ok);
  ASSERT_FALSE(r.fixId.empty()) << r.message;
  uint32_t tool = static_cast<uint32_t>(std::stoul(files::ReadFile(started, 64).value_or("0")));
  EXPECT_FALSE(pidRunning(tool)) << "the reset outlived the repair";
  const std::string entry = files::Join(backup, r.fixId + ".json");
  EXPECT_TRUE(files::Exists(entry));

  ASSERT_TRUE(files::RemoveFile(held));
  ASSERT_TRUE(installed->Undo(base::Context::Background().WithTimeout(60s), r.fixId, backup));
  EXPECT_FALSE(files::Exists(entry));
}

TEST(DoctorRun, ALongTestCancelledIsFoundByCurrent) {
  DebugRun run("doctor-long");
  ScriptedDoctor doctor(run);
  // Told to cancel, the doctor ends with its own report: the rows measured so far and the status of the stop.
  doctor.script(std::string(R"("long":true=say {"type":"progress","step":"Долгая проверка","done":1,"total":9}|cmd|)") +
                R"(say {"type":"report","report":{"id":"r-1","createdAt":1,"os":"windows","summary":"остановили",)"
                R"("checks":[],"findings":[],"long":{"schema":1,"status":"canceled","rows":[{"t_ms":5,"sec":"dns",)"
                R"("target":"ya.ru","var":"udp","out":"ok"}],"summary":[]}}})"
                "\n");
  run.Start({}, doctor.program());
  EXPECT_EQ(run.Call(R"({"id":1,"method":"subscribe","params":{"events":["doctor"]}})"), R"({"id":1,"result":{}})");
  std::string started = run.Call(R"({"id":2,"method":"doctor.run","params":{"long":true,"vpnOff":true}})");
  while (started.find(R"("id":2)") == std::string::npos && !started.empty()) started = run.Next(30s);
  auto at = started.find(R"("reportId":")");
  ASSERT_NE(at, std::string::npos) << started;
  std::string id = started.substr(at + 12, 14);
  std::string frame;
  do frame = run.Next(30s);
  while (!frame.empty() && frame.find("Долгая проверка") == std::string::npos);
  ASSERT_FALSE(frame.empty()) << run.logText();
  std::string cancelled = run.Call(R"({"id":3,"method":"doctor.cancel","params":{"reportId":")" + id + R"("}})");
  while (cancelled.find(R"("id":3)") == std::string::npos && !cancelled.empty()) cancelled = run.Next(30s);
  EXPECT_EQ(cancelled, R"({"id":3,"result":{"ok":true}})");
  waitRunEnd(run, id);
  std::string current = run.Call(R"({"id":4,"method":"doctor.current"})");
  EXPECT_NE(current.find(R"("reportId":")" + id), std::string::npos) << current;
  EXPECT_NE(current.find(R"("unseen":true)"), std::string::npos) << current;
  std::string report = run.Call(R"({"id":5,"method":"doctor.report","params":{"reportId":")" + id + R"("}})");
  EXPECT_NE(report.find(R"("status":"canceled")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("target":"ya.ru")"), std::string::npos) << report;
  run.Kill();
}

}  // namespace
}  // namespace svc
