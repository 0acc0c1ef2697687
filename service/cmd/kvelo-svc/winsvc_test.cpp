// The service under the service control manager: registered, started, answering on its pipe, stopped and removed.
#include "service/cmd/kvelo-svc/winsvc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/json/record.hpp"
#include "lab/testing/testing.hpp"
#include "os/adapters/adapters.hpp"
#include "os/files/acl.hpp"
#include "os/proc/opens_test.hpp"
#include "service/cmd/kvelo-svc/child_test.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace svc {
namespace {

using namespace std::chrono_literals;

TEST(ServiceCommandLine, QuotesThePathWhenItMustOrAlways) {
  const struct {
    const char* path;
    bool always;
    const char* want;
  } cases[] = {
      {R"(C:\Orvanta\kvelo-svc.exe)", false, R"(C:\Orvanta\kvelo-svc.exe run)"},
      {R"(C:\Program Files\Orvanta VPN\kvelo-svc.exe)", false, R"("C:\Program Files\Orvanta VPN\kvelo-svc.exe" run)"},
      {"C:\\a\tb\\kvelo-svc.exe", false, "\"C:\\a\tb\\kvelo-svc.exe\" run"},
      {R"(C:\Orvanta\kvelo-svc.exe)", true, R"("C:\Orvanta\kvelo-svc.exe" run)"},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceCommandLine(c.path, c.always), c.want) << c.path;
}

// One command of the program, its exit code and its output.
void ignore(std::string_view) {}

struct Ran {
  uint32_t code = 0;
  std::string out;
};
Ran command(std::vector<std::string> args) {
  auto r = proc::Run(base::Context::Background().WithTimeout(90s),
                     {.program = besideTests("kvelo-svc"), .args = std::move(args)});
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return {};
  return {r->exitCode, r->out + r->err};
}

// Connects to the service's own pipe, waiting while it comes up.
std::string ask(std::string_view line) {
  auto ctx = base::Context::Background().WithTimeout(30s);
  base::Result<pipes::ConnPtr> conn = base::Fail("не начато");
  while (!ctx.Ended()) {
    conn = pipes::Dial(ctx, R"(\\.\pipe\kvelo-vpn)");
    if (conn) break;
    static_cast<void>(ctx.WithTimeout(50ms).Sleep(50ms));
  }
  if (!conn) return conn.error().Message();
  ipc::Conn framed(**conn);
  if (!framed.WriteFrame(ctx, line)) return "не отправлено";
  return framed.ReadFrame(ctx).value_or("нет ответа");
}

TEST(WindowsService, InstallStartAnswerKeepSettingsAndUninstall) {
  if (!labtest::UnderWine()) GTEST_SKIP() << "the service control manager is Windows' own";
  static_cast<void>(command({"uninstall", "-purge"}));  // what an interrupted earlier run may have left

  Ran installed = command({"install"});
  ASSERT_EQ(installed.code, 0u) << installed.out;
  EXPECT_NE(installed.out.find("служба установлена: OrvantaVPN"), std::string::npos);
  EXPECT_EQ(command({"install"}).code, 0u);  // over an existing registration: repaired, not refused

  ASSERT_EQ(command({"start"}).code, 0u);
  EXPECT_EQ(command({"start"}).code, 0u);  // already running is success
  EXPECT_NE(ask(R"({"id":1,"method":"hello","params":{"client":"test"}})").find(R"("proto":1)"), std::string::npos);
  EXPECT_NE(ask(R"({"id":2,"method":"settings.set","params":{"killSwitch":true}})").find(R"("killSwitch":true)"),
            std::string::npos);

  ASSERT_EQ(command({"stop"}).code, 0u);
  ASSERT_EQ(command({"start"}).code, 0u);
  EXPECT_NE(ask(R"({"id":3,"method":"settings.get"})").find(R"("killSwitch":true)"), std::string::npos);

  Ran removed = command({"uninstall", "-purge"});
  EXPECT_EQ(removed.code, 0u) << removed.out;
  EXPECT_NE(removed.out.find("служба удалена"), std::string::npos);
  EXPECT_NE(removed.out.find("каталог данных удалён"), std::string::npos) << removed.out;
  Ran absent = command({"start"});
  EXPECT_EQ(absent.code, 1u);
  EXPECT_NE(absent.out.find("kvelo-svc: служба не установлена"), std::string::npos) << absent.out;
}

// Each service command says in one line what it did, or why it could not, with a status that a script can trust:
// none of them is silent, and none claims work that was not done.
TEST(WindowsService, EachCommandSaysWhatItDid) {
  if (!labtest::UnderWine()) GTEST_SKIP() << "the service control manager is Windows' own";
  static_cast<void>(command({"uninstall"}));
  const struct {
    std::vector<std::string> args;
    uint32_t code;
    const char* says;
  } steps[] = {
      {{"stop"}, 0, "служба не установлена — останавливать нечего"},
      {{"uninstall"}, 0, "служба не была установлена"},
      {{"start"}, 1, "kvelo-svc: служба не установлена — сначала kvelo-svc install"},
      {{"install"}, 0, "служба установлена: OrvantaVPN"},
      {{"start"}, 0, "служба запущена"},
      {{"start"}, 0, "служба уже запущена"},
      {{"stop"}, 0, "служба остановлена"},
      {{"stop"}, 0, "служба уже остановлена"},
      {{"stop", "-now"}, 1, "kvelo-svc: stop: неизвестный флаг -now"},
      {{"uninstall"}, 0, "служба удалена"},
  };
  for (const auto& step : steps) {
    Ran ran = command(step.args);
    EXPECT_EQ(ran.code, step.code) << step.args.front() << ": " << ran.out;
    EXPECT_NE(ran.out.find(step.says), std::string::npos) << step.args.front() << ": " << ran.out;
    if (step.says != std::string_view("служба удалена")) continue;
    EXPECT_EQ(ran.out.find("каталог данных удалён"), std::string::npos) << "without -purge: " << ran.out;
  }
}

// The usage and each command's flags, asked for in any of the usual ways, on standard output with status 0; a wrong
// command line says what was wrong, with status 2 (a wrong command) or 1 (a wrong flag of one).
TEST(ServiceProgram, HelpIsAnsweredAndAWrongCommandLineSaysWhatWasWrong) {
  const struct {
    std::vector<std::string> args;
    uint32_t code;
    const char* says;
    const char* never;
  } cases[] = {
      {{"--help"}, 0, "  install            зарегистрировать службу Windows", "ks-clear"},
      {{"/?"}, 0, "  uninstall [-purge]", "ks-clear"},
      {{"install", "--help"}, 0, "у команды install нет флагов", "неизвестный флаг"},
      {{"uninstall", "-help"}, 0, "флаги uninstall:\n  -purge\t", "неизвестный флаг"},
      {{"debug", "--help"}, 0, "флаги debug:\n  -data\t", "неизвестный флаг"},
      {{"frobnicate"}, 2, "kvelo-svc: неизвестная команда «frobnicate»\nkvelo-svc — служба Orvanta VPN", nullptr},
      {{"install", "-force"}, 1, "kvelo-svc: install: неизвестный флаг -force", nullptr},
  };
  for (const auto& c : cases) {
    Ran ran = command(c.args);
    EXPECT_EQ(ran.code, c.code) << c.args.back() << ": " << ran.out;
    EXPECT_NE(ran.out.find(c.says), std::string::npos) << c.args.back() << ": " << ran.out;
    if (c.never != nullptr) {
      EXPECT_EQ(ran.out.find(c.never), std::string::npos) << c.args.back() << ": " << ran.out;
    }
  }
}

// The data folder as uninstall finds it: a journal that names a running core, and a link to a folder outside.
struct Planted {
  std::string root, outside, xray;
  std::optional<proc::Process> core;

