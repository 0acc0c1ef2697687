// The service program itself, run as a child in the foreground debug mode, answering on its control channel.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/ipc/frame.hpp"
#include "service/cmd/kvelo-svc/child_test.hpp"
#include "service/internal/osinfo/osinfo.hpp"

namespace svc {
namespace {

// Drives the service program from outside and judges it by its answers on the control channel, its
// log and the files in its data folder. Start returns once a hello has been answered, and Kill
// ends the child without a stop, so a second Start on the same DebugRun meets the folder as a
// killed process left it. Several tests use the gap between the two to plant files, folders or a
// journal entry. Tests that check the log's text read it after Kill, when the child can no longer
// add to it.
TEST(DebugRun, AnswersHelloAndSendsTheStatusToASubscriber) {
  DebugRun run("hello");
  run.Start();
  // The device is this computer's name as the account shows it.
  std::string device = osinfo::DeviceName();
  std::string expected = "{\"id\":1,\"result\":{\"service\":\"0.4.8\",\"os\":\"windows\",\"proto\":1";
  // The device field is expected only when the computer has a name; the two braces added below
  // close the result and the whole answer in both cases.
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
  // A kill leaves no chance to save on the way out, so the setting must already be stored when
  // settings.set is answered.
  run.Kill();
  run.Start();
  EXPECT_NE(run.Call(R"({"id":1,"method":"settings.get"})").find(R"("killSwitch":true)"), std::string::npos);
}

TEST(DebugRun, ConnectWaitsForALoginAndDisconnectAlwaysAnswers) {
  DebugRun run("connect");
  run.Start();
  EXPECT_NE(run.Call(R"({"id":1,"method":"connect","params":{"profileId":"auto","mode":"proxy"}})")
                .find(R"("code":"no_subscription")"),
            std::string::npos);
  EXPECT_EQ(run.Call(R"({"id":2,"method":"disconnect"})"), R"({"id":2,"result":{}})");
  EXPECT_EQ(run.Call(R"({"id":3,"method":"reconnect"})"), R"({"id":3,"result":{}})");
  EXPECT_NE(run.Call(R"({"id":4,"method":"portal.open"})").find(R"("code":"bad_params")"), std::string::npos);
  run.Kill();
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
  // Only the start of the name is compared, because the rest is chosen by the service when it
  // moves the planted file aside.
  for (const auto& e : entries) setAside |= e.name.starts_with("run.bad-");
  EXPECT_TRUE(setAside);
}

// Folders where the service's state files belong (the log, the journal, the session mark, the core's configuration)
// are set aside at the start: the service starts, writes its log and answers as usual.
TEST(DebugRun, StateFilesThatAreFoldersAreSetAside) {
  DebugRun run("statefolders");
  run.Start();
  run.Kill();
  const std::string logs = files::Join(run.data(), "logs"), runDir = files::Join(run.data(), "run");
  const std::vector<std::string> planted = {files::Join(logs, "service.log"), files::Join(run.data(), "journal.json"),
                                            files::Join(run.data(), "session-mark.json"),
                                            files::Join(runDir, "xray.json")};
  for (const auto& path : planted) {
    // The first run may have left a file here or nothing; clearing the path lets CreateDir succeed
    // in both cases.
    static_cast<void>(files::RemoveAll(path));
    ASSERT_TRUE(files::CreateDir(path)) << path;
  }
  run.Start();
  EXPECT_NE(run.Call(R"({"id":1,"method":"connect","params":{"profileId":"auto","mode":"proxy"}})")
                .find(R"("code":"no_subscription")"),
            std::string::npos);
  run.Kill();
  for (const auto& path : planted) {
    auto info = files::Lstat(path);
    // A missing path passes as well as a plain file, since a run that only refuses a connect need
    // not write every one of these files again.
    EXPECT_TRUE(!info || !info->isDir) << path << " is still a folder";
  }
  EXPECT_NE(run.logText().find("служба"), std::string::npos) << "nothing was logged";
}

// Covers two endings side by side: the killed run, whose empty crash file must be counted as
// count=1, and a planted report with content. The text of that report names no version, so
// version=0.4.7 in the log has to come from the file's name.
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
  // Written between the runs, so that the next start finds it as a change left undone. The key is
  // the program's path, encoded as JSON because a Windows path holds backslashes.
  ASSERT_TRUE(files::WriteFile(files::Join(run.data(), "journal.json"),
                               R"({"version":1,"changes":[{"id":"xray-0123456789ab","kind":"xray.process","key":)" +
                                   json::Encode(xray) + R"(,"at":"2026-12-14T08:42:19Z"}]})"));
  run.Start({"-xray", xray});
  // The test started this process and never ends it itself, so the wait succeeds within its 20
  // seconds only if the process is gone by then.
  auto ended = core->Wait(base::Context::Background().WithTimeout(std::chrono::seconds(20)));
  EXPECT_TRUE(ended) << ended.error().Message();
  run.Kill();
  EXPECT_NE(run.logText().find("снят оставшийся xray"), std::string::npos) << run.logText();
  // The list must be empty again, so that a later start does not act on the same entry twice.
  EXPECT_EQ(files::ReadFile(files::Join(run.data(), "journal.json"), 4096).value(), "{\"version\":1,\"changes\":[]}\n");
}

}  // namespace
}  // namespace svc
