// The service program itself, run as a child in the foreground debug mode, answering on its control channel.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/ipc/frame.hpp"
#include "service/cmd/kvelo-svc/child_test.hpp"
#include "service/internal/osinfo/osinfo.hpp"

namespace svc {
namespace {

TEST(DebugRun, AnswersHelloAndSendsTheStatusToASubscriber) {
  DebugRun run("hello");
  run.Start();
  // The device is this computer's name as the account shows it.
  std::string device = osinfo::DeviceName();
  std::string expected = "{\"id\":1,\"result\":{\"service\":\"0.4.8\",\"os\":\"windows\",\"proto\":1";
  if (!device.empty()) expected += ",\"device\":\"" + device + "\"";
  EXPECT_EQ(run.Call(R"({"id":1,"method":"hello","params":{"client":"test"}})"), expected + "}}");
  EXPECT_EQ(run.Call(R"({"id":2,"method":"subscribe","params":{"events":["status"]}})"), R"({"id":2,"result":{}})");
  run.Kill();
  EXPECT_TRUE(files::Exists(files::Join(files::Join(run.data(), "logs"), "service.log")));
}

TEST(DebugRun, ASettingSurvivesTheNextStart) {
  DebugRun run("settings");
  run.Start();
  EXPECT_NE(run.Call(R"({"id":1,"method":"settings.set","params":{"killSwitch":true}})").find(R"("killSwitch":true)"),
            std::string::npos);
  run.Kill();
  run.Start();
  EXPECT_NE(run.Call(R"({"id":1,"method":"settings.get"})").find(R"("killSwitch":true)"), std::string::npos);
}

TEST(DebugRun, AForeignFolderInTheDataFoldersPlaceIsSetAside) {
  DebugRun run("foreign");
  run.Start();  // the data folder, ours
  run.Kill();
  // A plain file where the run folder belongs stands for anything that is not ours.
  ASSERT_TRUE(files::RemoveAll(files::Join(run.data(), "run")));
  ASSERT_TRUE(files::WriteFile(files::Join(run.data(), "run"), "planted"));
  run.Start();
  run.Kill();
  std::string log = run.logText();
  EXPECT_NE(log.find("на месте папки данных была чужая папка или ссылка — отложена, создана своя"), std::string::npos)
      << log;
  bool setAside = false;
  auto entries = files::List(run.data()).value();
  for (const auto& e : entries) setAside |= e.name.starts_with("run.bad-");
  EXPECT_TRUE(setAside);
}

TEST(DebugRun, AKilledAndACrashedRunAreReportedAtTheNextStart) {
  DebugRun run("crash");
  run.Start();
  run.Kill();  // leaves its crash file empty
  // A run that died with a fatal report left one with content.
  ASSERT_TRUE(
      files::WriteFile(files::Join(files::Join(run.data(), "logs"), "crash-20261214T084219.123Z_0.4.7.log"),
                       "fatal error: Exception 0xc0000005\n\nthread 1 [crashed]:\nsvc_run\n\tkvelo-svc.exe+0x1a\n"));
  run.Start();
  run.Kill();
  std::string log = run.logText();
  EXPECT_NE(log.find("прошлый запуск закончился без остановки и без сообщения об ошибке"), std::string::npos) << log;
  EXPECT_NE(log.find("count=1"), std::string::npos) << log;
  EXPECT_NE(log.find("прошлый запуск упал"), std::string::npos) << log;
  EXPECT_NE(log.find("version=0.4.7"), std::string::npos) << log;
}

TEST(DebugRun, ACoreLeftBehindByTheLastRunIsEnded) {
  DebugRun run("core");
  std::string xray = besideTests("xray");
  ASSERT_FALSE(xray.empty());
  auto core =
      proc::Process::Start({.program = xray, .args = {"run"}, .env = std::vector<std::string>{"LAB_XRAY_HANG=1"}});
  ASSERT_TRUE(core) << core.error().Message();
  run.Start();  // the data folder, ours
  run.Kill();
  ASSERT_TRUE(files::WriteFile(files::Join(run.data(), "journal.json"),
                               R"({"version":1,"changes":[{"id":"xray-0123456789ab","kind":"xray.process","key":)" +
                                   json::Encode(xray) + R"(,"at":"2026-12-14T08:42:19Z"}]})"));
  run.Start({"-xray", xray});
  auto ended = core->Wait(base::Context::Background().WithTimeout(std::chrono::seconds(20)));
  EXPECT_TRUE(ended) << ended.error().Message();
  run.Kill();
  EXPECT_NE(run.logText().find("снят оставшийся xray"), std::string::npos) << run.logText();
  EXPECT_EQ(files::ReadFile(files::Join(run.data(), "journal.json"), 4096).value(), "{\"version\":1,\"changes\":[]}\n");
}

}  // namespace
}  // namespace svc