  explicit Planted(const std::string& base) : root(files::Join(base, "data")), outside(files::Join(base, "outside")) {
    xray = besideTests("xray");
    EXPECT_TRUE(files::CreateDirs(outside));
    EXPECT_TRUE(files::WriteFile(files::Join(outside, "keep.txt"), "not ours"));
    auto c =
        proc::Process::Start({.program = xray, .args = {"run"}, .env = std::vector<std::string>{"LAB_XRAY_HANG=1"}});
    EXPECT_TRUE(c) << c.error().Message();
    if (c) core = std::move(*c);
  }
  ~Planted() {
    if (core) static_cast<void>(core->Kill());
  }
  void fill() {
    EXPECT_TRUE(files::WriteFile(files::Join(root, "journal.json"),
                                 R"({"version":1,"changes":[{"id":"xray-0123456789ab","kind":"xray.process","key":)" +
                                     json::Encode(xray) + R"(,"at":"2026-12-14T08:42:19Z"}]})"));
    EXPECT_TRUE(files::CreateLink(outside, files::Join(root, "update")));
  }
  bool coreEnded() { return core->Wait(base::Context::Background().WithTimeout(10s)).has_value(); }
};

TEST(Uninstall, EndsLeftoverCoresOnlyFromItsOwnFolderAndNeverFollowsALink) {
  if (labtest::UnderWine()) GTEST_SKIP() << "Wine creates no links";
  DebugRun run("uninstall");
  std::string base = run.data() + "-u";
  static_cast<void>(files::RemoveAll(base));

  {  // a folder that someone else made: its journal is not read, its link not followed
    Planted p(base);
    ASSERT_TRUE(files::CreateDirs(p.root));
    p.fill();
    ASSERT_TRUE(cleanData(p.root, p.xray, true, ignore));
    EXPECT_FALSE(files::Exists(p.root));
    EXPECT_TRUE(files::Exists(files::Join(p.outside, "keep.txt")));
    EXPECT_FALSE(p.core->Wait(base::Context::Background().WithTimeout(300ms)).has_value());
  }
  static_cast<void>(files::RemoveAll(base));
  {  // our own folder: the core it left is ended; without -purge only the update folder goes, as a link
    Planted p(base);
    ASSERT_TRUE(datadir::Prepare(p.root));
    ASSERT_TRUE(files::RemoveAll(files::Join(p.root, "update")));
    p.fill();
    ASSERT_TRUE(cleanData(p.root, p.xray, false, ignore));
    EXPECT_TRUE(p.coreEnded());
    EXPECT_TRUE(files::Exists(p.root));
    EXPECT_FALSE(files::Exists(files::Join(p.root, "update")));
    EXPECT_TRUE(files::Exists(files::Join(p.outside, "keep.txt")));
  }
  static_cast<void>(files::RemoveAll(base));
}

// The purge removes the data folder and the earlier ones its preparation set aside beside it, with their login and
// logs; a neighbour that only begins with the same name stays, and without -purge the set-aside folders stay too.
TEST(Uninstall, PurgeRemovesTheFoldersSetAsideBesideTheData) {
  DebugRun run("purge");
  const std::string base = run.data() + "-p";
  static_cast<void>(files::RemoveAll(base));
  const std::string root = files::Join(base, "OrvantaVPN");
  const std::string aside = files::Join(base, "OrvantaVPN.bad-20261214T084219-3fa9c1");
  const std::string neighbour = files::Join(base, "OrvantaVPN-other");
  for (bool purge : {false, true}) {
    ASSERT_TRUE(datadir::Prepare(root));
    // owned by Administrators, as what the service sets aside is
    ASSERT_TRUE(files::Exists(aside) || datadir::createDir(aside));
    ASSERT_TRUE(files::CreateDirs(files::Join(aside, "logs")));
    ASSERT_TRUE(files::WriteFile(files::Join(aside, "token.bin"), "token"));
    ASSERT_TRUE(files::WriteFile(files::Join(files::Join(aside, "logs"), "service.log"), "log"));
    ASSERT_TRUE(files::CreateDirs(neighbour));
    ASSERT_TRUE(cleanData(root, besideTests("xray"), purge, ignore));
    EXPECT_EQ(files::Exists(root), !purge);
    EXPECT_EQ(files::Exists(files::Join(aside, "token.bin")), !purge);
    EXPECT_TRUE(files::Exists(neighbour));
  }
  static_cast<void>(files::RemoveAll(base));
}

// Anyone may create folders in ProgramData: the purge removes only set-aside folders that the service or an
// administrator made, and walks them without following a link. A plain user's folder under the same name (its list
// denying administrators) and a link in a set-aside folder's place are named and left; the purge goes on past them.
TEST(Uninstall, PurgeLeavesWhatAPlainUserMadeOrLinkedAndRemovesTheRest) {
  DebugRun run("purge-foreign");
  const std::string base = run.data() + "-f";
  static_cast<void>(files::RemoveAll(base));
  const std::string root = files::Join(base, "OrvantaVPN");
  const std::string outside = files::Join(base, "outside");
  const std::string users = files::Join(base, "OrvantaVPN.bad-20261214T084219-000001");
  const std::string ours = files::Join(base, "OrvantaVPN.bad-20261214T084219-000002");
  const std::string linked = files::Join(base, "OrvantaVPN.bad-20261214T084219-000003");
  ASSERT_TRUE(datadir::Prepare(root));
  ASSERT_TRUE(files::CreateDirs(outside));
  ASSERT_TRUE(files::WriteFile(files::Join(outside, "keep.txt"), "not ours"));
  ASSERT_TRUE(files::CreateDirs(users));
  ASSERT_TRUE(files::WriteFile(files::Join(users, "keep.txt"), "a user's"));
  ASSERT_TRUE(files::SetSecurity(users, "O:S-1-5-21-0-0-0-1000D:P(A;OICI;FA;;;S-1-5-21-0-0-0-1000)(D;OICI;FA;;;BA)"));
  ASSERT_TRUE(datadir::createDir(ours));
  ASSERT_TRUE(files::CreateDirs(files::Join(ours, "logs")));
  ASSERT_TRUE(files::WriteFile(files::Join(ours, "token.bin"), "token"));
  ASSERT_TRUE(files::SetReadOnly(files::Join(ours, "token.bin"), true));
  const bool links = !labtest::UnderWine();  // Wine creates no links
  if (links) {
    ASSERT_TRUE(files::CreateLink(outside, linked));
    ASSERT_TRUE(files::CreateLink(outside, files::Join(files::Join(ours, "logs"), "elsewhere")));
  }

  std::vector<std::string> told;
  EXPECT_TRUE(cleanData(root, besideTests("xray"), true, [&](std::string_view line) { told.emplace_back(line); }));
  std::vector<std::string> want = {"«OrvantaVPN.bad-20261214T084219-000001» оставлена: её создала не служба"};
  if (links) want.push_back("«OrvantaVPN.bad-20261214T084219-000003» оставлена: это ссылка, а не папка службы");
  std::ranges::sort(told);
  EXPECT_EQ(told, want);
  EXPECT_FALSE(files::Exists(root));
  EXPECT_FALSE(files::Exists(ours));
  EXPECT_TRUE(files::Exists(files::Join(users, "keep.txt"))) << "a plain user's folder was removed";
  EXPECT_TRUE(files::Exists(files::Join(outside, "keep.txt"))) << "a link was followed";
  if (links) {
    EXPECT_TRUE(files::Lstat(linked).has_value()) << "a link in a set-aside folder's place was removed";
  }
  static_cast<void>(files::SetSecurity(users, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
  static_cast<void>(files::RemoveAll(base));
}

// A service whose process ends when it is asked to stop, and whose id another process then gets at once.
class reusedService final : public ScmService {
 public:
  explicit reusedService(proc::Process first) : first_(std::move(first)) {}
  base::Result<ServiceState> Query() override {
    if (stopSent_) return ServiceState{.state = kStateStopped};
    return ServiceState{.state = kStateRunning, .pid = first_.Pid()};
  }
  base::Status SendStop() override {
    stopSent_ = true;
    uint32_t pid = first_.Pid();
    static_cast<void>(first_.Kill());
    static_cast<void>(first_.Wait(base::Context::Background()));
    // The next process this namespace makes gets the freed id.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
    auto next = proc::Process::Start({.program = "/bin/sleep", .args = {"60"}});
    if (next) successor = std::move(*next);
    return base::Ok();
  }
  base::Status Start() override { return base::Ok(); }
  base::Status Update(const ServiceConfig&) override { return base::Ok(); }
  base::Status SetRecovery() override { return base::Ok(); }
  base::Status Delete() override { return base::Ok(); }

  std::optional<proc::Process> successor;

 private:
  proc::Process first_;
  bool stopSent_ = false;
};

TEST(StopAndWait, LeavesAloneTheProcessThatGotTheServicesIdAfterIt) {
  if (labtest::UnderWine() || !labtest::InLab()) GTEST_SKIP() << "needs the lab's own PID namespace";
  auto first = proc::Process::Start({.program = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(first) << first.error().Message();
  uint32_t pid = first->Pid();
  reusedService service(std::move(*first));
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopAndWait(service, 5s));
  ASSERT_TRUE(service.successor);
  if (service.successor->Pid() != pid) GTEST_SKIP() << "the id was not handed on here";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "waited for the successor as for the service";
  EXPECT_FALSE(service.successor->ExitCode()) << "the successor was ended";
  static_cast<void>(service.successor->Kill());
}

// A service that never answers its stop; it counts as stopped once its process, when it has a real one, has ended.
class hungService final : public ScmService {
 public:
  hungService(uint32_t pid, std::vector<std::string>& calls, const proc::Process* process = nullptr)
      : pid_(pid), calls_(calls), process_(process) {}
  base::Result<ServiceState> Query() override {
    if (process_ && process_->ExitCode()) return ServiceState{.state = kStateStopped};
    return ServiceState{.state = kStateRunning, .pid = pid_};
  }
  base::Status SendStop() override {
    calls_.push_back("stop");
    return base::Ok();
  }
  base::Status Start() override { return base::Ok(); }
  base::Status Update(const ServiceConfig&) override { return base::Ok(); }
  base::Status SetRecovery() override { return base::Ok(); }
  base::Status Delete() override { return base::Ok(); }

 private:
  uint32_t pid_;
  std::vector<std::string>& calls_;
  const proc::Process* process_;
};

// An administrator's stop and uninstall of a service that does not stop: its process, of the local system account,
// is opened before the stop is sent, with the debug privilege enabled for the open alone, and ended; one that still
// cannot be opened is named in the failure. Wine grants the access anyway, so what is checked is the calls as
// recorded.
TEST(StopAndWait, OpensTheProcessWithTheDebugPrivilegeAndReportsARefusal) {
  auto around = [](uint32_t pid) {
    return std::vector<std::string>{"enable SeDebugPrivilege", "open " + std::to_string(pid),
                                    "release SeDebugPrivilege", "stop"};
  };
  {
    proc::testing::RecordedOpens opens;
    opens.refused = {4242};
    hungService service(4242, opens.calls);
    auto stopped = stopAndWait(service, 1ms, opens.Calls());
    ASSERT_FALSE(stopped) << "a process that could not be opened was passed over";
    EXPECT_TRUE(stopped.error().Message().starts_with("процесс службы не завершить")) << stopped.error().Message();
    EXPECT_TRUE(stopped.error().SystemCode() == 5u) << stopped.error().Message();
    EXPECT_EQ(opens.calls, around(4242));
  }
  {
    auto core = proc::Process::Start(
        {.program = besideTests("xray"), .args = {"run"}, .env = std::vector<std::string>{"LAB_XRAY_HANG=1"}});
    ASSERT_TRUE(core) << core.error().Message();
    proc::testing::RecordedOpens opens;
    hungService service(core->Pid(), opens.calls, &*core);
    auto stopped = stopAndWait(service, 1ms, opens.Calls());
    EXPECT_TRUE(stopped) << stopped.error().Message();
    EXPECT_TRUE(core->Wait(base::Context::Background().WithTimeout(10s))) << "the hung process was not ended";
    EXPECT_EQ(opens.calls, around(core->Pid()));
    static_cast<void>(core->Kill());
  }
}

TEST(TunLUID, FindsAListedAdapterByNameAndNoneThatIsNotThere) {
  auto listed = adapters::List();
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_FALSE(listed->empty());
  auto [luid, found] = tunLUID(listed->front().name);
  EXPECT_TRUE(found) << listed->front().name;
  EXPECT_NE(luid, 0u);
  EXPECT_EQ(tunLUID("Orvanta VPN"), (std::pair<uint64_t, bool>{0, false}));
}

TEST(WindowsService, RunFromAConsoleIsRefused) {
  Ran ran = command({"run"});
  EXPECT_EQ(ran.code, 1u);
  EXPECT_NE(ran.out.find("эту команду запускает Windows; для отладки — kvelo-svc debug"), std::string::npos) << ran.out;
}

TEST(DebugCommand, RefusesBadFlagsWithTheirHelpAndAnEmptyDataFolder) {
  Ran unknown = command({"debug", "-nope"});
  EXPECT_EQ(unknown.code, 1u);
  EXPECT_NE(unknown.out.find("kvelo-svc: неизвестный флаг: -nope"), std::string::npos) << unknown.out;
  EXPECT_NE(unknown.out.find("-v\tподробный журнал"), std::string::npos) << unknown.out;
  Ran empty = command({"debug", "-data="});
  EXPECT_EQ(empty.code, 1u);
  EXPECT_NE(empty.out.find("укажите каталог данных: -data <папка>"), std::string::npos) << empty.out;
}

// A socket in a folder that is not there is no pipe held by a running service: the failure says what it is.
TEST(DebugCommand, AMissingSocketFolderIsNotTakenForARunningService) {
  if (labtest::UnderWine()) GTEST_SKIP() << "a pipe's name has no folder";
  DebugRun run("nofolder");
  Ran ran = command({"debug", "-data", run.data(), "-socket", files::Join(run.data() + "-none", "kvelo.sock")});
  EXPECT_EQ(ran.code, 1u) << ran.out;
  EXPECT_NE(ran.out.find("kvelo-svc: канал "), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("служба уже запущена"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace svc
